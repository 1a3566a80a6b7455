#include "../platform/platform.h"

#include "inflate.h"

bool inflateWhole(unsigned char* output, size_t* outputLength, const unsigned char* input,
                  size_t inputLength) {
  return zlibInflateWhole(output, outputLength, input, inputLength);
}

unsigned long inflateHandedToZlib() { return 0; }
