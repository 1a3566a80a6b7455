// The group flush of the POSIX build (outputs that are to replace their
// originals are held open and made durable together, then renamed), and the
// handling of the signals that would cut it short.
#include "platform.h"

#include "posix_internal.h"

#include "report.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

// With --replace every output must be on stable storage before it takes the
// compressed file's name. A flush per file costs a disk cache flush per file
// and per directory; instead the outputs are held open in a group, and the
// group is made durable at once: syncfs (one flush of the file system), then
// each output's own write-back result (sync_file_range waits for it and
// reports the errors of that file since it was opened, without another
// flush), then one flush of each directory the group wrote into; only then
// are the renames done. syncfs reports write-back errors from Linux 5.8 on
// (before, it returned 0 whatever happened), and it is trusted only on local
// file systems known to honour it; everywhere else finishOutput flushes file
// by file. If syncfs fails, each output of the group gets a flush of its own
// and only those that succeed replace their originals.
//
// The group is the walk's alone: it is added to and completed at each
// file's turn, on the walk's thread.

namespace {

// Bounds of a group: files (each held output is an open descriptor, and so
// is each of the group's directories: together no more than half of those
// the process may open), directories, and bytes written. Reaching one
// completes the group; so does the end of the run. Beyond a few hundred
// small files a larger group saves little (measured: 1,024 and 4,096 take
// the same time on 2,000 files), and the bytes bound keeps a group of large
// files from piling up hundreds of megabytes of unwritten data.
const size_t kGroupFiles = 1024;
const size_t kGroupFolders = 256;
const unsigned long long kGroupBytes = 256ull << 20;
// Outputs from this size on start their write-back as soon as they are held.
const off_t kEarlyWriteBack = 1 << 20;

struct Held {
  FolderHold folder;
  std::string name;             // of the compressed file in its folder
  std::string outputName;       // of the output there
  InputFile source;             // the compressed file as it was read (closed)
  unsigned long long output[3]; // device, inode, length of the output
  int fd;                       // the output, open until the group is flushed
  Replaced* replaced;           // where the outcome goes
  bool durable;
  int error; // why it is not durable
};

struct Folder {
  FolderHold folder;
  bool durable;
  int error; // why it is not durable
};

struct Group {
  std::vector<Held> entries;
  std::vector<Folder> folders;
  unsigned long long bytes = 0;
  unsigned long long spaceLimit = 0; // set by the group's first output
};

Group& group() {
  static Group* held = new Group(); // made on first use, kept for the run
  return *held;
}

// How many descriptors a group may hold open (its outputs and its
// directories): the group's bound, or half the descriptors the process may
// still open at the start of the run, whichever is less.
size_t capacity = 0;

size_t groupCapacity() {
  fixGroupCapacity();
  return capacity;
}

// Folders that got renames since their file system was last flushed, for
// flushRenames (one per folder, each held by a descriptor of its own; a
// bounded number, the oldest flushed first when more come).
const size_t kRenamedFolders = 256;
size_t renamedCapacity = 0;
std::vector<FolderHold> renamedFolders;

} // namespace

void fixGroupCapacity() {
  if (capacity == 0) {
    // Those the process may open that are not open already: a shell or a
    // parent may hand down many.
    size_t spare = descriptorsSpare(2 * kGroupFiles);
    capacity = std::min(kGroupFiles, std::max(spare / 2, size_t{1}));
    renamedCapacity = std::min(kRenamedFolders, std::max(spare / 16, size_t{1}));
  }
}

size_t replacementDescriptors() {
  fixGroupCapacity();
  return capacity + renamedCapacity;
}

bool releaseRenamedFolders() {
  // Flushed now, rather than at the end of the run.
  bool released = !renamedFolders.empty();
  for (const FolderHold& folder : renamedFolders)
    fsync(folder->fd);
  renamedFolders.clear();
  return released;
}

namespace {

// Linux 5.8 or later: syncfs returns the write-back errors it meets. Asked
// once, from whichever thread asks first.
bool syncfsReportsErrors() {
  static const bool verdict = [] {
    struct utsname system;
    unsigned major = 0, minor = 0;
    return uname(&system) == 0 && sscanf(system.release, "%u.%u", &major, &minor) == 2 &&
           (major > 5 || (major == 5 && minor >= 8));
  }();
  return verdict;
}

// Local file systems whose syncfs writes back every file and flushes the
// disk's cache. Network and FUSE file systems, and any other, are flushed
// file by file.
bool honoursSyncfs(long type) {
  switch (static_cast<unsigned long>(type)) {
  case 0xEF53:     // ext2, ext3, ext4
  case 0x58465342: // xfs
  case 0x9123683E: // btrfs
  case 0xF2F52010: // f2fs
  case 0x01021994: // tmpfs (nothing to flush)
    return true;
  default:
    return false;
  }
}

// Whether the name still holds the output that was written (nothing else
// is renamed or deleted in its place).
bool stillTheOutput(const Held& h) {
  struct stat st;
  return fstatat(h.folder->fd, h.outputName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<unsigned long long>(st.st_dev) == h.output[0] &&
         static_cast<unsigned long long>(st.st_ino) == h.output[1];
}

// The index of the group's folder that is `folder`, or the count.
size_t folderIndex(const Group& g, const HeldFolder& folder) {
  for (size_t i = g.folders.size(); i-- > 0;)
    if (g.folders[i].folder->device == folder.device && g.folders[i].folder->inode == folder.inode)
      return i;
  return g.folders.size();
}

// The verdict for the file systems looked at (a few at most), from any
// thread.
struct Verdicts {
  std::atomic<unsigned> count{0};
  dev_t devices[8];
  bool grouped[8];
};
Verdicts verdicts;
std::atomic_flag verdictLock = ATOMIC_FLAG_INIT;

bool groupedOn(int fd, dev_t device) {
  unsigned known = verdicts.count.load(std::memory_order_acquire);
  for (unsigned i = 0; i < known; ++i)
    if (verdicts.devices[i] == device)
      return verdicts.grouped[i];
  struct statfs fs;
  bool grouped = fstatfs(fd, &fs) == 0 && honoursSyncfs(static_cast<long>(fs.f_type));
  while (verdictLock.test_and_set(std::memory_order_acquire)) {
  }
  unsigned count = verdicts.count.load(std::memory_order_relaxed);
  if (count < 8) {
    verdicts.devices[count] = device;
    verdicts.grouped[count] = grouped;
    verdicts.count.store(count + 1, std::memory_order_release);
  }
  verdictLock.clear(std::memory_order_release);
  return grouped;
}

} // namespace

bool holdForGroupFlush(int fd, const struct stat& st, OutputFile* file) {
  if (!syncfsReportsErrors() || !groupedOn(fd, st.st_dev))
    return false;
  file->held = fd; // open until its group is flushed
  // A large output starts on its way to the disk at once (without waiting),
  // so that the disk writes it while the next file is inflated.
  if (st.st_size >= kEarlyWriteBack)
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

bool replacementsHeld() { return !group().entries.empty(); }

bool replacementHeldFor(dev_t device, ino_t inode) {
  for (const Held& h : group().entries) {
    if ((h.output[0] == static_cast<unsigned long long>(device) &&
         h.output[1] == static_cast<unsigned long long>(inode)) ||
        (h.source.identity[0] == static_cast<unsigned long long>(device) &&
         h.source.identity[1] == static_cast<unsigned long long>(inode)))
      return true;
  }
  return false;
}

bool replacementHeldIn(dev_t device, ino_t inode) {
  for (const Folder& f : group().folders)
    if (f.folder->device == device && f.folder->inode == inode)
      return true;
  return false;
}

void noteRenamed(const HeldFolder& folder) {
  for (const FolderHold& renamed : renamedFolders)
    if (renamed.get() == &folder ||
        (renamed->device == folder.device && renamed->inode == folder.inode))
      return;
  fixGroupCapacity();
  if (renamedFolders.size() >= renamedCapacity) {
    fsync(renamedFolders.front()->fd);
    renamedFolders.erase(renamedFolders.begin());
  }
  // A hold of its own, which lives as long as the note; with no descriptor
  // or memory to spare, the folder is flushed now.
  FolderHold held;
  try {
    held = holdAgain(folder);
    renamedFolders.reserve(renamedFolders.size() + 1);
  } catch (const std::bad_alloc&) {
    held = nullptr;
  }
  if (!held) {
    fsync(folder.fd);
    return;
  }
  renamedFolders.push_back(std::move(held));
}

void flushRenames() {
  completeReplacements();
  // One flush of each file system where it flushes everything, else of each
  // folder.
  std::vector<dev_t> flushed;
  for (const FolderHold& folder : renamedFolders) {
    if (std::find(flushed.begin(), flushed.end(), folder->device) != flushed.end())
      continue;
    if (syncfsReportsErrors() && groupedOn(folder->fd, folder->device)) {
      syncfs(folder->fd);
      flushed.push_back(folder->device);
    } else {
      fsync(folder->fd);
    }
  }
  renamedFolders.clear();
}

bool completeReplacements() {
  Group& g = group();
  if (g.entries.empty())
    return false;
  // One flush of the file system (every held output is on the same one),
  // then each output's own result. Where the flush fails, each output gets
  // a flush of its own: only an output known to be durable replaces. The
  // flush also carries the renames of earlier groups there.
  bool flushed = syncfs(g.entries[0].fd) == 0;
  dev_t device = g.folders[0].folder->device;
  renamedFolders.erase(std::remove_if(renamedFolders.begin(), renamedFolders.end(),
                                      [flushed, device](const FolderHold& f) {
                                        return flushed && f->device == device;
                                      }),
                       renamedFolders.end());
  for (Folder& f : g.folders) {
    f.durable = false;
    f.error = 0;
  }
  for (Held& h : g.entries) {
    int result;
    if (flushed) {
      result = sync_file_range(h.fd, 0, 0,
                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                   SYNC_FILE_RANGE_WAIT_AFTER);
      // Where the call is refused (a sandbox, say), no result was collected:
      // a flush of its own. Any other failure is the file's write-back.
      if (result != 0 && (errno == ENOSYS || errno == EINVAL))
        result = fsync(h.fd);
    } else {
      result = fsync(h.fd);
    }
    h.error = result == 0 ? 0 : errno;
    h.durable = (close(h.fd) == 0) && result == 0;
    if (!h.durable && h.error == 0)
      h.error = errno;
    h.fd = -1;
    Folder& f = g.folders[folderIndex(g, *h.folder)];
    f.durable = f.durable || h.durable;
  }
  // Each directory once, for the names of the outputs made in it.
  for (Folder& f : g.folders) {
    f.durable = f.durable && fsync(f.folder->fd) == 0;
    if (!f.durable)
      f.error = errno;
  }
  // The names are those of entries of the folders held, whatever the
  // folders are called now.
  for (Held& h : g.entries) {
    const Folder& f = g.folders[folderIndex(g, *h.folder)];
    int error = 0;
    Kept kept = Kept::flushFailed;
    if (!stillTheOutput(h)) {
      kept = Kept::outputGone; // whatever holds its name now is not ours to move or delete
    } else if (h.durable && f.durable) {
      kept =
          renameOver(*h.folder, h.name.c_str(), h.outputName.c_str(), h.source, h.output, &error);
    } else {
      error = h.durable ? f.error : h.error;
      unlinkat(h.folder->fd, h.outputName.c_str(), 0);
    }
    h.replaced->kept = static_cast<int>(kept);
    h.replaced->error = error;
    h.replaced->done = true;
  }
  g.entries.clear();
  g.folders.clear();
  g.bytes = 0;
  return true;
}

bool holdReplacement(const FolderHold& folder, const char* name, const char* outputName,
                     const InputFile& source, OutputFile* output, Replaced* replaced) {
  Group& g = group();
  // One file system per group, whose flush covers every output in it; and
  // room for a new folder.
  size_t index = folderIndex(g, *folder);
  if (!g.entries.empty() && (g.entries[0].output[0] != output->identity[0] ||
                             (g.folders.size() == kGroupFolders && index == g.folders.size()))) {
    completeReplacements();
    index = 0;
  }
  if (index == g.folders.size())
    g.folders.push_back(Folder{folder, false, 0});
  Held h;
  h.folder = folder;
  h.name = name;
  h.outputName = outputName;
  h.source = source;
  h.source.fd = -1;
  h.source.access = nullptr; // what it says was handed on already
  memcpy(h.output, output->identity, sizeof h.output);
  h.fd = output->held;
  output->held = -1;
  h.replaced = replaced;
  h.durable = false;
  h.error = 0;
  if (g.entries.empty()) {
    // The originals' space comes back only when the group is done: a group
    // holds no more than the space still free (what its outputs take is
    // free no more), so that a nearly full disk restores what the
    // one-file-at-a-time run restores. Measured once, with the first output
    // written.
    struct statvfs space;
    g.spaceLimit =
        fstatvfs(h.fd, &space) == 0
            ? (static_cast<unsigned long long>(space.f_bavail) * space.f_frsize + h.output[2]) / 2
            : ~0ull;
  }
  g.bytes += h.output[2];
  g.entries.push_back(std::move(h));
  if (g.entries.size() + g.folders.size() >= groupCapacity() || g.bytes >= kGroupBytes ||
      g.bytes > g.spaceLimit)
    completeReplacements();
  return true;
}

// ---------------------------------------------------------------------------
// Interruption
//
// A run killed between a group's writes and its renames would leave every
// output of the group beside its original. So the signals that ask a
// program to stop only set a flag; the walk stops after the files being
// restored, the group is completed, and then the signal is raised again
// with its default action.

namespace {

volatile sig_atomic_t stopSignal = 0;

// Outputs being written under their own names: deleted by a second signal,
// which ends the run before they could be completed. Each slot holds the
// output's name in the folder it is written in (names are at most NAME_MAX
// bytes), taken by one thread at a time.
const int kSlots = 64;
struct Writing {
  std::atomic<int> state{0}; // 0 free, 1 being filled, 2 set
  int folder;
  char name[NAME_MAX + 1];
};
Writing writing[kSlots];

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void onStopSignal(int signal) {
  if (signal == SIGPIPE) {
    // Standard output is gone: every later write to it fails the same way,
    // which must not count as a second request.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    if (stopSignal == 0)
      stopSignal = signal;
    return;
  }
  if (stopSignal == 0 || stopSignal == SIGPIPE) {
    stopSignal = signal;
    return;
  }
  // Asked again: end now. Every name still holds whole content (each step
  // that changes one is a single rename or link); only outputs cut short
  // under their names are left, and those go.
  int saved = errno;
  for (Writing& slot : writing)
    if (slot.state.load() == 2)
      unlinkat(slot.folder, slot.name, 0);
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
  errno = saved;
}

} // namespace

int markOutputBeingWritten(int folder, const char* name) {
  size_t length = strlen(name);
  if (length > NAME_MAX)
    return -1;
  for (int i = 0; i < kSlots; ++i) {
    int free = 0;
    if (writing[i].state.compare_exchange_strong(free, 1)) {
      memcpy(writing[i].name, name, length + 1);
      writing[i].folder = folder;
      writing[i].state.store(2);
      return i;
    }
  }
  return -1; // more threads than slots: this one is not deleted by a second signal
}

void clearOutputBeingWritten(int slot) {
  if (slot >= 0 && slot < kSlots)
    writing[slot].state.store(0);
}

void watchForInterruption() {
  // A write past the file-size limit (ulimit -f) fails with EFBIG, and that
  // file is named as not restored, whichever thread writes it: the signal
  // would otherwise end the run when the walk's thread writes, and not when
  // another does.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART; // a read or write under way is carried on
  for (int signal : kStopSignals) {
    struct sigaction previous;
    // A signal the caller set to be ignored (nohup, say) stays ignored.
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
      continue;
    sigaction(signal, &action, nullptr);
  }
}

int interruption() { return stopSignal; }

const char* signalName(int signal) {
  switch (signal) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  case SIGPIPE:
    return "SIGPIPE";
  default:
    return "a signal";
  }
}

bool closesOutput(int signal) { return signal == SIGPIPE; }

void endInterrupted(int signal) {
  fflush(stdout);
  fflush(stderr);
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}
