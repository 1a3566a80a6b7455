// Recognising and restoring one zlib-compressed file.
#ifndef QUARVEL_EXTRACT_H
#define QUARVEL_EXTRACT_H

#include "../platform/platform.h"
#include "../platform/report.h"

#include <stddef.h>

#include <string>

// True when the file can be opened, is at least 4 bytes long (and shorter
// than 2 GiB) and begins with the zlib header bytes 0x78 0x9C.
bool isZlibFile(const char* path);

// Whether the output name of the file `name` is its own: no other name of
// a folder can have the same output name, so that the output may take it
// ahead of the file's turn. Not so for a name of the shape the shorter form
// of an output name has before ".extracted" (ending in "~" and eight
// hexadecimal digits), and, with `replace`, for a name too long to take
// ".extracted", whose output takes that shorter form: "<long>" and the
// short name "<first 100 bytes of long>~<hash>" share the output name
// "<first 100 bytes of long>~<hash>.extracted".
bool outputNameIsItsOwn(const char* name, bool replace);

// Where the buffers of one file come from, and go back to. `admit` is asked
// once for a file that is to be read, with what its buffers may come to (its
// size and ten times that), before anything of it is read, and may wait
// until that much memory is free; false when the file is not to be read
// now (ahead of its turn, one too large to share the memory with others: it
// waits for its turn, as if its buffers could not be had). `release` gives
// back what was admitted.
struct Buffers {
  bool (*admit)(void* context, size_t bytes);
  void (*release)(void* context, size_t bytes);
  void* context;
};

// What restoring one file leaves for its turn when it was begun ahead of
// it (see walk.cpp): nothing (it is done), all of it (it is done again at
// its turn, from the start: it could not be done ahead), its output's name
// (the output is complete, and an earlier one holds the name), the earlier
// output of a file that failed (which goes), or the replacement of the
// compressed file by its output.
enum class Left { nothing, everything, naming, earlierOutput, replacing };

// One file's restore, from its start (ahead of its turn, or at it) to its
// end (at its turn).
struct Restore {
  FolderHold folder;
  std::string name; // in the folder
  bool replace;     // --replace
  Left left = Left::everything;
  FileResult result;
  InputFile input = {}; // as it was read (closed once read)
  OutputFile output = {};
  bool outputOpen = false; // `output` is complete and not yet named
  bool replacing = false;  // the output is to take the compressed file's name
  bool shortened = false;  // `result.outputName` is the shorter form
  Replaced replaced = {};  // what the replace step did
  Restore() = default;
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;
  ~Restore();
  // The output's name: "<name>.extracted", or the shorter form (once the
  // file is known to be a stream).
  const std::string& outputName() const;
};

// Restores the file `restore->name` of `restore->folder`: inflates it whole
// and writes the content to "<name>.extracted"; with `restore->replace`, the
// output then takes the compressed file's place. Ahead of its turn it does
// only what cannot change what the files before it meet, and sets
// `restore->left` to what remains; at its turn it does all that remains
// (the whole restore, or what was left ahead). True once the inflated
// content is written (at its turn: and, with --replace, the replacement
// carried out or held for its group); what became of the file is in
// `restore->result` (`restored` there once the transcript may show "Ok.").
bool extractFile(Restore* restore, Turn turn, const Buffers& buffers);

// Once a replacement held for its group has been carried out (see
// completeReplacements): what became of it, in `restore->result`.
void settleReplacement(Restore* restore);

// The whole restore of the file at `path`, outside a walk (for tools and
// tests): its folder opened by the path, at its turn.
bool extractFile(const char* path, bool replace, FileResult* result);

// Gives back the buffers the calling thread keeps for small files (they are
// made again when next needed): a step tried again for want of memory has
// them back, as the one-thread run may not have made them yet.
void releaseThreadBuffers();

// Undoes what restoring a file did ahead of its turn (its output, named or
// not), when the run will not show it: the run stops before its turn, or
// it is to be done again at its turn.
void undoAhead(Restore* restore);

// What reading and inflating one open file came to.
struct Inflation {
  bool recognised;        // it begins 78 9C: a compressed file
  NotRestored failure;    // none: inflated
  int error;              // the system's reason for a failure to read, or 0
  const char* detail;     // zlib's words for damage, or null
  unsigned char* content; // the inflated content (failure none), to be given back
  size_t contentCapacity; // of this many bytes (releaseBuffer)
  size_t contentLength;
  size_t streamLength; // bytes of the file the stream took
  size_t admitted;     // memory admitted for it (Buffers), to be released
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
