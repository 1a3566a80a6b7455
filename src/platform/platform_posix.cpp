// The POSIX side of the platform layer: the Windows calls the tool is written
// against, emulated with the same contracts, and the careful file operations.
#include "platform.h"

#include "console_line.h"
#include "posix_internal.h"
#include "wildcard.h"

#include "report.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Listing

namespace {

struct Entry {
  std::string name;
  DWORD attributes;
  dev_t device; // a folder's identity when it was listed (0 when unknown)
  ino_t inode;
};

// A listing and the folder it lists. The open listings form a chain, from
// the start directory (opened by its path) down to the folder the walk is
// in, each folder opened from the one above it.
struct Listing {
  std::vector<Entry> entries;
  size_t next;
  int fd;       // the folder, or -1 while released (see keepFolderBudget)
  dev_t device; // the folder's identity, to find it again
  ino_t inode;
  Listing* parent;  // the listing whose entry it is; null for the start directory
  std::string name; // its name in the parent's listing
  int error;        // why reading it broke off (errno), or 0
  bool lost;        // it could not be reached again: no further entry is delivered
  int lostError;    // why: ESTALE (no longer the folder listed), or no descriptor
  // Its permissions and owners when it was listed, for those who hold it
  // (see HeldFolder).
  mode_t mode;
  uid_t owner;
  gid_t group;
};

// The open listings, outermost first.
std::vector<Listing*> chain;

// Folders the listing opened last left out: their names do not match the
// pattern.
unsigned foldersLeftOutCount = 0;

// How many listings keep their folder open: the start directory and the
// folder the walk is in always; those between them while the process's
// descriptors allow (up to 16 in all), so that the walk goes back up
// without reaching them again. Whatever the depth, the walk holds no more.
const size_t kKeptListings = 16;

size_t keptListingLimit() {
  static size_t limit = 0;
  if (limit == 0) {
    struct rlimit descriptors;
    limit = kKeptListings;
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
      // Up to half the process may open goes to a group flush, and the
      // file being restored needs two.
      rlim_t spare = descriptors.rlim_cur / 2 > 16 ? descriptors.rlim_cur / 2 - 16 : 0;
      if (spare < limit)
        limit = static_cast<size_t>(spare);
    }
    if (limit < 2)
      limit = 2;
  }
  return limit;
}

void releaseFolder(Listing* listing) {
  if (listing->fd >= 0)
    close(listing->fd);
  listing->fd = -1;
}

// Closes the folders of listings between the start directory and the
// innermost, outermost first, until no more than `keep` are open.
bool releaseOuterFolders(size_t keep) {
  size_t open = 0;
  for (Listing* listing : chain)
    open += listing->fd >= 0;
  bool released = false;
  for (size_t i = 1; i + 1 < chain.size() && open > keep; ++i) {
    // One opened by its path (only the start directory is) is never let go.
    if (chain[i]->fd >= 0 && chain[i]->parent != nullptr) {
      releaseFolder(chain[i]);
      --open;
      released = true;
    }
  }
  return released;
}

bool isFolder(int fd, dev_t device, ino_t inode) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

// Opens `name` in `folder` as a folder, never through a link: -1 with errno
// ESTALE when what holds the name now is a link, a file, or a folder other
// than the one with `device` and `inode`.
int openFolderBelow(int folder, const char* name, dev_t device, ino_t inode) {
  int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      errno = ESTALE;
    return -1;
  }
  if (!isFolder(fd, device, inode)) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

// Opens a released listing's folder again, from `child` (the folder of the
// listing below it, still open) by "..", or else from the nearest listing
// above it that holds its folder, one folder at a time: each must be the
// folder that was listed there. False when that cannot be done.
bool reachAgain(Listing* listing, int child) {
  if (child >= 0) {
    int fd = openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && isFolder(fd, listing->device, listing->inode)) {
      listing->fd = fd;
      return true;
    }
    if (fd >= 0)
      close(fd);
  }
  std::vector<Listing*> below; // the released ones, innermost first
  Listing* above = listing;
  for (; above != nullptr && above->fd < 0; above = above->parent)
    below.push_back(above);
  if (above == nullptr) {
    errno = ESTALE; // the start directory is never released
    return false;
  }
  int fd = above->fd;
  for (size_t i = below.size(); i-- > 0;) {
    int next = openFolderBelow(fd, below[i]->name.c_str(), below[i]->device, below[i]->inode);
    if (fd != above->fd)
      close(fd);
    if (next < 0)
      return false;
    fd = next;
  }
  listing->fd = fd;
  return true;
}

DWORD attributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode))
    return FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISREG(st.st_mode))
    return FILE_ATTRIBUTE_ARCHIVE;
  return 0; // fifo, socket, device: the walk skips it without opening it
}

void deliver(const Entry& entry, WIN32_FIND_DATAA* data) {
  data->dwFileAttributes = entry.attributes;
  // Names are at most NAME_MAX (255) bytes, so they always fit.
  size_t length = std::min(entry.name.size(), static_cast<size_t>(MAX_PATH - 1));
  memcpy(data->cFileName, entry.name.data(), length);
  data->cFileName[length] = '\0';
}

// The directory entries as the kernel hands them over.
struct KernelEntry {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Reads the folder `fd` whole, keeping the names that match `pattern`.
// Subfolders are recorded with their identity, to be checked when they
// are opened. A link is recorded as a link: what it points at may change
// while the run goes on, and is looked at at its turn.
void readListing(Listing* listing, const char* pattern) {
  alignas(8) static char buffer[32768]; // the walk's thread only
  for (;;) {
    long got = syscall(SYS_getdents64, listing->fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      listing->error = got < 0 ? errno : 0; // what was read is delivered
      return;
    }
    for (long at = 0; at < got;) {
      const KernelEntry* ent = reinterpret_cast<const KernelEntry*>(buffer + at);
      at += ent->length;
      if (!wildcardMatch(pattern, ent->name)) {
        // A folder the pattern leaves out is not searched: counted, so that
        // the run can say why.
        if (ent->type == DT_DIR && strcmp(ent->name, ".") != 0 && strcmp(ent->name, "..") != 0)
          ++foldersLeftOutCount;
        continue;
      }
      Entry entry{ent->name, 0, 0, 0};
      struct stat st;
      bool folder = ent->type == DT_DIR;
      switch (ent->type) {
      case DT_DIR:
        entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
        break;
      case DT_REG:
        entry.attributes = FILE_ATTRIBUTE_ARCHIVE;
        break;
      case DT_LNK:
        entry.attributes = FILE_ATTRIBUTE_REPARSE_POINT;
        break;
      case DT_UNKNOWN: // a file system that does not say: ask
        if (fstatat(listing->fd, ent->name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.attributes = S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : attributesOf(st);
          folder = S_ISDIR(st.st_mode);
        }
        break;
      default: // fifo, socket, device: the walk skips it without opening it
        break;
      }
      // What a folder is now, to be sure later that the folder searched is
      // this one ("." and ".." are never entered).
      if (folder && strcmp(ent->name, ".") != 0 && strcmp(ent->name, "..") != 0 &&
          fstatat(listing->fd, ent->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        entry.device = st.st_dev;
        entry.inode = st.st_ino;
      }
      listing->entries.push_back(std::move(entry));
    }
  }
}

// Makes a listing of the open folder `fd` and delivers its first entry.
HANDLE startListing(int fd, Listing* parent, const char* name, const char* pattern,
                    WIN32_FIND_DATAA* data) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return INVALID_HANDLE_VALUE;
  }
  Listing* listing = new Listing();
  listing->next = 0;
  listing->fd = fd;
  listing->device = st.st_dev;
  listing->inode = st.st_ino;
  listing->parent = parent;
  listing->name = name;
  listing->error = 0;
  listing->lost = false;
  listing->lostError = 0;
  listing->mode = st.st_mode;
  listing->owner = st.st_uid;
  listing->group = st.st_gid;
  readListing(listing, pattern);
  if (listing->entries.empty()) {
    int error = listing->error;
    close(fd);
    delete listing;
    errno = error; // like Windows: no match is a failure, of its own kind
    return INVALID_HANDLE_VALUE;
  }
  std::sort(listing->entries.begin(), listing->entries.end(), [](const Entry& a, const Entry& b) {
    return listingOrder(a.name.c_str(), b.name.c_str()) < 0;
  });
  chain.push_back(listing);
  releaseOuterFolders(keptListingLimit());
  deliver(listing->entries[listing->next++], data);
  return listing;
}

// The last component of a search path: the pattern.
const char* patternOf(const char* searchPath) {
  const char* slash = strrchr(searchPath, '/');
  return slash ? slash + 1 : searchPath;
}

} // namespace

bool makeRoomAfter(int error) {
  bool freed = false;
  if ((error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE) &&
      replacementsHeld()) {
    completeReplacements(); // frees the originals' space and the outputs' descriptors
    freed = true;
  }
  if (error == EMFILE || error == ENFILE) {
    freed = releaseOuterFolders(2) || freed;
    freed = releaseRenamedFolders() || freed;
  }
  errno = error;
  return freed;
}

size_t descriptorsForTurns(bool replacing) {
  // The listings kept open and a folder being reached again, a file and
  // its output, one the C library or the run's end may open; with
  // --replace, the held replacements and the folders noted for the last
  // flush.
  return keptListingLimit() + 1 + 2 + 1 + (replacing ? replacementDescriptors() : 0);
}

bool isShortage(int error) {
  return error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE ||
         error == ENOMEM;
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

size_t descriptorsSpare(size_t wanted) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return wanted;
  size_t inUse = descriptorsInUse();
  size_t spare = limit.rlim_cur > inUse ? static_cast<size_t>(limit.rlim_cur) - inUse : 0;
  return std::min(spare, wanted);
}

HANDLE FindFirstFileA(const char* searchPath, WIN32_FIND_DATAA* data) {
  foldersLeftOutCount = 0;
  // The last component is the pattern, the rest the directory. A doubled
  // separator before the pattern is harmless: the kernel reads it as one.
  const char* pattern = patternOf(searchPath);
  std::string directory = pattern != searchPath
                              ? std::string(searchPath, static_cast<size_t>(pattern - searchPath))
                              : ".";
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && makeRoomAfter(errno))
    fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return INVALID_HANDLE_VALUE;
  return startListing(fd, nullptr, "", pattern, data);
}

HANDLE findFirstEntryBelow(HANDLE parent, const char* name, const char* searchPath,
                           WIN32_FIND_DATAA* data) {
  foldersLeftOutCount = 0;
  Listing* above = static_cast<Listing*>(parent);
  // The entry the parent delivered last: what it was when it was listed.
  const Entry* entry = above->next > 0 ? &above->entries[above->next - 1] : nullptr;
  if (entry == nullptr || entry->name != name || above->fd < 0) {
    errno = ESTALE;
    return INVALID_HANDLE_VALUE;
  }
  int fd = openFolderBelow(above->fd, name, entry->device, entry->inode);
  if (fd < 0 && makeRoomAfter(errno))
    fd = openFolderBelow(above->fd, name, entry->device, entry->inode);
  if (fd < 0)
    return INVALID_HANDLE_VALUE;
  return startListing(fd, above, name, patternOf(searchPath), data);
}

BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* data) {
  Listing* listing = static_cast<Listing*>(handle);
  if (listing->lost) {
    errno = listing->lostError;
    return 0;
  }
  if (listing->next >= listing->entries.size()) {
    errno = listing->error;
    return 0;
  }
  deliver(listing->entries[listing->next++], data);
  return 1;
}

unsigned foldersLeftOut() { return foldersLeftOutCount; }

bool namesFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

BOOL FindClose(HANDLE handle) {
  Listing* listing = static_cast<Listing*>(handle);
  // Usually the innermost; taken out wherever it is.
  auto at = std::find(chain.begin(), chain.end(), listing);
  bool innermost = at != chain.end() && at + 1 == chain.end();
  if (at != chain.end())
    chain.erase(at);
  // The walk goes on in the folder above: it is reached again if it was
  // released, through this one.
  if (innermost && !chain.empty() && chain.back() == listing->parent && listing->parent->fd < 0 &&
      !listing->parent->lost) {
    bool reached = reachAgain(listing->parent, listing->fd);
    if (!reached && errno != ESTALE && makeRoomAfter(EMFILE))
      reached = reachAgain(listing->parent, listing->fd);
    listing->parent->lost = !reached;
    listing->parent->lostError = reached ? 0 : errno == ESTALE ? ESTALE : errno ? errno : EMFILE;
  }
  releaseFolder(listing);
  // Listings below it (only when closed out of order) keep no link to it.
  for (Listing* other : chain)
    if (other->parent == listing)
      other->parent = nullptr;
  delete listing;
  return 1;
}

HANDLE findFirstEntry(const char* searchPath, WIN32_FIND_DATAA* data) {
  return FindFirstFileA(searchPath, data);
}

// Names are at most NAME_MAX bytes here: every one fits.
BOOL findNextEntry(HANDLE listing, WIN32_FIND_DATAA* data) { return FindNextFileA(listing, data); }

unsigned namesPassedOver() { return 0; } // every name fits

// ---------------------------------------------------------------------------
// Held folders

namespace {

const char kAccessAcl[] = "system.posix_acl_access";
const char kDefaultAcl[] = "system.posix_acl_default";

// Whether new files in the folder `fd` get an ACL from it (its default ACL).
bool givesAccess(int fd) {
  ssize_t size = fgetxattr(fd, kDefaultAcl, nullptr, 0);
  return size > 0 || (size < 0 && errno == ERANGE);
}

FolderHold holdDescriptor(int fd, const struct stat& st) {
  FolderHold held = std::make_shared<HeldFolder>();
  held->fd = fd;
  held->device = st.st_dev;
  held->inode = st.st_ino;
  held->mode = st.st_mode;
  held->owner = st.st_uid;
  held->group = st.st_gid;
  held->defaultAccess = givesAccess(fd);
  return held;
}

} // namespace

FolderHold holdAgain(const HeldFolder& folder) {
  FolderHold held = std::make_shared<HeldFolder>();
  held->fd = fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
  if (held->fd < 0)
    return nullptr;
  held->device = folder.device;
  held->inode = folder.inode;
  held->mode = folder.mode;
  held->owner = folder.owner;
  held->group = folder.group;
  held->defaultAccess = folder.defaultAccess;
  return held;
}

HeldFolder::~HeldFolder() {
  if (fd >= 0)
    close(fd);
}

FolderHold holdFolder(HANDLE handle) {
  const Listing* listing = static_cast<const Listing*>(handle);
  int fd = listing->fd >= 0 ? fcntl(listing->fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (fd < 0 && listing->fd >= 0 && makeRoomAfter(errno))
    fd = fcntl(listing->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    if (listing->fd < 0)
      errno = ESTALE;
    return nullptr;
  }
  struct stat st;
  st.st_dev = listing->device;
  st.st_ino = listing->inode;
  st.st_mode = listing->mode;
  st.st_uid = listing->owner;
  st.st_gid = listing->group;
  return holdDescriptor(fd, st);
}

FolderHold holdFolderOf(const char* path, const char** name) {
  const char* slash = strrchr(path, '/');
  *name = slash ? slash + 1 : path;
  std::string directory = slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : ".";
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return nullptr;
  }
  return holdDescriptor(fd, st);
}

FolderIdentity folderIdentity(const HeldFolder& folder) {
  return FolderIdentity{static_cast<unsigned long long>(folder.device),
                        static_cast<unsigned long long>(folder.inode)};
}

DWORD linkAttributes(const HeldFolder& folder, const char* name) {
  // What it points at, as the one-file-at-a-time run would find it: after
  // a held replacement that involves it.
  struct stat st;
  if (fstatat(folder.fd, name, &st, 0) != 0)
    return 0;
  if (replacementHeldFor(st.st_dev, st.st_ino)) {
    completeReplacements();
    if (fstatat(folder.fd, name, &st, 0) != 0)
      return 0;
  }
  DWORD attributes = attributesOf(st);
  return attributes == 0 ? 0 : attributes | FILE_ATTRIBUTE_REPARSE_POINT;
}

bool entryGone(const HeldFolder& folder, const char* name) {
  struct stat st;
  if (fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (!replacementHeldFor(st.st_dev, st.st_ino))
    return false;
  completeReplacements();
  return fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

FolderIdentity entryIdentity(HANDLE handle) {
  const Listing* listing = static_cast<const Listing*>(handle);
  if (listing->next == 0)
    return FolderIdentity{0, 0};
  const Entry& entry = listing->entries[listing->next - 1];
  return FolderIdentity{static_cast<unsigned long long>(entry.device),
                        static_cast<unsigned long long>(entry.inode)};
}

// ---------------------------------------------------------------------------
// Current directory, names

DWORD GetCurrentDirectoryA(DWORD capacity, char* buffer) {
  char* text = getcwd(nullptr, 0); // any length
  if (text == nullptr)
    return 0;
  size_t length = strlen(text);
  DWORD result = static_cast<DWORD>(length);
  if (length >= capacity)
    result = static_cast<DWORD>(length + 1);
  else
    memcpy(buffer, text, length + 1);
  free(text);
  return result;
}

int compareNames(const char* a, const char* b) { return strcmp(a, b); }

bool isSeparator(char c) { return c == '/'; }

bool nameTakesSuffix(const char* path, size_t extra) {
  const char* slash = strrchr(path, '/');
  return strlen(slash ? slash + 1 : path) + extra <= NAME_MAX;
}

bool endsWithSeparator(const char* path) {
  size_t length = strlen(path);
  return length > 0 && path[length - 1] == '/';
}

bool isDirectoryLink(const WIN32_FIND_DATAA& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isLink(const WIN32_FIND_DATAA& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// ---------------------------------------------------------------------------
// Console

namespace {

// Standard output as a terminal shows it (see console_line.h), and the
// terminal's width, read again when the terminal says it changed.
ScreenLine screen;
volatile sig_atomic_t resized = 1;

void onResize(int) { resized = 1; }

unsigned terminalWidth() {
  static unsigned width = 0;
  if (resized) {
    resized = 0;
    struct winsize size;
    width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  }
  return width;
}

bool outputIsTerminal() {
  static const bool terminal = [] {
    if (!isatty(STDOUT_FILENO))
      return false;
    struct sigaction action = {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
    return true;
  }();
  return terminal;
}

// Whether standard output and standard error are one terminal.
bool sameTerminal() {
  static const bool same = [] {
    struct stat out, err;
    return outputIsTerminal() && isatty(STDERR_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
           fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
  }();
  return same;
}

} // namespace

int consolePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (!outputIsTerminal()) {
    int result = vprintf(format, args);
    va_end(args);
    if (ferror(stdout))
      reportTranscriptFailed(errno);
    return result;
  }
  // Drawn for the terminal, and shown at once (a terminal's stream is line
  // buffered, which would hide the progress line until something ends it).
  static std::string drawn;
  drawn.clear();
  int length = drawFormatted(&screen, terminalWidth(), &drawn, format, args);
  va_end(args);
  if (!drawn.empty()) {
    fwrite(drawn.data(), 1, drawn.size(), stdout);
    if (fflush(stdout) != 0 || ferror(stdout))
      reportTranscriptFailed(errno);
  }
  return length;
}

void consoleReport(const char* line) {
  if (!sameTerminal()) {
    fputs(line, stderr);
    return;
  }
  // The report takes the progress line's place, and the progress line
  // comes back below it as it was.
  fflush(stdout);
  std::string text;
  clearDrawnLine(&screen, terminalWidth(), &text);
  text += line;
  redrawLine(&screen, terminalWidth(), &text);
  fputs(text.c_str(), stderr);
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
  file->links = static_cast<unsigned long long>(st.st_nlink);
  file->changeTime = nanoseconds(st.st_ctim);
  file->access = nullptr;
}

const int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens `name` in `folder` for reading with `flags`, leaving the time of
// last access alone where the system allows it (the file's owner, or root);
// `*kept` says whether it does. A name that is a link fails with ELOOP when
// `flags` say O_NOFOLLOW.
int openLeavingAccessTime(int folder, const char* name, int flags, bool* kept) {
  int fd = openat(folder, name, flags | O_NOATIME);
  *kept = fd >= 0;
  if (fd < 0 && errno == EPERM)
    fd = openat(folder, name, flags);
  return fd;
}

// Opens what the link `name` in `folder` points at, if the rule for links
// in shared folders allows it: the link belongs to the user running the
// program, or to the owner of what it points at. (Otherwise anybody who may
// write in the tree could have root restore a file only root may read into
// a folder of theirs.) The target is read from the very link that was
// looked at, so a link swapped meanwhile is never followed in its place.
int openThroughLink(int folder, const char* name, bool* kept) {
  int link = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0)
    return -1;
  struct stat linkStat;
  std::string target(PATH_MAX, '\0');
  ssize_t length = -1;
  if (fstat(link, &linkStat) == 0 && S_ISLNK(linkStat.st_mode))
    length = readlinkat(link, "", &target[0], target.size());
  else
    errno = ENOENT; // no longer a link: the name went since it was listed
  close(link);
  if (length < 0 || static_cast<size_t>(length) >= target.size())
    return -1;
  target.resize(static_cast<size_t>(length));
  int fd = openLeavingAccessTime(folder, target.c_str(), kReadFlags, kept);
  if (fd < 0)
    return -1;
  struct stat st;
  if (linkStat.st_uid != identity().user && (fstat(fd, &st) != 0 || st.st_uid != linkStat.st_uid)) {
    close(fd);
    errno = ELINKREFUSED;
    return -1;
  }
  return fd;
}

} // namespace

const Identity& identity() {
  static const Identity id = {geteuid(), getegid()};
  return id;
}

bool openInput(const HeldFolder& folder, const char* name, Turn turn, InputFile* file) {
  // O_NONBLOCK: a name that became a fifo after the listing must not hang.
  // O_NOFOLLOW: a link is followed only at its turn, and only as
  // openThroughLink allows.
  bool kept = false;
  int fd = openLeavingAccessTime(folder.fd, name, kReadFlags | O_NOFOLLOW, &kept);
  if (fd < 0 && turn == Turn::atTurn && makeRoomAfter(errno))
    fd = openLeavingAccessTime(folder.fd, name, kReadFlags | O_NOFOLLOW, &kept);
  if (fd < 0 && errno == ELOOP && turn == Turn::atTurn)
    fd = openThroughLink(folder.fd, name, &kept);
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
  if (turn == Turn::atTurn && replacementHeldFor(st.st_dev, st.st_ino)) {
    close(fd);
    completeReplacements();
    return openInput(folder, name, turn, file);
  }
  file->fd = fd;
  describeInput(st, file);
  file->accessTimeKept = kept;
  return true;
}

double threadProcessorSeconds() {
  struct timespec t;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0)
    return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Thread {
  pthread_t id;
  void* mapped; // the stack and its guard page
  size_t size;
  void (*run)(void*);
  void* argument;
};

namespace {

// What a thread needs: opening, reading and inflating a file with small
// stack frames (the tables are on the heap); more under the sanitizers,
// which keep their own records on the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t kStack = size_t{8} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const size_t kStack = size_t{8} << 20;
#else
const size_t kStack = size_t{256} << 10;
#endif
#else
const size_t kStack = size_t{256} << 10;
#endif

void* threadMain(void* argument) {
  Thread* thread = static_cast<Thread*>(argument);
  thread->run(thread->argument);
  return nullptr;
}

} // namespace

Thread* startThread(void (*run)(void*), void* argument) {
  static bool once = false;
  if (!once) {
    once = true;
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
  }
  Thread* thread = new (std::nothrow) Thread();
  if (thread == nullptr)
    return nullptr;
  // The stack, below a guard page that stops an overflow; the C library
  // would keep a stack of its own making after the thread ended.
  size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  thread->size = kStack + guard;
  thread->mapped = mmap(nullptr, thread->size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (thread->mapped == MAP_FAILED) {
    delete thread;
    return nullptr;
  }
  mprotect(thread->mapped, guard, PROT_NONE);
  thread->run = run;
  thread->argument = argument;
  pthread_attr_t attributes;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    if (pthread_attr_setstack(&attributes, static_cast<char*>(thread->mapped) + guard, kStack) ==
        0) {
      // Every signal blocked while it is made: it starts with them so, and
      // the stop signals reach the walk's thread alone.
      sigset_t all, saved;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &saved);
      started = pthread_create(&thread->id, &attributes, threadMain, thread) == 0;
      pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    pthread_attr_destroy(&attributes);
  }
  if (!started) {
    munmap(thread->mapped, thread->size);
    delete thread;
    return nullptr;
  }
  return thread;
}

void joinThread(Thread* thread) {
  if (thread == nullptr)
    return;
  pthread_join(thread->id, nullptr);
  munmap(thread->mapped, thread->size);
  delete thread;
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

// Who may read a file is its permission bits, and, where it has one, its
// access ACL: named users and groups, limited by the mask (which the group
// bits show). The ACL of the compressed file goes to its output whole.
// An ACL with no more than the three entries of the bits is none.
namespace {

const ssize_t kBitsOnlyAcl = 4 + 3 * 8; // header and three entries

} // namespace

void readInputAccess(InputFile* file) {
  file->access = nullptr;
  if (file->fd < 0 || fgetxattr(file->fd, kAccessAcl, nullptr, 0) <= kBitsOnlyAcl)
    return; // no ACL (or none that the file system keeps)
  acl_t acl = acl_get_fd(file->fd);
  file->access = acl;
}

void releaseInputAccess(InputFile* file) {
  if (file->access != nullptr)
    acl_free(static_cast<acl_t>(file->access));
  file->access = nullptr;
}

// ---------------------------------------------------------------------------
// Output files

namespace {

// The output is no more open than the compressed file, plus owner write (so
// that a later run can replace it). When it could not be given the
// compressed file's group, its own group reads no more than everybody could
// read the compressed file: its members are none of those the compressed
// file's group bits let in.
mode_t outputMode(const InputFile& source, bool groupKept) {
  mode_t mode = static_cast<mode_t>((source.mode & 0777) | S_IWUSR);
  if (!groupKept)
    mode = static_cast<mode_t>((mode & ~S_IRWXG) | (mode & ((mode & S_IRWXO) << 3)));
  return mode;
}

// Whether a file created in `folder` starts with group `group`: it gets the
// folder's group when the folder has the set-group-ID bit, else the
// process's.
bool startsWithGroup(const HeldFolder& folder, unsigned group) {
  return ((folder.mode & S_ISGID) ? folder.group : identity().group) == group;
}

// Buffers from this size on are mapped on their own (given back, they give
// back their address space at once, whatever the heap's other blocks do, so
// that a step tried again for want of memory finds what the one-thread run
// finds), and from kHugeBuffer on are offered huge pages.
const size_t kLargeBuffer = size_t{1} << 20;
const size_t kHugeBuffer = size_t{4} << 20;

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

// Gives the output who may read the compressed file: its ACL (with owner
// write), or, in a folder that gives new files an ACL, none but the
// permission bits; with the group rule of outputMode when the group could
// not be kept. When that cannot be done, the output stays private.
void handOnAccess(int fd, const InputFile& source, bool groupKept) {
  acl_t acl = source.access != nullptr ? acl_dup(static_cast<acl_t>(source.access))
                                       : acl_from_mode(outputMode(source, groupKept));
  bool done = false;
  if (acl != nullptr) {
    acl_entry_t entry, group = nullptr, other = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
      acl_tag_t tag;
      acl_permset_t permissions;
      if (acl_get_tag_type(entry, &tag) != 0)
        continue;
      if (tag == ACL_USER_OBJ && acl_get_permset(entry, &permissions) == 0) {
        acl_add_perm(permissions, ACL_WRITE);
        acl_set_permset(entry, permissions);
      }
      if (tag == ACL_GROUP_OBJ)
        group = entry;
      if (tag == ACL_OTHER)
        other = entry;
    }
    acl_permset_t groupPermissions, otherPermissions;
    if (!groupKept && group != nullptr && other != nullptr &&
        acl_get_permset(group, &groupPermissions) == 0 &&
        acl_get_permset(other, &otherPermissions) == 0) {
      for (acl_perm_t permission : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
        if (acl_get_perm(otherPermissions, permission) != 1)
          acl_delete_perm(groupPermissions, permission);
      acl_set_permset(group, groupPermissions);
    }
    done = acl_set_fd(fd, acl) == 0;
    acl_free(acl);
  }
  if (!done)
    fchmod(fd, S_IRUSR | S_IWUSR);
}

// File systems found to make no unnamed files (O_TMPFILE): network and FUSE
// file systems, and older local ones. Outputs there are created at their
// names. A few devices at most: looked through, under a lock, before each
// output.
std::mutex namedOnlyLock;
std::vector<dev_t> namedOnly;

bool makesUnnamedFiles(dev_t device) {
  std::lock_guard<std::mutex> guard(namedOnlyLock);
  return std::find(namedOnly.begin(), namedOnly.end(), device) == namedOnly.end();
}

void noteNamedOnly(dev_t device) {
  std::lock_guard<std::mutex> guard(namedOnlyLock);
  try {
    if (std::find(namedOnly.begin(), namedOnly.end(), device) == namedOnly.end())
      namedOnly.push_back(device);
  } catch (const std::bad_alloc&) {
    // not noted: the next output there tries once more without a name
  }
}

// What the kernel answers O_TMPFILE with where the file system cannot.
bool noUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

const int kWriteFlags = O_WRONLY | O_CLOEXEC;

} // namespace

bool createOutput(const HeldFolder& folder, const char* name, const InputFile& source,
                  OutputFile* file) {
  if (strlen(name) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  // The output gets the compressed file's group, and as root its owner
  // too; when it starts with them, that takes no call.
  const Identity& id = identity();
  bool ownerSet = (id.user != 0 || source.owner == id.user) &&
                  startsWithGroup(folder, source.group);
  // An ACL to hand on, or one the folder would give it: private until the
  // compressed file's is set.
  bool accessToSet = source.access != nullptr || folder.defaultAccess;
  // With its owner and group right from the start, the output may as well
  // have its permissions from the start, unless the mask would cut them.
  mode_t final = outputMode(source, true);
  bool modeSet = ownerSet && !accessToSet && (final & creationMask()) == 0;
  mode_t mode = modeSet ? final : 0600;
  // Without a name until it is complete, where the file system can.
  int fd = -1;
  bool unnamed = false;
  if (makesUnnamedFiles(folder.device)) {
    fd = openat(folder.fd, ".", O_TMPFILE | kWriteFlags, mode);
    if (fd >= 0)
      unnamed = true;
    else if (noUnnamedFiles(errno))
      noteNamedOnly(folder.device);
    else
      return false;
  }
  if (!unnamed) {
    // Exclusive and without following a link: whatever holds the name (an
    // earlier output, or anything that appeared there meanwhile) is never
    // written through or over.
    fd = openat(folder.fd, name, kWriteFlags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0)
      return false;
  }
  file->fd = fd;
  file->unnamed = unnamed;
  file->ownerSet = ownerSet;
  file->modeSet = modeSet;
  file->accessSet = !accessToSet;
  file->held = -1;
  file->slot = unnamed ? -1 : markOutputBeingWritten(folder.fd, name);
  file->folderFlushed = false;
  memset(file->identity, 0, sizeof file->identity);
  return true;
}

bool finishOutput(OutputFile* file, const void* data, size_t count, const InputFile& source,
                  bool replacing) {
  int fd = file->fd;
  bool ok = writeAll(fd, data, count);
  int error = ok ? 0 : errno ? errno : EIO; // the first failure is the one reported

  // The compressed file's group (where the user may give it: a group of
  // theirs), and as root its owner too.
  bool groupKept = file->ownerSet;
  if (!groupKept) {
    bool root = identity().user == 0;
    groupKept = fchown(fd, root ? source.owner : static_cast<uid_t>(-1), source.group) == 0;
  }
  // Private while it is written, unless it was created with its owner,
  // group and permissions already; then no more open than the compressed
  // file, plus owner write (so that a later run can replace it).
  if (!file->accessSet)
    handOnAccess(fd, source, groupKept);
  else if (!file->modeSet)
    fchmod(fd, outputMode(source, groupKept));
  // The compressed file's times: when the content was made, as far as the
  // tree can tell. After the last write, which would set them anew, and
  // before the flush, which then carries them too.
  const struct timespec times[2] = {source.accessTime, source.writeTime};
  // (Best effort: the output keeps the time it was written.)
  file->timesError = futimens(fd, times) == 0 ? 0 : errno;
  // What the output is, for the replace step to find it again; an output
  // held for a group flush keeps a descriptor of its own, which the flush's
  // write-back result is collected on.
  struct stat st;
  if (ok && fstat(fd, &st) != 0) {
    ok = false;
    error = errno;
  }
  if (ok) {
    file->identity[0] = static_cast<unsigned long long>(st.st_dev);
    file->identity[1] = static_cast<unsigned long long>(st.st_ino);
    file->identity[2] = static_cast<unsigned long long>(st.st_size);
  }
  bool held = ok && replacing && holdForGroupFlush(fd, st, file);
  if (ok && replacing && !held && fsync(fd) != 0) {
    ok = false;
    error = errno;
  }
  errno = error;
  return ok;
}

bool nameOutput(const HeldFolder& folder, const char* name, OutputFile* file) {
  if (file->unnamed) {
    // By the descriptor itself where the process may (CAP_DAC_READ_SEARCH,
    // as root), else through /proc. Never over an existing entry.
    int named = linkat(file->fd, "", folder.fd, name, AT_EMPTY_PATH);
    if (named != 0 && errno == ENOENT) {
      char proc[64];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", file->fd);
      named = linkat(AT_FDCWD, proc, folder.fd, name, AT_SYMLINK_FOLLOW);
    }
    if (named != 0)
      return false; // EEXIST: it stays whole, unnamed, for another try
    file->unnamed = false;
  }
  if (file->fd < 0)
    return true;
  // One held for its group flush stays open until then.
  if (file->held >= 0) {
    file->fd = -1;
    return true;
  }
  // A file system that writes on close (a network one, say) reports there.
  int fd = file->fd;
  file->fd = -1;
  int result = close(fd);
  int error = errno;
  clearOutputBeingWritten(file->slot); // complete: a signal now leaves it
  file->slot = -1;
  if (result != 0) {
    discardOutput(folder, name, file);
    errno = error;
    return false;
  }
  return true;
}

void discardOutput(const HeldFolder& folder, const char* name, OutputFile* file) {
  int error = errno; // the caller reports why it failed
  struct stat st;
  unsigned long long device = file->identity[0], inode = file->identity[1];
  int open = file->fd >= 0 ? file->fd : file->held;
  if (open >= 0 && fstat(open, &st) == 0) {
    device = static_cast<unsigned long long>(st.st_dev);
    inode = static_cast<unsigned long long>(st.st_ino);
  }
  if (file->held >= 0 && file->held != file->fd)
    close(file->held);
  if (file->fd >= 0)
    close(file->fd);
  file->fd = -1;
  file->held = -1;
  // Its name, only while the name holds this very output.
  if (!file->unnamed && fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<unsigned long long>(st.st_dev) == device &&
      static_cast<unsigned long long>(st.st_ino) == inode)
    unlinkat(folder.fd, name, 0);
  clearOutputBeingWritten(file->slot);
  file->slot = -1;
  errno = error;
}

void* allocateBuffer(size_t size) {
  if (size < kLargeBuffer)
    return malloc(size);
  void* buffer = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED)
    return nullptr;
#ifdef MADV_HUGEPAGE
  if (size >= kHugeBuffer)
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

// ---------------------------------------------------------------------------
// Deleting and replacing

bool deletable(const struct stat& st) {
  if (S_ISDIR(st.st_mode))
    return false;
  return S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0;
}

// In a sticky folder only the entry's owner and the folder's (and root) may
// delete or replace an entry. Root may do it all, so a run as root asks on
// behalf of the compressed file's owner, and refuses what the kernel would
// refuse that owner; for anyone else the kernel itself decides.
bool ownerMayChange(const HeldFolder& folder, const struct stat& entry, unsigned owner) {
  if (identity().user != 0 || owner == 0 || entry.st_uid == owner)
    return true;
  return (folder.mode & S_ISVTX) == 0 || folder.owner == owner;
}

namespace {

// Whether `name`, found in `folder` as `found`, is an entry stored under
// exactly that name. A folder that does not tell upper and lower case apart
// (FAT and exFAT drives, SMB shares, a casefold folder) finds
// "a.EXTRACTED" when asked for "a.extracted": that is another file. Such a
// folder is told by the same name with the case of its letters turned,
// which finds the same file there and nothing (or another file) elsewhere;
// only then is the folder read for the name as it is stored. 1: stored so;
// 0: stored under another name; -1: it cannot be told (errno).
int storedAs(int folder, const char* name, const struct stat& found) {
  std::string turned(name);
  for (char& c : turned) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  struct stat st;
  if (turned == name || fstatat(folder, turned.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != found.st_dev || st.st_ino != found.st_ino)
    return 1;
  int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  alignas(8) char buffer[8192];
  int stored = 0;
  for (;;) {
    long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      stored = -1;
    if (got <= 0)
      break;
    for (long at = 0; at < got && stored == 0;) {
      const KernelEntry* entry = reinterpret_cast<const KernelEntry*>(buffer + at);
      at += entry->length;
      stored = strcmp(entry->name, name) == 0;
    }
    if (stored != 0)
      break;
  }
  int error = errno;
  close(fd);
  errno = error;
  return stored;
}

} // namespace

bool removeFile(const HeldFolder& folder, const char* name) {
  struct stat st;
  if (fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (!deletable(st)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return false;
  }
  return unlinkat(folder.fd, name, 0) == 0;
}

Earlier removeEarlierOutput(const HeldFolder& folder, const char* name, const InputFile& source) {
  struct stat st;
  if (fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Earlier::none : Earlier::stays;
  if (replacementHeldFor(st.st_dev, st.st_ino)) {
    // A held output: after its replacement the name may be free, as the
    // one-file-at-a-time run would have found it.
    completeReplacements();
    if (fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? Earlier::none : Earlier::stays;
  }
  int stored = storedAs(folder.fd, name, st);
  if (stored < 0)
    return Earlier::stays;
  if (stored == 0)
    return Earlier::anotherName;
  if (!deletable(st)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return Earlier::stays;
  }
  // Run as root, only what the compressed file's owner could delete.
  if (!ownerMayChange(folder, st, source.owner))
    return Earlier::theirs;
  // The link itself is deleted, never what it points at.
  if (unlinkat(folder.fd, name, 0) != 0)
    return errno == ENOENT ? Earlier::none : Earlier::stays;
  return Earlier::deleted;
}

Kept renameOver(const HeldFolder& folder, const char* name, const char* outputName,
                const InputFile& source, const unsigned long long output[2], int* error) {
  *error = 0;
  // The output name must still hold the output that was written: nothing
  // someone put there in its place takes the compressed file's name.
  struct stat written;
  if (fstatat(folder.fd, outputName, &written, AT_SYMLINK_NOFOLLOW) != 0 ||
      static_cast<unsigned long long>(written.st_dev) != output[0] ||
      static_cast<unsigned long long>(written.st_ino) != output[1])
    return Kept::outputGone;
  struct stat entry;
  if (fstatat(folder.fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(entry.st_mode))
    return Kept::changed;
  if (!deletable(entry))
    return Kept::readOnly;
  struct stat st = entry; // a link is checked by the file it points at
  if (S_ISLNK(entry.st_mode) && fstatat(folder.fd, name, &st, 0) != 0)
    return Kept::changed;
  // The same file, as it was read: its length and time of last write, and,
  // for a file that had one name then, its time of last change too (which
  // moves with a rewrite whose times were put back, a new name or new
  // permissions). Another name of a file with several may be replaced
  // meanwhile by this run itself, which moves the time of last change.
  if (static_cast<unsigned long long>(st.st_dev) != source.identity[0] ||
      static_cast<unsigned long long>(st.st_ino) != source.identity[1] ||
      static_cast<unsigned long long>(st.st_size) != source.identity[2] ||
      nanoseconds(st.st_mtim) != source.identity[3] ||
      (source.links == 1 && nanoseconds(st.st_ctim) != source.changeTime))
    return Kept::changed;
  if (!ownerMayChange(folder, entry, source.owner))
    return Kept::notTheirs;
  if (renameat(folder.fd, outputName, folder.fd, name) != 0) {
    *error = errno;
    return Kept::cannotRename;
  }
  noteRenamed(folder);
  return Kept::none;
}

void flushOutputFolder(const HeldFolder& folder, OutputFile* output) {
  if (output->held < 0)
    output->folderFlushed = fsync(folder.fd) == 0; // else tried again at its turn
}

void replaceOriginal(const FolderHold& folder, const char* name, const char* outputName,
                     const InputFile& source, OutputFile* output, Replaced* replaced) {
  replaced->done = false;
  if (output->held >= 0 && holdReplacement(folder, name, outputName, source, output, replaced))
    return;
  // Flushed file by file: the output by finishOutput (or here, when it was
  // to be held and could not be), then its folder, for the output's name.
  int error = 0;
  bool durable = output->held < 0 || fsync(output->held) == 0;
  if (!durable)
    error = errno;
  if (output->held >= 0) {
    close(output->held);
    output->held = -1;
  }
  if (durable && !output->folderFlushed && fsync(folder->fd) != 0) {
    durable = false;
    error = errno;
  }
  Kept kept = Kept::flushFailed;
  if (durable)
    kept = renameOver(*folder, name, outputName, source, output->identity, &error);
  else
    discardOutput(*folder, outputName, output);
  replaced->kept = static_cast<int>(kept);
  replaced->error = error;
  replaced->done = true;
}

// ---------------------------------------------------------------------------
// Processors and memory

namespace {

// The text of a small file of the kernel's, or "".
std::string readSmallFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
    text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return text;
}

// The control group of the process for `controller` ("" for cgroup v2), as
// /proc/self/cgroup names it, or "" when none.
std::string controlGroup(const char* controller) {
  std::string lines = readSmallFile("/proc/self/cgroup");
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos)
      end = lines.size();
    std::string line = lines.substr(at, end - at);
    at = end + 1;
    size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos)
      continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (controller[0] == '\0'
            ? controllers.empty()
            : ("," + controllers + ",").find(std::string(",") + controller + ",") !=
                  std::string::npos)
      return path.empty() ? "/" : path;
  }
  return "";
}

// The folders of a control group and of each group above it, innermost
// first, under `mount`.
std::vector<std::string> groupFolders(const std::string& mount, std::string group) {
  std::vector<std::string> folders;
  for (;;) {
    folders.push_back(mount + group);
    if (group.empty() || group == "/")
      break;
    size_t slash = group.rfind('/');
    group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
  }
  return folders;
}

// How many processors' worth of time the control groups allow, or 0 for no
// quota.
double processorQuota() {
  double least = 0;
  auto take = [&least](double quota, double period) {
    if (quota > 0 && period > 0 && (least == 0 || quota / period < least))
      least = quota / period;
  };
  std::string v2 = controlGroup("");
  if (!v2.empty()) {
    for (const std::string& folder : groupFolders("/sys/fs/cgroup", v2)) {
      std::string text = readSmallFile(folder + "/cpu.max");
      double quota = 0, period = 0;
      if (text.compare(0, 3, "max") != 0 && sscanf(text.c_str(), "%lf %lf", &quota, &period) == 2)
        take(quota, period);
    }
  }
  std::string v1 = controlGroup("cpu");
  if (!v1.empty()) {
    for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      for (const std::string& folder : groupFolders(mount, v1)) {
        double quota = atof(readSmallFile(folder + "/cpu.cfs_quota_us").c_str());
        double period = atof(readSmallFile(folder + "/cpu.cfs_period_us").c_str());
        take(quota, period);
      }
    }
  }
  return least;
}

// The least memory limit of the control groups, or 0 for none.
unsigned long long memoryLimit() {
  unsigned long long least = 0;
  auto take = [&least](const std::string& text) {
    char* end = nullptr;
    unsigned long long limit = strtoull(text.c_str(), &end, 10);
    // v1 says "no limit" with a number near 2^63.
    if (end != text.c_str() && limit > 0 && limit < (1ull << 60) && (least == 0 || limit < least))
      least = limit;
  };
  std::string v2 = controlGroup("");
  if (!v2.empty())
    for (const std::string& folder : groupFolders("/sys/fs/cgroup", v2))
      take(readSmallFile(folder + "/memory.max"));
  std::string v1 = controlGroup("memory");
  if (!v1.empty())
    for (const std::string& folder : groupFolders("/sys/fs/cgroup/memory", v1))
      take(readSmallFile(folder + "/memory.limit_in_bytes"));
  return least;
}

} // namespace

unsigned processorsAvailable() {
  unsigned count = 0;
  cpu_set_t* set = CPU_ALLOC(4096);
  size_t size = CPU_ALLOC_SIZE(4096);
  if (set != nullptr && sched_getaffinity(0, size, set) == 0)
    count = static_cast<unsigned>(CPU_COUNT_S(size, set));
  if (set != nullptr)
    CPU_FREE(set);
  if (count == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  double quota = processorQuota();
  if (quota > 0 && quota < count) {
    // A quota of 1.5 processors still lets two threads run at once.
    unsigned allowed = static_cast<unsigned>(quota + 0.999);
    count = allowed > 0 ? allowed : 1;
  }
  return count > 0 ? count : 1;
}

unsigned long long memoryAvailable() {
  unsigned long long total = 0;
  struct sysinfo info;
  if (sysinfo(&info) == 0)
    total = static_cast<unsigned long long>(info.totalram) * info.mem_unit;
  unsigned long long limit = memoryLimit();
  if (limit > 0 && (total == 0 || limit < total))
    total = limit;
  // A run's address space may be bounded too (ulimit -v).
  struct rlimit space;
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY &&
      (total == 0 || space.rlim_cur < total))
    total = space.rlim_cur;
  return total;
}
