// Recognising and restoring one zlib-compressed file.
#ifndef QUARVEL_EXTRACT_H
#define QUARVEL_EXTRACT_H

#include "../platform/platform.h"
#include "../platform/report.h"

#include <stddef.h>

// True when the file can be opened, is at least 4 bytes long (and shorter
// than 2 GiB) and begins with the zlib header bytes 0x78 0x9C.
bool isZlibFile(const char* path);

// Inflates the file whole and writes the content to path + ".extracted"; with
// runSettings.replaceOriginals, the output then takes the compressed file's
// place. True once the inflated content is written, false otherwise.
bool extractFile(const char* path);

// Where the buffers of one file come from, and go back to: the heap for the
// walk's own reading, a pool within a budget for the read-ahead.
struct Buffers {
  unsigned char* (*obtain)(void* context, size_t* size); // may round *size up
  void (*giveBack)(void* context, void* buffer, size_t size);
  void* context;
};

// What reading and inflating one open file came to. The walk's own
// extraction and the read-ahead both come to it through inflateOpenFile, so
// they decide alike, byte for byte.
struct Inflation {
  bool recognised;        // it begins 78 9C: a compressed file
  NotRestored failure;    // none: inflated
  int error;              // the system's reason for a failure to read, or 0
  const char* detail;     // zlib's words for damage, or null
  unsigned char* content; // the inflated content (failure none), in a buffer
  size_t contentCapacity; // of this many bytes, from the Buffers given
  size_t contentLength;
  size_t streamLength; // bytes of the file the stream took
  double readSeconds;  // time spent reading it (waiting, where reads wait)
};

// Reads the open file `input` from its start and, when it is a zlib stream
// the tool takes on (4 bytes or more, under 2 GiB, beginning 78 9C),
// inflates it into a buffer ten times its size. A file that is not one is
// read no further than its first two bytes (small ones are read whole at
// once). Learns who may read it (readInputAccess) once it is known to be
// one. Closes `input` once it is read whole. Fills `result`; the content's
// buffer then belongs to the caller.
void inflateOpenFile(InputFile* input, const Buffers& buffers, Inflation* result);

#endif
