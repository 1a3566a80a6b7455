// Reading ahead: while the main thread writes one file's content, worker
// threads open, read and inflate the files that come after it in the
// listing, each into buffers of its own. They only read: every change to
// the tree, and every line printed, stays with the main thread, in the
// order of the walk.
//
// Nothing read ahead is taken on trust. At its turn, the file's name is
// looked up again; what was read ahead is used only when it still names the
// very file that was read (see sameFileAtTurn) and nothing this run has done
// since touched its name. Otherwise the file is read again, as it
// would have been without read-ahead. Names ending in ".extracted", links
// and files with more than one name are never read ahead: this run may
// change them before the walk gets there.
#ifndef QUARVEL_READAHEAD_H
#define QUARVEL_READAHEAD_H

#include "../platform/platform.h"

#include <stddef.h>

// Starts the workers: as many as QUARVEL_WORKERS says (0: nothing is read
// ahead; at most 16), else 16. While reads do not wait, only as many of them
// prepare files at once as there are processors besides the walk's, and
// the walk prepares the next file itself rather than wait for one; reads
// that wait put more of them to work.
// stopReadAhead lets them finish what they are reading and ends them.
void startReadAhead();
void stopReadAhead();

// The read-ahead of one open listing, for the walk. topUp hands the workers
// the files the listing holds ahead of the walk, up to a bounded number and
// as far as the next folder the walk will enter (the walk gets to files
// beyond it only after the whole folder). Whatever was read ahead and not
// taken is dropped when it ends, which must be before the listing is
// closed.
class ListingReadAhead {
public:
  ListingReadAhead(HANDLE listing, const char* searchSpec);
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
  bool ended_;                 // at the listing's end
  char folderAhead_[MAX_PATH]; // a folder the walk will enter first, or ""
  bool inFolderAhead_;         // the walk is at that folder
  bool held_;                  // see QUARVEL_READ_AHEAD_HOLD in readahead.cpp
};

// What a worker made of one file.
struct FileReadAhead {
  InputFile input;        // as the worker opened it (closed since)
  bool zlibStream;        // false: not a stream the tool takes on
  unsigned char* content; // the inflated content (zlibStream), in a buffer
  size_t bufferSize;      // of this many bytes, kept by the read-ahead
  size_t contentLength;
  size_t streamLength; // input bytes the stream took
};

// The read-ahead result for `path`, for the extraction: waits while a worker
// is still at it. null when there is none (the file is read the ordinary
// way), and dropped as well when a stands() check fails. Gives back the
// memory it held, the content's included, when it ends.
class TakenReadAhead {
public:
  explicit TakenReadAhead(const char* path);
  ~TakenReadAhead();
  TakenReadAhead(const TakenReadAhead&) = delete;
  TakenReadAhead& operator=(const TakenReadAhead&) = delete;
  // Whether it stands for the file at `path` now (see sameFileAtTurn),
  // which fills `input`; when not, it is dropped.
  bool stands(const char* path, InputFile* input);
  FileReadAhead* file() const;

private:
  struct ReadAheadJob* job_;
};

// Names this run has changed (created, deleted, renamed over): what was
// read ahead under such a name before the change is not used.
void noteNameChanged(const char* path);

#endif
