// The Windows side of the platform layer. The calls the tool is written
// against (FindFirstFileA, GetCurrentDirectoryA, _splitpath, _access, ...)
// are the real Win32 and msvcrt functions here; this file holds only the
// careful file operations, over msvcrt's descriptors and streams.
#include "platform.h"

#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

// msvcrt's _read and _write take an unsigned count and return an int: large
// transfers go in pieces that both can describe.
const size_t kChunk = 1u << 30;

bool isRegular(const struct _stati64& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }

} // namespace

// ---------------------------------------------------------------------------
// Paths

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
// Console

int consolePrint(const char* format, ...) {
  static const int interactive = _isatty(_fileno(stdout));
  va_list args;
  va_start(args, format);
  int result = vprintf(format, args);
  va_end(args);
  // The console shows what reaches it at once; the flush only makes sure
  // nothing waits in the stream's own buffer while the line is overwritten.
  if (interactive)
    fflush(stdout);
  return result;
}

// ---------------------------------------------------------------------------
// Input files

bool openInput(const char* path, InputFile* file) {
  int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0)
    return false;
  struct _stati64 st;
  if (_fstati64(fd, &st) != 0 || !isRegular(st)) {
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
  // No inode number here: the length and the time of the last write name the
  // file that was read.
  file->identity[0] = 0;
  file->identity[1] = 0;
  file->identity[2] = static_cast<unsigned long long>(st.st_size);
  file->identity[3] = static_cast<unsigned long long>(st.st_mtime);
  return true;
}

size_t readInput(InputFile* file, void* buffer, size_t count) {
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    size_t want = count - done < kChunk ? count - done : kChunk;
    int got = _read(file->fd, out + done, static_cast<unsigned>(want));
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
  // Exclusive: whatever appeared at the name since the stale output was
  // removed is left alone. (msvcrt's fopen ignores the "x" mode and would
  // truncate it.)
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
  (void)source; // a new file already carries the directory's permissions
  FILE* stream = file->stream;
  file->stream = nullptr;
  // Each check alone misses a full disk at some output size (a small write
  // into a full disk is reported only by the flush): all of them.
  const char* bytes = static_cast<const char*>(data);
  bool ok = true;
  for (size_t done = 0; ok && done < count;) {
    size_t want = count - done < kChunk ? count - done : kChunk;
    ok = fwrite(bytes + done, 1, want, stream) == want;
    done += want;
  }
  ok = fflush(stream) == 0 && ok;
  ok = !ferror(stream) && ok;
  // msvcrt offers no flush of a whole volume: each output that is to
  // replace its original is committed on its own.
  ok = ok && (!replacing || _commit(_fileno(stream)) == 0);
  return (fclose(stream) == 0) && ok;
}

bool syncParentDirectory(const char* path) {
  // msvcrt cannot open, let alone flush, a directory: the output's own
  // _commit before it replaces the original is what the runtime offers.
  (void)path;
  return true;
}

bool removeFile(const char* path) {
  // Windows itself refuses to delete directories and read-only files.
  return remove(path) == 0;
}

void discardOutput(const char* path) { remove(path); }

bool replaceOriginal(const char* path, const char* outputPath, const InputFile& source,
                     OutputFile* output) {
  (void)output; // committed and closed by finishOutput
  // Replace the compressed file only if it is still the one that was read:
  // a newer copy written meanwhile (by a sync client, say) is kept.
  struct _stati64 st;
  if (_stati64(path, &st) != 0)
    return true;
  if (!isRegular(st) || static_cast<unsigned long long>(st.st_size) != source.identity[2] ||
      static_cast<unsigned long long>(st.st_mtime) != source.identity[3])
    return true;
  // A read-only file is kept, whatever MoveFileEx would do with it.
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0)
    return true;
  // One step: the name holds the compressed file until it holds the output.
  MoveFileExA(outputPath, path, MOVEFILE_REPLACE_EXISTING);
  return true;
}

void completeReplacements() {
  // Nothing is ever held: each output is committed and renamed at once.
}
