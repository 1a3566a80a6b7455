// The Windows side of the platform layer: the listing of the walk, with the
// folders it lists held open, the console output and the careful file
// operations, over msvcrt's descriptors and streams.
//
// The tool keeps paths and names as narrow strings in the process's code
// page: the program's manifest makes that UTF-8 (Windows 10 version 1903 and
// later); older Windows ignores the manifest and they are in the system code
// page, as before. Every call here that takes a path is a wide one, given the
// path through systemPath, so that a path of any length the system allows
// (32,767 characters) can be listed, opened, created, deleted and renamed.
#include "platform.h"

#include "console_line.h"
#include "report.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

// msvcrt's _read and _write take an unsigned count and return an int: large
// transfers go in pieces that both can describe.
const size_t kChunk = 1u << 30;

// The longest name a Windows file system takes, in UTF-16 units.
const size_t kLongestName = 255;

bool isRegular(const struct _stati64& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }

// The runtime's errno nearest to a Win32 error, so that both builds give a
// failure the same words; one without a near equivalent reads as EIO.
int errnoOf(DWORD error) {
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_NAME:
  case ERROR_BAD_NETPATH:
  case ERROR_BAD_NET_NAME:
  case ERROR_INVALID_DRIVE:
    return ENOENT;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case ERROR_NETWORK_ACCESS_DENIED:
    return EACCES;
  case ERROR_DIRECTORY:
    return ENOTDIR;
  case ERROR_TOO_MANY_OPEN_FILES:
    return EMFILE;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return ENOMEM;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_FILENAME_EXCED_RANGE:
    return ENAMETOOLONG;
  case ERROR_WRITE_PROTECT:
    return EROFS;
  default:
    return EIO;
  }
}

// errno for a listing that failed or ended: 0 when nothing (more) matched.
int listingErrno(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES ? 0 : errnoOf(error);
}

} // namespace

// ---------------------------------------------------------------------------
// Paths

bool isDirectoryLink(const WIN32_FIND_DATAA& entry) {
  // A symbolic link or a junction (a name surrogate); other reparse points,
  // such as a folder whose files are kept in the cloud, are the folder.
  // Windows gives every reparse point's tag, and none is 0; a listing that
  // gives none (Wine's, for a Unix symbolic link) cannot say it is a plain
  // folder, and it is taken for a link.
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return false;
  return entry.dwReserved0 == 0 || IsReparseTagNameSurrogate(entry.dwReserved0);
}

// The same rule, for an entry of any kind: a link to a file too.
bool isLink(const WIN32_FIND_DATAA& entry) { return isDirectoryLink(entry); }

int compareNames(const char* a, const char* b) { return _stricmp(a, b); }

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool endsWithSeparator(const char* path) {
  size_t length = strlen(path);
  // A bare drive designator ("C:") is not taken as ending in one: the
  // search names its root ("C:\*.*"), and the entries' paths must be built
  // there too.
  return length > 0 && isSeparator(path[length - 1]);
}

namespace {

// Characters the system parses in a path without the \\?\ prefix: MAX_PATH
// less the terminator.
const size_t kLongestShortPath = MAX_PATH - 1;

// The last component of a path.
const char* lastComponent(const char* path) {
  const char* name = path + strlen(path);
  while (name > path && !isSeparator(name[-1]))
    --name;
  return name;
}

// `length` bytes of text in `codePage`, as UTF-16. Bytes that have no
// character there become U+FFFD, as the system's narrow calls would take them.
std::wstring wideOf(const char* text, size_t length, UINT codePage = CP_ACP) {
  std::wstring wide;
  if (length == 0)
    return wide;
  int units = MultiByteToWideChar(codePage, 0, text, static_cast<int>(length), nullptr, 0);
  if (units <= 0)
    return wide;
  wide.resize(static_cast<size_t>(units));
  MultiByteToWideChar(codePage, 0, text, static_cast<int>(length), &wide[0], units);
  return wide;
}

std::wstring wideOf(const char* text, UINT codePage = CP_ACP) {
  return wideOf(text, strlen(text), codePage);
}

bool startsWith(const std::wstring& text, const wchar_t* start) {
  return text.compare(0, wcslen(start), start) == 0;
}

// \\?\ and \\.\ paths go to the system as they are.
bool isVerbatim(const std::wstring& path) {
  return startsWith(path, L"\\\\?\\") || startsWith(path, L"\\\\.\\");
}

bool isWideSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A path that does not depend on the current directory: "C:\..." or a UNC
// path.
bool isFullyQualified(const std::wstring& path) {
  if (path.size() >= 2 && isWideSeparator(path[0]) && isWideSeparator(path[1]))
    return true;
  return path.size() >= 3 && path[1] == L':' && isWideSeparator(path[2]);
}

// The full path, normalised as the system would (separators, "." and "..",
// a trailing dot or space of a name); empty when it cannot be had.
std::wstring fullPathOf(const std::wstring& path) {
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0)
    return std::wstring();
  std::wstring full(needed, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed)
    return std::wstring();
  full.resize(length);
  return full;
}

// Whether the system parses `path` as it is: it is short, and so is the
// full path it stands for.
bool parsedAsItIs(const std::wstring& path) {
  if (isVerbatim(path))
    return true;
  if (path.size() > kLongestShortPath)
    return false;
  if (isFullyQualified(path))
    return true;
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  return needed == 0 || needed - 1 <= kLongestShortPath; // a failure is the system's to report
}

// The full path with the \\?\ prefix (\\?\UNC\ for a UNC path), which the
// system takes at any length. Such a path is not normalised by the system,
// so it is normalised first.
std::wstring longForm(const std::wstring& path) {
  std::wstring full = fullPathOf(path);
  if (full.empty())
    return path;        // the system says why
  if (isVerbatim(full)) // a device, such as \\.\NUL
    return full;
  if (full.size() >= 2 && isWideSeparator(full[0]) && isWideSeparator(full[1]))
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// `path` as the system's wide calls take it: as it is while it is short, so
// that every short path is used as before; otherwise in its long form.
std::wstring systemPath(const std::wstring& path) {
  return parsedAsItIs(path) ? path : longForm(path);
}

std::wstring systemPath(const char* path) { return systemPath(wideOf(path)); }

// A search path as FindFirstFileW takes it: the folder part through
// longForm when the whole is too long, the pattern as it is (normalising it
// would drop the trailing dot of "*.", which means names without a dot).
std::wstring systemSearchPath(const char* searchPath, UINT codePage) {
  std::wstring wide = wideOf(searchPath, codePage);
  if (parsedAsItIs(wide))
    return wide;
  size_t pattern = wide.find_last_of(L"\\/");
  if (pattern == std::wstring::npos)
    return longForm(wide);
  std::wstring folder = longForm(wide.substr(0, pattern + 1));
  if (!isWideSeparator(folder.back()))
    folder += L'\\';
  return folder + wide.substr(pattern + 1);
}

// The folder part of a search path: the text before the pattern,
// less the separators that end it; a root keeps one ("C:\", "\").
std::string folderOfSearch(const char* searchPath) {
  const char* pattern = lastComponent(searchPath);
  if (pattern == searchPath)
    return ".";
  const char* end = pattern;
  while (end > searchPath && isSeparator(end[-1]))
    --end;
  std::string folder(searchPath, static_cast<size_t>(end - searchPath));
  if (folder.empty() || folder.back() == ':')
    folder += *end;
  return folder;
}

// The number of UTF-16 units of the name `path` ends in.
size_t nameUnits(const char* path) {
  const char* name = lastComponent(path);
  return wideOf(name).size();
}

} // namespace

std::wstring systemPathOf(const char* path) { return systemPath(path); }

std::wstring systemSearchPathOf(const char* searchPath) {
  return systemSearchPath(searchPath, CP_ACP);
}

bool nameTakesSuffix(const char* path, size_t extra) {
  return nameUnits(path) + extra <= kLongestName;
}

// ---------------------------------------------------------------------------
// Listing
//
// The names are listed wide, each converted into the process's code page;
// one that has no exact narrow form there, or whose narrow form does not fit
// cFileName, is passed over.

namespace {

// The fields before the name are the same in both records.
static_assert(offsetof(WIN32_FIND_DATAA, cFileName) == offsetof(WIN32_FIND_DATAW, cFileName),
              "the find records differ before the name");

// `name` in `codePage`, into `narrow` (MAX_PATH bytes); false when it has no
// exact form there or does not fit. In UTF-8, U+FFFD stands for what the
// system could not convert (a name that is no valid UTF-16 on NTFS, or no
// valid UTF-8 on a share or under Wine), and the name may then be another
// file's, or several entries' at once: such a name is passed over too.
// Other code pages: no best-fit character ("c" for a fullwidth "ｃ", which
// would name another file) and no default character.
bool narrowName(UINT codePage, const wchar_t* name, char* narrow) {
  UINT page = codePage == CP_ACP ? GetACP() : codePage;
  if (page == CP_UTF8) {
    if (wcschr(name, 0xFFFD) != nullptr)
      return false;
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, -1, narrow, MAX_PATH, nullptr,
                               nullptr) > 0;
  }
  BOOL usedDefault = FALSE;
  int length = WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, name, -1, narrow, MAX_PATH, nullptr,
                                   &usedDefault);
  if (length > 0)
    return !usedDefault;
  DWORD error = GetLastError();
  if (error != ERROR_INVALID_FLAGS && error != ERROR_INVALID_PARAMETER)
    return false; // ERROR_INSUFFICIENT_BUFFER: it does not fit
  // A code page that takes neither: the name stands only if it converts
  // back to itself.
  if (WideCharToMultiByte(page, 0, name, -1, narrow, MAX_PATH, nullptr, nullptr) <= 0)
    return false;
  return wideOf(narrow, page) == name;
}

// The listed entry `wide` as the walk reads it; false when its name cannot
// be delivered.
bool deliver(UINT codePage, const WIN32_FIND_DATAW& wide, WIN32_FIND_DATAA* data) {
  memcpy(data, &wide, offsetof(WIN32_FIND_DATAA, cFileName));
  data->cAlternateFileName[0] = '\0';
  if (narrowName(codePage, wide.cFileName, data->cFileName))
    return true;
  data->cFileName[0] = '\0';
  return false;
}

// The next entry whose name can be delivered, adding those passed over to
// `*passed`; FALSE at the end (errno 0) or on a failure.
BOOL nextDeliverable(const ListingCalls& calls, HANDLE listing, WIN32_FIND_DATAA* data,
                     unsigned* passed) {
  WIN32_FIND_DATAW wide;
  for (;;) {
    if (!calls.next(listing, &wide)) {
      errno = listingErrno(GetLastError());
      data->cFileName[0] = '\0';
      return FALSE;
    }
    if (deliver(calls.codePage, wide, data))
      return TRUE;
    ++*passed;
  }
}

const ListingCalls kSystemListing = {FindFirstFileW, FindNextFileW, FindClose, CP_ACP};

// Entries passed over by the listing call under way.
unsigned passedOver;

} // namespace

BOOL findNextEntryWith(const ListingCalls& calls, HANDLE listing, WIN32_FIND_DATAA* data) {
  return nextDeliverable(calls, listing, data, &passedOver);
}

HANDLE findFirstEntryWith(const ListingCalls& calls, const char* searchPath,
                          WIN32_FIND_DATAA* data) {
  WIN32_FIND_DATAW wide;
  HANDLE listing = calls.first(systemSearchPath(searchPath, calls.codePage).c_str(), &wide);
  if (listing == INVALID_HANDLE_VALUE) {
    errno = listingErrno(GetLastError());
    data->cFileName[0] = '\0';
    return INVALID_HANDLE_VALUE;
  }
  if (deliver(calls.codePage, wide, data))
    return listing;
  // Go on with the entry after the one that cannot be delivered.
  ++passedOver;
  if (nextDeliverable(calls, listing, data, &passedOver))
    return listing;
  DWORD error = GetLastError();
  int reason = errno;
  calls.close(listing);
  SetLastError(error);
  errno = reason;
  return INVALID_HANDLE_VALUE;
}

namespace {

// A listing of the walk: the system's, read whole when it is opened (as on
// POSIX systems, entries made afterwards are not delivered: the outputs the
// run makes there are never met in the same run), and the folder it lists,
// held open from before it is listed until it is closed. The folder is
// opened without sharing deletion, so that while the walk is in it or below
// it, it can be neither renamed nor deleted: the paths the walk builds
// through it name entries of the folder that was listed, whatever their
// length.
struct Listing {
  HANDLE folder;
  std::wstring path; // the folder's full path, ending in a separator
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next;                // the entry to deliver next
  int error;                  // why reading it broke off (errno), or 0
  WIN32_FIND_DATAA delivered; // the entry delivered last
};

const DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
const DWORD kFolderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Whether the open `handle` is a plain folder: a directory, and no link or
// junction (the same rule as isDirectoryLink).
bool isPlainFolder(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
      return false;
    tag.FileAttributes = info.dwFileAttributes;
    tag.ReparseTag = 0; // not known: a reparse point is taken for a link
  }
  WIN32_FIND_DATAA entry;
  entry.dwFileAttributes = tag.FileAttributes;
  entry.dwReserved0 = tag.ReparseTag;
  return (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isDirectoryLink(entry);
}

// Opens the folder of `searchPath` and checks it: the start directory as its
// path leads (a link there is the user's choice; errno ENOTDIR for a file),
// a folder below it as itself (errno ESTALE for anything but a plain
// folder). INVALID_HANDLE_VALUE, with errno, when that cannot be done.
HANDLE openFolder(const char* searchPath, bool below, std::wstring* fullPath) {
  std::wstring folder = wideOf(folderOfSearch(searchPath).c_str());
  HANDLE handle =
      CreateFileW(systemPath(folder).c_str(), kFolderAccess, kFolderSharing, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | (below ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errnoOf(GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool folderNow = below ? isPlainFolder(handle)
                         : GetFileInformationByHandle(handle, &info) &&
                               (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!folderNow) {
    CloseHandle(handle);
    errno = below ? ESTALE : ENOTDIR;
    return INVALID_HANDLE_VALUE;
  }
  *fullPath = fullPathOf(folder);
  if (fullPath->empty())
    *fullPath = folder;
  if (!isWideSeparator(fullPath->back()))
    *fullPath += L'\\';
  return handle;
}

// Lists the folder just opened, whole; the listing holds it from now on.
HANDLE startListing(HANDLE folder, std::wstring fullPath, const char* searchPath,
                    WIN32_FIND_DATAA* data) {
  HANDLE find = findFirstEntryWith(kSystemListing, searchPath, data);
  if (find == INVALID_HANDLE_VALUE) {
    int error = errno;
    CloseHandle(folder);
    errno = error;
    return INVALID_HANDLE_VALUE;
  }
  Listing* listing = new Listing();
  listing->folder = folder;
  listing->path = std::move(fullPath);
  listing->entries.push_back(*data);
  WIN32_FIND_DATAA more;
  while (findNextEntryWith(kSystemListing, find, &more))
    listing->entries.push_back(more);
  listing->error = errno;
  FindClose(find);
  listing->next = 1;
  listing->delivered = *data;
  return listing;
}

} // namespace

namespace {

// Folders the last listing opened left out.
unsigned foldersLeftOutCount = 0;

// Subfolders of the folder of `searchPath` (not "." or ".."), among the
// names `pattern` selects.
unsigned foldersListed(const char* searchPath, const char* pattern) {
  std::string search = folderOfSearch(searchPath) + "\\" + pattern;
  WIN32_FIND_DATAW wide;
  HANDLE listing = FindFirstFileW(systemSearchPath(search.c_str(), CP_ACP).c_str(), &wide);
  if (listing == INVALID_HANDLE_VALUE)
    return 0;
  unsigned count = 0;
  do
    count += (wide.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
             wcscmp(wide.cFileName, L".") != 0 && wcscmp(wide.cFileName, L"..") != 0;
  while (FindNextFileW(listing, &wide));
  FindClose(listing);
  return count;
}

// How many folders the pattern of `searchPath` leaves out there: the
// system's own matching decides, so both are counted by the system. Only
// for a pattern that may leave any out.
void countFoldersLeftOut(const char* searchPath) {
  const char* pattern = searchPath + strlen(searchPath);
  while (pattern > searchPath && pattern[-1] != '\\' && pattern[-1] != '/')
    --pattern;
  foldersLeftOutCount = 0;
  if (strcmp(pattern, "*") == 0 || strcmp(pattern, "*.*") == 0)
    return;
  unsigned all = foldersListed(searchPath, "*");
  unsigned selected = foldersListed(searchPath, pattern);
  foldersLeftOutCount = all > selected ? all - selected : 0;
}

} // namespace

unsigned foldersLeftOut() { return foldersLeftOutCount; }

bool namesFolder(const char* path) {
  DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

HANDLE findFirstEntry(const char* searchPath, WIN32_FIND_DATAA* data) {
  passedOver = 0;
  countFoldersLeftOut(searchPath);
  data->cFileName[0] = '\0';
  std::wstring fullPath;
  HANDLE folder = openFolder(searchPath, false, &fullPath);
  if (folder == INVALID_HANDLE_VALUE)
    return INVALID_HANDLE_VALUE;
  return startListing(folder, std::move(fullPath), searchPath, data);
}

HANDLE findFirstEntryBelow(HANDLE parent, const char* name, const char* searchPath,
                           WIN32_FIND_DATAA* data) {
  passedOver = 0;
  foldersLeftOutCount = 0;
  data->cFileName[0] = '\0';
  // Only the folder the parent has just delivered, as the parent listed it.
  const WIN32_FIND_DATAA& entry = static_cast<Listing*>(parent)->delivered;
  if (strcmp(entry.cFileName, name) != 0 ||
      (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || isDirectoryLink(entry)) {
    errno = ESTALE;
    return INVALID_HANDLE_VALUE;
  }
  std::wstring fullPath;
  HANDLE folder = openFolder(searchPath, true, &fullPath);
  if (folder == INVALID_HANDLE_VALUE)
    return INVALID_HANDLE_VALUE;
  countFoldersLeftOut(searchPath);
  return startListing(folder, std::move(fullPath), searchPath, data);
}

BOOL findNextEntry(HANDLE listing, WIN32_FIND_DATAA* data) {
  passedOver = 0; // those of the whole listing were counted when it was opened
  Listing* walked = static_cast<Listing*>(listing);
  if (walked->next >= walked->entries.size()) {
    errno = walked->error;
    data->cFileName[0] = '\0';
    return FALSE;
  }
  *data = walked->entries[walked->next++];
  walked->delivered = *data;
  return TRUE;
}

BOOL closeListing(HANDLE listing) {
  Listing* walked = static_cast<Listing*>(listing);
  CloseHandle(walked->folder);
  delete walked;
  return TRUE;
}

unsigned namesPassedOver() { return passedOver; }

// ---------------------------------------------------------------------------
// Held folders

// A listing's folder held for the work on its files: its full path, and a
// handle of its own, so that it stays where it is (it cannot be renamed or
// deleted while it is held) however far the walk has gone.
struct HeldFolder {
  std::wstring path; // full, ending in a separator
  HANDLE handle;
  HeldFolder() = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder() {
    if (handle != INVALID_HANDLE_VALUE)
      CloseHandle(handle);
  }
};

namespace {

// The entry `name` of `folder`, as the system's wide calls take it.
std::wstring entryPath(const HeldFolder& folder, const char* name) {
  return systemPath(folder.path + wideOf(name));
}

} // namespace

FolderHold holdFolder(HANDLE handle) {
  const Listing* listing = static_cast<const Listing*>(handle);
  HANDLE process = GetCurrentProcess();
  HANDLE duplicate;
  if (!DuplicateHandle(process, listing->folder, process, &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    errno = errnoOf(GetLastError());
    return nullptr;
  }
  FolderHold held = std::make_shared<HeldFolder>();
  held->path = listing->path;
  held->handle = duplicate;
  return held;
}

FolderHold holdFolderOf(const char* path, const char** name) {
  *name = lastComponent(path);
  std::string folder(path, static_cast<size_t>(*name - path));
  std::wstring full = fullPathOf(wideOf(folder.empty() ? "." : folder.c_str()));
  if (full.empty())
    return nullptr;
  if (!isWideSeparator(full.back()))
    full += L'\\';
  FolderHold held = std::make_shared<HeldFolder>();
  held->path = full;
  held->handle = INVALID_HANDLE_VALUE;
  return held;
}

// Windows listings give no file numbers to compare: no folder is known to
// be another's second path.
FolderIdentity folderIdentity(const HeldFolder&) { return FolderIdentity{0, 0}; }
FolderIdentity entryIdentity(HANDLE) { return FolderIdentity{0, 0}; }

DWORD linkAttributes(const HeldFolder& folder, const char* name) {
  DWORD attributes = GetFileAttributesW(entryPath(folder, name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return 0;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY)
             ? FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
             : FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
}

bool entryGone(const HeldFolder& folder, const char* name) {
  return GetFileAttributesW(entryPath(folder, name).c_str()) == INVALID_FILE_ATTRIBUTES;
}

// ---------------------------------------------------------------------------
// Console

namespace {

// Standard output's handle when it is a console, else null (a file, a pipe,
// the NUL device, which _isatty would count as a console too).
HANDLE consoleOutput() {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
  DWORD mode;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
    return nullptr;
  return handle;
}

// Shows `text` (in the process's code page: UTF-8 under the manifest) on the
// console as UTF-16, each line feed preceded by a carriage return as the
// runtime's text mode would send it. The console's code page is left alone:
// other programs on the same console depend on it. False when nothing could
// be shown, so that the caller can send the bytes instead.
bool writeConsole(HANDLE console, const char* text, int length) {
  if (length == 0)
    return true;
  int lineFeeds = 0;
  for (int i = 0; i < length; ++i)
    lineFeeds += text[i] == '\n';
  int converted = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
  if (converted <= 0)
    return false;
  wchar_t small[512];
  size_t capacity = static_cast<size_t>(converted) + static_cast<size_t>(lineFeeds);
  wchar_t* wide = capacity <= sizeof small / sizeof small[0]
                      ? small
                      : static_cast<wchar_t*>(malloc(capacity * sizeof(wchar_t)));
  if (wide == nullptr)
    return false;
  // Converted into the end of the buffer, then moved forward with a carriage
  // return put before each line feed; the reading position stays ahead.
  MultiByteToWideChar(CP_ACP, 0, text, length, wide + lineFeeds, converted);
  size_t out = 0;
  for (size_t in = static_cast<size_t>(lineFeeds); in < capacity; ++in) {
    if (wide[in] == L'\n')
      wide[out++] = L'\r';
    wide[out++] = wide[in];
  }
  // In pieces a console of any age takes, never splitting a surrogate pair.
  const size_t kPiece = 8192;
  bool shown = false;
  for (size_t done = 0; done < out;) {
    size_t piece = out - done < kPiece ? out - done : kPiece;
    if (done + piece < out && wide[done + piece - 1] >= 0xd800 && wide[done + piece - 1] < 0xdc00)
      --piece;
    DWORD written = 0;
    if (!WriteConsoleW(console, wide + done, static_cast<DWORD>(piece), &written, nullptr) ||
        written == 0)
      break;
    shown = true;
    done += written;
  }
  if (wide != small)
    free(wide);
  return shown;
}

} // namespace

namespace {

// Standard output as the console shows it (see console_line.h).
ScreenLine screen;

// The console's width, asked each time: a console window can be resized at
// any moment, and there is no signal for it.
unsigned consoleWidth(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (console == nullptr || !GetConsoleScreenBufferInfo(console, &info))
    return 0;
  int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? static_cast<unsigned>(width) : 0;
}

} // namespace

int consolePrint(const char* format, ...) {
  static const HANDLE console = consoleOutput();
  va_list args;
  va_start(args, format);
  if (console == nullptr) {
    int result = vprintf(format, args);
    va_end(args);
    if (ferror(stdout))
      reportTranscriptFailed(errno);
    return result;
  }
  // Formatted first, then drawn for the console, whose width the drawing
  // keeps to; without memory, through the stream as bytes.
  static std::string drawn;
  drawn.clear();
  int length = drawFormatted(&screen, consoleWidth(console), &drawn, format, args);
  va_end(args);
  if (!drawn.empty()) {
    // Whatever the stream still holds goes first, to keep the order.
    fflush(stdout);
    if (!writeConsole(console, drawn.data(), static_cast<int>(drawn.size()))) {
      fwrite(drawn.data(), 1, drawn.size(), stdout);
      if (fflush(stdout) != 0 || ferror(stdout))
        reportTranscriptFailed(errno);
    }
  }
  return length;
}

namespace {

// Standard error's handle when it is a console, else null.
HANDLE consoleError() {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));
  DWORD mode;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
    return nullptr;
  return handle;
}

} // namespace

void consoleReport(const char* line) {
  static const HANDLE console = consoleError();
  static const bool sameConsole = console != nullptr && consoleOutput() != nullptr;
  int length = static_cast<int>(strlen(line));
  if (console == nullptr) {
    fputs(line, stderr);
    fflush(stderr);
    return;
  }
  if (!sameConsole) {
    if (!writeConsole(console, line, length)) {
      fputs(line, stderr);
      fflush(stderr);
    }
    return;
  }
  // The report takes the progress line's place, and the progress line
  // comes back below it as it was.
  fflush(stdout);
  std::string text;
  unsigned width = consoleWidth(consoleOutput());
  clearDrawnLine(&screen, width, &text);
  text += line;
  redrawLine(&screen, width, &text);
  if (!writeConsole(console, text.data(), static_cast<int>(text.size()))) {
    fputs(line, stderr);
    fflush(stderr);
  }
}

bool reportToTerminal() {
  static const bool console = consoleError() != nullptr;
  return console;
}

// ---------------------------------------------------------------------------
// Input files

namespace {

typedef unsigned long long U64;

U64 combined(DWORD high, DWORD low) { return (U64{high} << 32) | low; }
U64 timeValue(const FILETIME& time) { return combined(time.dwHighDateTime, time.dwLowDateTime); }

// Hands an input opened by the system to the runtime and fills in what
// openInput records of it; false (the handle closed; errno 0 when it is no
// regular file) when that fails.
bool adoptInput(HANDLE handle, InputFile* file) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return false;
  }
  struct _stati64 st;
  if (_fstati64(fd, &st) != 0 || !isRegular(st)) {
    _close(fd);
    errno = 0; // no file to restore
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    errno = errnoOf(GetLastError());
    _close(fd);
    return false;
  }
  // The length as the runtime reports it: the position at the end, in 64
  // bits, then back to the start for the read.
  long long size = _lseeki64(fd, 0, SEEK_END);
  if (_lseeki64(fd, 0, SEEK_SET) != 0) {
    _close(fd);
    return false;
  }
  file->fd = fd;
  file->size = size < 0 ? -1 : size;
  file->mode = static_cast<unsigned>(st.st_mode);
  file->owner = 0;
  file->group = 0;
  // The volume, the file number, the length and the time of the last write
  // name the file that was read.
  file->identity[0] = info.dwVolumeSerialNumber;
  file->identity[1] = combined(info.nFileIndexHigh, info.nFileIndexLow);
  file->identity[2] = combined(info.nFileSizeHigh, info.nFileSizeLow);
  file->identity[3] = timeValue(info.ftLastWriteTime);
  file->links = info.nNumberOfLinks;
  FILE_BASIC_INFO basic;
  file->changeTime = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
                         ? static_cast<U64>(basic.ChangeTime.QuadPart)
                         : 0;
  file->access = nullptr; // who may read the output is the folder's to say
  file->accessTimeKept = false;
  return true;
}

} // namespace

bool openInput(const HeldFolder& folder, const char* name, Turn turn, InputFile* file) {
  // Opened by the system and handed to the runtime, so that the times are
  // read before anything reads the file (the runtime's own open may, which
  // would leave the time of last access at now). Ahead of its turn, a link
  // is opened as itself, and refused.
  HANDLE handle = CreateFileW(
      entryPath(folder, name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, turn == Turn::ahead ? FILE_FLAG_OPEN_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A listed name that Windows cannot open (it holds a character Windows
    // names may not hold, or ends in a dot or a space, which the system
    // strips) is not one that went since it was listed.
    DWORD error = GetLastError();
    size_t length = strlen(name);
    bool strippedEnd = length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ');
    errno = error == ERROR_INVALID_NAME || (error == ERROR_FILE_NOT_FOUND && strippedEnd)
                ? EINVAL
                : errnoOf(error);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (turn == Turn::ahead && GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    errno = ELOOP;
    return false;
  }
  if (!GetFileTime(handle, nullptr, &file->accessTime, &file->writeTime)) {
    memset(&file->accessTime, 0, sizeof file->accessTime);
    memset(&file->writeTime, 0, sizeof file->writeTime);
  }
  return adoptInput(handle, file);
}

double threadProcessorSeconds() {
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user))
    return 0;
  return static_cast<double>(timeValue(kernel) + timeValue(user)) / 1e7;
}

struct Thread {
  std::thread thread;
};

Thread* startThread(void (*run)(void*), void* argument) {
  try {
    Thread* thread = new Thread();
    try {
      thread->thread = std::thread(run, argument);
    } catch (...) {
      delete thread;
      return nullptr;
    }
    return thread;
  } catch (...) {
    return nullptr;
  }
}

void joinThread(Thread* thread) {
  if (thread == nullptr)
    return;
  thread->thread.join();
  delete thread;
}

size_t readInput(InputFile* file, void* buffer, size_t count) {
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  errno = 0; // stays 0 when the file ends before `count`
  while (done < count) {
    size_t want = count - done < kChunk ? count - done : kChunk;
    int got = _read(file->fd, out + done, static_cast<unsigned>(want));
    if (got == 0)
      errno = 0;
    if (got <= 0)
      break;
    done += static_cast<size_t>(got);
  }
  return done;
}

void closeInput(InputFile* file) {
  _close(file->fd);
  file->fd = -1;
}

// An output gets the access its folder gives new files: there is no ACL of
// the compressed file to hand on.
void readInputAccess(InputFile* file) { file->access = nullptr; }

void releaseInputAccess(InputFile* file) { file->access = nullptr; }

// ---------------------------------------------------------------------------
// Output files

bool createOutput(const HeldFolder& folder, const char* name, const InputFile&, OutputFile* file) {
  // A name the file systems of Windows do not take is told from other
  // failures, so that the extraction can say so (or use a shorter name).
  if (wideOf(name).size() > kLongestName) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Exclusive: whatever holds the name (an earlier output, a link, or
  // anything that appeared there meanwhile) is left alone, and nothing is
  // created through a link. (msvcrt's fopen ignores the "x" mode and would
  // truncate it; its _open cannot take a long path.) Windows makes no file
  // without a name: it is created at its name.
  std::wstring target = entryPath(folder, name);
  HANDLE handle = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errnoOf(GetLastError());
    return false;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  FILE* stream = fd < 0 ? nullptr : _fdopen(fd, "wb");
  if (stream == nullptr) {
    int error = errno != 0 ? errno : EMFILE;
    if (fd < 0)
      CloseHandle(handle);
    else
      _close(fd);
    DeleteFileW(target.c_str());
    errno = error;
    return false;
  }
  // One write of the whole buffer: no stream buffer is needed.
  setvbuf(stream, nullptr, _IONBF, 0);
  file->stream = stream;
  memset(file->identity, 0, sizeof file->identity);
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info)) {
    file->identity[0] = info.dwVolumeSerialNumber;
    file->identity[1] = combined(info.nFileIndexHigh, info.nFileIndexLow);
  }
  return true;
}

bool finishOutput(OutputFile* file, const void* data, size_t count, const InputFile& source,
                  bool replacing) {
  // A new file already carries the directory's permissions.
  FILE* stream = file->stream;
  file->stream = nullptr;
  // Each check alone misses a full disk at some output size (a small write
  // into a full disk is reported only by the flush): all of them.
  const char* bytes = static_cast<const char*>(data);
  bool ok = true;
  int error = 0; // the first failure's errno
  auto failed = [&error]() {
    if (error == 0)
      error = errno != 0 ? errno : EIO;
    return false;
  };
  for (size_t done = 0; ok && done < count;) {
    size_t want = count - done < kChunk ? count - done : kChunk;
    errno = 0;
    ok = fwrite(bytes + done, 1, want, stream) == want || failed();
    done += want;
  }
  errno = 0;
  ok = (fflush(stream) == 0 || failed()) && ok;
  ok = (!ferror(stream) || failed()) && ok;
  // The compressed file's times: when the content was made, as far as the
  // tree can tell. After the last write and before the flush. Best effort:
  // a time of zero (not read) is left for the system to set.
  HANDLE output = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  const FILETIME* accessed = source.accessTime.dwLowDateTime | source.accessTime.dwHighDateTime
                                 ? &source.accessTime
                                 : nullptr;
  const FILETIME* written = source.writeTime.dwLowDateTime | source.writeTime.dwHighDateTime
                                ? &source.writeTime
                                : nullptr;
  file->timesError = 0;
  if (output != INVALID_HANDLE_VALUE && (accessed || written) &&
      !SetFileTime(output, nullptr, accessed, written))
    file->timesError = errnoOf(GetLastError());
  // msvcrt offers no flush of a whole volume, nor of a directory: each
  // output that is to replace its original is committed on its own.
  errno = 0;
  ok = ok && (!replacing || _commit(_fileno(stream)) == 0 || failed());
  errno = 0;
  ok = (fclose(stream) == 0 || failed()) && ok;
  file->identity[2] = count;
  errno = error;
  return ok;
}

// Made at its name, and closed complete by finishOutput.
bool nameOutput(const HeldFolder&, const char*, OutputFile*) { return true; }

void discardOutput(const HeldFolder& folder, const char* name, OutputFile* file) {
  int error = errno; // the caller reports why it failed
  if (file->stream != nullptr)
    fclose(file->stream);
  file->stream = nullptr;
  // Its name, only while the name holds this very output.
  BY_HANDLE_FILE_INFORMATION info;
  std::wstring path = entryPath(folder, name);
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  bool ours = false;
  if (handle != INVALID_HANDLE_VALUE) {
    ours = GetFileInformationByHandle(handle, &info) &&
           info.dwVolumeSerialNumber == file->identity[0] &&
           combined(info.nFileIndexHigh, info.nFileIndexLow) == file->identity[1];
    CloseHandle(handle);
  }
  if (ours)
    DeleteFileW(path.c_str());
  errno = error;
}

void* allocateBuffer(size_t size) { return malloc(size); }
void releaseBuffer(void* buffer, size_t) { free(buffer); }

bool removeFile(const HeldFolder& folder, const char* name) {
  // Windows itself refuses to delete directories and read-only files.
  if (DeleteFileW(entryPath(folder, name).c_str()))
    return true;
  errno = errnoOf(GetLastError());
  return false;
}

namespace {

// What the entry `name` of `folder` names now (links followed), opened only
// to be looked at; INVALID_HANDLE_VALUE when it cannot be.
HANDLE lookAt(const HeldFolder& folder, const char* name) {
  return CreateFileW(entryPath(folder, name).c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The volume and file index of what `name` names (links followed), or false.
bool fileIdOf(const HeldFolder& folder, const char* name, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE handle = lookAt(folder, name);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  bool known = GetFileInformationByHandle(handle, info) != 0;
  CloseHandle(handle);
  return known;
}

// The time of last change of what `name` names (links followed), or 0.
unsigned long long changeTimeOf(const HeldFolder& folder, const char* name) {
  HANDLE handle = lookAt(folder, name);
  if (handle == INVALID_HANDLE_VALUE)
    return 0;
  FILE_BASIC_INFO basic;
  bool known = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0;
  CloseHandle(handle);
  return known ? static_cast<unsigned long long>(basic.ChangeTime.QuadPart) : 0;
}

} // namespace

Earlier removeEarlierOutput(const HeldFolder& folder, const char* name, const InputFile& source) {
  // Names are looked up without regard to case: "a.extracted" finds an
  // entry stored as "a.EXTRACTED", which is another file. The listing of
  // the one name gives it as it is stored.
  // (What cannot be listed, as a dangling link under Wine, is left to the
  // steps below.)
  WIN32_FIND_DATAW stored;
  HANDLE find = FindFirstFileW(entryPath(folder, name).c_str(), &stored);
  if (find != INVALID_HANDLE_VALUE) {
    FindClose(find);
    if (wideOf(name) != stored.cFileName)
      return Earlier::anotherName;
  }
  // Wine shows a Unix symbolic link as the file it points at, and deleting
  // it deletes that file: never when that is the compressed file itself.
  // Asked only when something holds the output name, which is seldom.
  BY_HANDLE_FILE_INFORMATION earlier;
  if (fileIdOf(folder, name, &earlier) && earlier.dwVolumeSerialNumber == source.identity[0] &&
      combined(earlier.nFileIndexHigh, earlier.nFileIndexLow) == source.identity[1]) {
    errno = EPERM;
    return Earlier::stays;
  }
  if (removeFile(folder, name))
    return Earlier::deleted;
  return errno == ENOENT ? Earlier::none : Earlier::stays;
}

bool makeRoomAfter(int error) {
  (void)error; // nothing is held that a later step could free
  return false;
}

bool isShortage(int error) {
  return error == ENOSPC || error == EMFILE || error == ENFILE || error == ENOMEM;
}

void replaceOriginal(const FolderHold& folder, const char* name, const char* outputName,
                     const InputFile& source, OutputFile*, Replaced* replaced) {
  // committed and closed by finishOutput
  replaced->done = true;
  replaced->error = 0;
  replaced->kept = static_cast<int>(Kept::none);
  // Replace the compressed file only if it is still the one that was read:
  // a newer copy written meanwhile (by a sync client, say) is kept. For a
  // file that had one name, its time of last change too (a rewrite with its
  // times put back, a new name).
  BY_HANDLE_FILE_INFORMATION now;
  if (!fileIdOf(*folder, name, &now) || (now.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      now.dwVolumeSerialNumber != source.identity[0] ||
      combined(now.nFileIndexHigh, now.nFileIndexLow) != source.identity[1] ||
      combined(now.nFileSizeHigh, now.nFileSizeLow) != source.identity[2] ||
      timeValue(now.ftLastWriteTime) != source.identity[3] ||
      (source.links == 1 && source.changeTime != 0 &&
       changeTimeOf(*folder, name) != source.changeTime)) {
    replaced->kept = static_cast<int>(Kept::changed);
    return;
  }
  // A read-only file is kept, whatever MoveFileEx would do with it.
  if (now.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
    replaced->kept = static_cast<int>(Kept::readOnly);
    return;
  }
  // One step: the name holds the compressed file until it holds the output,
  // and the rename is on disk when the call returns.
  if (!MoveFileExW(entryPath(*folder, outputName).c_str(), entryPath(*folder, name).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    replaced->kept = static_cast<int>(Kept::cannotRename);
    replaced->error = errnoOf(GetLastError());
  }
}

// A folder cannot be flushed here: the rename is written through instead.
void flushOutputFolder(const HeldFolder&, OutputFile*) {}

// Nothing is ever held: each output is committed and renamed at once.
bool completeReplacements() { return false; }
bool replacementsHeld() { return false; }
void flushRenames() {}

// ---------------------------------------------------------------------------
// Processors and memory

unsigned processorsAvailable() {
  DWORD_PTR process = 0, system = 0;
  unsigned count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    for (DWORD_PTR mask = process; mask != 0; mask &= mask - 1)
      ++count;
  if (count == 0) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    count = info.dwNumberOfProcessors;
  }
  return count > 0 ? count : 1;
}

unsigned long long memoryAvailable() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

// Handles are not counted against a small limit here.
size_t descriptorsSpare(size_t wanted) { return wanted; }
size_t descriptorsForTurns(bool) { return 0; }

// ---------------------------------------------------------------------------
// Interruption
//
// The console's control handler runs on a thread of its own: it only sets
// the flag, which the walk reads between files. Each replacement is done
// before the next file is looked at, so stopping there leaves every name
// whole and the transcript true.

namespace {

volatile LONG stopSignal = 0;
// Set once the main thread has finished what the interruption asked for.
HANDLE finished = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  int signal;
  switch (event) {
  case CTRL_C_EVENT:
    signal = SIGINT;
    break;
  case CTRL_BREAK_EVENT:
    signal = SIGBREAK;
    break;
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    signal = SIGTERM;
    break;
  default:
    return FALSE;
  }
  // Asked again: the system's own handler ends the process at once.
  if (InterlockedCompareExchange(&stopSignal, signal, 0) != 0)
    return FALSE;
  // The process ends as soon as this handler returns from a closing event:
  // give the main thread the few seconds Windows allows to stop cleanly.
  if (signal == SIGTERM && finished != nullptr)
    WaitForSingleObject(finished, 4000);
  return TRUE;
}

} // namespace

BOOL consoleEvent(DWORD event) { return onConsoleEvent(event); }

void watchForInterruption() {
  finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

int interruption() { return static_cast<int>(stopSignal); }

bool closesOutput(int) { return false; } // a closed pipe is no signal here

const char* signalName(int signal) {
  switch (signal) {
  case SIGINT:
    return "Ctrl-C";
  case SIGBREAK:
    return "Ctrl-Break";
  case SIGTERM:
    return "the console was closed";
  default:
    return "a signal";
  }
}

void endInterrupted(int signal) {
  fflush(stdout);
  fflush(stderr);
  if (finished != nullptr)
    SetEvent(finished);
  // The status Windows gives a program that Ctrl-C ended.
  ExitProcess(signal == SIGTERM ? 128 + SIGTERM : STATUS_CONTROL_C_EXIT);
}
