// What the parts of the POSIX platform layer share with one another (not
// with the rest of the tool, which sees only platform.h).
#ifndef QUARVEL_POSIX_INTERNAL_H
#define QUARVEL_POSIX_INTERNAL_H

#include "platform.h"

#include "report.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>

inline unsigned long long nanoseconds(const struct timespec& t) {
  return static_cast<unsigned long long>(t.tv_sec) * 1000000000ull +
         static_cast<unsigned long long>(t.tv_nsec);
}

// A folder of the walk, held by a descriptor of its own, with what outputs
// made in it depend on, as the folder was when it was listed: its
// permissions (the set-group-ID bit gives new files its group; the sticky
// bit lets only an entry's owner, or the folder's, delete it), its owner and
// group, and whether new files get an ACL from it (its default ACL).
struct HeldFolder {
  int fd;
  dev_t device;
  ino_t inode;
  mode_t mode;
  uid_t owner;
  gid_t group;
  bool defaultAccess;
  HeldFolder() = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();
};

// The same folder held once more, by a descriptor of its own; null (errno
// set) when no descriptor is left.
FolderHold holdAgain(const HeldFolder& folder);

// The process's effective user and group, read once: nothing in a run
// changes them.
struct Identity {
  uid_t user;
  gid_t group;
};
const Identity& identity();

// Windows refuses to delete (or rename over) directories and read-only
// files; a file whose owner write bit is clear counts as read-only here, for
// root too, so the outcomes are the same on both builds. `st` is the entry
// itself (lstat): a link may go, whatever it points at.
bool deletable(const struct stat& st);

// Whether the owner of a compressed file, `owner`, may delete or rename over
// the entry `entry` of `folder`, as far as the folder's sticky bit goes (see
// removeEarlierOutput).
bool ownerMayChange(const HeldFolder& folder, const struct stat& entry, unsigned owner);

// Renames the output over the compressed file in one step, if that is still
// the file that was read (a newer copy written meanwhile, by a sync client
// say, is kept) and may be replaced, and the output name still holds the
// output written (device and inode `output`); otherwise the output stays
// beside it. Both names are of entries of `folder`. Returns why the
// compressed file was kept (with the system's reason in `*error`), or
// Kept::none once the output has taken its place.
Kept renameOver(const HeldFolder& folder, const char* name, const char* outputName,
                const InputFile& source, const unsigned long long output[2], int* error);

// The group flush (group_flush_posix.cpp).
//
// Keeps an output that is to replace its original open for a group flush,
// where its file system allows one; false when it is to be flushed now.
// `st` is the output's own status.
bool holdForGroupFlush(int fd, const struct stat& st, OutputFile* file);
// Adds a held output (holdForGroupFlush said yes) of `folder` to the group,
// which may complete it. False when it cannot be held: it is then flushed on
// its own.
bool holdReplacement(const FolderHold& folder, const char* name, const char* outputName,
                     const InputFile& source, OutputFile* output, Replaced* replaced);
// Whether a held replacement involves the file (device, inode), and whether
// one lies in the folder (device, inode).
bool replacementHeldFor(dev_t device, ino_t inode);
bool replacementHeldIn(dev_t device, ino_t inode);
// Fixes the bound of a group, and of the folders noted for the last flush,
// from the descriptors open now (before any worker holds one), so that they
// never depend on them.
void fixGroupCapacity();
// How many descriptors held replacements and the folders noted for the last
// flush may take at most.
size_t replacementDescriptors();
// Flushes the folders noted for the last flush now, and lets go of them;
// false when there were none.
bool releaseRenamedFolders();
// Notes a rename made in `folder`, for flushRenames.
void noteRenamed(const HeldFolder& folder);

// Outputs being written under their own names (on a file system that makes
// no unnamed files), which a second interrupting signal deletes before the
// run ends: one slot per thread at most.
int markOutputBeingWritten(int folder, const char* name);
void clearOutputBeingWritten(int slot);

// How many descriptors the process has open.
size_t descriptorsInUse();

#endif
