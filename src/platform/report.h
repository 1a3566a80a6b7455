// What the run could not do, told on standard error, in one place.
//
// The extraction returns what became of each file as a value (FileResult);
// the walk, which knows the path, has it reported here, in the walk's order,
// on its own thread. Standard output (the transcript) never carries any of
// it. When nothing went wrong nothing is written, unless standard error is a
// terminal: then a count closes the run.
#ifndef QUARVEL_REPORT_H
#define QUARVEL_REPORT_H

#include <string>

// Why a file that begins with the zlib header was not restored.
enum class NotRestored {
  none,
  cannotRead,          // reading it failed (error)
  changedWhileRead,    // fewer bytes could be read than it had when measured
  tooLarge,            // 2 GiB or larger
  noMemory,            // its buffers could not be obtained
  tooLargeForZlib,     // ten times its size is more than zlib's lengths hold
  zlibRefused,         // the zlib library does not accept this build
  outputNameTooLong,   // "<name>.extracted" is longer than the file system allows
  earlierOutputStays,  // an earlier output holds the name and cannot be deleted (error)
  earlierOutputTheirs, // ... and it is another user's, which its owner could not delete
  outputNameTaken,     // another file holds the output's name in another case (a folder
                       // that does not tell case apart)
  damaged,             // the stream is damaged (detail: zlib's words, if any)
  cutShort,            // the stream ends before its end
  overTenfold,         // the content is longer than ten times the file
  cannotWriteOutput,   // the output cannot be created, written or flushed (error)
};

// Why, with --replace, a compressed file whose content was written was kept.
enum class Kept {
  none,
  readOnly,
  trailingBytes, // bytes follow the stream: replacing would lose them
  changed,       // it changed, or went, while it was restored
  cannotRename,  // the rename over it failed (error)
  flushFailed,   // the output could not be made durable (error); it was deleted (told as not
                 // restored)
  outputGone,    // the output name no longer holds the output written
  notTheirs,     // another user's entry holds its name, which its owner could not replace
};

// What became of one file the walk handed to the extraction.
struct FileResult {
  bool restored = false;    // its content was written ("Ok.")
  bool recognised = false;  // it begins 78 9C: a compressed file
  bool linkRefused = false; // a link that is not followed (see openInput)
  int unreadable = 0;       // it could not be looked at: the system's reason (0: it could)
  NotRestored notRestored = NotRestored::none;
  Kept kept = Kept::none;
  int error = 0;                // the system's reason for notRestored or kept, or 0
  const char* detail = nullptr; // zlib's words for damage, or null
  bool earlierOutputDeleted = false;
  int timesNotSet = 0; // why its output could not take the compressed file's times, or 0
  std::string outputName; // its output's name ("<name>.extracted", or a shorter one)
};

// Reports what became of `path` (the file the walk handed to the extraction)
// and counts it.
void reportFile(const char* path, const FileResult& result);

// A folder that cannot be searched: `error` is the system's reason (ESTALE:
// it is no longer the folder that its parent's listing found).
void reportFolderNotSearched(const char* directory, int error);
// A folder whose listing broke off: the entries after `error` are missed.
void reportFolderCutShort(const char* directory, int error);

// Entries of `directory` the listing passed over: their names cannot be
// delivered (longer than 259 bytes, or not valid in the system's encoding).
void reportNamesPassedOver(const char* directory, unsigned count);

// Command-line arguments beyond the two positional ones: `count` of them,
// the first `listed` (at most) in `arguments`.
void reportIgnoredArguments(int count, char** arguments, int listed);

// Folders a listing left out because their names do not match the pattern.
void noteFoldersLeftOut(unsigned count);

// The file pattern given names a folder: perhaps meant as another start
// directory. Said, not refused.
void reportPatternNamesAFolder(const char* pattern);

// On a terminal, before the walk: the run replaces files in place.
void reportReplacing();

// The run was asked to stop by `signal` and stopped between two files;
// `outputClosed`: standard output went (a closed pipe), so nobody saw which
// files the transcript showed.
void reportInterrupted(int signal, bool outputClosed);

// Writing standard output failed with `error` (a full disk under a log, say;
// a closed pipe is a stop of its own): said once, and the exit status is 1.
// The restore goes on; the transcript is incomplete.
void reportTranscriptFailed(int error);
// Writes out what standard output still holds, and says so if that fails.
void finishTranscript();

// The run ran out of memory (for a listing, or a name) and stopped after the
// last file shown.
void reportOutOfMemory();

// The closing lines, after the transcript's last line: the count, what was
// not done counted by reason, and folders the pattern (`pattern`) left out.
void reportSummary(const char* pattern);

// The exit status the run has earned: 0 when everything found was restored
// and every folder searched, 1 when anything was named as not done.
int runExitStatus();

#endif
