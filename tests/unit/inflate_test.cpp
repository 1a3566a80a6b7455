// The inflater against zlib's uncompress: the same verdict and the same bytes
// for streams made to reach every corner of the format: stored, fixed and
// dynamic blocks, content that exactly fills the room, bytes after the
// stream, streams cut short or damaged, and the constructions that zlib
// refuses but a more lenient inflater might take.
#include "extract/inflate.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <zlib.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#ifdef QUARVEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

typedef std::vector<unsigned char> Bytes;

struct Outcome {
  bool ok;
  Bytes content;
  size_t used; // input bytes the stream took, when ok
};

// uncompress2 is uncompress that also tells how much input the stream took.
Outcome viaZlib(const Bytes& stream, size_t capacity) {
  Bytes out(capacity + 1);
  uLongf length = capacity;
  uLong used = stream.size();
  bool ok = uncompress2(out.data(), &length, stream.data(), &used) == Z_OK;
  out.resize(ok ? length : 0);
  return Outcome{ok, out, ok ? used : 0};
}

Outcome viaInflater(const Bytes& stream, size_t capacity) {
  Bytes out(capacity + 1);
  size_t length = capacity;
  size_t used = 0;
  bool ok = inflateWhole(out.data(), &length, stream.data(), stream.size(), &used) == Inflated::ok;
  out.resize(ok ? length : 0);
  return Outcome{ok, out, ok ? used : 0};
}

// Whether libdeflate alone takes the stream (true where it is not built in,
// so that the checks below that rely on it only narrow what they prove).
bool libdeflateAccepts(const Bytes& stream, size_t capacity) {
#ifdef QUARVEL_HAVE_LIBDEFLATE
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Bytes out(capacity + 1);
  size_t used = 0, produced = 0;
  bool ok = libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), out.data(), capacity,
                                          &used, &produced) == LIBDEFLATE_SUCCESS;
  libdeflate_free_decompressor(d);
  return ok;
#else
  (void)stream;
  (void)capacity;
  return true;
#endif
}

// The check of every case: the inflater says what uncompress says.
::testing::AssertionResult sameOutcome(const Bytes& stream, size_t capacity) {
  Outcome expected = viaZlib(stream, capacity);
  Outcome actual = viaInflater(stream, capacity);
  if (expected.ok != actual.ok)
    return ::testing::AssertionFailure()
           << "uncompress says " << (expected.ok ? "ok" : "fail") << ", the inflater says "
           << (actual.ok ? "ok" : "fail") << " (capacity " << capacity << ", stream of "
           << stream.size() << " bytes)";
  if (expected.content != actual.content)
    return ::testing::AssertionFailure() << "different content (capacity " << capacity << ")";
  if (expected.used != actual.used)
    return ::testing::AssertionFailure()
           << "the stream took " << expected.used << " bytes, the inflater says " << actual.used;
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Making streams by hand.

// Deflate's bit order: values least significant bit first, Huffman codewords
// most significant bit first.
class BitWriter {
public:
  void bits(unsigned value, unsigned count) {
    for (unsigned i = 0; i < count; i++)
      bit((value >> i) & 1u);
  }
  void codeword(unsigned code, unsigned length) {
    for (unsigned i = length; i-- > 0;)
      bit((code >> i) & 1u);
  }
  void align() {
    while (used_ != 0)
      bit(0);
  }
  void byte(unsigned char b) {
    align();
    data_.push_back(b);
  }
  Bytes finish() {
    align();
    return data_;
  }

private:
  void bit(unsigned b) {
    if (used_ == 0)
      data_.push_back(0);
    data_.back() = static_cast<unsigned char>(data_.back() | (b << used_));
    used_ = (used_ + 1) & 7u;
  }
  Bytes data_;
  unsigned used_ = 0;
};

// A canonical Huffman code from its codeword lengths.
struct Huffman {
  std::vector<unsigned> code, length;
  explicit Huffman(const std::vector<unsigned>& lengths) : code(lengths.size()), length(lengths) {
    unsigned count[16] = {0}, next[16] = {0};
    for (unsigned l : lengths)
      count[l]++;
    count[0] = 0;
    unsigned c = 0;
    for (unsigned bitsLength = 1; bitsLength < 16; bitsLength++) {
      c = (c + count[bitsLength - 1]) << 1;
      next[bitsLength] = c;
    }
    for (size_t s = 0; s < lengths.size(); s++)
      if (lengths[s] != 0)
        code[s] = next[lengths[s]]++;
  }
  void put(BitWriter& w, unsigned symbol) const { w.codeword(code[symbol], length[symbol]); }
};

const unsigned kLengthBase[31] = {3,  4,   5,   6,   7,   8,   9,   10,  11, 13, 15,
                                  17, 19,  23,  27,  31,  35,  43,  51,  59, 67, 83,
                                  99, 115, 131, 163, 195, 227, 258, 258, 258};
const unsigned kLengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                   3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0};
const unsigned kDistanceBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                    17,   25,   33,   49,    65,    97,    129,   193,
                                    257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                    4097, 6145, 8193, 12289, 16385, 24577, 24577, 24577};
const unsigned kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 13, 13};

// One symbol of a block: a literal, or a match given by its symbols and
// extra bits (putTokens ends the block itself). Symbols 286, 287 and
// distances 30, 31 are expanded the way a lenient inflater reads them (as 258
// and as symbol 29), so that the check value can be made to fit that reading.
struct Token {
  unsigned symbol;
  unsigned lengthExtra = 0;
  unsigned distance = 0;
  unsigned distanceExtra = 0;
};

Token literal(unsigned char c) { return Token{c}; }
Token match(unsigned lengthSymbol, unsigned lengthExtra, unsigned distanceSymbol,
            unsigned distanceExtra) {
  return Token{lengthSymbol, lengthExtra, distanceSymbol, distanceExtra};
}

void putTokens(BitWriter& w, const Huffman& litLen, const Huffman& distance,
               const std::vector<Token>& tokens, Bytes* content) {
  for (const Token& t : tokens) {
    litLen.put(w, t.symbol);
    if (t.symbol < 256) {
      content->push_back(static_cast<unsigned char>(t.symbol));
    } else if (t.symbol > 256) {
      unsigned index = t.symbol - 257;
      w.bits(t.lengthExtra, kLengthExtra[index]);
      distance.put(w, t.distance);
      w.bits(t.distanceExtra, kDistanceExtra[t.distance]);
      size_t length = kLengthBase[index] + t.lengthExtra;
      size_t back = kDistanceBase[t.distance] + t.distanceExtra;
      for (size_t i = 0; i < length; i++)
        content->push_back(back <= content->size() ? (*content)[content->size() - back] : 0);
    }
  }
  litLen.put(w, 256);
}

std::vector<unsigned> fixedLitLenLengths() {
  std::vector<unsigned> l(288);
  for (unsigned s = 0; s < 288; s++)
    l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return l;
}

void fixedBlock(BitWriter& w, bool last, const std::vector<Token>& tokens, Bytes* content) {
  w.bits(last, 1);
  w.bits(1, 2);
  putTokens(w, Huffman(fixedLitLenLengths()), Huffman(std::vector<unsigned>(32, 5)), tokens,
            content);
}

void storedBlock(BitWriter& w, bool last, const Bytes& data, Bytes* content) {
  w.bits(last, 1);
  w.bits(0, 2);
  w.align();
  unsigned n = static_cast<unsigned>(data.size());
  w.bits(n, 16);
  w.bits(~n & 0xFFFFu, 16);
  for (unsigned char c : data)
    w.byte(c);
  content->insert(content->end(), data.begin(), data.end());
}

// A step of the code-length part of a dynamic header: a precode symbol and
// its extra bits.
struct LengthStep {
  unsigned symbol, extra;
};

// The precode used here: complete, every symbol present (0 to 12 in four
// bits, 13 to 18 in five).
std::vector<unsigned> precodeLengths() {
  std::vector<unsigned> l(19);
  for (unsigned s = 0; s < 19; s++)
    l[s] = s < 13 ? 4 : 5;
  return l;
}

std::vector<LengthStep> plainSteps(const std::vector<unsigned>& lengths) {
  std::vector<LengthStep> steps;
  for (unsigned l : lengths)
    steps.push_back(LengthStep{l, 0});
  return steps;
}

// A block with dynamic codes. The header declares litLens.size() and
// distances.size() codes; `steps` (when given) replaces the plain listing of
// their lengths; `precode` replaces the precode lengths.
struct Dynamic {
  std::vector<unsigned> litLens, distances;
  std::vector<LengthStep> steps;
  std::vector<unsigned> precode = precodeLengths();
};

// The header of a block with dynamic codes, up to its first codeword.
void dynamicHeader(BitWriter& w, bool last, const Dynamic& d) {
  static const unsigned order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  w.bits(last, 1);
  w.bits(2, 2);
  w.bits(static_cast<unsigned>(d.litLens.size() - 257), 5);
  w.bits(static_cast<unsigned>(d.distances.size() - 1), 5);
  w.bits(19 - 4, 4);
  for (unsigned i = 0; i < 19; i++)
    w.bits(d.precode[order[i]], 3);
  Huffman pre(d.precode);
  std::vector<unsigned> all(d.litLens);
  all.insert(all.end(), d.distances.begin(), d.distances.end());
  std::vector<LengthStep> steps = d.steps.empty() ? plainSteps(all) : d.steps;
  for (const LengthStep& s : steps) {
    pre.put(w, s.symbol);
    if (s.symbol == 16)
      w.bits(s.extra, 2);
    else if (s.symbol == 17)
      w.bits(s.extra, 3);
    else if (s.symbol == 18)
      w.bits(s.extra, 7);
  }
}

void dynamicBlock(BitWriter& w, bool last, const Dynamic& d, const std::vector<Token>& tokens,
                  Bytes* content) {
  dynamicHeader(w, last, d);
  putTokens(w, Huffman(d.litLens), Huffman(d.distances), tokens, content);
}

// Complete codes of 286 literal/length and 30 distance symbols.
std::vector<unsigned> completeLitLens() {
  std::vector<unsigned> l = fixedLitLenLengths();
  l.resize(286);
  l[284] = l[285] = 7; // takes up the room of the missing 286 and 287
  return l;
}
std::vector<unsigned> completeDistances() {
  std::vector<unsigned> l(30, 5);
  l[0] = l[1] = 4; // takes up the room of the missing 30 and 31
  return l;
}

Bytes zlibStream(const Bytes& deflate, const Bytes& content, unsigned char flags = 0x9C) {
  // Sized once and filled in place: GCC 12 at -O3 mistakes an insert after
  // the two header bytes for a write out of bounds (-Warray-bounds).
  Bytes s(2 + deflate.size());
  s[0] = 0x78;
  s[1] = flags;
  std::copy(deflate.begin(), deflate.end(), s.begin() + 2);
  uLong check = adler32(adler32(0, nullptr, 0), content.data(), static_cast<uInt>(content.size()));
  for (int shift = 24; shift >= 0; shift -= 8)
    s.push_back(static_cast<unsigned char>(check >> shift));
  return s;
}

Bytes text(size_t size, unsigned seed) {
  static const char* const words[] = {"alpha ",     "beta ",   "gamma ", "delta ",   "{\"id\": ",
                                      "\"name\": ", "value, ", "\n",     "quarvel ", "zlib "};
  Bytes out;
  uint32_t state = seed * 2654435761u + 1;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    const char* w = words[(state >> 16) % 10];
    out.insert(out.end(), w, w + strlen(w));
  }
  out.resize(size);
  return out;
}

Bytes noise(size_t size, unsigned seed) {
  Bytes out(size);
  uint32_t state = seed + 7;
  for (unsigned char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<unsigned char>(state >> 24);
  }
  return out;
}

Bytes compressWith(const Bytes& content, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream s;
  memset(&s, 0, sizeof s);
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&s, content.size()));
  s.next_in = const_cast<unsigned char*>(content.data());
  s.avail_in = static_cast<uInt>(content.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The room the tool gives a stream, and the edges around the content.
std::vector<size_t> capacities(const Bytes& stream, size_t contentLength) {
  std::vector<size_t> c{stream.size() * 10, contentLength, contentLength + 1, 0};
  if (contentLength > 0)
    c.push_back(contentLength - 1);
  return c;
}

void expectSameForAll(const Bytes& stream, size_t contentLength) {
  for (size_t capacity : capacities(stream, contentLength))
    EXPECT_TRUE(sameOutcome(stream, capacity));
}

// ---------------------------------------------------------------------------
// Streams that zlib writes.

TEST(InflateTest, StreamsZlibWritesAtEveryLevelAndStrategy) {
  std::vector<Bytes> contents{Bytes(),         Bytes{'x'},       text(1000, 1),  text(100000, 2),
                              noise(20000, 3), Bytes(200000, 0), text(300000, 4)};
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const Bytes& content : contents)
    for (int level : {0, 1, 6, 9})
      for (int strategy : strategies) {
        Bytes stream = compressWith(content, level, strategy);
        Outcome expected = viaZlib(stream, content.size());
        ASSERT_TRUE(expected.ok);
        EXPECT_EQ(expected.content, content);
        expectSameForAll(stream, content.size());
      }
}

TEST(InflateTest, StreamsZlibWritesNeedNoSecondOpinion) {
  std::vector<Bytes> contents{Bytes(), text(1000, 1), text(300000, 4), noise(20000, 3)};
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const Bytes& content : contents)
    for (int level : {0, 1, 6, 9})
      for (int strategy : strategies) {
        Bytes stream = compressWith(content, level, strategy);
        unsigned long before = inflateHandedToZlib();
        Outcome o = viaInflater(stream, content.size() + 1);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.content, content);
        EXPECT_EQ(inflateHandedToZlib(), before) << level << " " << strategy;
      }
}

TEST(InflateTest, ContentExactlyFillingTheRoomIsInflated) {
  // Ten times the stream's size, as the tool asks: this content fits exactly.
  Bytes content = Bytes(2000, 'a');
  Bytes stream = compressWith(content, 6);
  ASSERT_LT(stream.size() * 10, content.size());
  size_t capacity = content.size();
  Outcome o = viaInflater(stream, capacity);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.content, content);
  EXPECT_FALSE(viaInflater(stream, capacity - 1).ok);
  EXPECT_TRUE(sameOutcome(stream, capacity));
  EXPECT_TRUE(sameOutcome(stream, capacity - 1));
}

TEST(InflateTest, EmptyContent) {
  for (int level : {0, 6}) {
    Bytes stream = compressWith(Bytes(), level);
    for (size_t capacity : {size_t{0}, size_t{1}, stream.size() * 10}) {
      Outcome o = viaInflater(stream, capacity);
      EXPECT_TRUE(o.ok);
      EXPECT_TRUE(o.content.empty());
      EXPECT_TRUE(sameOutcome(stream, capacity));
    }
  }
}

TEST(InflateTest, NoRoomAtAllFollowsZlib) {
  // uncompress() given no room inflates into a byte of its own and reports a
  // one-byte content as a success of length 0.
  Bytes one = compressWith(Bytes{'x'}, 6);
  EXPECT_TRUE(sameOutcome(one, 0));
  Bytes two = compressWith(Bytes{'x', 'y'}, 6);
  EXPECT_TRUE(sameOutcome(two, 0));
}

TEST(InflateTest, BytesAfterTheStreamAreIgnoredAndCounted) {
  Bytes content = text(5000, 5);
  Bytes stream = compressWith(content, 6);
  for (const Bytes& tail : {Bytes{0}, Bytes(7, 0xFF), compressWith(content, 6), noise(100, 6)}) {
    Bytes longer = stream;
    longer.insert(longer.end(), tail.begin(), tail.end());
    Outcome o = viaInflater(longer, longer.size() * 10);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.content, content);
    EXPECT_EQ(o.used, stream.size()); // what follows the stream is not part of it
    expectSameForAll(longer, content.size());
  }
}

// Large streams are checked on a second thread while libdeflate inflates
// them; the verdict, the content and the length of the
// stream are the same as on one thread.
TEST(InflateTest, LargeStreamsCheckedAlongsideKeepZlibsVerdict) {
  Bytes filler = text(60000, 21);
  for (unsigned symbol : {285u, 286u}) { // zlib takes 285, refuses 286
    for (bool trailing : {false, true}) {
      BitWriter w;
      Bytes content;
      for (int i = 0; i < 20; i++)
        storedBlock(w, false, filler, &content);
      fixedBlock(w, true, {literal('a'), match(symbol, 0, 0, 0)}, &content);
      Bytes stream = zlibStream(w.finish(), content);
      ASSERT_GE(stream.size(), size_t{1} << 20);
      for (int i = 0; trailing && i < 100; i++)
        stream.push_back(static_cast<unsigned char>(i));
      EXPECT_EQ(viaInflater(stream, content.size()).ok, symbol == 285);
      EXPECT_TRUE(sameOutcome(stream, content.size()));
      EXPECT_TRUE(sameOutcome(stream, content.size() - 1));
    }
  }
  Bytes content = noise(1200000, 22);
  Bytes more = text(1000000, 23);
  content.insert(content.end(), more.begin(), more.end());
  Bytes stream = compressWith(content, 6);
  ASSERT_GE(stream.size(), size_t{1} << 20);
  unsigned long before = inflateHandedToZlib();
  EXPECT_TRUE(sameOutcome(stream, content.size()));
  EXPECT_EQ(inflateHandedToZlib(), before);
}

TEST(InflateTest, StreamsCutShortAtEveryPoint) {
  for (int level : {0, 1, 6}) {
    Bytes content = text(700, 7);
    Bytes stream = compressWith(content, level);
    for (size_t cut = 0; cut < stream.size(); cut++) {
      Bytes shorter(stream.begin(), stream.begin() + static_cast<long>(cut));
      EXPECT_FALSE(viaInflater(shorter, content.size() * 2).ok) << cut;
      EXPECT_TRUE(sameOutcome(shorter, content.size() * 2)) << cut;
      EXPECT_TRUE(sameOutcome(shorter, shorter.size() * 10)) << cut;
    }
  }
}

TEST(InflateTest, EveryByteDamaged) {
  Bytes content = text(2000, 8);
  for (int level : {1, 6}) {
    Bytes stream = compressWith(content, level);
    for (size_t i = 0; i < stream.size(); i++)
      for (unsigned char flip : {0x01, 0x10, 0x80, 0xFF}) {
        Bytes damaged = stream;
        damaged[i] ^= flip;
        EXPECT_TRUE(sameOutcome(damaged, content.size() + 10)) << i << " " << int(flip);
        EXPECT_TRUE(sameOutcome(damaged, damaged.size() * 10)) << i << " " << int(flip);
      }
  }
}

TEST(InflateTest, WrongCheckValue) {
  Bytes content = text(3000, 9);
  Bytes stream = compressWith(content, 6);
  stream.back() ^= 1;
  EXPECT_FALSE(viaInflater(stream, content.size()).ok);
  expectSameForAll(stream, content.size());
}

TEST(InflateTest, HeadersOtherThan789C) {
  Bytes content = text(400, 10);
  Bytes body = compressWith(content, 6);
  // 78 01, 78 5E, 78 DA: other levels; 08 1D and 48 0D: smaller windows;
  // 88 98: a window too large; 79 9C: no deflate method; 78 9D: bad check
  // bits; 78 BB: a preset dictionary is asked for (with its identifier).
  const unsigned char headers[][2] = {{0x78, 0x01}, {0x78, 0x5E}, {0x78, 0xDA}, {0x08, 0x1D},
                                      {0x48, 0x0D}, {0x88, 0x98}, {0x79, 0x9C}, {0x78, 0x9D}};
  for (const auto& h : headers) {
    Bytes stream = body;
    stream[0] = h[0];
    stream[1] = h[1];
    expectSameForAll(stream, content.size());
  }
  Bytes dictionary = body;
  dictionary[1] = 0xBB;
  const unsigned char id[4] = {0, 0, 0, 1};
  dictionary.insert(dictionary.begin() + 2, id, id + 4);
  EXPECT_FALSE(viaInflater(dictionary, content.size() * 2).ok);
  expectSameForAll(dictionary, content.size());
}

// ---------------------------------------------------------------------------
// Streams made by hand: each corner of the format, including those where a
// lenient inflater and zlib part ways. Where zlib refuses what libdeflate
// alone would take, that is checked too, so the case is known to matter.

TEST(InflateTest, StoredFixedAndDynamicBlocksInOneStream) {
  BitWriter w;
  Bytes content;
  storedBlock(w, false, text(300, 11), &content);
  fixedBlock(w, false, {literal('a'), literal('b'), match(260, 0, 1, 0)}, &content);
  Dynamic d{completeLitLens(), completeDistances(), {}};
  dynamicBlock(w, false, d, {literal('x'), match(270, 1, 4, 1), literal('y')}, &content);
  storedBlock(w, false, Bytes(), &content);
  dynamicBlock(w, true, d, {literal('z'), match(265, 1, 1, 0)}, &content);
  Bytes stream = zlibStream(w.finish(), content);
  unsigned long before = inflateHandedToZlib();
  Outcome o = viaInflater(stream, content.size());
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.content, content);
  EXPECT_EQ(inflateHandedToZlib(), before);
  expectSameForAll(stream, content.size());
}

TEST(InflateTest, FixedBlockWithLengthSymbols286And287) {
  for (unsigned symbol : {286u, 287u}) {
    for (bool laterBlock : {false, true}) {
      BitWriter w;
      Bytes content;
      if (laterBlock) // a long block before it, so the walk must pass it
        dynamicBlock(w, false, Dynamic{completeLitLens(), completeDistances(), {}},
                     std::vector<Token>(5000, literal('q')), &content);
      fixedBlock(w, true, {literal('a'), match(symbol, 0, 0, 0)}, &content);
      Bytes stream = zlibStream(w.finish(), content);
      EXPECT_TRUE(libdeflateAccepts(stream, content.size() * 2));
      EXPECT_FALSE(viaZlib(stream, content.size() * 2).ok);
      EXPECT_FALSE(viaInflater(stream, content.size() * 2).ok);
      expectSameForAll(stream, content.size());
    }
  }
}

TEST(InflateTest, FixedBlockWithDistanceSymbols30And31) {
  for (unsigned symbol : {29u, 30u, 31u}) {
    BitWriter w;
    Bytes content;
    storedBlock(w, false, text(30000, 12), &content);
    fixedBlock(w, true, {match(257, 0, symbol, 5)}, &content);
    Bytes stream = zlibStream(w.finish(), content);
    if (symbol == 29) {
      EXPECT_TRUE(viaInflater(stream, content.size()).ok);
    } else {
      EXPECT_TRUE(libdeflateAccepts(stream, content.size()));
      EXPECT_FALSE(viaInflater(stream, content.size()).ok);
    }
    expectSameForAll(stream, content.size());
  }
}

TEST(InflateTest, DynamicHeaderDeclaringMoreThan286Or30Codes) {
  std::vector<unsigned> lit288 = fixedLitLenLengths();
  std::vector<unsigned> lit287 = lit288;
  lit287.resize(287);
  lit287[286] = 7; // complete again
  std::vector<unsigned> dist32(32, 5);
  std::vector<unsigned> dist31(31, 5);
  dist31[0] = 4;
  const Dynamic headers[] = {{lit288, completeDistances(), {}},
                             {lit287, completeDistances(), {}},
                             {completeLitLens(), dist32, {}},
                             {completeLitLens(), dist31, {}}};
  for (const Dynamic& d : headers) {
    for (bool last : {true, false}) {
      BitWriter w;
      Bytes content;
      dynamicBlock(w, last, d, {literal('a'), match(258, 0, 0, 0)}, &content);
      if (!last)
        fixedBlock(w, true, {literal('b')}, &content);
      Bytes stream = zlibStream(w.finish(), content);
      EXPECT_TRUE(libdeflateAccepts(stream, content.size()));
      EXPECT_FALSE(viaInflater(stream, content.size() * 4).ok);
      expectSameForAll(stream, content.size());
    }
  }
}

TEST(InflateTest, CodeLengthRunsPastTheDeclaredCount) {
  // Two distance codes of one bit, then zeros for the other 28 declared
  // distances: a run of exactly 28 is right, a run of 38 reaches past them.
  std::vector<unsigned> dists(30, 0);
  dists[0] = dists[1] = 1;
  for (unsigned run : {28u, 38u}) {
    std::vector<LengthStep> steps = plainSteps(completeLitLens());
    steps.push_back(LengthStep{1, 0});
    steps.push_back(LengthStep{1, 0});
    steps.push_back(LengthStep{18, run - 11});
    BitWriter w;
    Bytes content;
    dynamicBlock(w, true, Dynamic{completeLitLens(), dists, steps},
                 {literal('a'), literal('b'), match(257, 0, 1, 0)}, &content);
    Bytes stream = zlibStream(w.finish(), content);
    if (run == 38) {
      EXPECT_TRUE(libdeflateAccepts(stream, 100));
    }
    EXPECT_EQ(viaInflater(stream, 100).ok, run == 28);
    expectSameForAll(stream, content.size());
  }
}

TEST(InflateTest, RepeatOfAPreviousLengthFirst) {
  std::vector<LengthStep> steps{{16, 0}};
  std::vector<unsigned> lits = completeLitLens();
  for (size_t i = 3; i < lits.size(); i++)
    steps.push_back(LengthStep{lits[i], 0});
  for (unsigned l : completeDistances())
    steps.push_back(LengthStep{l, 0});
  BitWriter w;
  Bytes content;
  dynamicBlock(w, true, Dynamic{lits, completeDistances(), steps}, {literal('a')}, &content);
  Bytes stream = zlibStream(w.finish(), content);
  expectSameForAll(stream, content.size());
}

TEST(InflateTest, SingleCodewordCodes) {
  // A literal/length code of the end-of-block symbol alone, one bit long:
  // zlib reads the codeword as 0 and refuses 1.
  std::vector<unsigned> onlyEnd(257, 0);
  onlyEnd[256] = 1;
  for (unsigned bit : {0u, 1u}) {
    BitWriter w;
    dynamicHeader(w, true, Dynamic{onlyEnd, {0}, {}}); // one distance code length: 0
    w.bits(bit, 1);
    Bytes stream = zlibStream(w.finish(), Bytes());
    if (bit == 1) {
      EXPECT_TRUE(libdeflateAccepts(stream, 10));
    }
    EXPECT_EQ(viaInflater(stream, 10).ok, bit == 0);
    expectSameForAll(stream, 0);
  }
  // A distance code of one symbol, one bit long, used with either bit.
  for (unsigned bit : {0u, 1u}) {
    BitWriter w;
    Bytes content;
    dynamicHeader(w, true, Dynamic{completeLitLens(), {1}, {}});
    Huffman lit(completeLitLens());
    lit.put(w, 'a');
    content.push_back('a');
    lit.put(w, 257); // length 3
    w.bits(bit, 1);  // the distance codeword
    content.insert(content.end(), 3, 'a');
    lit.put(w, 256);
    Bytes stream = zlibStream(w.finish(), content);
    if (bit == 1) {
      EXPECT_TRUE(libdeflateAccepts(stream, 10));
    }
    EXPECT_EQ(viaInflater(stream, 40).ok, bit == 0);
    expectSameForAll(stream, content.size());
  }
}

TEST(InflateTest, NoDistanceCodes) {
  // Every distance length 0: fine for a block of literals, refused by zlib
  // as soon as a length appears.
  for (bool withMatch : {false, true}) {
    BitWriter w;
    Bytes content;
    std::vector<Token> tokens{literal('a'), literal('b')};
    if (withMatch)
      tokens.push_back(match(257, 0, 0, 0));
    Dynamic d{completeLitLens(), std::vector<unsigned>(1, 0), {}};
    dynamicBlock(w, true, d, tokens, &content);
    Bytes stream = zlibStream(w.finish(), content);
    if (withMatch) {
      EXPECT_TRUE(libdeflateAccepts(stream, 40));
    }
    EXPECT_EQ(viaInflater(stream, 40).ok, !withMatch);
    expectSameForAll(stream, content.size());
  }
}

TEST(InflateTest, CodesThatDoNotFillTheCodeSpace) {
  // Over-subscribed and incomplete literal/length codes, a code without the
  // end-of-block symbol, and an incomplete precode.
  std::vector<unsigned> over = completeLitLens();
  over[0] = 7;
  std::vector<unsigned> under = completeLitLens();
  under[0] = 9;
  std::vector<unsigned> noEnd = completeLitLens();
  noEnd[256] = 0;
  for (const std::vector<unsigned>& lits : {over, under, noEnd}) {
    BitWriter w;
    Bytes content;
    dynamicBlock(w, true, Dynamic{lits, completeDistances(), {}}, {literal('a')}, &content);
    Bytes stream = zlibStream(w.finish(), content);
    EXPECT_FALSE(viaInflater(stream, 100).ok);
    expectSameForAll(stream, content.size());
  }
  Dynamic incompletePrecode{completeLitLens(), completeDistances(), {}};
  incompletePrecode.precode[18] = 6;
  BitWriter w;
  Bytes content;
  dynamicBlock(w, true, incompletePrecode, {literal('a')}, &content);
  Bytes stream = zlibStream(w.finish(), content);
  expectSameForAll(stream, content.size());
}

TEST(InflateTest, DistanceBeforeTheStartOfTheContent) {
  for (unsigned back : {0u, 1u}) {
    BitWriter w;
    Bytes content;
    std::vector<Token> tokens;
    if (back == 1)
      tokens.push_back(literal('a'));
    tokens.push_back(match(257, 0, 1, 0)); // distance 2
    fixedBlock(w, true, tokens, &content);
    Bytes stream = zlibStream(w.finish(), content);
    EXPECT_FALSE(viaInflater(stream, 100).ok);
    expectSameForAll(stream, content.size());
  }
}

TEST(InflateTest, ReservedBlockTypeAndBadStoredLength) {
  BitWriter reserved;
  reserved.bits(1, 1);
  reserved.bits(3, 2);
  reserved.bits(0, 16);
  expectSameForAll(zlibStream(reserved.finish(), Bytes()), 0);

  Bytes content;
  BitWriter stored;
  storedBlock(stored, true, text(50, 13), &content);
  Bytes stream = zlibStream(stored.finish(), content);
  EXPECT_TRUE(viaInflater(stream, content.size()).ok);
  stream[4] ^= 0x01; // NLEN no longer the complement of LEN
  EXPECT_FALSE(viaInflater(stream, content.size()).ok);
  expectSameForAll(stream, content.size());
}

TEST(InflateTest, LongCodewordsAndAllLengthAndDistanceSymbols) {
  // Literals 0 to 7 in 1 to 8 bits take 255/256 of the code space; the
  // end-of-block symbol in 9 bits and 64 symbols in 15 bits take the rest.
  std::vector<unsigned> lits(286, 0);
  for (unsigned s = 0; s < 8; s++)
    lits[s] = 1 + s;
  lits[256] = 9;
  for (unsigned s = 8; s < 43; s++)
    lits[s] = 15;
  for (unsigned s = 257; s < 286; s++)
    lits[s] = 15;
  unsigned long kraft = 0;
  for (unsigned l : lits)
    if (l != 0)
      kraft += 1ul << (15 - l);
  ASSERT_EQ(kraft, 1ul << 15);

  // Every literal of the code, then every length symbol and every distance
  // symbol with their largest extra values, far enough into the content.
  std::vector<Token> tokens;
  for (unsigned c = 0; c < 43; c++)
    tokens.push_back(literal(static_cast<unsigned char>(c)));
  for (unsigned s = 257; s < 286; s++)
    tokens.push_back(match(s, (1u << kLengthExtra[s - 257]) - 1, (s - 257) % 30,
                           (1u << kDistanceExtra[(s - 257) % 30]) - 1));
  for (unsigned d = 0; d < 30; d++)
    tokens.push_back(match(260, 0, d, (1u << kDistanceExtra[d]) - 1));
  BitWriter w;
  Bytes content;
  storedBlock(w, false, text(33000, 14), &content);
  dynamicBlock(w, false, Dynamic{lits, completeDistances(), {}}, tokens, &content);
  fixedBlock(w, true, {literal('!')}, &content);
  Bytes stream = zlibStream(w.finish(), content);
  unsigned long before = inflateHandedToZlib();
  Outcome o = viaInflater(stream, content.size());
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.content, content);
  EXPECT_EQ(inflateHandedToZlib(), before); // walked, long codewords and all
  expectSameForAll(stream, content.size());
}

} // namespace
