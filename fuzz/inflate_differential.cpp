// Differential fuzz target: the tool's inflater (libdeflate, held to zlib's
// verdict) against zlib's uncompress on the same bytes and the same room.
// Any difference in verdict, length or content stops the run.
//
// The first input byte chooses how the rest is used:
//   bit 7     the rest is raw deflate data: it gets the header 78 9C and,
//             behind the data libdeflate reads, the Adler-32 of what it
//             reads (then whatever input is left), so that streams which
//             only a lenient inflater takes are not stopped by their check
//             value first;
//   bits 0-2  the room: 0-3 ten times the stream's size (as the tool gives
//             it), 4 exactly the content's length, 5 one byte less, 6 one
//             byte more, 7 the value of the last byte (0 to 255).
// Without bit 7 the rest is taken as the whole stream.
//
// At exit it prints how many inputs each way went.
#include "extract/inflate.h"

#include <libdeflate.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <vector>

namespace {

struct Counts {
  unsigned long long runs = 0, bothOk = 0, bothRefused = 0, libdeflateAlone = 0;
  ~Counts() {
    fprintf(stderr,
            "inflate_differential: %llu inputs, %llu inflated by both, %llu refused by both, "
            "%llu handed to zlib, 0 disagreements; libdeflate alone would have disagreed "
            "%llu times\n",
            runs, bothOk, bothRefused, static_cast<unsigned long long>(inflateHandedToZlib()),
            libdeflateAlone);
  }
} counts;

typedef std::vector<unsigned char> Bytes;

// Room for the content of any input, allocated once.
const size_t kScratch = 1 << 20;
unsigned char* scratch() {
  static unsigned char* buffer = static_cast<unsigned char*>(malloc(kScratch));
  return buffer;
}

// The content's length by zlib's reading, when it fits the scratch buffer.
bool contentLength(const Bytes& stream, size_t* length) {
  uLongf n = kScratch;
  if (uncompress(scratch(), &n, stream.data(), stream.size()) != Z_OK)
    return false;
  *length = n;
  return true;
}

// 78 9C, the raw deflate data that libdeflate reads, its Adler-32, and the
// rest of the input.
Bytes withCheckValue(const unsigned char* data, size_t size) {
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes stream{0x78, 0x9C};
  size_t used = 0, produced = 0;
  if (libdeflate_deflate_decompress_ex(d, data, size, scratch(), kScratch, &used, &produced) !=
      LIBDEFLATE_SUCCESS) {
    stream.insert(stream.end(), data, data + size);
    return stream;
  }
  stream.insert(stream.end(), data, data + used);
  uLong check = adler32(adler32(0, nullptr, 0), scratch(), static_cast<uInt>(produced));
  for (int shift = 24; shift >= 0; shift -= 8)
    stream.push_back(static_cast<unsigned char>(check >> shift));
  stream.insert(stream.end(), data + used, data + size);
  return stream;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const unsigned mode = data[0];
  const unsigned small = data[size - 1];
  Bytes stream = (mode & 0x80) ? withCheckValue(data + 1, size - 1) : Bytes(data + 1, data + size);

  size_t capacity = stream.size() * 10;
  size_t length = 0;
  switch (mode & 7) {
  case 4:
  case 5:
  case 6:
    if (contentLength(stream, &length))
      capacity = (mode & 7) == 4   ? length
                 : (mode & 7) == 5 ? (length ? length - 1 : 0)
                                   : length + 1;
    break;
  case 7:
    capacity = small;
    break;
  default:
    break;
  }

  // Two buffers for the whole run (the room is never more than kScratch),
  // each with a guard byte just past the room.
  static unsigned char* expected = static_cast<unsigned char*>(malloc(kScratch + 1));
  static unsigned char* actual = static_cast<unsigned char*>(malloc(kScratch + 1));
  if (capacity > kScratch)
    capacity = kScratch;
  expected[capacity] = 0xA5;
  actual[capacity] = 0x5A;
  // uncompress2 is uncompress that also tells how much input the stream took.
  uLongf expectedLength = capacity;
  uLong expectedUsed = stream.size();
  bool expectedOk = uncompress2(expected, &expectedLength, stream.data(), &expectedUsed) == Z_OK;
  size_t actualLength = capacity;
  size_t actualUsed = 0;
  bool actualOk = inflateWhole(actual, &actualLength, stream.data(), stream.size(), &actualUsed) ==
                  Inflated::ok;

  counts.runs++;
  if (expectedOk != actualOk ||
      (expectedOk && (expectedLength != actualLength || expectedUsed != actualUsed ||
                      memcmp(expected, actual, actualLength) != 0))) {
    fprintf(stderr,
            "inflate_differential: uncompress %s (%lu bytes from %lu), inflater %s (%zu bytes "
            "from %zu), room %zu, stream of %zu bytes\n",
            expectedOk ? "ok" : "refused", static_cast<unsigned long>(expectedLength),
            static_cast<unsigned long>(expectedUsed), actualOk ? "ok" : "refused", actualLength,
            actualUsed, capacity, stream.size());
    abort();
  }
  if (expected[capacity] != 0xA5 || actual[capacity] != 0x5A)
    abort(); // written past the room
  if (expectedOk)
    counts.bothOk++;
  else
    counts.bothRefused++;

  // The inputs where the walk earns its keep: libdeflate alone says
  // otherwise than zlib (it is never stricter, so it takes what zlib
  // refuses).
  static libdeflate_decompressor* alone = libdeflate_alloc_decompressor();
  size_t used = 0, produced = 0;
  bool aloneOk = capacity > 0 &&
                 libdeflate_zlib_decompress_ex(alone, stream.data(), stream.size(), actual,
                                               capacity, &used, &produced) == LIBDEFLATE_SUCCESS;
  if (aloneOk != expectedOk && capacity > 0) {
    if (!aloneOk)
      abort(); // libdeflate refused what zlib took: the inflater's premise is wrong
    counts.libdeflateAlone++;
  }
  return 0;
}
