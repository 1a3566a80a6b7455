// What a file must be for the extraction to take it on, shared by the walk's
// turn and the threads ahead of it, so that both take on exactly the same files.
#ifndef QUARVEL_FILE_LIMITS_H
#define QUARVEL_FILE_LIMITS_H

#include <stddef.h>

// Sizes are kept below 2 GiB: the length of a larger file would not survive
// the 32-bit size the tool has always used, and a prefix of it must never
// stand in for the whole file.
constexpr long long kMaxSize = 0x7FFFFFFFLL;
constexpr long long kMinSize = 4;

// Content may be at most ten times the file.
constexpr size_t kExpansion = 10;

// Files up to this size are read whole at once, their first two bytes
// looked at in the buffer: one read in place of two. A larger file is
// looked at first, so that one that is no zlib stream is neither read nor
// given a buffer.
constexpr size_t kReadAtOnce = size_t{16} << 10;

#endif
