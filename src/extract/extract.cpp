#include "../platform/platform.h"

#include "extract.h"

#include "../platform/report.h"
#include "../driver/settings.h"
#include "inflate.h"
#include "file_limits.h"
#include "readahead.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

bool sizeAccepted(long long size) { return size >= kMinSize && size <= kMaxSize; }

// The walk's buffers: from the heap, given back as soon as they are done with.
unsigned char* obtainFromHeap(void*, size_t* size) {
  return static_cast<unsigned char*>(allocateBuffer(*size));
}
void giveBackToHeap(void*, void* buffer, size_t size) { releaseBuffer(buffer, size); }
const Buffers kHeap = {obtainFromHeap, giveBackToHeap, nullptr};

// Closes the input and frees the work buffers on every way out.
struct Work {
  InputFile input = {};
  bool inputOpen = false;
  bool accessBorrowed = false; // input.access belongs to the read-ahead
  Inflation inflation = {};
  bool contentBorrowed = false; // the read-ahead gives it back

  void releaseContent() {
    if (!contentBorrowed)
      releaseBuffer(inflation.content, inflation.contentCapacity);
    inflation.content = nullptr;
  }
  ~Work() {
    if (inputOpen && input.fd >= 0)
      closeInput(&input);
    releaseContent();
    if (!accessBorrowed)
      releaseInputAccess(&input);
  }
};

// Whether this zlib library accepts the stream record the tool was built
// with; checked before anything on disk is touched. The library is asked
// once per run, for the first file to be extracted; a failure for want of
// memory is no answer, and the next file asks again.
bool zlibAccepted() {
  static int answer = Z_MEM_ERROR;
  if (answer == Z_MEM_ERROR) {
    z_stream check;
    memset(&check, 0, sizeof check);
    check.zalloc = Z_NULL;
    check.zfree = Z_NULL;
    check.opaque = Z_NULL;
    answer = inflateInit(&check);
    if (answer == Z_OK)
      inflateEnd(&check);
  }
  return answer == Z_OK;
}

// The two bytes every file the tool takes on begins with.
bool isZlibHeader(const unsigned char* first) { return first[0] == 0x78 && first[1] == 0x9C; }

// Opens `path` and reads its first two bytes into `header`: true, with the
// file left open just behind them, when it is a zlib stream the tool takes
// on. The extraction goes on reading from there, so the bytes inflated are
// those of the very file that was looked at, whatever happens to its name
// meanwhile.
bool probe(const char* path, InputFile* file, unsigned char header[2]) {
  if (!openInput(path, file))
    return false;
  if (sizeAccepted(file->size) && readInput(file, header, 2) == 2 && isZlibHeader(header))
    return true;
  closeInput(file);
  return false;
}

// An output left by an earlier run is only looked for when it matters: when
// the new output cannot be created at its name, or when the file fails once
// it has been recognised, so that a file that fails leaves no output at all.
// Deleting it fails for a directory or a read-only file, which stays. A
// link at the name, dangling or not, is an earlier output too: the link
// goes, never what it points at.
bool removeStaleOutput(const char* outputPath, const InputFile& source) {
  if (!removeEarlierOutput(outputPath, source))
    return errno == ENOENT; // nothing there: the name is free
  noteEarlierOutputDeleted();
  return true;
}

// Creates the output and writes it whole. The name is usually free; when an
// earlier run's output holds it, that goes first, and the creation is tried
// once more (`*staleStays` when it cannot be deleted). On failure nothing
// is left at the name, and errno says why.
bool writeOutput(const char* outputPath, const InputFile& source, const void* content,
                 size_t length, bool replacing, OutputFile* output, bool* staleStays) {
  *staleStays = false;
  if (!createOutputFor(outputPath, source, output)) {
    if (errno == ENAMETOOLONG)
      return false; // no name to free
    if (!removeStaleOutput(outputPath, source)) {
      *staleStays = true;
      return false;
    }
    if (!createOutputFor(outputPath, source, output))
      return false;
  }
  if (finishOutput(output, content, length, source, replacing))
    return true;
  discardOutput(outputPath); // errno stays
  return false;
}

struct StaleOutputGoesOnFailure {
  const InputFile* source = nullptr;
  const char* outputPath = nullptr; // none until the file is recognised
  ~StaleOutputGoesOnFailure() {
    if (outputPath != nullptr)
      removeStaleOutput(outputPath, *source);
  }
};

// Names the file's restoring may have changed (its output's, and with
// --replace its own), for the read-ahead of the files after it.
struct NamesChanged {
  const char* path;
  const std::string* outputPath;
  ~NamesChanged() {
    noteNameChanged(outputPath->c_str());
    if (runSettings.replaceOriginals)
      noteNameChanged(path);
  }
};

const char kSuffix[] = ".extracted";

// The output's path: "<path>.extracted". With --replace the output is only
// on its way to the compressed file's name, and when "<name>.extracted"
// would be longer than a name may be, it takes a shorter one of the same
// kind (`shortened`): the name's first 100 bytes (cut where a character
// begins), "~", eight hexadecimal digits from the whole name, and
// ".extracted". A later run finds an output left there by the same rule.
void outputPathOf(const char* path, bool shortened, std::string* outputPath) {
  outputPath->assign(path);
  if (shortened) {
    size_t length = outputPath->size();
    size_t name = length;
    while (name > 0 && !isSeparator((*outputPath)[name - 1]))
      --name;
    uint32_t hash = 2166136261u; // FNV-1a, of the whole name
    for (size_t i = name; i < length; ++i)
      hash = (hash ^ static_cast<unsigned char>((*outputPath)[i])) * 16777619u;
    size_t cut = std::min(name + 100, length);
    while (cut > name && ((*outputPath)[cut] & 0xC0) == 0x80)
      --cut; // not inside a character of UTF-8
    char tail[16];
    snprintf(tail, sizeof tail, "~%08x", static_cast<unsigned>(hash));
    outputPath->resize(cut);
    outputPath->append(tail);
  }
  outputPath->append(kSuffix);
}

// Reads the rest of a file whose first two bytes are `header`, into a
// buffer of its whole length, and inflates it: the part of inflateOpenFile
// after a large file was found to begin like a stream.
struct Buffer {
  const Buffers& from;
  unsigned char* data = nullptr;
  size_t size = 0;
  explicit Buffer(const Buffers& source) : from(source) {}
  bool obtain(size_t wanted) {
    size = wanted;
    data = from.obtain(from.context, &size);
    return data != nullptr;
  }
  unsigned char* take() {
    unsigned char* taken = data;
    data = nullptr;
    return taken;
  }
  ~Buffer() {
    if (data != nullptr)
      from.giveBack(from.context, data, size);
  }
};

} // namespace

void inflateOpenFile(InputFile* input, const Buffers& buffers, Inflation* result) {
  *result = Inflation();
  result->failure = NotRestored::none;
  if (!sizeAccepted(input->size)) {
    // Too large to be taken on: named when it begins like a stream.
    unsigned char first[2];
    if (input->size > kMaxSize && readInput(input, first, 2) == 2 && isZlibHeader(first)) {
      result->recognised = true;
      result->failure = NotRestored::tooLarge;
    }
    return;
  }
  size_t length = static_cast<size_t>(input->size);

  // A small file is read whole now; a larger one only once it is known to
  // be a zlib stream. A file that shrank since it was measured is not
  // inflated from a buffer that was only partly filled.
  bool readWhole = length <= kReadAtOnce;
  Buffer compressed(buffers);
  unsigned char header[2];
  size_t got;
  int readError;
  std::chrono::steady_clock::time_point reading = std::chrono::steady_clock::now();
  if (readWhole) {
    if (!compressed.obtain(length)) {
      result->error = ENOMEM;
      return;
    }
    got = readInput(input, compressed.data, length);
  } else {
    got = readInput(input, header, 2);
  }
  readError = errno; // why a read came up short; 0 when the file ended
  result->readSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - reading).count();
  if (got < 2 || !isZlibHeader(readWhole ? compressed.data : header)) {
    result->error = got < 2 ? readError : 0;
    return;
  }
  result->recognised = true;
  readInputAccess(input); // who may read it, for its output
  if (readWhole)
    closeInput(input);

  size_t capacity = length <= SIZE_MAX / kExpansion ? length * kExpansion : 0;
  if (capacity == 0 || !inflateCapacityFits(capacity)) {
    result->failure = NotRestored::tooLargeForZlib;
    return;
  }
  // Both buffers before the rest is read: a file too large for them is
  // never read at all.
  Buffer inflated(buffers);
  if ((!readWhole && !compressed.obtain(length)) || !inflated.obtain(capacity)) {
    result->failure = NotRestored::noMemory;
    return;
  }
  if (!readWhole) {
    memcpy(compressed.data, header, 2);
    reading = std::chrono::steady_clock::now();
    got = 2 + readInput(input, compressed.data + 2, length - 2);
    readError = errno;
    result->readSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - reading).count();
    closeInput(input);
  }
  if (got != length) {
    result->failure = readError != 0 ? NotRestored::cannotRead : NotRestored::changedWhileRead;
    result->error = readError;
    return;
  }
  // Inflated into exactly ten times the file's size: content longer than
  // that fails here.
  size_t inflatedLength = capacity;
  if (!inflateWhole(inflated.data, &inflatedLength, compressed.data, length,
                    &result->streamLength)) {
    switch (whyInflateFails(compressed.data, length, capacity, &result->detail)) {
    case InflateFailure::tooLong:
      result->failure = NotRestored::overTenfold;
      break;
    case InflateFailure::cutShort:
      result->failure = NotRestored::cutShort;
      break;
    case InflateFailure::damaged:
      result->failure = NotRestored::damaged;
      break;
    }
    if (result->failure != NotRestored::damaged)
      result->detail = nullptr;
    return;
  }
  result->contentCapacity = inflated.size;
  result->content = inflated.take();
  result->contentLength = inflatedLength;
}

bool isZlibFile(const char* path) {
  InputFile file;
  unsigned char header[2];
  if (!probe(path, &file, header))
    return false;
  closeInput(&file);
  return true;
}

bool extractFile(const char* path) {
  Work work;
  // Read ahead already, while the files before it were dealt with: what the
  // read-ahead made of it stands when this is still the very file it read.
  TakenReadAhead ahead(path);
  const FileReadAhead* early = ahead.stands(path, &work.input);
  if (early != nullptr) {
    work.inflation = early->inflation;
    work.contentBorrowed = true;
    work.input.access = early->access;
    work.accessBorrowed = true;
  } else {
    if (!openInput(path, &work.input)) {
      noteFileSize(0);
      // A name that went since it was listed held nothing to restore.
      if (errno == ELINKREFUSED)
        noteLinkRefused();
      else
        noteCannotRead(errno == ENOENT ? 0 : errno);
      return false;
    }
    work.inputOpen = true;
    inflateOpenFile(&work.input, kHeap, &work.inflation);
  }
  noteFileSize(work.input.size);
  const Inflation& result = work.inflation;
  if (!result.recognised) {
    noteCannotRead(result.error);
    return false;
  }
  noteRecognised();
  if (result.failure == NotRestored::tooLarge || !zlibAccepted()) {
    noteNotRestored(result.failure == NotRestored::tooLarge ? NotRestored::tooLarge
                                                            : NotRestored::zlibRefused);
    return false;
  }

  // A name too long to take ".extracted" is not cut: with --replace the
  // output takes the shorter name on its way.
  static std::string outputPath; // the main thread's alone
  bool shortened = runSettings.replaceOriginals && !nameTakesSuffix(path, sizeof kSuffix - 1);
  outputPathOf(path, shortened, &outputPath);
  noteOutputPath(outputPath.c_str());
  StaleOutputGoesOnFailure stale;
  stale.source = &work.input;
  stale.outputPath = outputPath.c_str();
  NamesChanged changed{path, &outputPath};
  if (result.failure != NotRestored::none) {
    noteNotRestored(result.failure, result.error, result.detail);
    return false;
  }

  // Bytes after the stream (trailing data, or a second stream appended to
  // the first) are not part of the content: the output is written beside,
  // and the compressed file is kept whole, as a read-only one is. Otherwise,
  // with --replace, the output is to take the compressed file's place: the
  // replace step sees it on stable storage first.
  bool replacing =
      runSettings.replaceOriginals && result.streamLength == static_cast<size_t>(work.input.size);
  OutputFile output;
  stale.outputPath = nullptr; // dealt with here from now on
  bool staleStays = false;
  bool written = writeOutput(outputPath.c_str(), work.input, result.content, result.contentLength,
                             replacing, &output, &staleStays);
  // A full disk, or no descriptor left, while the run holds replacements
  // that free both: once they are done, the output is tried once more.
  if (!written && !staleStays && makeRoomAfter(errno))
    written = writeOutput(outputPath.c_str(), work.input, result.content, result.contentLength,
                          replacing, &output, &staleStays);
  // A name the file system finds too long (it allows less than most): with
  // --replace, the shorter name.
  if (!written && !staleStays && errno == ENAMETOOLONG && runSettings.replaceOriginals &&
      !shortened) {
    outputPathOf(path, true, &outputPath);
    noteOutputPath(outputPath.c_str());
    written = writeOutput(outputPath.c_str(), work.input, result.content, result.contentLength,
                          replacing, &output, &staleStays);
  }
  if (!written) {
    if (errno == ENAMETOOLONG && !staleStays)
      noteNotRestored(NotRestored::outputNameTooLong);
    else
      noteNotRestored(!staleStays           ? NotRestored::cannotWriteOutput
                      : errno == ENOTTHEIRS ? NotRestored::earlierOutputTheirs
                                            : NotRestored::earlierOutputStays,
                      errno);
    return false;
  }
  work.releaseContent();
  if (runSettings.replaceOriginals && !replacing)
    noteKept(Kept::trailingBytes);
  if (replacing && !replaceOriginal(path, outputPath.c_str(), work.input, &output)) {
    noteNotRestored(NotRestored::cannotWriteOutput, errno);
    return false;
  }
  return true;
}
