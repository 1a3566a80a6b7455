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
#include <sys/xattr.h>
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
  dev_t device; // a folder's identity when it was listed (0 when unknown)
  ino_t inode;
  bool deleted; // this run deleted the name since it was listed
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
  // What outputs made in it depend on, as the folder was when it was listed:
  // its permissions (the set-group-ID bit gives new files its group; the
  // sticky bit lets only an entry's owner, or the folder's, delete it), its
  // owner and group, and whether new files get an ACL (-1: not known yet).
  mode_t mode;
  uid_t owner;
  gid_t group;
  int defaultAccess;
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
  if (above == nullptr)
    return false; // the start directory is never released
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

// A link is reported as what it points at, so that a link to a file is
// processed like the file (and followed then only as openInput allows);
// one to a directory is marked as a link as well, and the walk does not
// enter it. A dangling or looping link has no attributes and is skipped. A
// link to a held output, or to a compressed file whose replacement is held,
// is looked at once the replacements are done, as the one-file-at-a-time
// run would find it.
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
// are opened.
void readListing(Listing* listing, const char* pattern) {
  alignas(8) static char buffer[32768]; // main thread only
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
      Entry entry{ent->name, 0, 0, 0, false};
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
        entry.attributes = linkAttributes(listing->fd, ent->name);
        break;
      case DT_UNKNOWN: // a file system that does not say: ask
        if (fstatat(listing->fd, ent->name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.attributes =
              S_ISLNK(st.st_mode) ? linkAttributes(listing->fd, ent->name) : attributesOf(st);
          if (S_ISDIR(st.st_mode)) {
            entry.device = st.st_dev;
            entry.inode = st.st_ino;
          }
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
  listing->mode = st.st_mode;
  listing->owner = st.st_uid;
  listing->group = st.st_gid;
  listing->defaultAccess = -1;
  if (replacementHeldIn(st.st_dev, st.st_ino)) // listed as if each were done at once
    completeReplacements();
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
  if (error == EMFILE || error == ENFILE)
    freed = releaseOuterFolders(2) || freed;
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
    errno = ESTALE;
    return 0;
  }
  // A name this run deleted is passed over while nothing holds it, as a
  // listing that is read as it goes would not deliver it (a held output at
  // the name is met as if its replacement were done).
  while (listing->next < listing->entries.size() && listing->entries[listing->next].deleted) {
    const Entry& entry = listing->entries[listing->next];
    struct stat st;
    bool there = fstatat(listing->fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && replacementHeldFor(st.st_dev, st.st_ino)) {
      completeReplacements();
      there = fstatat(listing->fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (there)
      break;
    ++listing->next;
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
    if (!reachAgain(listing->parent, listing->fd) && makeRoomAfter(EMFILE))
      reachAgain(listing->parent, listing->fd);
    listing->parent->lost = listing->parent->fd < 0;
  }
  releaseFolder(listing);
  // Listings below it (only when closed out of order) keep no link to it.
  for (Listing* other : chain)
    if (other->parent == listing)
      other->parent = nullptr;
  delete listing;
  return 1;
}

namespace {

// Marks `name`, deleted in the folder the walk is in, in that folder's
// listing, if the walk has yet to get to it.
void noteDeleted(const char* name) {
  if (chain.empty())
    return;
  Listing* listing = chain.back();
  auto at = std::lower_bound(listing->entries.begin() + static_cast<std::ptrdiff_t>(listing->next),
                             listing->entries.end(), name, [](const Entry& entry, const char* n) {
                               return listingOrder(entry.name.c_str(), n) < 0;
                             });
  if (at != listing->entries.end() && at->name == name)
    at->deleted = true;
}

// The folder the walk is in, for an operation on the entry named by
// `path`'s last component; outside a walk the current directory and the
// whole path.
int folderOf(const char* path, const char** name) {
  if (chain.empty()) {
    *name = path;
    return AT_FDCWD;
  }
  const char* slash = strrchr(path, '/');
  *name = slash ? slash + 1 : path;
  return chain.back()->fd; // -1 only for a folder lost, on which nothing is done
}

struct LookAhead {
  const Listing* listing;
  size_t next;
};

} // namespace

HANDLE holdListingFolder(HANDLE listing) {
  const Listing* held = static_cast<const Listing*>(listing);
  int fd = held->fd >= 0 ? fcntl(held->fd, F_DUPFD_CLOEXEC, 0) : -1;
  return fd >= 0 ? reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)) : INVALID_HANDLE_VALUE;
}

void releaseListingFolder(HANDLE folder) {
  if (folder != INVALID_HANDLE_VALUE)
    close(static_cast<int>(reinterpret_cast<intptr_t>(folder)));
}

HANDLE openLookAhead(HANDLE listing, const char*) {
  const Listing* walked = static_cast<const Listing*>(listing);
  // After the entry the walk was handed last.
  return new LookAhead{walked, walked->next};
}

BOOL nextLookAhead(HANDLE lookAhead, WIN32_FIND_DATAA* data) {
  LookAhead* ahead = static_cast<LookAhead*>(lookAhead);
  const Listing* listing = ahead->listing;
  if (ahead->next < listing->next)
    ahead->next = listing->next; // never at or behind the walk
  if (ahead->next >= listing->entries.size())
    return 0;
  deliver(listing->entries[ahead->next++], data);
  return 1;
}

void closeLookAhead(HANDLE lookAhead) { delete static_cast<LookAhead*>(lookAhead); }

// Names are at most NAME_MAX bytes here: every one fits.
HANDLE findFirstEntry(const char* searchPath, WIN32_FIND_DATAA* data) {
  return FindFirstFileA(searchPath, data);
}

BOOL findNextEntry(HANDLE listing, WIN32_FIND_DATAA* data) { return FindNextFileA(listing, data); }

unsigned namesPassedOver() { return 0; } // every name fits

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
    fflush(stdout);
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
  file->changeTime = nanoseconds(st.st_ctim);
  file->links = static_cast<unsigned long long>(st.st_nlink);
  file->access = nullptr;
}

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

const int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

} // namespace

namespace {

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
  // Outside a walk the name is a whole path: a relative target lies beside it.
  const char* slash = folder == AT_FDCWD && target[0] != '/' ? strrchr(name, '/') : nullptr;
  if (slash != nullptr)
    target.insert(0, name, static_cast<size_t>(slash - name) + 1);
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

bool openInput(const char* path, InputFile* file) {
  // O_NONBLOCK: a name that became a fifo after the listing must not hang.
  // O_NOFOLLOW: a link is followed only as openThroughLink allows.
  const char* name;
  int folder = folderOf(path, &name);
  bool kept = false;
  int fd = openLeavingAccessTime(folder, name, kReadFlags | O_NOFOLLOW, &kept);
  if (fd < 0 && makeRoomAfter(errno))
    fd = openLeavingAccessTime(folder, name, kReadFlags | O_NOFOLLOW, &kept);
  if (fd < 0 && errno == ELOOP)
    fd = openThroughLink(folder, name, &kept);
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
  file->accessTimeKept = kept;
  return true;
}

namespace {

void stampOf(const struct stat& st, FileStamp* stamp) {
  stamp->value[0] = static_cast<unsigned long long>(st.st_dev);
  stamp->value[1] = static_cast<unsigned long long>(st.st_ino);
  stamp->value[2] = static_cast<unsigned long long>(st.st_size);
  stamp->value[3] = nanoseconds(st.st_mtim);
  stamp->value[4] = nanoseconds(st.st_ctim);
  stamp->links = static_cast<unsigned long long>(st.st_nlink);
}

} // namespace

bool openInputAhead(HANDLE folder, const char* name, InputFile* file, FileStamp* stamp) {
  // Relative to the folder the walk listed, whatever the walk does
  // meanwhile; a link is left to the walk.
  int at = static_cast<int>(reinterpret_cast<intptr_t>(folder));
  bool kept = false;
  int fd = openLeavingAccessTime(at, name, kReadFlags | O_NOFOLLOW, &kept);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  file->fd = fd;
  describeInput(st, file);
  file->accessTimeKept = kept;
  stampOf(st, stamp);
  return true;
}

unsigned workersDescriptorsAllow(unsigned wanted) {
  fixGroupCapacity();
  struct rlimit descriptors;
  if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
    return wanted;
  size_t open = descriptorsInUse();
  size_t spare = descriptors.rlim_cur > open ? (descriptors.rlim_cur - open) / 4 : 0;
  return spare < wanted ? static_cast<unsigned>(spare) : wanted;
}

bool stampAtTurn(const char* path, FileStamp* stamp, InputFile* file) {
  // One stat, no opening: what it says is all the comparison needs. The
  // name itself, not what a link there points at.
  const char* name;
  int folder = folderOf(path, &name);
  struct stat st;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (replacementHeldFor(st.st_dev, st.st_ino)) {
    completeReplacements();
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
  }
  if (!S_ISREG(st.st_mode))
    return false;
  describeInput(st, file);
  file->fd = -1;
  file->accessTimeKept = true;
  stampOf(st, stamp);
  return true;
}

double threadProcessorSeconds() {
  struct timespec t;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0)
    return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

WorkerThreads::WorkerThreads() {
  // Every signal blocked while threads are made: they start with it so,
  // and the stop signals reach the walk's thread alone.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved_);
  static bool once = false;
  if (!once) {
    once = true;
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
    // What a worker needs: opening, reading and inflating a file with
    // small stack frames (the tables are on the heap); more under the
    // sanitizers, which keep their own records on the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    size_t stack = size_t{8} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    size_t stack = size_t{8} << 20;
#else
    size_t stack = size_t{256} << 10;
#endif
#else
    size_t stack = size_t{256} << 10;
#endif
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
      if (pthread_attr_setstacksize(&attributes, stack) == 0)
        pthread_setattr_default_np(&attributes);
      pthread_attr_destroy(&attributes);
    }
  }
}

WorkerThreads::~WorkerThreads() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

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

const char kAccessAcl[] = "system.posix_acl_access";
const char kDefaultAcl[] = "system.posix_acl_default";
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
// that a later run can replace it).
mode_t outputMode(const InputFile& source) {
  return static_cast<mode_t>((source.mode & 0777) | S_IWUSR);
}

// The folder a new output goes into: the one the walk is in.
struct OutputFolder {
  int fd;
  Listing* listing; // null outside a walk
};

OutputFolder outputFolder() {
  return chain.empty() ? OutputFolder{AT_FDCWD, nullptr}
                       : OutputFolder{chain.back()->fd, chain.back()};
}

// Whether a file created in the folder starts with group `group`: it gets
// the folder's group when the folder has the set-group-ID bit, else the
// process's.
bool startsWithGroup(unsigned group) {
  OutputFolder folder = outputFolder();
  struct stat st;
  if (folder.listing == nullptr) {
    if (stat(".", &st) != 0)
      return false;
  } else {
    st.st_mode = folder.listing->mode;
    st.st_gid = folder.listing->group;
  }
  return ((st.st_mode & S_ISGID) ? st.st_gid : identity().group) == group;
}

// Whether new files in the folder get an ACL from it (its default ACL).
bool folderGivesAccess() {
  OutputFolder folder = outputFolder();
  if (folder.listing == nullptr) {
    ssize_t size = getxattr(".", kDefaultAcl, nullptr, 0);
    return size > 0 || (size < 0 && errno == ERANGE);
  }
  if (folder.listing->defaultAccess < 0) {
    ssize_t size = fgetxattr(folder.fd, kDefaultAcl, nullptr, 0);
    folder.listing->defaultAccess = size > 0 || (size < 0 && errno == ERANGE);
  }
  return folder.listing->defaultAccess == 1;
}

// Buffers from this size on are mapped on their own and offered huge pages.
const size_t kLargeBuffer = size_t{4} << 20;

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
  int folder = folderOf(path, &name);
  int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && makeRoomAfter(errno))
    fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0)
    return false;
  markOutputBeingWritten(folder, name);
  file->fd = fd;
  file->ownerSet = false;
  file->modeSet = false;
  file->accessSet = false;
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

// Gives the output who may read the compressed file: its ACL (with owner
// write), or, in a folder that gives new files an ACL, none but the
// permission bits. When that cannot be done, the output stays private.
void handOnAccess(int fd, const InputFile& source) {
  acl_t acl = source.access != nullptr ? acl_dup(static_cast<acl_t>(source.access))
                                       : acl_from_mode(outputMode(source));
  bool done = false;
  if (acl != nullptr) {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
      acl_tag_t tag;
      acl_permset_t permissions;
      if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_USER_OBJ &&
          acl_get_permset(entry, &permissions) == 0) {
        acl_add_perm(permissions, ACL_WRITE);
        acl_set_permset(entry, permissions);
      }
    }
    done = acl_set_fd(fd, acl) == 0;
    acl_free(acl);
  }
  if (!done)
    fchmod(fd, S_IRUSR | S_IWUSR);
}

} // namespace

bool createOutput(const char* path, OutputFile* file) { return createWithMode(path, 0600, file); }

bool createOutputFor(const char* path, const InputFile& source, OutputFile* file) {
  // As root the output goes to the compressed file's owner and group; when
  // it starts with them, that takes no call.
  const Identity& id = identity();
  bool ownerSet = id.user != 0 || (source.owner == id.user && startsWithGroup(source.group));
  // An ACL to hand on, or one the folder would give it: private until the
  // compressed file's is set.
  bool accessToSet = source.access != nullptr || folderGivesAccess();
  // With its owner and group right from the start, the output may as well
  // have its permissions from the start, unless the mask would cut them.
  mode_t mode = outputMode(source);
  bool modeSet = ownerSet && !accessToSet && (mode & creationMask()) == 0;
  if (!createWithMode(path, modeSet ? mode : 0600, file))
    return false;
  file->ownerSet = ownerSet;
  file->modeSet = modeSet;
  file->accessSet = !accessToSet;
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
  if (!file->accessSet)
    handOnAccess(fd, source);
  else if (!file->modeSet)
    fchmod(fd, outputMode(source));
  // The compressed file's times: when the content was made, as far as the
  // tree can tell. After the last write, which would set them anew, and
  // before the flush, which then carries them too.
  const struct timespec times[2] = {source.accessTime, source.writeTime};
  if (futimens(fd, times) != 0) {
    // best effort: the output keeps the time it was written
  }
  // What the output is, for the replace step to find it again; and an
  // output held for a group flush keeps a descriptor of its own, which the
  // flush's write-back result is collected on.
  struct stat st;
  if (ok && replacing && fstat(fd, &st) != 0) {
    ok = false;
    error = errno;
  }
  if (ok && replacing) {
    file->identity[0] = static_cast<unsigned long long>(st.st_dev);
    file->identity[1] = static_cast<unsigned long long>(st.st_ino);
    file->identity[2] = static_cast<unsigned long long>(st.st_size);
  }
  bool held = ok && replacing && holdForGroupFlush(fd, st, file);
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

namespace {

// Whether the owner of a compressed file, `owner`, may delete or rename over
// the entry `entry` of `folder`, as far as the folder's sticky bit goes: in
// a sticky folder only the entry's owner and the folder's (and root) may.
// Root may do it all, so a run as root asks on behalf of the compressed
// file's owner, and refuses what the kernel would refuse that owner; for
// anyone else the kernel itself decides.
bool ownerMayChange(int folder, const struct stat& entry, unsigned owner) {
  if (identity().user != 0 || owner == 0 || entry.st_uid == owner)
    return true;
  struct stat st;
  if ((folder == AT_FDCWD ? stat(".", &st) : fstat(folder, &st)) != 0)
    return false;
  return (st.st_mode & S_ISVTX) == 0 || st.st_uid == owner;
}

// Deletes the entry `path` (see removeFile) on behalf of the user `owner`.
bool removeEntry(const char* path, unsigned owner) {
  const char* name;
  int folder = folderOf(path, &name);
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
  if (!ownerMayChange(folder, st, owner)) {
    errno = ENOTTHEIRS;
    return false;
  }
  if (unlinkat(folder, name, 0) != 0)
    return false;
  noteDeleted(name);
  return true;
}

} // namespace

bool removeFile(const char* path) { return removeEntry(path, identity().user); }

bool removeEarlierOutput(const char* path, const InputFile& source) {
  // The link itself is deleted, never what it points at.
  return removeEntry(path, source.owner);
}

void discardOutput(const char* path) {
  const char* name;
  int folder = folderOf(path, &name);
  int error = errno; // the caller reports why it failed
  unlinkat(folder, name, 0);
  clearOutputBeingWritten();
  errno = error;
}

Kept renameOver(int folder, const char* name, const char* outputName, const InputFile& source,
                const unsigned long long output[2], int* error) {
  *error = 0;
  // The output name must still hold the output that was written: nothing
  // someone put there in its place takes the compressed file's name.
  struct stat written;
  if (fstatat(folder, outputName, &written, AT_SYMLINK_NOFOLLOW) != 0 ||
      static_cast<unsigned long long>(written.st_dev) != output[0] ||
      static_cast<unsigned long long>(written.st_ino) != output[1])
    return Kept::outputGone;
  struct stat entry;
  if (fstatat(folder, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(entry.st_mode))
    return Kept::changed;
  if (!deletable(entry))
    return Kept::readOnly;
  struct stat st = entry; // a link is checked by the file it points at
  if (S_ISLNK(entry.st_mode) && fstatat(folder, name, &st, 0) != 0)
    return Kept::changed;
  if (static_cast<unsigned long long>(st.st_dev) != source.identity[0] ||
      static_cast<unsigned long long>(st.st_ino) != source.identity[1] ||
      static_cast<unsigned long long>(st.st_size) != source.identity[2] ||
      nanoseconds(st.st_mtim) != source.identity[3])
    return Kept::changed;
  if (!ownerMayChange(folder, entry, source.owner))
    return Kept::notTheirs;
  if (renameat(folder, outputName, folder, name) != 0) {
    *error = errno;
    return Kept::cannotRename;
  }
  return Kept::none;
}

int walkFolder() { return outputFolder().fd; }

const char* nameOf(const char* path) {
  if (chain.empty())
    return path;
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

namespace {

// Pushes the folder holding `path` to stable storage: the one the walk is
// in; outside a walk, the path's own directory.
bool syncFolderOf(const char* path) {
  int folder = walkFolder();
  if (folder != AT_FDCWD)
    return fsync(folder) == 0;
  const char* slash = strrchr(path, '/');
  std::string directory = slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : ".";
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

} // namespace

bool replaceOriginal(const char* path, const char* outputPath, const InputFile& source,
                     OutputFile* output) {
  if (output->held >= 0 && holdReplacement(path, outputPath, source, output))
    return true;
  // Flushed file by file: the output by finishOutput (or here, when it was
  // to be held and could not be), then its folder.
  int folder = walkFolder();
  bool durable = output->held < 0 || fsync(output->held) == 0;
  int error = errno;
  if (output->held >= 0) {
    close(output->held);
    output->held = -1;
  }
  if (durable)
    durable = syncFolderOf(path);
  if (!durable) {
    error = errno;
    discardOutput(outputPath);
    errno = error;
    return false;
  }
  Kept kept =
      renameOver(folder, nameOf(path), nameOf(outputPath), source, output->identity, &error);
  if (kept != Kept::none)
    noteKept(kept, error);
  return true;
}
