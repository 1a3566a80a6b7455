// The POSIX side of the platform layer: the Windows calls the tool is written
// against, emulated with the same contracts, and the careful file operations.
#include "platform.h"

#include "wildcard.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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
};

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
  Listing* listing = new Listing();
  listing->next = 0;
  while (struct dirent* ent = readdir(dir)) {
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
  closedir(dir);

  if (listing->entries.empty()) {
    delete listing;
    return INVALID_HANDLE_VALUE; // like Windows: no match is a failure
  }
  std::sort(listing->entries.begin(), listing->entries.end(), [](const Entry& a, const Entry& b) {
    return listingOrder(a.name.c_str(), b.name.c_str()) < 0;
  });
  deliver(listing->entries[listing->next++], data);
  return listing;
}

BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* data) {
  Listing* listing = static_cast<Listing*>(handle);
  if (listing->next >= listing->entries.size())
    return 0;
  deliver(listing->entries[listing->next++], data);
  return 1;
}

BOOL FindClose(HANDLE handle) {
  delete static_cast<Listing*>(handle);
  return 1;
}

// Names are at most NAME_MAX bytes here: every one fits.
HANDLE findFirstEntry(const char* searchSpec, WIN32_FIND_DATAA* data) {
  return FindFirstFileA(searchSpec, data);
}

BOOL findNextEntry(HANDLE listing, WIN32_FIND_DATAA* data) { return FindNextFileA(listing, data); }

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
  return access(path, F_OK) == 0 ? 0 : -1;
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

// ---------------------------------------------------------------------------
// Input files

bool openInput(const char* path, InputFile* file) {
  // O_NONBLOCK: a name that became a fifo after the listing must not hang.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  file->fd = fd;
  file->size = static_cast<long long>(st.st_size);
  file->mode = static_cast<unsigned>(st.st_mode);
  file->owner = static_cast<unsigned>(st.st_uid);
  file->group = static_cast<unsigned>(st.st_gid);
  file->identity[0] = static_cast<unsigned long long>(st.st_dev);
  file->identity[1] = static_cast<unsigned long long>(st.st_ino);
  file->identity[2] = static_cast<unsigned long long>(st.st_size);
  file->identity[3] = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  file->accessTime = st.st_atim;
  file->writeTime = st.st_mtim;
  return true;
}

size_t readInput(InputFile* file, void* buffer, size_t count) {
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t got = read(file->fd, out + done, count - done);
    if (got < 0 && errno == EINTR)
      continue;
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

bool createOutput(const char* path, OutputFile* file) {
  // Exclusive and without following a link: whatever appeared at the name
  // since the stale output was removed is left alone.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    close(fd);
    unlink(path);
    return false;
  }
  // One write of the whole buffer: no stream buffer is needed.
  setvbuf(stream, nullptr, _IONBF, 0);
  file->stream = stream;
  file->ownerSet = false;
  return true;
}

bool createOutputFor(const char* path, const InputFile& source, OutputFile* file) {
  // As root the output goes to the compressed file's owner and group; when
  // it starts with them, that takes no call.
  const Identity& id = identity();
  bool ownerSet = id.user != 0 || (source.owner == id.user && startsWithGroup(path, source.group));
  if (!createOutput(path, file))
    return false;
  file->ownerSet = ownerSet;
  return true;
}

bool finishOutput(OutputFile* file, const void* data, size_t count, const InputFile& source,
                  bool durable) {
  FILE* stream = file->stream;
  file->stream = nullptr;
  // Each check alone misses a full disk at some output size: all of them.
  bool ok = fwrite(data, 1, count, stream) == count;
  ok = fflush(stream) == 0 && ok;
  ok = !ferror(stream) && ok;

  int fd = fileno(stream);
  // Root also hands the output to the compressed file's owner and group.
  if (!file->ownerSet && identity().user == 0 && fchown(fd, source.owner, source.group) != 0) {
    // best effort: the file stays root's, and private
  }
  // Private while it is written; then no more open than the compressed
  // file, plus owner write (so that a later run can replace it).
  fchmod(fd, outputMode(source));
  // The compressed file's times: when the content was made, as far as the
  // tree can tell. After the last write, which would set them anew, and
  // before the flush, which then carries them too.
  const struct timespec times[2] = {source.accessTime, source.writeTime};
  if (futimens(fd, times) != 0) {
    // best effort: the output keeps the time it was written
  }
  ok = ok && (!durable || fsync(fd) == 0);
  return (fclose(stream) == 0) && ok;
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

bool syncParentDirectory(const char* path) {
  std::string directory(path);
  size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : directory.substr(0, slash + 1);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool removeFile(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0)
    return false;
  // Windows refuses to delete directories and read-only files; a file whose
  // owner write bit is clear counts as read-only here, for root too, so the
  // outcomes are the same on both builds.
  if (S_ISDIR(st.st_mode))
    return false;
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
    return false;
  return unlink(path) == 0;
}

void discardOutput(const char* path) { unlink(path); }

void replaceOriginal(const char* path, const char* outputPath, const InputFile& source) {
  // Delete the compressed file only if it is still the one that was read: a
  // newer copy written meanwhile (by a sync client, say) is kept.
  struct stat st;
  if (stat(path, &st) != 0)
    return;
  unsigned long long mtime = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                             static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  if (static_cast<unsigned long long>(st.st_dev) != source.identity[0] ||
      static_cast<unsigned long long>(st.st_ino) != source.identity[1] ||
      static_cast<unsigned long long>(st.st_size) != source.identity[2] ||
      mtime != source.identity[3])
    return;
  if (!removeFile(path))
    return;
  // Never over an entry that appeared at the name since it was deleted, as
  // Windows' rename refuses an existing target.
  if (renameat2(AT_FDCWD, outputPath, AT_FDCWD, path, RENAME_NOREPLACE) != 0 &&
      (errno == EINVAL || errno == ENOSYS))
    rename(outputPath, path);
}
