// The Windows side of the platform layer. The calls the tool is written
// against (FindFirstFileA, GetCurrentDirectoryA, _splitpath, ...)
// are the real Win32 and msvcrt functions here; this file holds the listing's
// handling of names that do not fit, the console output and the careful file
// operations, over msvcrt's descriptors and streams.
//
// The program's manifest makes UTF-8 the process's code page (Windows 10
// version 1903 and later), so the narrow strings here are UTF-8; older Windows
// ignores the manifest and they are in the system code page, as before.
#include "platform.h"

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

namespace {

// msvcrt's _read and _write take an unsigned count and return an int: large
// transfers go in pieces that both can describe.
const size_t kChunk = 1u << 30;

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
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(entry.dwReserved0);
}

int compareNames(const char* a, const char* b) { return _stricmp(a, b); }

bool endsWithSeparator(const char* path) {
  size_t length = strlen(path);
  if (length == 0)
    return false;
  // Both separators are understood by the search and by _splitpath. A bare
  // drive designator ("C:") is not taken as ending in one: the search names
  // its root ("C:\*.*"), and the entries' paths must be built there too.
  char last = path[length - 1];
  return last == '\\' || last == '/';
}

// ---------------------------------------------------------------------------
// Listing

namespace {

// The record's name is filled with a byte other than NUL before each call, so
// that a name cut short without an error (Wine's listing does that) shows:
// only a name written in full carries its terminator.
void markName(WIN32_FIND_DATAA* data) { memset(data->cFileName, 0xff, sizeof data->cFileName); }

// Whether the directory part of a search specification names a file.
bool directoryIsAFile(const char* searchSpec) {
  char directory[MAX_PATH];
  const char* last = searchSpec;
  for (const char* p = searchSpec; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/')
      last = p;
  size_t length = static_cast<size_t>(last - searchSpec);
  if (length == 0 || length >= sizeof directory)
    return false;
  memcpy(directory, searchSpec, length);
  directory[length] = '\0';
  while (length > 0 && (directory[length - 1] == '\\' || directory[length - 1] == '/'))
    directory[--length] = '\0';
  DWORD attributes = GetFileAttributesA(directory);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool nameFits(const WIN32_FIND_DATAA& data) {
  return memchr(data.cFileName, '\0', sizeof data.cFileName) != nullptr;
}

// In UTF-8, U+FFFD stands for what the system could not convert (a name
// that is no valid UTF-16 on NTFS, or no valid UTF-8 on a share), and the
// name delivered may then be another file's, or several entries' at once:
// such a name is passed over too, like one that does not fit.
bool nameUsable(const ListingCalls& calls, const WIN32_FIND_DATAA& data) {
  if (!nameFits(data))
    return false;
  UINT codePage = calls.codePage == CP_ACP ? GetACP() : calls.codePage;
  return codePage != CP_UTF8 || strstr(data.cFileName, "\xef\xbf\xbd") == nullptr;
}

// The fields before the name are the same in both records.
static_assert(offsetof(WIN32_FIND_DATAA, cFileName) == offsetof(WIN32_FIND_DATAW, cFileName),
              "the find records differ before the name");

const ListingCalls kSystemListing = {FindFirstFileA, FindFirstFileW, FindNextFileA, FindClose,
                                     CP_ACP};

// Entries passed over by the listing call under way.
unsigned passedOver;

} // namespace

BOOL findNextEntryWith(const ListingCalls& calls, HANDLE listing, WIN32_FIND_DATAA* data) {
  // FindNextFileA fails with ERROR_MORE_DATA after the system has moved past
  // the entry whose name did not fit, so the next call delivers the one after.
  for (;;) {
    markName(data);
    if (calls.next(listing, data)) {
      if (nameUsable(calls, *data))
        return TRUE;
      ++passedOver;
    } else if (GetLastError() == ERROR_MORE_DATA) {
      ++passedOver;
    } else {
      errno = listingErrno(GetLastError());
      data->cFileName[0] = '\0';
      return FALSE;
    }
  }
}

HANDLE findFirstEntryWith(const ListingCalls& calls, const char* searchSpec,
                          WIN32_FIND_DATAA* data) {
  markName(data);
  HANDLE listing = calls.first(searchSpec, data);
  if (listing != INVALID_HANDLE_VALUE) {
    if (nameUsable(calls, *data))
      return listing;
    ++passedOver;
  } else {
    if (GetLastError() != ERROR_MORE_DATA) {
      errno = listingErrno(GetLastError());
      // A start directory that names a file: not "not found". The caller
      // still sees the listing's own last error.
      DWORD error = GetLastError();
      if (errno == ENOENT && directoryIsAFile(searchSpec))
        errno = ENOTDIR;
      SetLastError(error);
      data->cFileName[0] = '\0';
      return INVALID_HANDLE_VALUE;
    }
    // The first name did not fit and the system closed the listing. The
    // wide listing has room for any name: open the same one, and take its
    // first entry if the name fits after all (the folder may have changed
    // meanwhile).
    wchar_t wideSpec[MAX_PATH];
    WIN32_FIND_DATAW wide;
    if (MultiByteToWideChar(calls.codePage, 0, searchSpec, -1, wideSpec, MAX_PATH) == 0 ||
        (listing = calls.firstWide(wideSpec, &wide)) == INVALID_HANDLE_VALUE) {
      errno = listingErrno(GetLastError());
      data->cFileName[0] = '\0';
      return INVALID_HANDLE_VALUE;
    }
    ++passedOver; // unless it fits after all
    memcpy(data, &wide, offsetof(WIN32_FIND_DATAA, cFileName));
    data->cAlternateFileName[0] = '\0';
    if (WideCharToMultiByte(calls.codePage, 0, wide.cFileName, -1, data->cFileName,
                            sizeof data->cFileName, nullptr, nullptr) > 0 &&
        nameUsable(calls, *data)) {
      --passedOver;
      return listing;
    }
  }
  // Go on with the entry after the one that did not fit.
  if (findNextEntryWith(calls, listing, data))
    return listing;
  DWORD error = GetLastError();
  int reason = errno;
  calls.close(listing);
  SetLastError(error);
  errno = reason;
  return INVALID_HANDLE_VALUE;
}

HANDLE findFirstEntry(const char* searchSpec, WIN32_FIND_DATAA* data) {
  passedOver = 0;
  return findFirstEntryWith(kSystemListing, searchSpec, data);
}

BOOL findNextEntry(HANDLE listing, WIN32_FIND_DATAA* data) {
  passedOver = 0;
  return findNextEntryWith(kSystemListing, listing, data);
}

unsigned namesPassedOver() { return passedOver; }

namespace {

// The look-ahead is a listing of its own: the walk's handle cannot be read
// without moving it. Names that do not fit are skipped; the walk deals with
// them.
struct LookAhead {
  HANDLE listing;
  WIN32_FIND_DATAA first;
  bool firstPending; // the first entry, not yet delivered
};

} // namespace

HANDLE openLookAhead(HANDLE, const char* searchSpec) {
  LookAhead* ahead = new LookAhead();
  markName(&ahead->first);
  ahead->listing = FindFirstFileA(searchSpec, &ahead->first);
  if (ahead->listing == INVALID_HANDLE_VALUE) {
    delete ahead;
    return INVALID_HANDLE_VALUE;
  }
  ahead->firstPending = nameFits(ahead->first);
  return ahead;
}

BOOL nextLookAhead(HANDLE lookAhead, WIN32_FIND_DATAA* data) {
  LookAhead* ahead = static_cast<LookAhead*>(lookAhead);
  if (ahead->firstPending) {
    ahead->firstPending = false;
    *data = ahead->first;
    return 1;
  }
  for (;;) {
    markName(data);
    if (FindNextFileA(ahead->listing, data)) {
      if (nameFits(*data))
        return 1;
    } else if (GetLastError() != ERROR_MORE_DATA) {
      return 0;
    }
  }
}

void closeLookAhead(HANDLE lookAhead) {
  LookAhead* ahead = static_cast<LookAhead*>(lookAhead);
  FindClose(ahead->listing);
  delete ahead;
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

int consolePrint(const char* format, ...) {
  static const HANDLE console = consoleOutput();
  va_list args;
  va_start(args, format);
  if (console == nullptr) {
    int result = vprintf(format, args);
    va_end(args);
    return result;
  }
  // Formatted into a buffer first: on the stack when it fits, else on the
  // heap; without one, through the stream as bytes.
  char small[512];
  char* text = small;
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(small, sizeof small, format, args);
  if (length >= static_cast<int>(sizeof small)) {
    text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (text != nullptr)
      vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
  }
  int result = length;
  if (length < 0 || text == nullptr) {
    result = vprintf(format, again);
    fflush(stdout);
  } else {
    // Whatever the stream still holds goes first, to keep the order.
    fflush(stdout);
    if (!writeConsole(console, text, length)) {
      fwrite(text, 1, static_cast<size_t>(length), stdout);
      fflush(stdout);
    }
  }
  if (text != small && text != nullptr)
    free(text);
  va_end(again);
  va_end(args);
  return result;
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
  if (sameConsole) {
    fflush(stdout);
    writeConsole(console, kClearLine, static_cast<int>(strlen(kClearLine)));
  }
  if (!writeConsole(console, line, length)) {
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
  // No inode number here: the length and the time of the last write name the
  // file that was read.
  file->identity[0] = 0;
  file->identity[1] = 0;
  file->identity[2] = static_cast<unsigned long long>(st.st_size);
  file->identity[3] = static_cast<unsigned long long>(st.st_mtime);
  return true;
}

} // namespace

bool openInput(const char* path, InputFile* file) {
  // Opened by the system and handed to the runtime, so that the times are
  // read before anything reads the file (the runtime's own open may, which
  // would leave the time of last access at now).
  HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // A listed name that Windows cannot open (it holds a character Windows
    // names may not hold, or ends in a dot or a space, which the system
    // strips) is not one that went since it was listed.
    DWORD error = GetLastError();
    size_t length = strlen(path);
    bool strippedEnd = length > 0 && (path[length - 1] == '.' || path[length - 1] == ' ');
    errno = error == ERROR_INVALID_NAME || (error == ERROR_FILE_NOT_FOUND && strippedEnd)
                ? EINVAL
                : errnoOf(error);
    return false;
  }
  if (!GetFileTime(handle, nullptr, &file->accessTime, &file->writeTime)) {
    memset(&file->accessTime, 0, sizeof file->accessTime);
    memset(&file->writeTime, 0, sizeof file->writeTime);
  }
  return adoptInput(handle, file);
}

namespace {

// The stamp of an open file, and how many names it has and its attributes.
bool stampOf(HANDLE handle, FileStamp* stamp, DWORD* links, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return false;
  typedef unsigned long long U;
  stamp->value[0] = info.dwVolumeSerialNumber;
  stamp->value[1] = (U{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp->value[2] = (U{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp->value[3] = static_cast<U>(basic.LastWriteTime.QuadPart);
  stamp->value[4] = static_cast<U>(basic.ChangeTime.QuadPart);
  *links = info.nNumberOfLinks;
  *attributes = info.dwFileAttributes;
  return true;
}

} // namespace

bool openInputAhead(const char* path, InputFile* file, FileStamp* stamp) {
  // Sharing deletion too, so that a worker's read never stands in the way of
  // the walk's own changes; a link is opened as itself, and refused.
  HANDLE handle =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  DWORD links = 0, attributes = 0;
  if (!stampOf(handle, stamp, &links, &attributes) || links != 1 ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      !GetFileTime(handle, nullptr, &file->accessTime, &file->writeTime)) {
    CloseHandle(handle);
    return false;
  }
  return adoptInput(handle, file);
}

// Handles are not counted against a small limit here.
unsigned workersDescriptorsAllow(unsigned wanted) { return wanted; }

bool sameFileAtTurn(const char* path, const FileStamp& stamp, InputFile* file) {
  // The file number and the time of last change are read from an open file.
  if (!openInput(path, file))
    return false;
  FileStamp now;
  DWORD links = 0, attributes = 0;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(file->fd));
  bool same = handle != INVALID_HANDLE_VALUE && stampOf(handle, &now, &links, &attributes) &&
              links == 1 && memcmp(now.value, stamp.value, sizeof now.value) == 0;
  closeInput(file);
  return same;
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

// ---------------------------------------------------------------------------
// Output files

bool createOutput(const char* path, OutputFile* file) {
  // Exclusive: whatever holds the name (an earlier output, or anything that
  // appeared there meanwhile) is left alone. (msvcrt's fopen ignores the "x"
  // mode and would truncate it.)
  int fd =
      _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0)
    return false;
  FILE* stream = _fdopen(fd, "wb");
  if (stream == nullptr) {
    _close(fd);
    remove(path);
    return false;
  }
  // One write of the whole buffer: no stream buffer is needed.
  setvbuf(stream, nullptr, _IONBF, 0);
  file->stream = stream;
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
  if (output != INVALID_HANDLE_VALUE && (accessed || written))
    SetFileTime(output, nullptr, accessed, written);
  // msvcrt offers no flush of a whole volume, nor of a directory: each
  // output that is to replace its original is committed on its own.
  errno = 0;
  ok = ok && (!replacing || _commit(_fileno(stream)) == 0 || failed());
  errno = 0;
  ok = (fclose(stream) == 0 || failed()) && ok;
  errno = error;
  return ok;
}

bool removeFile(const char* path) {
  // Windows itself refuses to delete directories and read-only files.
  return remove(path) == 0;
}

namespace {

// The volume and file index of what `path` names (links followed), or false.
bool fileIdOf(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE handle = CreateFileA(path, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  bool known = GetFileInformationByHandle(handle, info) != 0;
  CloseHandle(handle);
  return known;
}

} // namespace

bool removeEarlierOutput(const char* path, const char* originalPath) {
  // Wine shows a Unix symbolic link as the file it points at, and deleting
  // it deletes that file: never when that is the compressed file itself.
  // Asked only when something holds the output name, which is seldom.
  BY_HANDLE_FILE_INFORMATION earlier, original;
  if (fileIdOf(path, &earlier) && fileIdOf(originalPath, &original) &&
      earlier.dwVolumeSerialNumber == original.dwVolumeSerialNumber &&
      earlier.nFileIndexHigh == original.nFileIndexHigh &&
      earlier.nFileIndexLow == original.nFileIndexLow) {
    errno = EPERM;
    return false;
  }
  return removeFile(path);
}

void discardOutput(const char* path) {
  int error = errno; // the caller reports why it failed
  remove(path);
  errno = error;
}

bool makeRoomAfter(int error) {
  (void)error; // nothing is ever held: each file is done before the next
  return false;
}

bool replaceOriginal(const char* path, const char* outputPath, const InputFile& source,
                     OutputFile* output) {
  (void)output; // committed and closed by finishOutput
  // Replace the compressed file only if it is still the one that was read:
  // a newer copy written meanwhile (by a sync client, say) is kept.
  struct _stati64 st;
  if (_stati64(path, &st) != 0 || !isRegular(st) ||
      static_cast<unsigned long long>(st.st_size) != source.identity[2] ||
      static_cast<unsigned long long>(st.st_mtime) != source.identity[3]) {
    noteKept(Kept::changed);
    return true;
  }
  // A read-only file is kept, whatever MoveFileEx would do with it.
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    noteKept(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)
                 ? Kept::readOnly
                 : Kept::changed);
    return true;
  }
  // One step: the name holds the compressed file until it holds the output.
  if (!MoveFileExA(outputPath, path, MOVEFILE_REPLACE_EXISTING))
    noteKept(Kept::cannotRename, errnoOf(GetLastError()));
  return true;
}

void completeReplacements() {
  // Nothing is ever held: each output is committed and renamed at once.
}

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
