// Fuzz target: arbitrary bytes through the recognition and extraction of one
// file. The bytes are written to a file; isZlibFile and extractFile run on
// it; the result and every file left behind are compared with what a
// streaming zlib inflate of the same bytes says they must be:
//
//   recognised  the file has at least 4 bytes and begins 0x78 0x9C;
//   extracted   recognised, the stream is complete with a matching check
//               value (bytes after it are allowed), and its content is at
//               most ten times the file's size.
//
// Extracted: the output (or, with --replace, the file itself, unless bytes
// follow the stream: then it is kept whole) holds exactly that content. Not extracted: no output
// exists and the file is unchanged; an output left by an earlier run stays only if the file was not
// recognised. Any difference aborts, which the fuzzer reports as a crash.
#include "platform/platform.h"

#include "driver/settings.h"
#include "extract/extract.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

struct Scratch {
  std::string directory;
  std::string input;
  std::string output;

  Scratch() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : P_tmpdir) + "/quarvel-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    directory = name.data();
    input = directory + "/in.z";
    output = input + ".extracted";
  }
  ~Scratch() {
    unlink(output.c_str());
    unlink(input.c_str());
    rmdir(directory.c_str());
  }
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "extract_fuzz: %s\n", what);
  abort();
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    fail("cannot write the input");
  size_t done = 0;
  while (done < size) {
    ssize_t wrote = write(fd, data + done, size - done);
    if (wrote <= 0)
      fail("cannot write the input");
    done += static_cast<size_t>(wrote);
  }
  close(fd);
}

// The file's bytes, or false when it does not exist.
bool readFile(const std::string& path, std::vector<unsigned char>* bytes) {
  bytes->clear();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0)
    return false;
  unsigned char chunk[65536];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0)
    bytes->insert(bytes->end(), chunk, chunk + got);
  close(fd);
  return true;
}

bool same(const std::vector<unsigned char>& bytes, const uint8_t* data, size_t size) {
  return bytes.size() == size && (size == 0 || memcmp(bytes.data(), data, size) == 0);
}

// zlib is not instrumented, so the fuzzer cannot see how far an inflate got;
// one branch per outcome lets it keep the inputs that reach a new one.
void noteOutcome(int result, size_t produced, size_t cap) {
  static volatile unsigned seen[12];
  size_t bucket = produced == 0 ? 0 : produced <= cap / 2 ? 1 : produced <= cap ? 2 : 3;
  switch (result) {
  case Z_STREAM_END:
    if (bucket == 0)
      ++seen[0];
    else if (bucket == 1)
      ++seen[1];
    else if (bucket == 2)
      ++seen[2];
    else
      ++seen[3];
    break;
  case Z_DATA_ERROR:
    if (bucket == 0)
      ++seen[4];
    else if (bucket == 1)
      ++seen[5];
    else
      ++seen[6];
    break;
  case Z_BUF_ERROR:
    if (bucket == 0)
      ++seen[7];
    else if (bucket == 1)
      ++seen[8];
    else
      ++seen[9];
    break;
  default:
    ++seen[result == Z_OK ? 10 : 11];
  }
}

// Streaming inflate, independent of the one-call inflate the tool uses:
// true with the content when the stream is complete, its check value
// matches and the content is at most `cap` bytes; `*trailing` tells whether
// bytes follow the stream.
bool referenceInflate(const uint8_t* data, size_t size, size_t cap,
                      std::vector<unsigned char>* content, bool* trailing) {
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  if (inflateInit(&stream) != Z_OK)
    fail("inflateInit");
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  unsigned char chunk[4096];
  int result;
  do {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    content->insert(content->end(), chunk, chunk + (sizeof chunk - stream.avail_out));
  } while (result == Z_OK && content->size() <= cap);
  *trailing = stream.avail_in > 0;
  inflateEnd(&stream);
  noteOutcome(result, content->size(), cap);
  return result == Z_STREAM_END && content->size() <= cap;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20)
    return 0; // the tenfold buffer stays small
  Scratch& files = scratch();
  // The shape of the run follows from the input, so every input replays
  // exactly: with --replace for odd sizes, an output of an earlier run
  // present for sizes one more than a multiple of three.
  bool replace = size % 2 == 1;
  bool stale = size % 3 == 1;
  const uint8_t staleBytes[] = {'s', 't', 'a', 'l', 'e'};
  writeFile(files.input, data, size);
  if (stale)
    writeFile(files.output, staleBytes, sizeof staleBytes);

  bool recognised = size >= 4 && data[0] == 0x78 && data[1] == 0x9C;
  std::vector<unsigned char> content;
  bool trailing = false;
  bool extractable = recognised && referenceInflate(data, size, size * 10, &content, &trailing);

  if (isZlibFile(files.input.c_str()) != recognised)
    fail("isZlibFile disagrees with the header rule");
  FileResult result;
  if (extractFile(files.input.c_str(), replace, &result) != extractable)
    fail(extractable ? "a complete stream within the tenfold limit was not extracted"
                     : "extracted what a streaming inflate refuses");

  std::vector<unsigned char> atInput, atOutput;
  bool inputThere = readFile(files.input, &atInput);
  bool outputThere = readFile(files.output, &atOutput);
  if (extractable && replace && !trailing) {
    if (!inputThere || atInput != content || outputThere)
      fail("after --replace the file does not hold exactly the content");
  } else if (extractable) {
    if (!outputThere || atOutput != content)
      fail("the output does not hold exactly the content");
    if (!inputThere || !same(atInput, data, size))
      fail("the compressed file changed");
  } else {
    if (!inputThere || !same(atInput, data, size))
      fail("a file that was not extracted changed");
    bool staleKept = stale && !recognised;
    if (outputThere != staleKept || (staleKept && !same(atOutput, staleBytes, sizeof staleBytes)))
      fail(staleKept ? "an output of an earlier run was touched for an unrecognised file"
                     : "an output exists for a file that was not extracted");
  }
  unlink(files.output.c_str());
  unlink(files.input.c_str());
  return 0;
}
