// The group flush of the POSIX build (outputs that are to replace their
// originals are held open and made durable together, then renamed), and the
// handling of the signals that would cut it short.
#include "platform.h"

#include "posix_internal.h"

#include "report.h"

#include <errno.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <new>
#include <string>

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
  size_t path;                  // where its path (as the walk shows it) starts in the group's text
  size_t outputName;            // where its output's name starts there
  const char* name;             // its name (within the path), set when the group is completed
  InputFile source;             // the compressed file as it was read (closed)
  unsigned long long output[3]; // device, inode, length of the output
  int fd;                       // the output, open until the group is flushed
  size_t folder;                // index into the group's folders
  bool durable;
  int error; // why it is not durable
};

struct Folder {
  int fd; // the folder, open until the group is flushed
  dev_t device;
  ino_t inode;
  bool durable;
  int error; // why it is not durable
};

struct Group {
  Held entries[kGroupFiles];
  Folder folders[kGroupFolders];
  std::string text; // the paths and output names of the entries, each ended by a NUL
  size_t count = 0;
  size_t folderCount = 0;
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

} // namespace

void fixGroupCapacity() {
  if (capacity == 0) {
    // Those the process may open that are not open already: a shell or a
    // parent may hand down many.
    struct rlimit limit;
    capacity = kGroupFiles;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      size_t inUse = descriptorsInUse();
      size_t free = limit.rlim_cur > inUse ? static_cast<size_t>(limit.rlim_cur) - inUse : 0;
      capacity = std::min(capacity, std::max(free / 2, size_t{1}));
    }
  }
}

namespace {

// Linux 5.8 or later: syncfs returns the write-back errors it meets.
bool syncfsReportsErrors() {
  static int verdict = -1;
  if (verdict < 0) {
    struct utsname system;
    unsigned major = 0, minor = 0;
    verdict = uname(&system) == 0 && sscanf(system.release, "%u.%u", &major, &minor) == 2 &&
              (major > 5 || (major == 5 && minor >= 8));
  }
  return verdict == 1;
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
bool stillTheOutput(const Held& h, int folder, const char* outputName) {
  struct stat st;
  return fstatat(folder, outputName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<unsigned long long>(st.st_dev) == h.output[0] &&
         static_cast<unsigned long long>(st.st_ino) == h.output[1];
}

// The index of the group's folder that is (device, inode), or folderCount.
size_t folderOf(const Group& g, dev_t device, ino_t inode) {
  for (size_t i = g.folderCount; i-- > 0;)
    if (g.folders[i].device == device && g.folders[i].inode == inode)
      return i;
  return g.folderCount;
}

} // namespace

bool holdForGroupFlush(int fd, const struct stat& st, OutputFile* file) {
  if (!syncfsReportsErrors())
    return false;
  // The verdict for the last file system looked at.
  static bool known = false;
  static dev_t lastDevice = 0;
  static bool lastVerdict = false;
  if (!known || st.st_dev != lastDevice) {
    struct statfs fs;
    lastVerdict = fstatfs(fd, &fs) == 0 && honoursSyncfs(static_cast<long>(fs.f_type));
    lastDevice = st.st_dev;
    known = true;
  }
  if (!lastVerdict)
    return false;
  file->held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (file->held < 0 && makeRoomAfter(errno))
    file->held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (file->held < 0)
    return false; // flushed on its own instead
  // A large output starts on its way to the disk at once (without waiting),
  // so that the disk writes it while the next file is inflated.
  if (st.st_size >= kEarlyWriteBack)
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

bool replacementsHeld() { return group().count > 0; }

bool replacementHeldFor(dev_t device, ino_t inode) {
  const Group& g = group();
  for (size_t i = 0; i < g.count; ++i) {
    const Held& h = g.entries[i];
    if ((h.output[0] == static_cast<unsigned long long>(device) &&
         h.output[1] == static_cast<unsigned long long>(inode)) ||
        (h.source.identity[0] == static_cast<unsigned long long>(device) &&
         h.source.identity[1] == static_cast<unsigned long long>(inode)))
      return true;
  }
  return false;
}

bool replacementHeldIn(dev_t device, ino_t inode) {
  const Group& g = group();
  return g.count > 0 && folderOf(g, device, inode) < g.folderCount;
}

void completeReplacements() {
  Group& g = group();
  if (g.count == 0)
    return;
  // One flush of the file system (every held output is on the same one),
  // then each output's own result. Where the flush fails, each output gets
  // a flush of its own: only an output known to be durable replaces.
  bool flushed = syncfs(g.entries[0].fd) == 0;
  for (size_t i = 0; i < g.folderCount; ++i) {
    g.folders[i].durable = false;
    g.folders[i].error = 0;
  }
  for (size_t i = 0; i < g.count; ++i) {
    Held& h = g.entries[i];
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
    g.folders[h.folder].durable = g.folders[h.folder].durable || h.durable;
  }
  // Each directory once, for the entries of the outputs made in it.
  for (size_t i = 0; i < g.folderCount; ++i) {
    Folder& f = g.folders[i];
    f.durable = f.durable && fsync(f.fd) == 0;
    if (!f.durable)
      f.error = errno;
  }
  // The names are those of entries of the folders held open, whatever the
  // folders are called now.
  for (size_t i = 0; i < g.count; ++i) {
    const Held& h = g.entries[i];
    const Folder& f = g.folders[h.folder];
    const char* path = g.text.c_str() + h.path;
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const char* outputName = g.text.c_str() + h.outputName;
    int error = 0;
    Kept kept = Kept::flushFailed;
    if (!stillTheOutput(h, f.fd, outputName)) {
      kept = Kept::outputGone; // whatever holds its name now is not ours to move or delete
    } else if (h.durable && f.durable) {
      kept = renameOver(f.fd, name, outputName, h.source, h.output, &error);
    } else {
      error = h.durable ? f.error : h.error;
      unlinkat(f.fd, outputName, 0);
    }
    if (kept != Kept::none) {
      // Every replacement of the group is carried out, even where there is
      // no memory left to say why one was kept.
      try {
        std::string output(path, static_cast<size_t>(name - path));
        reportKept(path, output.append(outputName).c_str(), kept, error);
      } catch (const std::bad_alloc&) {
        // counted all the same (reportKept counts before it says anything)
      }
    }
  }
  for (size_t i = 0; i < g.folderCount; ++i)
    close(g.folders[i].fd);
  g.count = 0;
  g.folderCount = 0;
  g.bytes = 0;
  g.text.clear();
}

bool holdReplacement(const char* path, const char* outputPath, const InputFile& source,
                     OutputFile* output) {
  Group& g = group();
  // The folder the walk is in: the group keeps it open for the flush and
  // the renames.
  int walked = walkFolder();
  struct stat st;
  if (walked == AT_FDCWD || fstat(walked, &st) != 0)
    return false;
  // One file system per group, whose flush covers every output in it; and
  // room for a new folder.
  size_t folder = folderOf(g, st.st_dev, st.st_ino);
  if (g.count > 0 && (g.entries[0].output[0] != output->identity[0] ||
                      (g.folderCount == kGroupFolders && folder == g.folderCount))) {
    completeReplacements();
    folder = 0;
  }
  if (folder == g.folderCount) {
    int fd = fcntl(walked, F_DUPFD_CLOEXEC, 0);
    if (fd < 0 && makeRoomAfter(errno))
      fd = fcntl(walked, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
      return false;           // flushed on its own
    folder = g.folderCount++; // the group may have been completed meanwhile
    Folder& f = g.folders[folder];
    f.fd = fd;
    f.device = st.st_dev;
    f.inode = st.st_ino;
  }
  Held& h = g.entries[g.count];
  h.path = g.text.size();
  g.text.append(path).push_back('\0');
  h.outputName = g.text.size();
  g.text.append(nameOf(outputPath)).push_back('\0');
  h.source = source;
  h.source.fd = -1;
  h.source.access = nullptr; // what it says was handed on already
  memcpy(h.output, output->identity, sizeof h.output);
  h.fd = output->held;
  output->held = -1;
  h.folder = folder;
  if (g.count == 0) {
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
  ++g.count;
  if (g.count + g.folderCount >= groupCapacity() || g.bytes >= kGroupBytes ||
      g.bytes > g.spaceLimit)
    completeReplacements();
  return true;
}

// ---------------------------------------------------------------------------
// Interruption
//
// A run killed between a group's writes and its renames would leave every
// output of the group beside its original, each already shown as restored.
// So the signals that ask a program to stop only set a flag; the walk stops
// after the file it is restoring, the group is completed, and then the
// signal is raised again with its default action.

namespace {

volatile sig_atomic_t stopSignal = 0;

// The output being written: deleted by a second signal, which ends the run
// before the output could be completed. Its name in the folder it is
// written in (names are at most NAME_MAX bytes; outside a walk a longer
// path is not recorded).
char writingName[NAME_MAX + 1];
int writingFolder = AT_FDCWD;
volatile sig_atomic_t writing = 0;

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
  // that changes one is a single rename); only an output cut short is left,
  // and that goes.
  int saved = errno;
  if (writing)
    unlinkat(writingFolder, writingName, 0);
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
  errno = saved;
}

} // namespace

void markOutputBeingWritten(int folder, const char* name) {
  writing = 0;
  size_t length = strlen(name);
  if (length >= sizeof writingName)
    return;
  memcpy(writingName, name, length + 1);
  writingFolder = folder;
  writing = 1;
}

void clearOutputBeingWritten() { writing = 0; }

void watchForInterruption() {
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
