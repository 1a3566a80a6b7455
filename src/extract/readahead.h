// Reading ahead: while the walk (the main thread) writes one file's
// content, worker threads open, read and inflate the files that come after
// it in the listing, each into buffers of their own. They only read: every
// change to the tree, and every line printed, stays with the walk, in the
// order of the walk, exactly as without them. Why a result prepared ahead
// may stand in for the walk's own reading, and the checks that make sure it
// may, are written down once, at the top of readahead.cpp.
//
// Read-ahead is kept only where it gains: the run measures, as it goes,
// how fast the walk gets on with and without it (and with more reads at
// once where reads wait), and keeps the better.
#ifndef QUARVEL_READAHEAD_H
#define QUARVEL_READAHEAD_H

#include "../platform/platform.h"
#include "extract.h"

#include <stddef.h>

#include <string>

// Starts the workers: as many as QUARVEL_WORKERS says (0: nothing is read
// ahead; at most 16), else 16, as the process's descriptors allow. How many
// of them prepare files at once follows what the run measures.
// stopReadAhead ends them: it lets them finish what they are reading, except
// when the run was asked to stop (then it leaves them, as the process ends).
// With QUARVEL_READ_AHEAD_REPORT naming a file, it appends one line there
// saying who prepared the files and how long the walk waited (for the
// benchmark).
void startReadAhead();
void stopReadAhead();

// The read-ahead of one open listing, for the walk. topUp hands the workers
// the files the listing holds after the walk's entry, up to a bounded number
// and as far as the next folder the walk will enter (the walk gets to files
// beyond it only after the whole folder). Whatever was read ahead and not
// taken is dropped when it ends, which must be before the listing is
// closed.
class ListingReadAhead {
public:
  // `folder`: the text the walk puts before each entry's name.
  ListingReadAhead(HANDLE listing, const char* searchPath, const char* folder);
  ~ListingReadAhead();
  ListingReadAhead(const ListingReadAhead&) = delete;
  ListingReadAhead& operator=(const ListingReadAhead&) = delete;
  // `current`: the entry the walk is about to deal with.
  void topUp(const WIN32_FIND_DATAA& current);

private:
  void letFolderGo();
  HANDLE listing_;
  struct FolderUse* folder_; // the listing's folder, held for the workers while they may need it
  HANDLE lookAhead_;
  bool ended_;                 // the look-ahead is at the listing's end
  char folderAhead_[MAX_PATH]; // the folder the look-ahead stopped at, or ""
  bool held_;                  // see QUARVEL_READ_AHEAD_HOLD in readahead.cpp
  std::string folderPath_;     // see QUARVEL_READ_AHEAD_SKIP in readahead.cpp
};

// What was made of one file ahead of its turn.
struct FileReadAhead {
  Inflation inflation; // as the walk's own reading would have come to it
  void* access;        // who may read it (see readInputAccess)
};

// The read-ahead result for `path`, for the extraction: waits while a
// worker is still at it. Gives back what it held when it ends.
class TakenReadAhead {
public:
  explicit TakenReadAhead(const char* path);
  ~TakenReadAhead();
  TakenReadAhead(const TakenReadAhead&) = delete;
  TakenReadAhead& operator=(const TakenReadAhead&) = delete;
  // The result, when there is one and it stands for the file at `path` now
  // (see readahead.cpp), with `input` filled as openInput fills it (not
  // open); otherwise null, and the file is read the ordinary way.
  const FileReadAhead* stands(const char* path, InputFile* input);

private:
  struct ReadAheadJob* job_;
};

// Names this run has changed (created, deleted, renamed over): what was
// read ahead under such a name before the change is not used.
void noteNameChanged(const char* path);

// The length of the file at its turn (or 0), for the measure of the pace.
void noteFileSize(long long size);

#endif
