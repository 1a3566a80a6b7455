#include "../platform/platform.h"

#include "inflate.h"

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
