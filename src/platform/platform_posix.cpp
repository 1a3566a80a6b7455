// The POSIX side of the platform layer: the Windows calls the tool is written
// against, emulated with the same contracts, and the careful file operations.
#include "platform.h"

#include "posix_internal.h"
#include "wildcard.h"

#include "report.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

// Closes the directories the open listings keep: their entries' paths are
// used whole from then on. True when one was closed.
bool releaseKeptListings() {
  bool released = keptCount > 0;
  for (size_t i = 0; i < keptCount; ++i) {
    closedir(keptListings[i]->dir);
    keptListings[i]->dir = nullptr;
  }
  keptCount = 0;
  return released;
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
// attributes and is skipped. A link to a held output, or to a compressed
// file whose replacement is held, is looked at once the replacements are
// done, as the one-file-at-a-time run would find it.
DWORD linkAttributes(int directory, const char* name) {
  struct stat st;
  if (fstatat(directory, name, &st, 0) != 0)
    return 0;
  if (replacementHeldFor(st.st_dev, st.st_ino)) {
    completeReplacements();
    if (fstatat(directory, name, &st, 0) != 0)
      return 0;
  }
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

bool makeRoomAfter(int error) {
  bool freed = false;
  if ((error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE) &&
      replacementsHeld()) {
    completeReplacements(); // frees the originals' space and the outputs' descriptors
    freed = true;
  }
  if (error == EMFILE || error == ENFILE)
    freed = releaseKeptListings() || freed;
  errno = error;
  return freed;
}

size_t descriptorsInUse() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir != nullptr) {
    while (readdir(dir) != nullptr)
      ++count;
    closedir(dir);
    return count > 3 ? count - 3 : 0; // less ".", ".." and the listing's own
  }
  // No /proc: ask each descriptor up to a bound.
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1)
      ++count;
  return count;
}

HANDLE FindFirstFileA(const char* searchSpec, WIN32_FIND_DATAA* data) {
  // The last component is the pattern, the rest the directory. A doubled
  // separator before the pattern is harmless: the kernel reads it as one.
  const char* slash = strrchr(searchSpec, '/');
  std::string directory =
      slash ? std::string(searchSpec, static_cast<size_t>(slash - searchSpec) + 1) : ".";
  const char* pattern = slash ? slash + 1 : searchSpec;

  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr && makeRoomAfter(errno))
    dir = opendir(directory.c_str());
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

namespace {

struct LookAhead {
  const Listing* listing;
  size_t next;
};

} // namespace

HANDLE openLookAhead(HANDLE listing, const char*) {
  const Listing* walked = static_cast<const Listing*>(listing);
  // From the entry the walk was handed last: it has not been dealt with yet.
  return new LookAhead{walked, walked->next > 0 ? walked->next - 1 : 0};
}

BOOL nextLookAhead(HANDLE lookAhead, WIN32_FIND_DATAA* data) {
  LookAhead* ahead = static_cast<LookAhead*>(lookAhead);
  const Listing* listing = ahead->listing;
  if (listing->next > 0 && ahead->next < listing->next - 1)
    ahead->next = listing->next - 1; // never behind the walk
  if (ahead->next >= listing->entries.size())
    return 0;
  deliver(listing->entries[ahead->next++], data);
  return 1;
}

void closeLookAhead(HANDLE lookAhead) { delete static_cast<LookAhead*>(lookAhead); }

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

int compareNames(const char* a, const char* b) { return strcmp(a, b); }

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
    fputs(kClearLine, stderr);
  }
  fputs(line, stderr);
}

bool reportToTerminal() {
  static const bool terminal = isatty(STDERR_FILENO);
  return terminal;
}

// ---------------------------------------------------------------------------
// Input files

namespace {

// What openInput records of a file, from its stat.
void describeInput(const struct stat& st, InputFile* file) {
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
  file->changeTime = nanoseconds(st.st_ctim);
  file->links = static_cast<unsigned long long>(st.st_nlink);
}

} // namespace

bool openInput(const char* path, InputFile* file) {
  // O_NONBLOCK: a name that became a fifo after the listing must not hang.
  const char* name;
  int folder = listedFolderOf(path, &name);
  int fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && makeRoomAfter(errno)) {
    folder = listedFolderOf(path, &name); // the listing's directory may be closed now
    fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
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
  describeInput(st, file);
  return true;
}

bool openInputAhead(const char* path, InputFile* file, FileStamp* stamp) {
  // The listings' directories are the walk's: a worker resolves the path
  // itself. O_NOFOLLOW: a link is left to the walk.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    return false;
  }
  file->fd = fd;
  describeInput(st, file);
  memcpy(stamp->value, file->identity, sizeof file->identity);
  stamp->value[4] = file->changeTime;
  return true;
}

unsigned workersDescriptorsAllow(unsigned wanted) {
  struct rlimit descriptors;
  if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
    return wanted;
  size_t open = descriptorsInUse();
  size_t spare = descriptors.rlim_cur > open ? (descriptors.rlim_cur - open) / 4 : 0;
  return spare < wanted ? static_cast<unsigned>(spare) : wanted;
}

bool sameFileAtTurn(const char* path, const FileStamp& stamp, InputFile* file) {
  // One stat, no opening: what it says is all the comparison needs.
  const char* name;
  int folder = listedFolderOf(path, &name);
  struct stat st;
  if (fstatat(folder, name, &st, 0) != 0)
    return false;
  if (replacementHeldFor(st.st_dev, st.st_ino)) {
    completeReplacements();
    folder = listedFolderOf(path, &name);
    if (fstatat(folder, name, &st, 0) != 0)
      return false;
  }
  if (!S_ISREG(st.st_mode))
    return false;
  describeInput(st, file);
  file->fd = -1;
  return file->links == 1 && memcmp(file->identity, stamp.value, sizeof file->identity) == 0 &&
         file->changeTime == stamp.value[4];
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
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && makeRoomAfter(errno)) {
    folder = listedFolderOf(path, &name);
    fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (fd < 0)
    return false;
  markOutputBeingWritten(path);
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
  if (ok)
    clearOutputBeingWritten(); // complete: a signal now leaves it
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

bool deletable(const struct stat& st) {
  if (S_ISDIR(st.st_mode))
    return false;
  return S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0;
}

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

bool removeEarlierOutput(const char* path, const char* originalPath) {
  (void)originalPath; // the link itself is deleted, never what it points at
  return removeFile(path);
}

void discardOutput(const char* path) {
  const char* name;
  int folder = listedFolderOf(path, &name);
  int error = errno; // the caller reports why it failed
  unlinkat(folder, name, 0);
  clearOutputBeingWritten();
  errno = error;
}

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

bool syncFolder(const char* path) {
  int fd = open(path[0] ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

namespace {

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
  holdReplacement(path, outputPath, source, output);
  return true;
}
