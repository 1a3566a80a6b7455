/*
 * Passes each stream straight to the zlib inflater, trying no other first.
 */
#include "../platform/platform.h"

#include "inflate.h"

Inflated inflateWhole(unsigned char* output, size_t* outputLength, const unsigned char* input,
                      size_t inputLength, size_t* inputUsed) {
  return zlibInflateWhole(output, outputLength, input, inputLength, inputUsed);
}

// Stays zero because zlib is never a fallback here.
unsigned long inflateHandedToZlib() { return 0; }
