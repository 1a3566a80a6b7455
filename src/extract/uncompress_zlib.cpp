/*
 * Inflates a complete zlib stream in one call and, separately, finds out why one fails.
 * zlibInflateWhole reports only success, want of memory or refusal. whyInflateFails runs the input
 * again as a stream into a scratch buffer, to tell damaged, too long and cut short apart.
 * zlibAccepted tries whether inflateInit works here and remembers the answer.
 */
#include "../platform/platform.h"

#include "inflate.h"

#include <string.h>

#include <atomic>
#include <zlib.h>

bool inflateCapacityFits(size_t capacity) {
  // Where uLongf has 32 bits, 4 GiB + 1 comes back from the round trip as 1, so it does not fit.
  return static_cast<size_t>(static_cast<uLongf>(capacity)) == capacity;
}

// Both lengths are written only on success; after a failure output may still hold part of the
// content.
Inflated zlibInflateWhole(unsigned char* output, size_t* outputLength,
                          const unsigned char* input, size_t inputLength, size_t* inputUsed) {
  uLongf length = static_cast<uLongf>(*outputLength);
  uLong used = static_cast<uLong>(inputLength);
  if (static_cast<size_t>(length) != *outputLength || static_cast<size_t>(used) != inputLength)
    return Inflated::refused; // larger than zlib's length type can describe
  // uncompress() is uncompress2() that forgets how much input it took.
  int result = uncompress2(output, &length, input, &used);
  if (result == Z_MEM_ERROR)
    return Inflated::noMemory;
  if (result != Z_OK)
    return Inflated::refused;
  *outputLength = static_cast<size_t>(length);
  if (inputUsed != nullptr)
    *inputUsed = static_cast<size_t>(used);
  return Inflated::ok;
}

Inflated zlibAccepted() {
  // The answer, once there is one; a failure for want of memory is none.
  static std::atomic<int> answer{Z_MEM_ERROR};
  int known = answer.load(std::memory_order_acquire);
  // Z_MEM_ERROR also stands for "not known yet", so the next call tries again. No lock is taken:
  // threads arriving together may each run the check.
  if (known == Z_MEM_ERROR) {
    z_stream check;
    memset(&check, 0, sizeof check);
    check.zalloc = Z_NULL;
    check.zfree = Z_NULL;
    check.opaque = Z_NULL;
    known = inflateInit(&check);
    if (known == Z_OK)
      inflateEnd(&check);
    answer.store(known, std::memory_order_release);
  }
  return known == Z_OK ? Inflated::ok : known == Z_MEM_ERROR ? Inflated::noMemory : Inflated::refused;
}

InflateFailure whyInflateFails(const unsigned char* input, size_t inputLength, size_t capacity,
                               const char** message) {
  *message = nullptr;
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  int started = inflateInit(&stream);
  if (started == Z_MEM_ERROR)
    return InflateFailure::noMemory;
  if (started != Z_OK)
    return InflateFailure::damaged;
  // The content is counted, not kept.
  unsigned char scratch[16384];
  InflateFailure why = InflateFailure::damaged;
  size_t produced = 0;
  size_t fed = 0;
  for (;;) {
    if (stream.avail_in == 0 && fed < inputLength) {
      // avail_in is a uInt, so 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
      size_t piece = inputLength - fed < (1u << 30) ? inputLength - fed : (1u << 30);
      stream.next_in = const_cast<unsigned char*>(input + fed);
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    stream.next_out = scratch;
    stream.avail_out = sizeof scratch;
    int result = inflate(&stream, Z_NO_FLUSH);
    produced += sizeof scratch - stream.avail_out;
    // Tested before the result: content past capacity is tooLong even if this same call met the
    // end or bad data.
    if (produced > capacity) {
      why = InflateFailure::tooLong;
      break;
    }
    if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
      *message = stream.msg;
      break;
    }
    // Room left in scratch means no output is waiting, so the input ended before the stream did. A
    // full scratch goes round again.
    if (result == Z_BUF_ERROR ||
        (result == Z_OK && stream.avail_in == 0 && fed == inputLength && stream.avail_out != 0)) {
      why = InflateFailure::cutShort;
      break;
    }
    if (result == Z_MEM_ERROR) {
      why = InflateFailure::noMemory;
      break;
    }
    if (result != Z_OK) // the end, which uncompress would have taken
      break;
  }
  inflateEnd(&stream);
  return why;
}
