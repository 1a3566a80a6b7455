#include "../platform/platform.h"

#include "inflate.h"

#include <zlib.h>

bool inflateCapacityFits(size_t capacity) {
  return static_cast<size_t>(static_cast<uLongf>(capacity)) == capacity;
}

bool zlibInflateWhole(unsigned char* output, size_t* outputLength, const unsigned char* input,
                      size_t inputLength) {
  uLongf length = static_cast<uLongf>(*outputLength);
  if (static_cast<size_t>(length) != *outputLength ||
      static_cast<size_t>(static_cast<uLong>(inputLength)) != inputLength)
    return false; // larger than zlib's length type can describe
  if (uncompress(output, &length, input, static_cast<uLong>(inputLength)) != Z_OK)
    return false;
  *outputLength = static_cast<size_t>(length);
  return true;
}
