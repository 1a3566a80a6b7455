// The inflater over libdeflate, held to zlib's verdict.
//
// libdeflate inflates a whole buffer two to three times as fast as zlib, and
// for every stream that zlib accepts it produces the same bytes. It accepts a
// little more than zlib, though; each of these is refused by zlib and taken by
// libdeflate:
//
//   - literal/length symbols 286 and 287 and distance symbols 30 and 31 in a
//     block with fixed codes (libdeflate reads them as length 258 and as the
//     distances of symbol 29);
//   - a block header that declares more than 286 literal/length or more than
//     30 distance code lengths;
//   - a run of code lengths that reaches past the declared count;
//   - a code with a single codeword of one bit, when the stream uses the
//     other bit; and a block without distance codes that uses one.
//
// No conforming compressor writes any of them, but a file can hold anything,
// and the tool's verdict is zlib's. So a stream that libdeflate accepts is
// walked once more without producing output, under zlib's rules for its
// structure: every block header, and the codewords of every block save a
// last one with dynamic codes (see walkDeflate). libdeflate's result is kept
// only when the walk finds every block clean. For anything else (those
// corners, codes that zlib treats specially, or a walk that does not meet
// libdeflate's end) zlib inflates the stream again and its result stands. A
// stream that libdeflate refuses is refused: whatever zlib accepts,
// libdeflate accepts too, with the same bytes. The walk needs nothing from
// libdeflate but where it ended, so for a large stream it runs on a second
// thread while libdeflate inflates; both only read the input.
#include "../platform/platform.h"

#include "inflate.h"

#include <libdeflate.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <atomic>

namespace {

// ---------------------------------------------------------------------------
// The walk: the structure of a deflate stream checked against zlib's rules.

// A table entry. Its low byte is the number of bits to drop: the codeword
// and, in the literal/length and distance tables, its extra bits. What the
// high bits hold depends on the table:
//  - literal/length and distance tables: the flags below, and from bit 16
//    the length of the codeword alone (codewordLength);
//  - precode table (PrecodeEntry): from bit 16, the symbol decoded
//    (precodeSymbol).
typedef uint32_t Entry;
typedef Entry PrecodeEntry;
const Entry kBitsMask = 0xFF;
const unsigned kCodewordShift = 16; // literal/length and distance tables
const unsigned kSymbolShift = 16;   // precode table
// The flags of the literal/length and distance tables.
const Entry kLength = 1u << 8;   // a length: a distance codeword follows
const Entry kEnd = 1u << 9;      // end of block
const Entry kLong = 1u << 10;    // a codeword longer than the table's index
const Entry kRefused = 1u << 11; // a symbol zlib refuses
const Entry kSpecial = kEnd | kLong | kRefused;

const unsigned kLitLenBits = 10;
const unsigned kDistanceBits = 9;
const unsigned kPrecodeBits = 7; // the longest precode codeword

const unsigned kMaxCodeLength = 15;
const unsigned kMaxLitLen = 286; // zlib's limit; 287 and 288 are refused
const unsigned kMaxDistance = 30;

const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t kPrecodeOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                   11, 4,  12, 3, 13, 2, 14, 1, 15};

enum Kind { kLitLenCode, kDistanceCode, kPrecode };

Entry entryFor(Kind kind, unsigned symbol, unsigned length) {
  const Entry codeword = length << kCodewordShift;
  switch (kind) {
  case kLitLenCode:
    if (symbol < 256)
      return codeword | length;
    if (symbol == 256)
      return codeword | length | kEnd;
    if (symbol < kMaxLitLen)
      return codeword | (length + kLengthExtra[symbol - 257]) | kLength;
    return kRefused;
  case kDistanceCode:
    return symbol < kMaxDistance ? codeword | (length + kDistanceExtra[symbol]) : kRefused;
  case kPrecode:
    return (symbol << kSymbolShift) | length;
  }
  return kRefused;
}

// A canonical code, for codewords longer than the table's index.
struct Code {
  uint16_t count[kMaxCodeLength + 1];
  uint16_t symbol[288];
};

// Builds the table of a complete code (the codewords fill the code space
// exactly); with no table, only checks that the code is complete. Any other
// code, over-subscribed, incomplete or empty, gives false: zlib refuses it or
// gives it a meaning that the walk leaves to zlib.
bool buildTable(Kind kind, const uint8_t* lengths, unsigned symbols, unsigned bits, Entry* table,
                Code* code) {
  unsigned count[kMaxCodeLength + 1] = {0};
  for (unsigned s = 0; s < symbols; s++)
    count[lengths[s]]++;
  count[0] = 0;
  int left = 1;
  for (unsigned len = 1; len <= kMaxCodeLength; len++) {
    left = (left << 1) - static_cast<int>(count[len]);
    if (left < 0)
      return false;
  }
  if (left != 0)
    return false;
  if (table == nullptr)
    return true;

  unsigned offset[kMaxCodeLength + 2];
  offset[1] = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; len++)
    offset[len + 1] = offset[len] + count[len];
  for (unsigned s = 0; s < symbols; s++)
    if (lengths[s] != 0)
      code->symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
  for (unsigned len = 0; len <= kMaxCodeLength; len++)
    code->count[len] = static_cast<uint16_t>(count[len]);

  // Entries not set below begin a codeword longer than the index; since the
  // code is complete, that covers every other entry.
  const unsigned size = 1u << bits;
  for (unsigned i = 0; i < size; i++)
    table[i] = kLong;
  unsigned codeword = 0, index = 0;
  for (unsigned len = 1; len <= bits; len++) {
    for (unsigned k = 0; k < count[len]; k++, codeword++) {
      // Codewords are sent from their first bit on: reversed, they index
      // the table by the next bits of the stream.
      unsigned reversed = 0;
      for (unsigned b = 0; b < len; b++)
        reversed |= ((codeword >> b) & 1u) << (len - 1 - b);
      Entry entry = entryFor(kind, code->symbol[index++], len);
      for (unsigned i = reversed; i < size; i += 1u << len)
        table[i] = entry;
    }
    codeword <<= 1;
  }
  return true;
}

unsigned codewordLength(Entry entry) { return (entry >> kCodewordShift) & 0xF; }
unsigned precodeSymbol(PrecodeEntry entry) { return entry >> kSymbolShift; }

// Turns the literal/length table into one whose entries pass over as many
// codewords as its index holds whole: literals in a row, then possibly a
// length with its distance, or the end of the block. The walk only counts
// bits, so one lookup can take all of them.
void combineEntries(const Entry* single, const Entry* distance, Entry* combined) {
  const unsigned size = 1u << kLitLenBits;
  for (unsigned i = 0; i < size; i++) {
    Entry result = single[i];
    if (result & (kLong | kRefused | kEnd)) {
      combined[i] = result;
      continue;
    }
    // `index` holds the `left` bits of the index not yet taken.
    unsigned index = i, left = kLitLenBits, taken = 0;
    for (;;) {
      Entry entry = single[index];
      unsigned codeword = codewordLength(entry);
      if ((entry & (kLong | kRefused)) || codeword > left)
        break;
      if (entry & kEnd) {
        result = (taken + codeword) | kEnd;
        break;
      }
      unsigned all = entry & kBitsMask;
      if (!(entry & kLength)) {
        taken += all;
        result = taken;
        left -= all;
        index >>= all;
        if (left == 0)
          break;
        continue;
      }
      // A length, then its distance when the index holds that codeword too.
      if (all <= left) {
        unsigned rest = left - all;
        Entry next = distance[(index >> all) & ((1u << kDistanceBits) - 1)];
        if (!(next & (kLong | kRefused)) && codewordLength(next) <= rest) {
          unsigned distanceAll = next & kBitsMask;
          taken += all + distanceAll;
          result = taken;
          if (distanceAll >= rest)
            break;
          left = rest - distanceAll;
          index = (index >> all) >> distanceAll;
          continue;
        }
      }
      result = (taken + all) | kLength;
      break;
    }
    combined[i] = result;
  }
}

// The entry of a codeword longer than the table's index, decoded bit by bit
// from `bits`.
Entry decodeSlowly(const Code& code, Kind kind, uint64_t bits) {
  unsigned codeword = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; len++) {
    codeword |= static_cast<unsigned>(bits & 1);
    bits >>= 1;
    unsigned count = code.count[len];
    if (codeword - first < count)
      return entryFor(kind, code.symbol[index + codeword - first], len);
    index += count;
    first = (first + count) << 1;
    codeword <<= 1;
  }
  return kRefused; // a complete code always decodes; never reached
}

// The bits of the stream, least significant first, as deflate packs them.
class BitReader {
public:
  BitReader(const unsigned char* data, size_t readable)
      : begin_(data), next_(data), end_(data + readable) {}

  // At least 56 bits are buffered afterwards (bytes past the end read as 0).
  void refill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      memcpy(&word, next_, sizeof word);
      buffer_ |= fromLittleEndian(word) << available_;
      next_ += (63 - available_) >> 3;
      available_ |= 56;
    } else {
      while (available_ <= 56) {
        uint64_t byte = 0;
        if (next_ != end_)
          byte = *next_++;
        else
          past_++;
        buffer_ |= byte << available_;
        available_ += 8;
      }
    }
  }
  uint64_t peek() const { return buffer_; }
  unsigned take(unsigned count) {
    unsigned value = static_cast<unsigned>(buffer_ & ((uint64_t{1} << count) - 1));
    drop(count);
    return value;
  }
  void drop(unsigned count) {
    buffer_ >>= count;
    available_ -= count;
  }
  void alignToByte() { drop(available_ & 7); }
  // Whether bytes past the end have been consumed, not only looked at.
  bool overrun() const { return past_ > available_ / 8; }
  // Whether the walk has run well past the end (a cheap test for loops).
  bool exhausted() const { return past_ > 8; }
  // Bytes from the start up to and including the last one consumed in part.
  size_t used() const { return static_cast<size_t>(next_ - begin_) + past_ - available_ / 8; }
  // Moves to a byte offset from the start (a stored block's content).
  void restart(size_t offset) {
    next_ = begin_ + offset;
    buffer_ = 0;
    available_ = 0;
    past_ = 0;
  }

private:
  static uint64_t fromLittleEndian(uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap64(word);
#else
    return word;
#endif
  }

  const unsigned char* begin_;
  const unsigned char* next_;
  const unsigned char* end_;
  uint64_t buffer_ = 0;
  unsigned available_ = 0;
  size_t past_ = 0;
};

struct Tables {
  Entry litLen[1u << kLitLenBits];
  Entry distance[1u << kDistanceBits];
  Code litLenCode;
  Code distanceCode;
};

// Builds the tables of a block from its code lengths: literal/length codes,
// then distance codes.
bool buildTables(const uint8_t* lengths, unsigned litLens, unsigned distances, Tables* tables) {
  Entry single[1u << kLitLenBits];
  if (!buildTable(kLitLenCode, lengths, litLens, kLitLenBits, single, &tables->litLenCode) ||
      !buildTable(kDistanceCode, lengths + litLens, distances, kDistanceBits, tables->distance,
                  &tables->distanceCode))
    return false;
  combineEntries(single, tables->distance, tables->litLen);
  return true;
}

// The fixed codes, with the four symbols zlib refuses marked as such.
const Tables& fixedTables() {
  // Built once, by whichever thread first needs them; only read after that.
  static const Tables* const tables = [] {
    static Tables built;
    uint8_t lengths[288 + 32];
    memset(lengths, 8, 144);
    memset(lengths + 144, 9, 112);
    memset(lengths + 256, 7, 24);
    memset(lengths + 280, 8, 8);
    memset(lengths + 288, 5, 32);
    buildTables(lengths, 288, 32, &built);
    return &built;
  }();
  return *tables;
}

// Reads a block header with dynamic codes and builds its tables (or, with
// none, only checks the codes); false for anything zlib would refuse or that
// the walk leaves to zlib.
bool readDynamicHeader(BitReader& in, Tables* tables) {
  in.refill();
  unsigned litLens = 257 + in.take(5);
  unsigned distances = 1 + in.take(5);
  unsigned precodes = 4 + in.take(4);
  if (litLens > kMaxLitLen || distances > kMaxDistance)
    return false;

  uint8_t precodeLengths[19] = {0};
  for (unsigned i = 0; i < precodes; i++) {
    in.refill();
    precodeLengths[kPrecodeOrder[i]] = static_cast<uint8_t>(in.take(3));
  }
  PrecodeEntry precode[1u << kPrecodeBits];
  Code precodeCode;
  if (!buildTable(kPrecode, precodeLengths, 19, kPrecodeBits, precode, &precodeCode))
    return false;

  uint8_t lengths[kMaxLitLen + kMaxDistance];
  const unsigned total = litLens + distances;
  unsigned n = 0;
  while (n < total) {
    in.refill();
    if (in.exhausted())
      return false;
    PrecodeEntry entry = precode[in.peek() & ((1u << kPrecodeBits) - 1)];
    in.drop(entry & kBitsMask);
    unsigned symbol = precodeSymbol(entry);
    if (symbol < 16) {
      lengths[n++] = static_cast<uint8_t>(symbol);
      continue;
    }
    unsigned repeat;
    uint8_t value = 0;
    if (symbol == 16) {
      if (n == 0)
        return false; // nothing to repeat
      value = lengths[n - 1];
      repeat = 3 + in.take(2);
    } else if (symbol == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (repeat > total - n)
      return false; // the run reaches past the declared count
    memset(lengths + n, value, repeat);
    n += repeat;
  }
  if (in.overrun() || lengths[256] == 0)
    return false;
  if (tables == nullptr)
    return buildTable(kLitLenCode, lengths, litLens, 0, nullptr, nullptr) &&
           buildTable(kDistanceCode, lengths + litLens, distances, 0, nullptr, nullptr);
  return buildTables(lengths, litLens, distances, tables);
}

// The loop of walkCodewords.
inline bool walkBlock(BitReader& in, const Tables& tables) {
  const Entry litLenMask = (1u << kLitLenBits) - 1;
  const Entry distanceMask = (1u << kDistanceBits) - 1;
  for (;;) {
    in.refill();
    Entry entry = tables.litLen[in.peek() & litLenMask];
    if (entry & kSpecial) {
      if (entry & kLong)
        entry = decodeSlowly(tables.litLenCode, kLitLenCode, in.peek());
      if (entry & kRefused)
        return false;
      if (entry & kEnd) {
        in.drop(entry & kBitsMask);
        return !in.overrun();
      }
    }
    in.drop(entry & kBitsMask);
    if (entry & kLength) {
      Entry distance = tables.distance[in.peek() & distanceMask];
      if (distance & kLong)
        distance = decodeSlowly(tables.distanceCode, kDistanceCode, in.peek());
      if (distance & kRefused)
        return false;
      in.drop(distance & kBitsMask);
    }
    if (in.exhausted())
      return false;
  }
}

// Walks the codewords of one block up to its end-of-block codeword.
bool walkCodewords(BitReader& reader, const Tables& tables) {
  // A copy the compiler can keep in registers for the loop.
  BitReader in = reader;
  bool clean = walkBlock(in, tables);
  reader = in;
  return clean;
}

// What the walk found: whether every block is one that zlib accepts,
// decoded alike by both, and where the data ends as zlib reads it.
struct Walk {
  bool clean = false;
  // Where the last block ends; for a last block with dynamic codes, where
  // it begins (it is not walked, see walkDeflate).
  size_t end = 0;
  bool lastDynamic = false;
};

// Walks the deflate data that begins at `data`, of which `readable` bytes
// may be read, up to the end of its last block. It needs nothing from
// libdeflate, so it can run while libdeflate inflates the same bytes; the
// verdict (walkAgrees) joins the two.
//
// The last block's codewords are walked only when its codes are the fixed
// ones: with a header that zlib accepts, dynamic codes are complete and name
// no symbol that zlib refuses, so both read the block to the same end (and
// libdeflate found the Adler-32 right behind it). The blocks before it have
// to be walked to find where the next one begins; the walk that reaches the
// end of the data must end where libdeflate did.
Walk walkDeflate(const unsigned char* data, size_t readable) {
  Walk walk;
  BitReader in(data, readable);
  Tables tables;
  bool last = false;
  while (!last) {
    in.refill();
    if (in.exhausted())
      return walk;
    last = in.take(1) != 0;
    unsigned type = in.take(2);
    if (type == 0) {
      // Stored: from the next byte boundary, LEN and its complement NLEN,
      // then LEN bytes as they are.
      in.alignToByte();
      if (in.overrun())
        return walk;
      size_t start = in.used();
      if (start > readable || readable - start < 4)
        return walk;
      const unsigned char* header = data + start;
      unsigned stored = header[0] | (header[1] << 8);
      unsigned complement = header[2] | (header[3] << 8);
      if (stored != (~complement & 0xFFFFu) || readable - start - 4 < stored)
        return walk;
      in.restart(start + 4 + stored);
    } else if (type == 1) {
      if (!walkCodewords(in, fixedTables()))
        return walk;
    } else if (type == 2) {
      if (last) {
        walk.lastDynamic = true;
        walk.end = in.used();
        walk.clean = !in.overrun() && readDynamicHeader(in, nullptr);
        return walk;
      }
      if (!readDynamicHeader(in, &tables) || !walkCodewords(in, tables))
        return walk;
    } else {
      return walk;
    }
  }
  walk.end = in.used();
  walk.clean = !in.overrun();
  return walk;
}

// Whether the walk vouches for libdeflate's reading of deflate data of
// `length` bytes: every block clean, and the data ends where libdeflate's
// did (a last block with dynamic codes at least begins within it).
bool walkAgrees(const Walk& walk, size_t length) {
  return walk.clean && (walk.lastDynamic ? walk.end <= length : walk.end == length);
}

// Streams from this size on are walked on a thread of their own while
// libdeflate inflates them: on two cores the walk then costs no time. Below
// it, starting and joining the thread cost about as much as the walk saves
// (measured on two busy cores: 9 % slower at 57 KB, 14 % faster at 76 KB,
// 35 % faster at 600 KB). The differential fuzz target sets it lower, so
// that both ways are fuzzed.
#ifndef QUARVEL_WALK_ALONGSIDE
#define QUARVEL_WALK_ALONGSIDE (size_t{128} << 10)
#endif
const size_t kWalkAlongside = QUARVEL_WALK_ALONGSIDE;

std::atomic<unsigned long> handedToZlib{0};

// The walk of one stream on a thread of its own.
struct Alongside {
  const unsigned char* data;
  size_t readable;
  Walk walk;
};

void walkAlongside(void* job) {
  Alongside* alongside = static_cast<Alongside*>(job);
  alongside->walk = walkDeflate(alongside->data, alongside->readable);
}

// One per thread that inflates (the walk's thread and the workers): it is
// only plain tables, but written while it inflates. One that could not be
// had is asked for again by the next file.
struct Decompressor {
  libdeflate_decompressor* d = nullptr;
  ~Decompressor() { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* decompressor() {
  static thread_local Decompressor own;
  if (own.d == nullptr)
    own.d = libdeflate_alloc_decompressor();
  return own.d;
}

} // namespace

Inflated inflateWhole(unsigned char* output, size_t* outputLength, const unsigned char* input,
                      size_t inputLength, size_t* inputUsed) {
  // With no room at all, zlib's uncompress inflates into a byte of its own
  // and reports a one-byte content as a success of length 0: its quirk, its
  // call.
  if (*outputLength == 0) {
    handedToZlib++;
    return zlibInflateWhole(output, outputLength, input, inputLength, inputUsed);
  }
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr)
    return Inflated::noMemory;

  // Two header bytes, the deflate data, four bytes of Adler-32. Both only
  // read the input; the result stands once both have finished.
  const unsigned char* deflateData = input + 2;
  size_t readable = inputLength >= 2 ? inputLength - 2 : 0;
  Alongside job{deflateData, readable, Walk()};
  // With no thread to be had, the walk runs after the inflate instead.
  Thread* alongside = inputLength >= kWalkAlongside ? startThread(walkAlongside, &job) : nullptr;
  bool walking = alongside != nullptr;
  Walk& walk = job.walk;
  size_t used = 0, produced = 0;
  bool inflated = libdeflate_zlib_decompress_ex(d, input, inputLength, output, *outputLength, &used,
                                                &produced) == LIBDEFLATE_SUCCESS;
  if (walking)
    joinThread(alongside);
  if (!inflated)
    return Inflated::refused;
  if (!walking)
    walk = walkDeflate(deflateData, readable);
  if (used >= 6 && walkAgrees(walk, used - 6)) {
    *outputLength = produced;
    if (inputUsed != nullptr)
      *inputUsed = used;
    return Inflated::ok;
  }
  handedToZlib++;
  return zlibInflateWhole(output, outputLength, input, inputLength, inputUsed);
}

unsigned long inflateHandedToZlib() { return handedToZlib; }
