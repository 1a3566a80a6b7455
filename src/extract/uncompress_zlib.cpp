#include "../platform/platform.h"

#include "inflate.h"

#include <string.h>
#include <zlib.h>

bool inflateCapacityFits(size_t capacity) {
  return static_cast<size_t>(static_cast<uLongf>(capacity)) == capacity;
}

bool zlibInflateWhole(unsigned char* output, size_t* outputLength, const unsigned char* input,
                      size_t inputLength, size_t* inputUsed) {
  uLongf length = static_cast<uLongf>(*outputLength);
  uLong used = static_cast<uLong>(inputLength);
  if (static_cast<size_t>(length) != *outputLength || static_cast<size_t>(used) != inputLength)
    return false; // larger than zlib's length type can describe
  // uncompress() is uncompress2() that forgets how much input it took.
  if (uncompress2(output, &length, input, &used) != Z_OK)
    return false;
  *outputLength = static_cast<size_t>(length);
  if (inputUsed != nullptr)
    *inputUsed = static_cast<size_t>(used);
  return true;
}

InflateFailure whyInflateFails(const unsigned char* input, size_t inputLength, size_t capacity,
                               const char** message) {
  *message = nullptr;
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  if (inflateInit(&stream) != Z_OK)
    return InflateFailure::damaged;
  // The content is counted, not kept.
  unsigned char scratch[16384];
  InflateFailure why = InflateFailure::damaged;
  size_t produced = 0;
  size_t fed = 0;
  for (;;) {
    if (stream.avail_in == 0 && fed < inputLength) {
      size_t piece = inputLength - fed < (1u << 30) ? inputLength - fed : (1u << 30);
      stream.next_in = const_cast<unsigned char*>(input + fed);
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    stream.next_out = scratch;
    stream.avail_out = sizeof scratch;
    int result = inflate(&stream, Z_NO_FLUSH);
    produced += sizeof scratch - stream.avail_out;
    if (produced > capacity) {
      why = InflateFailure::tooLong;
      break;
    }
    if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
      *message = stream.msg;
      break;
    }
    if (result == Z_BUF_ERROR ||
        (result == Z_OK && stream.avail_in == 0 && fed == inputLength && stream.avail_out != 0)) {
      why = InflateFailure::cutShort;
      break;
    }
    if (result != Z_OK) // the end (which uncompress would have taken), or no memory
      break;
  }
  inflateEnd(&stream);
  return why;
}
