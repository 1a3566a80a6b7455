// What the parts of the POSIX platform layer share with one another (not
// with the rest of the tool, which sees only platform.h).
#ifndef QUARVEL_POSIX_INTERNAL_H
#define QUARVEL_POSIX_INTERNAL_H

#include "platform.h"

#include "report.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

inline unsigned long long nanoseconds(const struct timespec& t) {
  return static_cast<unsigned long long>(t.tv_sec) * 1000000000ull +
         static_cast<unsigned long long>(t.tv_nsec);
}

// Windows refuses to delete (or rename over) directories and read-only
// files; a file whose owner write bit is clear counts as read-only here, for
// root too, so the outcomes are the same on both builds. `st` is the entry
// itself (lstat): a link may go, whatever it points at.
bool deletable(const struct stat& st);

// Renames the output over the compressed file in one step, if that is still
// the file that was read (a newer copy written meanwhile, by a sync client
// say, is kept) and may be replaced, and the output name still holds the
// output written (device and inode `output`); otherwise the output stays
// beside it. Both names are of entries of `folder` (or whole paths, with
// AT_FDCWD). Returns why the compressed file was kept (with the system's
// reason in `*error`), or Kept::none once the output has taken its place.
Kept renameOver(int folder, const char* name, const char* outputName, const InputFile& source,
                const unsigned long long output[2], int* error);

// The folder the walk is in (its descriptor; AT_FDCWD outside a walk), and
// the name a path the walk built stands for in it (outside a walk, the
// whole path).
int walkFolder();
const char* nameOf(const char* path);

// The group flush (group_flush_posix.cpp).
//
// Keeps an output that is to replace its original open for a group flush,
// where its file system allows one; false when it is to be flushed now.
// `st` is the output's own status.
bool holdForGroupFlush(int fd, const struct stat& st, OutputFile* file);
// Adds a held output (holdForGroupFlush said yes) of the folder the walk is
// in to the group, which may complete it. False when it cannot be held (no
// descriptor is left for its folder): it is then flushed on its own.
bool holdReplacement(const char* path, const char* outputPath, const InputFile& source,
                     OutputFile* output);
// Whether any replacement is held.
bool replacementsHeld();
// Fixes the bound of a group from the descriptors open now (before any
// read-ahead worker holds one), so that it never depends on them.
void fixGroupCapacity();
// Whether a held replacement involves the file (device, inode), and whether
// one lies in the folder (device, inode).
bool replacementHeldFor(dev_t device, ino_t inode);
bool replacementHeldIn(dev_t device, ino_t inode);

// The output being written, the entry `name` of `folder`, which a second
// interrupting signal deletes before the run ends.
void markOutputBeingWritten(int folder, const char* name);
void clearOutputBeingWritten();

// How many descriptors the process has open.
size_t descriptorsInUse();

#endif
