#include "../platform/platform.h"

#include "extract.h"

#include "../platform/report.h"
#include "file_limits.h"
#include "inflate.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace {

bool sizeAccepted(long long size) { return size >= kMinSize && size <= kMaxSize; }

// The two bytes every file the tool takes on begins with.
bool isZlibHeader(const unsigned char* first) { return first[0] == 0x78 && first[1] == 0x9C; }

const char kSuffix[] = ".extracted";

// The output's name: "<name>.extracted". With --replace the output is only
// on its way to the compressed file's name, and when "<name>.extracted"
// would be longer than a name may be, it takes a shorter one of the same
// kind (`shortened`): the name's first 100 bytes (cut where a character
// begins), "~", eight hexadecimal digits from the whole name, and
// ".extracted". A later run finds an output left there by the same rule.
std::string outputNameOf(const std::string& name, bool shortened) {
  std::string output = name;
  if (shortened) {
    uint32_t hash = 2166136261u; // FNV-1a, of the whole name
    for (char c : name)
      hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    size_t cut = std::min(size_t{100}, name.size());
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut; // not inside a character of UTF-8
    char tail[16];
    snprintf(tail, sizeof tail, "~%08x", static_cast<unsigned>(hash));
    output.resize(cut);
    output.append(tail);
  }
  return output.append(kSuffix);
}

bool hasShortenedShape(const std::string& name) {
  if (name.size() < 9 || name[name.size() - 9] != '~')
    return false;
  for (size_t i = name.size() - 8; i < name.size(); ++i)
    if (!isxdigit(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// Buffers of small and middling files: two of each size class for each
// thread, made once and kept until the thread ends (or a step is tried again
// for want of memory, see releaseThreadBuffers), so that the many files of a
// tree neither take from the heap the threads share (nor wait for its lock)
// nor map and touch fresh memory for each file, which costs more than
// inflating a middling one. Larger buffers are mapped on their own, for one
// file each.
const size_t kScratch = kReadAtOnce * kExpansion;
const size_t kMiddling = size_t{4} << 20;

struct Scratch {
  static const int kSlots = 4; // two of kScratch bytes, two of kMiddling
  unsigned char* data[kSlots] = {nullptr, nullptr, nullptr, nullptr};
  bool busy[kSlots] = {false, false, false, false};
  static size_t sizeOf(int slot) { return slot < 2 ? kScratch : kMiddling; }
  void release() {
    for (int i = 0; i < kSlots; ++i) {
      if (!busy[i]) {
        releaseBuffer(data[i], sizeOf(i));
        data[i] = nullptr;
      }
    }
  }
  // Reads its fields and writes none: with some C++ runtimes (MinGW's) a
  // thread's own objects are destroyed after their storage went back.
  ~Scratch() {
    for (int i = 0; i < kSlots; ++i)
      if (!busy[i])
        releaseBuffer(data[i], sizeOf(i));
  }
};
thread_local Scratch scratch;

unsigned char* obtainBuffer(size_t size) {
  if (size <= kMiddling) {
    for (int i = size <= kScratch ? 0 : 2; i < Scratch::kSlots; ++i) {
      if (scratch.busy[i] || Scratch::sizeOf(i) < size)
        continue;
      if (scratch.data[i] == nullptr)
        scratch.data[i] = static_cast<unsigned char*>(allocateBuffer(Scratch::sizeOf(i)));
      if (scratch.data[i] == nullptr)
        break;
      scratch.busy[i] = true;
      return scratch.data[i];
    }
  }
  return static_cast<unsigned char*>(allocateBuffer(size));
}

void giveBackBuffer(unsigned char* buffer, size_t size) {
  for (int i = 0; i < Scratch::kSlots; ++i) {
    if (buffer != nullptr && buffer == scratch.data[i]) {
      scratch.busy[i] = false;
      return;
    }
  }
  releaseBuffer(buffer, size);
}

// A buffer of one file, given back on every way out.
struct Buffer {
  unsigned char* data = nullptr;
  size_t size = 0;
  bool obtain(size_t wanted) {
    size = wanted;
    data = obtainBuffer(size);
    return data != nullptr;
  }
  unsigned char* take() {
    unsigned char* taken = data;
    data = nullptr;
    return taken;
  }
  ~Buffer() { giveBackBuffer(data, size); }
};

// Memory admitted for one file, given back on every way out.
struct Admission {
  const Buffers& buffers;
  size_t bytes = 0;
  explicit Admission(const Buffers& from) : buffers(from) {}
  // Keeps admitted only what is still held: once a file is inflated, its
  // content (in whole pages, huge ones for a large buffer), not the ten
  // times its size that the buffer could have come to.
  void keep(size_t held) {
    const size_t page = size_t{2} << 20;
    held = held / page * page + (held % page != 0 ? page : 0);
    if (held < bytes) {
      buffers.release(buffers.context, bytes - held);
      bytes = held;
    }
  }
  ~Admission() {
    if (bytes > 0)
      buffers.release(buffers.context, bytes);
  }
};

// The inflated content of one file, given back on every way out.
struct Content {
  Inflation inflation = {};
  void release() {
    giveBackBuffer(inflation.content, inflation.contentCapacity);
    inflation.content = nullptr;
  }
  ~Content() { release(); }
};

// Deletes an output an earlier run left at the output's name, where that
// matters: before the output takes the name, and when the file fails once
// it has been recognised, so that a file that fails leaves no output at
// all. Deleting it fails for a directory or a read-only file, which stays,
// for another user's entry in a sticky folder (run as root), and for an
// entry the name finds under another name (the same name in another case,
// in a folder that does not tell case apart), which is another file. A link
// at the name, dangling or not, is an earlier output too: the link goes,
// never what it points at. What stays is in `*earlier`; true when the name
// is free.
bool removeStaleOutput(Restore* r, Earlier* earlier = nullptr) {
  Earlier outcome = removeEarlierOutput(*r->folder, r->outputName().c_str(), r->input);
  if (earlier != nullptr)
    *earlier = outcome;
  if (outcome == Earlier::deleted)
    r->result.earlierOutputDeleted = true;
  return outcome == Earlier::deleted || outcome == Earlier::none;
}

// A file that fails after it was recognised: its earlier output goes, at
// its turn.
void failed(Restore* r, Turn turn, NotRestored why, int error, const char* detail = nullptr) {
  r->result.notRestored = why;
  r->result.error = error;
  r->result.detail = detail;
  if (turn == Turn::ahead)
    r->left = Left::earlierOutput;
  else
    removeStaleOutput(r);
}

// What holds the output's name stays: the file is not restored, for that.
void earlierStays(Restore* r, Earlier earlier, int error) {
  r->result.notRestored = earlier == Earlier::theirs        ? NotRestored::earlierOutputTheirs
                          : earlier == Earlier::anotherName ? NotRestored::outputNameTaken
                                                            : NotRestored::earlierOutputStays;
  r->result.error = earlier == Earlier::stays ? error : 0;
}

// What the replace step did, once it is done: an output kept beside its
// compressed file shows "Ok." all the same; one that could not be made
// durable is deleted, and its file not restored; one that went before it
// could take its place (someone moved it) leaves the compressed file kept,
// and no "Ok." either.
void settle(Restore* r) {
  Kept kept = static_cast<Kept>(r->replaced.kept);
  if (kept == Kept::flushFailed) {
    r->result.restored = false;
    r->result.notRestored = NotRestored::cannotWriteOutput;
    r->result.error = r->replaced.error;
    return;
  }
  if (kept != Kept::none) {
    r->result.kept = kept;
    r->result.error = r->replaced.error;
  }
  if (kept == Kept::outputGone)
    r->result.restored = false;
}

// The output is written and named: at its turn, the replace step.
bool written(Restore* r, Turn turn) {
  r->result.restored = true;
  if (r->replace && !r->replacing)
    r->result.kept = Kept::trailingBytes;
  if (!r->replacing) {
    r->left = Left::nothing;
    return true;
  }
  if (turn == Turn::ahead) {
    flushOutputFolder(*r->folder, &r->output); // flushed file by file: the name too
    r->left = Left::replacing;
    return true;
  }
  r->left = Left::nothing;
  replaceOriginal(r->folder, r->name.c_str(), r->outputName().c_str(), r->input, &r->output,
                  &r->replaced);
  if (r->replaced.done)
    settle(r);
  return true;
}

// Names the complete output (`r->outputOpen`); at its turn an earlier output
// at the name goes first.
bool name(Restore* r, Turn turn) {
  for (int attempt = 0;; ++attempt) {
    if (nameOutput(*r->folder, r->outputName().c_str(), &r->output)) {
      r->outputOpen = false;
      return written(r, turn);
    }
    int error = errno;
    if (error == ENAMETOOLONG && r->replace && !r->shortened) {
      // A name the file system finds too long (it allows less than most):
      // with --replace, the shorter name, which another file may share (see
      // outputNameIsItsOwn): at its turn only.
      if (turn == Turn::ahead) {
        r->left = Left::naming;
        return false;
      }
      r->shortened = true;
      r->result.outputName = outputNameOf(r->name, true);
      continue;
    }
    bool retry = error == EEXIST || isShortage(error);
    if (turn == Turn::ahead && retry) {
      r->left = Left::naming; // complete, and kept so, for its turn
      return false;
    }
    if (error == EEXIST && attempt == 0) {
      Earlier earlier;
      if (removeStaleOutput(r, &earlier))
        continue;
      int reason = errno;
      discardOutput(*r->folder, r->outputName().c_str(), &r->output);
      r->outputOpen = false;
      earlierStays(r, earlier, reason);
      return false;
    }
    if (isShortage(error) && attempt < 2 && makeRoomAfter(error))
      continue;
    // Written, and the name dealt with: whatever holds it now stays.
    discardOutput(*r->folder, r->outputName().c_str(), &r->output);
    r->outputOpen = false;
    r->result.notRestored =
        error == ENAMETOOLONG ? NotRestored::outputNameTooLong : NotRestored::cannotWriteOutput;
    r->result.error = error == ENAMETOOLONG ? 0 : error;
    return false;
  }
}

// Creates the output, writes it whole and names it. The name is usually
// free; when an earlier run's output holds it, that goes first (at the
// file's turn), and the step is tried once more.
bool write(Restore* r, Turn turn, Content* content) {
  const Inflation& inflation = content->inflation;
  for (int attempt = 0;; ++attempt) {
    const std::string& outputName = r->outputName();
    if (!createOutput(*r->folder, outputName.c_str(), r->input, &r->output)) {
      int error = errno;
      if (error == ENAMETOOLONG) {
        if (r->replace && !r->shortened && turn == Turn::ahead) {
          r->left = Left::everything; // the shorter name at its turn (see name)
          return false;
        }
        if (r->replace && !r->shortened) {
          r->shortened = true;
          r->result.outputName = outputNameOf(r->name, true);
          continue;
        }
        r->result.notRestored = NotRestored::outputNameTooLong;
        return false;
      }
      if (turn == Turn::ahead) {
        r->left = Left::everything; // the name is taken, or the folder refuses: at its turn
        return false;
      }
      if (isShortage(error) && attempt < 2 && makeRoomAfter(error))
        continue;
      if (attempt == 0) {
        // Whatever holds the name may be an earlier output.
        Earlier earlier;
        if (!removeStaleOutput(r, &earlier)) {
          earlierStays(r, earlier, errno);
          return false;
        }
        continue;
      }
      r->result.notRestored = NotRestored::cannotWriteOutput;
      r->result.error = error;
      return false;
    }
    if (finishOutput(&r->output, inflation.content, inflation.contentLength, r->input,
                     r->replacing)) {
      r->outputOpen = true;
      r->result.timesNotSet = r->output.timesError;
      return true;
    }
    int error = errno;
    discardOutput(*r->folder, outputName.c_str(), &r->output);
    if (isShortage(error) && turn == Turn::ahead) {
      r->left = Left::everything;
      return false;
    }
    // A full disk where an earlier output takes up room: that output goes
    // in any case (it would be replaced, or deleted for the failure), so it
    // goes first, and the output is tried once more.
    Earlier earlier = Earlier::none;
    if (isShortage(error) && !r->result.earlierOutputDeleted && removeStaleOutput(r, &earlier) &&
        earlier == Earlier::deleted)
      continue;
    // A full disk, or no descriptor left, while the run holds replacements
    // that free both: once they are done, the output is tried once more.
    if (isShortage(error) && attempt < 2 && makeRoomAfter(error))
      continue;
    failed(r, turn, NotRestored::cannotWriteOutput, error);
    return false;
  }
}

// The restore from its start.
bool restore(Restore* r, Turn turn, const Buffers& buffers) {
  FileResult& result = r->result;
  result = FileResult();
  releaseInputAccess(&r->input); // what an earlier try learnt
  r->left = Left::nothing;
  r->shortened = false;
  r->replacing = false;
  r->replaced = Replaced();
  if (!openInput(*r->folder, r->name.c_str(), turn, &r->input)) {
    int error = errno;
    if (turn == Turn::ahead && (error == ELOOP || isShortage(error))) {
      r->left = Left::everything;
      return false;
    }
    // A name that went since it was listed held nothing to restore.
    if (error == ELINKREFUSED)
      result.linkRefused = true;
    else if (error != ENOENT)
      result.unreadable = error;
    return false;
  }
  // A file with several names may be one the files before it change the
  // names of: at its turn.
  if (turn == Turn::ahead && r->input.links > 1) {
    closeInput(&r->input);
    r->left = Left::everything;
    return false;
  }
  Content content;
  Admission admission(buffers);
  inflateOpenFile(&r->input, buffers, &content.inflation);
  admission.bytes = content.inflation.admitted;
  if (r->input.fd >= 0)
    closeInput(&r->input);
  Inflation& inflation = content.inflation;
  admission.keep(inflation.failure == NotRestored::none ? inflation.contentLength : 0);
  if (!inflation.recognised) {
    if (turn == Turn::ahead && isShortage(inflation.error)) {
      r->left = Left::everything;
      return false;
    }
    result.unreadable = inflation.error;
    return false;
  }
  result.recognised = true;
  Inflated accepted = zlibAccepted();
  if (inflation.failure == NotRestored::tooLarge || accepted == Inflated::refused) {
    result.notRestored = inflation.failure == NotRestored::tooLarge ? NotRestored::tooLarge
                                                                    : NotRestored::zlibRefused;
    return false;
  }
  if (accepted == Inflated::noMemory && inflation.failure == NotRestored::none) {
    // No answer for want of memory: as if the file's buffers could not be had.
    inflation.failure = NotRestored::noMemory;
  }
  // A name too long to take ".extracted" is not cut: with --replace the
  // output takes the shorter name on its way.
  r->shortened = r->replace && !nameTakesSuffix(r->name.c_str(), sizeof kSuffix - 1);
  result.outputName = outputNameOf(r->name, r->shortened);
  if (inflation.failure != NotRestored::none) {
    bool shortage = inflation.failure == NotRestored::noMemory ||
                    (inflation.failure == NotRestored::cannotRead && isShortage(inflation.error));
    if (turn == Turn::ahead && shortage) {
      r->left = Left::everything;
      return false;
    }
    failed(r, turn, inflation.failure, inflation.error, inflation.detail);
    return false;
  }
  // Bytes after the stream (trailing data, or a second stream appended to
  // the first) are not part of the content: the output is written beside,
  // and the compressed file is kept whole, as a read-only one is. Otherwise,
  // with --replace, the output is to take the compressed file's place: the
  // replace step sees it on stable storage first.
  r->replacing = r->replace && inflation.streamLength == static_cast<size_t>(r->input.size);
  if (!write(r, turn, &content))
    return false;
  content.release();
  return name(r, turn);
}

} // namespace

bool outputNameIsItsOwn(const char* name, bool replace) {
  return !hasShortenedShape(name) && !(replace && !nameTakesSuffix(name, sizeof kSuffix - 1));
}

const std::string& Restore::outputName() const { return result.outputName; }

Restore::~Restore() {
  if (outputOpen && folder)
    discardOutput(*folder, outputName().c_str(), &output);
  releaseInputAccess(&input);
}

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
  Buffer compressed;
  unsigned char header[2];
  size_t got;
  if (readWhole) {
    if (!compressed.obtain(length)) {
      result->error = ENOMEM;
      return;
    }
    got = readInput(input, compressed.data, length);
  } else {
    got = readInput(input, header, 2);
  }
  int readError = errno; // why a read came up short; 0 when the file ended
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
  // The memory first (a large file may wait for it), then both buffers
  // before the rest is read: a file too large for them is never read at
  // all.
  if (!readWhole) {
    if (!buffers.admit(buffers.context, length + capacity)) {
      result->failure = NotRestored::noMemory;
      return;
    }
    result->admitted = length + capacity;
  }
  Buffer inflated;
  if ((!readWhole && !compressed.obtain(length)) || !inflated.obtain(capacity)) {
    result->failure = NotRestored::noMemory;
    return;
  }
  if (!readWhole) {
    memcpy(compressed.data, header, 2);
    got = 2 + readInput(input, compressed.data + 2, length - 2);
    readError = errno;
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
  Inflated outcome =
      inflateWhole(inflated.data, &inflatedLength, compressed.data, length, &result->streamLength);
  if (outcome == Inflated::noMemory) {
    result->failure = NotRestored::noMemory;
    return;
  }
  if (outcome == Inflated::refused) {
    switch (whyInflateFails(compressed.data, length, capacity, &result->detail)) {
    case InflateFailure::noMemory:
      result->failure = NotRestored::noMemory;
      break;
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
  const char* name;
  FolderHold folder = holdFolderOf(path, &name);
  InputFile file;
  if (!folder || !openInput(*folder, name, Turn::atTurn, &file))
    return false;
  unsigned char header[2];
  bool recognised =
      sizeAccepted(file.size) && readInput(&file, header, 2) == 2 && isZlibHeader(header);
  closeInput(&file);
  return recognised;
}

bool extractFile(Restore* r, Turn turn, const Buffers& buffers) {
  if (turn == Turn::ahead || r->left == Left::everything)
    return restore(r, turn, buffers);
  // At its turn, what was left ahead of it.
  Left left = r->left;
  r->left = Left::nothing;
  switch (left) {
  case Left::naming:
    return name(r, turn);
  case Left::earlierOutput:
    removeStaleOutput(r);
    return false;
  case Left::replacing:
    return written(r, turn);
  case Left::nothing:
  case Left::everything:
    break;
  }
  return r->result.restored;
}

void settleReplacement(Restore* r) {
  if (r->replaced.done)
    settle(r);
}

void releaseThreadBuffers() { scratch.release(); }

void undoAhead(Restore* r) {
  if (r->outputOpen || r->result.restored)
    discardOutput(*r->folder, r->outputName().c_str(), &r->output);
  r->outputOpen = false;
  releaseInputAccess(&r->input);
  r->result = FileResult();
  r->left = Left::everything;
}

namespace {

bool admitAll(void*, size_t) { return true; }
void releaseNothing(void*, size_t) {}

} // namespace

bool extractFile(const char* path, bool replace, FileResult* result) {
  const char* name;
  Restore r;
  r.folder = holdFolderOf(path, &name);
  if (!r.folder) {
    *result = FileResult();
    result->unreadable = errno;
    return false;
  }
  r.name = name;
  r.replace = replace;
  const Buffers unbounded = {admitAll, releaseNothing, nullptr};
  bool done = extractFile(&r, Turn::atTurn, unbounded);
  if (completeReplacements())
    settleReplacement(&r);
  flushRenames();
  *result = r.result;
  return done;
}
