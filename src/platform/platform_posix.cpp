// The POSIX side of the platform layer: the Windows calls the tool is written
// against, emulated with the same contracts, and the careful file operations.
#include "platform.h"

#include "wildcard.h"

#include "../driver/report.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

unsigned long long nanoseconds(const struct timespec& t) {
  return static_cast<unsigned long long>(t.tv_sec) * 1000000000ull +
         static_cast<unsigned long long>(t.tv_nsec);
}

// Held replacements (see the end of this file): whether one involves the
// file (device, inode), and whether one lies in the directory of `fd`.
bool replacementHeldFor(dev_t device, ino_t inode);
bool replacementHeldIn(int directoryFd);
// Keeps an output that is to replace its original open for a group flush,
// where its file system allows one; false when it is to be flushed now.
bool holdForGroupFlush(int fd, OutputFile* file);

} // namespace

// ---------------------------------------------------------------------------
// Listing

namespace {

struct Entry {
  std::string name;
  DWORD attributes;
};

struct Listing {
  std::vector<Entry> entries;
  size_t next;
  DIR* dir;           // kept open until FindClose, or null (see below)
  std::string folder; // the directory listed, each run of '/' made one
  int error;          // why reading it broke off (errno), or 0
};

// The listings open at the moment, innermost last. A listing keeps its
// directory open, so that the entries it delivered are opened, created,
// checked and renamed relative to it rather than by resolving the whole
// path again. The walk opens one listing per level it is in; beyond this
// many levels a listing is read and closed at once, and the paths of its
// entries are used whole.
const size_t kKeptListings = 16;
Listing* keptListings[kKeptListings];
size_t keptCount = 0;

// How many listings may keep their directory open: at most kKeptListings,
// and never so many that the descriptors a run needs besides (up to half
// the process may open, for a group flush, and those of the file being
// restored) could run short. Where the process may open few, none is kept.
size_t keptListingLimit() {
  static size_t limit = kKeptListings + 1;
  if (limit > kKeptListings) {
    struct rlimit descriptors;
    limit = kKeptListings;
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
      rlim_t spare = descriptors.rlim_cur / 2 > 16 ? descriptors.rlim_cur / 2 - 16 : 0;
      if (spare < limit)
        limit = static_cast<size_t>(spare);
    }
  }
  return limit;
}

// `text` with each run of '/' made one (the kernel reads them alike).
std::string withSingleSeparators(const char* text, size_t length) {
  std::string result;
  result.reserve(length);
  for (size_t i = 0; i < length; ++i)
    if (text[i] != '/' || result.empty() || result.back() != '/')
      result.push_back(text[i]);
  return result;
}

DWORD attributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode))
    return FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISREG(st.st_mode))
    return FILE_ATTRIBUTE_ARCHIVE;
  return 0; // fifo, socket, device: the walk skips it without opening it
}

// A link is reported as what it points at, so that a link to a file is
// processed like the file; one to a directory is marked as a link as well,
// and the walk does not enter it. A dangling or looping link has no
// attributes and is skipped.
DWORD linkAttributes(int directory, const char* name) {
  struct stat st;
  if (fstatat(directory, name, &st, 0) != 0)
    return 0;
  DWORD attributes = attributesOf(st);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return attributes;
}

void deliver(const Entry& entry, WIN32_FIND_DATAA* data) {
  data->dwFileAttributes = entry.attributes;
  // Names are at most NAME_MAX (255) bytes, so they always fit.
  size_t length = std::min(entry.name.size(), static_cast<size_t>(MAX_PATH - 1));
  memcpy(data->cFileName, entry.name.data(), length);
  data->cFileName[length] = '\0';
}

} // namespace

HANDLE FindFirstFileA(const char* searchSpec, WIN32_FIND_DATAA* data) {
  // The last component is the pattern, the rest the directory. A doubled
  // separator before the pattern is harmless: the kernel reads it as one.
  const char* slash = strrchr(searchSpec, '/');
  std::string directory =
      slash ? std::string(searchSpec, static_cast<size_t>(slash - searchSpec) + 1) : ".";
  const char* pattern = slash ? slash + 1 : searchSpec;

  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr)
    return INVALID_HANDLE_VALUE;
  if (replacementHeldIn(dirfd(dir))) // listed as if each were done at once
    completeReplacements();
  Listing* listing = new Listing();
  listing->next = 0;
  listing->dir = nullptr;
  listing->error = 0;
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      listing->error = errno; // what was read is delivered; FindNextFileA tells the rest
      break;
    }
    if (!wildcardMatch(pattern, ent->d_name))
      continue;
    DWORD attributes = 0;
    struct stat st;
    switch (ent->d_type) {
    case DT_DIR:
      attributes = FILE_ATTRIBUTE_DIRECTORY;
      break;
    case DT_REG:
      attributes = FILE_ATTRIBUTE_ARCHIVE;
      break;
    case DT_LNK:
      attributes = linkAttributes(dirfd(dir), ent->d_name);
      break;
    case DT_UNKNOWN: // a file system that does not say: ask
      if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        attributes =
            S_ISLNK(st.st_mode) ? linkAttributes(dirfd(dir), ent->d_name) : attributesOf(st);
      break;
    default: // fifo, socket, device: the walk skips it without opening it
      break;
    }
    listing->entries.push_back(Entry{ent->d_name, attributes});
  }

  if (listing->entries.empty()) {
    int error = listing->error;
    closedir(dir);
    delete listing;
    errno = error; // like Windows: no match is a failure, of its own kind
    return INVALID_HANDLE_VALUE;
  }
  if (keptCount < keptListingLimit()) {
    listing->dir = dir;
    listing->folder = slash ? withSingleSeparators(directory.data(), directory.size()) : "";
    keptListings[keptCount++] = listing;
  } else {
    closedir(dir);
  }
  std::sort(listing->entries.begin(), listing->entries.end(), [](const Entry& a, const Entry& b) {
    return listingOrder(a.name.c_str(), b.name.c_str()) < 0;
  });
  deliver(listing->entries[listing->next++], data);
  return listing;
}

BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* data) {
  Listing* listing = static_cast<Listing*>(handle);
  if (listing->next >= listing->entries.size()) {
    errno = listing->error;
    return 0;
  }
  deliver(listing->entries[listing->next++], data);
  return 1;
}

BOOL FindClose(HANDLE handle) {
  Listing* listing = static_cast<Listing*>(handle);
  if (listing->dir != nullptr) {
    // Usually the innermost; taken out wherever it is.
    size_t i = keptCount;
    while (i > 0 && keptListings[i - 1] != listing)
      --i;
    if (i > 0) {
      for (; i < keptCount; ++i)
        keptListings[i - 1] = keptListings[i];
      --keptCount;
    }
    closedir(listing->dir);
  }
  delete listing;
  return 1;
}

int listedFolderOf(const char* path, const char** name) {
  *name = path;
  const char* slash = strrchr(path, '/');
  const char* entry = slash ? slash + 1 : path;
  // Only a name of an entry: not the folder itself, nor its parent.
  if (entry[0] == '\0' || strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0)
    return AT_FDCWD;
  size_t length = slash ? static_cast<size_t>(entry - path) : 0;
  // Usually the path is the innermost listing's folder and a name, as the
  // walk built it: one comparison.
  if (keptCount > 0) {
    const std::string& folder = keptListings[keptCount - 1]->folder;
    if (folder.size() == length && memcmp(folder.data(), path, length) == 0) {
      *name = entry;
      return dirfd(keptListings[keptCount - 1]->dir);
    }
  }
  for (size_t i = keptCount; i-- > 0;) {
    const std::string& folder = keptListings[i]->folder;
    // The same text with each run of '/' made one, compared without a copy.
    size_t k = 0;
    bool same = true;
    for (size_t j = 0; j < length && same; ++j) {
      if (path[j] == '/' && j > 0 && path[j - 1] == '/')
        continue;
      same = k < folder.size() && folder[k++] == path[j];
    }
    if (same && k == folder.size()) {
      *name = entry;
      return dirfd(keptListings[i]->dir);
    }
  }
  return AT_FDCWD;
}

// Names are at most NAME_MAX bytes here: every one fits.
HANDLE findFirstEntry(const char* searchSpec, WIN32_FIND_DATAA* data) {
  return FindFirstFileA(searchSpec, data);
}

BOOL findNextEntry(HANDLE listing, WIN32_FIND_DATAA* data) { return FindNextFileA(listing, data); }

unsigned namesPassedOver() { return 0; } // every name fits

// ---------------------------------------------------------------------------
// Current directory, path splitting, existence

DWORD GetCurrentDirectoryA(DWORD capacity, char* buffer) {
  char text[MAX_PATH];
  if (getcwd(text, sizeof text) == nullptr)
    return errno == ERANGE ? capacity + 1 : 0;
  size_t length = strlen(text);
  if (length >= capacity)
    return static_cast<DWORD>(length + 1);
  memcpy(buffer, text, length + 1);
  return static_cast<DWORD>(length);
}

void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext) {
  (void)fname;
  (void)ext;
  if (drive)
    drive[0] = '\0';
  if (dir) {
    const char* slash = strrchr(path, '/');
    size_t length = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    memcpy(dir, path, length);
    dir[length] = '\0';
  }
}

int _access(const char* path, int mode) {
  (void)mode;
  const char* name;
  int folder = listedFolderOf(path, &name);
  return faccessat(folder, name, F_OK, 0) == 0 ? 0 : -1;
}

bool endsWithSeparator(const char* path) {
  size_t length = strlen(path);
  return length > 0 && path[length - 1] == '/';
}

bool isDirectoryLink(const WIN32_FIND_DATAA& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// ---------------------------------------------------------------------------
// Console

int consolePrint(const char* format, ...) {
  static const int interactive = isatty(STDOUT_FILENO);
  va_list args;
  va_start(args, format);
  int result = vprintf(format, args);
  va_end(args);
  // A terminal's stream is line buffered, which would hide the progress line
  // until something ends it; the Windows console shows it at once.
  if (interactive)
    fflush(stdout);
  return result;
}

namespace {

// Whether standard output and standard error are one terminal.
bool sameTerminal() {
  static const bool same = [] {
    struct stat out, err;
    return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
           fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
  }();
  return same;
}

} // namespace

void consoleReport(const char* line) {
  if (sameTerminal()) {
    fflush(stdout);
    fputs("\r                                                                             \r",
          stderr);
  }
  fputs(line, stderr);
}

bool reportToTerminal() {
  static const bool terminal = isatty(STDERR_FILENO);
  return terminal;
}

// ---------------------------------------------------------------------------
// Input files

bool openInput(const char* path, InputFile* file) {
  // O_NONBLOCK: a name that became a fifo after the listing must not hang.
  const char* name;
  int folder = listedFolderOf(path, &name);
  int fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = 0; // no file to restore: it became something else since it was listed
    return false;
  }
  // A held output, or a compressed file whose replacement is held, is met
  // as it would be had the replacement been done at once.
  if (replacementHeldFor(st.st_dev, st.st_ino)) {
    close(fd);
    completeReplacements();
    return openInput(path, file);
  }
  file->fd = fd;
  file->size = static_cast<long long>(st.st_size);
  file->mode = static_cast<unsigned>(st.st_mode);
  file->owner = static_cast<unsigned>(st.st_uid);
  file->group = static_cast<unsigned>(st.st_gid);
  file->identity[0] = static_cast<unsigned long long>(st.st_dev);
  file->identity[1] = static_cast<unsigned long long>(st.st_ino);
  file->identity[2] = static_cast<unsigned long long>(st.st_size);
  file->identity[3] = nanoseconds(st.st_mtim);
  file->accessTime = st.st_atim;
  file->writeTime = st.st_mtim;
  return true;
}

size_t readInput(InputFile* file, void* buffer, size_t count) {
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  errno = 0; // stays 0 when the file ends before `count`
  while (done < count) {
    ssize_t got = read(file->fd, out + done, count - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got == 0)
      errno = 0;
    if (got <= 0)
      break;
    done += static_cast<size_t>(got);
  }
  return done;
}

void closeInput(InputFile* file) {
  close(file->fd);
  file->fd = -1;
}

// ---------------------------------------------------------------------------
// Output files

namespace {

// The process's effective user and group, read once: nothing in a run
// changes them.
struct Identity {
  uid_t user;
  gid_t group;
};

const Identity& identity() {
  static const Identity id = {geteuid(), getegid()};
  return id;
}

// The output is no more open than the compressed file, plus owner write (so
// that a later run can replace it).
mode_t outputMode(const InputFile& source) {
  return static_cast<mode_t>((source.mode & 0777) | S_IWUSR);
}

// Whether a file created beside `path` starts with group `group`: it gets
// the directory's group when the directory has the set-group-ID bit, else
// the process's. The last directory looked at is remembered, since the walk
// creates its outputs one directory after another (like the copy of the
// owner it serves, this is best effort).
bool startsWithGroup(const char* path, unsigned group) {
  static bool known = false;
  static char lastDirectory[MAX_PATH];
  static size_t lastLength = 0;
  static gid_t lastGroup = 0;
  const char* slash = strrchr(path, '/');
  size_t length = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  if (length >= sizeof lastDirectory)
    return false;
  if (!known || length != lastLength || memcmp(path, lastDirectory, length) != 0) {
    memcpy(lastDirectory, path, length);
    lastDirectory[length] = '\0';
    lastLength = length;
    struct stat st;
    known = stat(length ? lastDirectory : ".", &st) == 0;
    if (!known)
      return false;
    lastGroup = (st.st_mode & S_ISGID) ? st.st_gid : identity().group;
  }
  return lastGroup == group;
}

// Buffers from this size on are mapped on their own and offered huge pages.
const size_t kLargeBuffer = size_t{4} << 20;

} // namespace

namespace {

// The process's file mode creation mask, read once (reading it means
// setting it, and setting it back): nothing in a run changes it.
mode_t creationMask() {
  static const mode_t mask = [] {
    mode_t current = umask(022);
    umask(current);
    return current;
  }();
  return mask;
}

// Creates `path` exclusively with `mode` (as the mask leaves it).
bool createWithMode(const char* path, mode_t mode, OutputFile* file) {
  // Exclusive and without following a link: whatever holds the name (an
  // earlier output, or anything that appeared there meanwhile) is never
  // written through or over.
  const char* name;
  int folder = listedFolderOf(path, &name);
  int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0)
    return false;
  file->fd = fd;
  file->ownerSet = false;
  file->modeSet = false;
  file->held = -1;
  return true;
}

// Writes every byte, going on after short writes.
bool writeAll(int fd, const void* data, size_t count) {
  const char* bytes = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t done = write(fd, bytes, count);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return false;
    bytes += done;
    count -= static_cast<size_t>(done);
  }
  return true;
}

} // namespace

bool createOutput(const char* path, OutputFile* file) { return createWithMode(path, 0600, file); }

bool createOutputFor(const char* path, const InputFile& source, OutputFile* file) {
  // As root the output goes to the compressed file's owner and group; when
  // it starts with them, that takes no call.
  const Identity& id = identity();
  bool ownerSet = id.user != 0 || (source.owner == id.user && startsWithGroup(path, source.group));
  // With its owner and group right from the start, the output may as well
  // have its permissions from the start, unless the mask would cut them.
  mode_t mode = outputMode(source);
  bool modeSet = ownerSet && (mode & creationMask()) == 0;
  if (!createWithMode(path, modeSet ? mode : 0600, file))
    return false;
  file->ownerSet = ownerSet;
  file->modeSet = modeSet;
  return true;
}

bool finishOutput(OutputFile* file, const void* data, size_t count, const InputFile& source,
                  bool replacing) {
  int fd = file->fd;
  file->fd = -1;
  file->held = -1;
  bool ok = writeAll(fd, data, count);
  int error = ok ? 0 : errno ? errno : EIO; // the first failure is the one reported

  // Root also hands the output to the compressed file's owner and group.
  if (!file->ownerSet && identity().user == 0 && fchown(fd, source.owner, source.group) != 0) {
    // best effort: the file stays root's, and private
  }
  // Private while it is written, unless it was created with its owner,
  // group and permissions already; then no more open than the compressed
  // file, plus owner write (so that a later run can replace it).
  if (!file->modeSet)
    fchmod(fd, outputMode(source));
  // The compressed file's times: when the content was made, as far as the
  // tree can tell. After the last write, which would set them anew, and
  // before the flush, which then carries them too.
  const struct timespec times[2] = {source.accessTime, source.writeTime};
  if (futimens(fd, times) != 0) {
    // best effort: the output keeps the time it was written
  }
  // An output held for a group flush keeps a descriptor of its own, which
  // the flush's write-back result is collected on.
  bool held = ok && replacing && holdForGroupFlush(fd, file);
  if (ok && replacing && !held && fsync(fd) != 0) {
    ok = false;
    error = errno;
  }
  // A file system that writes on close (a network one, say) reports there.
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (held && !ok) {
    close(file->held);
    file->held = -1;
  }
  errno = error;
  return ok;
}

void* allocateBuffer(size_t size) {
  if (size < kLargeBuffer)
    return malloc(size);
  void* buffer = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED)
    return nullptr;
#ifdef MADV_HUGEPAGE
  madvise(buffer, size, MADV_HUGEPAGE); // a hint; without it the buffer works as well
#endif
  return buffer;
}

void releaseBuffer(void* buffer, size_t size) {
  if (buffer == nullptr)
    return;
  if (size < kLargeBuffer)
    free(buffer);
  else
    munmap(buffer, size);
}

namespace {

// Windows refuses to delete (or rename over) directories and read-only
// files; a file whose owner write bit is clear counts as read-only here, for
// root too, so the outcomes are the same on both builds. `st` is the entry
// itself (lstat): a link may go, whatever it points at.
bool deletable(const struct stat& st) {
  if (S_ISDIR(st.st_mode))
    return false;
  return S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0;
}

} // namespace

bool removeFile(const char* path) {
  const char* name;
  int folder = listedFolderOf(path, &name);
  struct stat st;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (replacementHeldFor(st.st_dev, st.st_ino)) {
    // A held output: after its replacement the name may be free, as the
    // one-file-at-a-time run would have found it.
    completeReplacements();
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT;
  }
  if (!deletable(st)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return false;
  }
  return unlinkat(folder, name, 0) == 0;
}

void discardOutput(const char* path) {
  const char* name;
  int folder = listedFolderOf(path, &name);
  unlinkat(folder, name, 0);
}

namespace {

// Renames the output over the compressed file in one step, if that is still
// the file that was read (a newer copy written meanwhile, by a sync client
// say, is kept) and may be replaced; otherwise the output stays beside it.
// Both names are of entries of `folder` (or whole paths, with AT_FDCWD).
// Returns why the compressed file was kept (with the system's reason in
// `*error`), or Kept::none once the output has taken its place.
Kept renameOver(int folder, const char* name, const char* outputName,
                const unsigned long long identity[4], int* error) {
  *error = 0;
  struct stat entry;
  if (fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(entry.st_mode))
    return Kept::changed;
  if (!deletable(entry))
    return Kept::readOnly;
  struct stat st = entry; // a link is checked by the file it points at
  if (S_ISLNK(entry.st_mode) && fstatat(folder, name, &st, 0) != 0)
    return Kept::changed;
  if (static_cast<unsigned long long>(st.st_dev) != identity[0] ||
      static_cast<unsigned long long>(st.st_ino) != identity[1] ||
      static_cast<unsigned long long>(st.st_size) != identity[2] ||
      nanoseconds(st.st_mtim) != identity[3])
    return Kept::changed;
  if (renameat(folder, outputName, folder, name) != 0) {
    *error = errno;
    return Kept::cannotRename;
  }
  return Kept::none;
}

// ---------------------------------------------------------------------------
// Group flushing
//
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
  char path[MAX_PATH];
  char outputPath[MAX_PATH];
  unsigned long long identity[4]; // of the compressed file
  unsigned long long output[3];   // device, inode, length of the output
  int fd;                         // the output, open until the group is flushed
  size_t folder;                  // index into the group's folders
  bool durable;
  int error; // why it is not durable
};

struct Folder {
  size_t entry, length; // the directory: that many characters of an entry's output path
  int fd;               // the directory, open until the group is flushed, or -1
  dev_t device;
  ino_t inode;
  bool durable;
  int error; // why it is not durable
};

struct Group {
  Held entries[kGroupFiles];
  Folder folders[kGroupFolders];
  size_t count = 0;
  size_t folderCount = 0;
  unsigned long long bytes = 0;
};

Group& group() {
  static Group* held = new Group(); // made on first use, kept for the run
  return *held;
}

// How many descriptors a group may hold open (its outputs and its
// directories): the group's bound, or half the descriptors the process may
// open, whichever is less.
size_t groupCapacity() {
  static size_t capacity = 0;
  if (capacity == 0) {
    struct rlimit limit;
    capacity = kGroupFiles;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur / 2 < capacity)
      capacity = limit.rlim_cur / 2 > 0 ? static_cast<size_t>(limit.rlim_cur / 2) : 1;
  }
  return capacity;
}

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

bool holdForGroupFlush(int fd, OutputFile* file) {
  if (!syncfsReportsErrors())
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0)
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
  if (file->held < 0)
    return false;
  // A large output starts on its way to the disk at once (without waiting),
  // so that the disk writes it while the next file is inflated.
  if (st.st_size >= kEarlyWriteBack)
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  file->identity[0] = static_cast<unsigned long long>(st.st_dev);
  file->identity[1] = static_cast<unsigned long long>(st.st_ino);
  file->identity[2] = static_cast<unsigned long long>(st.st_size);
  return true;
}

bool replacementHeldFor(dev_t device, ino_t inode) {
  const Group& g = group();
  for (size_t i = 0; i < g.count; ++i) {
    const Held& h = g.entries[i];
    if ((h.output[0] == static_cast<unsigned long long>(device) &&
         h.output[1] == static_cast<unsigned long long>(inode)) ||
        (h.identity[0] == static_cast<unsigned long long>(device) &&
         h.identity[1] == static_cast<unsigned long long>(inode)))
      return true;
  }
  return false;
}

bool replacementHeldIn(int directoryFd) {
  const Group& g = group();
  struct stat st;
  if (g.count == 0 || fstat(directoryFd, &st) != 0)
    return false;
  for (size_t i = 0; i < g.folderCount; ++i)
    if (g.folders[i].device == st.st_dev && g.folders[i].inode == st.st_ino)
      return true;
  return false;
}

// Whether the name still holds the output that was written (nothing else
// is renamed or deleted in its place).
bool stillTheOutput(const Held& h, int folder, const char* outputName) {
  struct stat st;
  return fstatat(folder, outputName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<unsigned long long>(st.st_dev) == h.output[0] &&
         static_cast<unsigned long long>(st.st_ino) == h.output[1];
}

// Flushes a directory ("" is the current one).
bool syncFolder(const char* path) {
  int fd = open(path[0] ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Pushes the directory holding `path` to stable storage: the listing's,
// when `path` is an entry of one; false when that fails.
bool syncParentDirectory(const char* path) {
  const char* name;
  int folder = listedFolderOf(path, &name);
  if (folder != AT_FDCWD)
    return fsync(folder) == 0;
  char directory[MAX_PATH];
  const char* slash = strrchr(path, '/');
  size_t length = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  if (length >= sizeof directory)
    return false;
  memcpy(directory, path, length);
  directory[length] = '\0';
  return syncFolder(directory);
}

} // namespace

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
    f.durable = f.durable && f.fd >= 0 && fsync(f.fd) == 0;
    if (!f.durable)
      f.error = f.fd < 0 ? 0 : errno;
  }
  // The names are looked up in the directory the output was made in; whole
  // paths only where it could not be held open.
  for (size_t i = 0; i < g.count; ++i) {
    const Held& h = g.entries[i];
    const Folder& f = g.folders[h.folder];
    const char* slash = strrchr(h.path, '/');
    size_t length = slash ? static_cast<size_t>(slash - h.path) + 1 : 0;
    bool relative = f.fd >= 0 && length == f.length;
    int folder = relative ? f.fd : AT_FDCWD;
    const char* name = relative ? h.path + length : h.path;
    const char* outputName = relative ? h.outputPath + f.length : h.outputPath;
    if (!stillTheOutput(h, folder, outputName))
      continue;
    int error = 0;
    Kept kept = Kept::flushFailed;
    if (h.durable && f.durable)
      kept = renameOver(folder, name, outputName, h.identity, &error);
    else {
      error = h.durable ? f.error : h.error;
      unlinkat(folder, outputName, 0);
    }
    if (kept != Kept::none)
      reportKept(h.path, kept, error);
  }
  for (size_t i = 0; i < g.folderCount; ++i)
    if (g.folders[i].fd >= 0)
      close(g.folders[i].fd);
  g.count = 0;
  g.folderCount = 0;
  g.bytes = 0;
}

namespace {

// The index of the group's folder that holds `outputPath`, or folderCount.
size_t folderOf(const Group& g, const char* outputPath, size_t length) {
  for (size_t i = g.folderCount; i-- > 0;) {
    const Folder& f = g.folders[i];
    if (f.length == length && memcmp(g.entries[f.entry].outputPath, outputPath, length) == 0)
      return i;
  }
  return g.folderCount;
}

} // namespace

bool replaceOriginal(const char* path, const char* outputPath, const InputFile& source,
                     OutputFile* output) {
  if (output->held < 0) {
    // Flushed file by file: the output by finishOutput, here its directory.
    if (!syncParentDirectory(outputPath)) {
      int error = errno;
      discardOutput(outputPath);
      errno = error;
      return false;
    }
    const char* name;
    const char* outputName;
    int folder = listedFolderOf(path, &name);
    if (listedFolderOf(outputPath, &outputName) != folder) {
      folder = AT_FDCWD; // not entries of one listing: the whole paths
      name = path;
      outputName = outputPath;
    }
    int error;
    Kept kept = renameOver(folder, name, outputName, source.identity, &error);
    if (kept != Kept::none)
      noteKept(kept, error);
    return true;
  }
  Group& g = group();
  const char* slash = strrchr(outputPath, '/');
  size_t length = slash ? static_cast<size_t>(slash - outputPath) + 1 : 0;
  // One file system per group, whose flush covers every output in it; and
  // room for a new directory.
  if (g.count > 0 &&
      (g.entries[0].output[0] != output->identity[0] ||
       (g.folderCount == kGroupFolders && folderOf(g, outputPath, length) == g.folderCount)))
    completeReplacements();
  Held& h = g.entries[g.count];
  // Both paths fit: the caller's buffers are MAX_PATH wide.
  snprintf(h.path, sizeof h.path, "%s", path);
  snprintf(h.outputPath, sizeof h.outputPath, "%s", outputPath);
  memcpy(h.identity, source.identity, sizeof h.identity);
  memcpy(h.output, output->identity, sizeof h.output);
  h.fd = output->held;
  output->held = -1;
  h.folder = folderOf(g, outputPath, length);
  if (h.folder == g.folderCount) {
    Folder& f = g.folders[g.folderCount++];
    f.entry = g.count;
    f.length = length;
    // The directory the output was made in, held for the flush and the
    // renames: the listing's, or else opened by its path.
    const char* outputName;
    int listed = listedFolderOf(outputPath, &outputName);
    if (listed != AT_FDCWD) {
      f.fd = fcntl(listed, F_DUPFD_CLOEXEC, 0);
    } else {
      char directory[MAX_PATH];
      memcpy(directory, outputPath, length);
      directory[length] = '\0';
      f.fd = open(length ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // Its identity, so that a listing of it under another name (a bind
    // mount, say) completes the group first.
    struct stat st;
    bool known = f.fd >= 0 && fstat(f.fd, &st) == 0;
    f.device = known ? st.st_dev : 0;
    f.inode = known ? st.st_ino : 0;
  }
  g.bytes += h.output[2];
  ++g.count;
  if (g.count + g.folderCount >= groupCapacity() || g.bytes >= kGroupBytes)
    completeReplacements();
  return true;
}
