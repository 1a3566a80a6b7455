// One-call inflate of a whole zlib stream from memory into memory.
#ifndef QUARVEL_INFLATE_H
#define QUARVEL_INFLATE_H

#include <stddef.h>

// Whether an output capacity can be handed to the inflater at all (zlib's
// length type must hold it, since zlib may be asked to inflate any stream).
bool inflateCapacityFits(size_t capacity);

// What inflating a whole stream came to: the content (as zlib's
// uncompress() gives it), a stream zlib refuses, or no memory for the
// inflater's own state (which says nothing about the stream).
enum class Inflated { ok, refused, noMemory };

// Inflates the zlib stream at the start of `input` into `output`, which has
// room for `*outputLength` bytes; on success sets `*outputLength` to the
// number of bytes inflated and, when `inputUsed` is given, `*inputUsed` to
// the number of input bytes the stream took (header and check value
// included). ok exactly when zlib's uncompress() returns Z_OK for the same
// bytes and capacity: the stream is complete, its check value matches and
// its content fits. Bytes after the stream are not inflated.
Inflated inflateWhole(unsigned char* output, size_t* outputLength, const unsigned char* input,
                      size_t inputLength, size_t* inputUsed = nullptr);

// The same with zlib itself, whichever inflater the build uses.
Inflated zlibInflateWhole(unsigned char* output, size_t* outputLength,
                          const unsigned char* input, size_t inputLength,
                          size_t* inputUsed = nullptr);

// Why zlib refuses a stream: what its own streaming inflate meets first, in
// the order uncompress() would (content past `capacity`, damage, or the end
// of the input before the end of the stream); or that it had no memory to
// tell. `*message` is set to zlib's words for the damage, when it has any.
enum class InflateFailure { damaged, cutShort, tooLong, noMemory };
InflateFailure whyInflateFails(const unsigned char* input, size_t inputLength, size_t capacity,
                               const char** message);

// Whether this zlib library accepts the stream record the tool was built
// with: ok, refused (another major version), or noMemory (no answer: asked
// again next time). From any thread.
Inflated zlibAccepted();

// How many streams a faster inflater has handed back to zlib so far, for
// zlib's own verdict; always 0 when zlib is the inflater. For tests: a
// stream that zlib wrote should never need it.
unsigned long inflateHandedToZlib();

#endif
