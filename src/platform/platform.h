// The platform layer. Include this header first in every source file.
//
// The driver, the walk and the extraction are written against a handful of
// Windows calls (FindFirstFileA, FindNextFileA, FindClose,
// GetCurrentDirectoryA). On Windows those are the real Win32 functions; on
// POSIX systems platform_posix.cpp supplies them with the same contracts.
// The few file operations that need more care than the plain runtime calls
// give (exclusive creation, checked writes, flushing to disk, replacing the
// original only if it is still the file that was read) are declared at the
// bottom and implemented once per platform.
#ifndef QUARVEL_PLATFORM_H
#define QUARVEL_PLATFORM_H

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <errno.h>
#include <io.h>
#include <stdlib.h>
// msvcrt has no ESTALE: a number of the tool's own for a folder that is no
// longer the one its parent's listing found (the report words it itself).
#ifndef ESTALE
#define ESTALE 0x10001
#endif
#else
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <signal.h>
#include <stdint.h>
#include <time.h>
#endif

#include <stddef.h>
#include <stdio.h>

#include <string>

#ifdef _WIN32

// The directory separator as a string, to be pasted into formats.
#define QV_SEP "\\"

#else // POSIX: the Windows vocabulary the rest of the tool is written in.

#define QV_SEP "/"

typedef uint32_t DWORD;
typedef int BOOL;
typedef void* HANDLE;

// The same width on both builds, so paths fit or do not fit alike.
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define FILE_ATTRIBUTE_READONLY 0x01
#define FILE_ATTRIBUTE_DIRECTORY 0x10
#define FILE_ATTRIBUTE_ARCHIVE 0x20
#define FILE_ATTRIBUTE_NORMAL 0x80
#define FILE_ATTRIBUTE_REPARSE_POINT 0x400

// Only the two fields the walk reads.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  char cFileName[MAX_PATH];
};

// Lists the directory part of `searchPath` (the path as given: a link there
// is followed) and delivers the names that match its last component. The
// listing is read whole when it is opened: entries created afterwards are
// not delivered. "." and ".." come first (when they match), then the other
// names in ascending byte order. A symbolic link is reported as what it
// points at; one that points at a directory also carries
// FILE_ATTRIBUTE_REPARSE_POINT, as a directory link does on Windows. The
// listing keeps its directory open until FindClose (see "The folder of the
// walk" below).
HANDLE FindFirstFileA(const char* searchPath, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE handle);

// Writes the current directory into `buffer` and returns its length; returns
// 0 when it cannot be obtained, and the length it needs, terminator
// included, (leaving `buffer` untouched) when it does not fit `capacity`.
DWORD GetCurrentDirectoryA(DWORD capacity, char* buffer);

#endif // _WIN32

// The characters that separate directories in a path: a file pattern may
// hold none of them.
#ifdef _WIN32
#define QV_PATH_SEPARATORS "\\/:"
#else
#define QV_PATH_SEPARATORS "/"
#endif

// The platform's own way to ask a console program for its usage text, as
// well as "-h" and "--help", and the usage text's words for all of them
// (as wide as "-h, --help, /?").
#ifdef _WIN32
#define QV_HELP_SWITCH "/?"
#define QV_HELP_SWITCHES "-h, --help, /?"
#else
#define QV_HELP_SWITCH "--help"
#define QV_HELP_SWITCHES "-h, --help    "
#endif

// Whether a listed directory entry is a link to a directory elsewhere (a
// symbolic link; on Windows also a junction): the walk does not enter it, so
// that it stays inside its tree and a link that loops cannot make it endless.
bool isDirectoryLink(const WIN32_FIND_DATAA& entry);

// The listing as the walk reads it: FindFirstFileA and FindNextFileA, except
// that an entry whose name does not fit cFileName (on Windows a name of more
// than 259 bytes in the process's code page, or one that has no exact form
// in it) is passed over and the listing goes on with the next one. Every
// name delivered ends within cFileName. On POSIX systems every name fits,
// and these are the two calls themselves. closeListing ends a listing that
// findFirstEntry or findFirstEntryBelow opened (on POSIX systems it is
// FindClose; on Windows it also lets go of the folder held for it).
HANDLE findFirstEntry(const char* searchPath, WIN32_FIND_DATAA* data);
BOOL findNextEntry(HANDLE listing, WIN32_FIND_DATAA* data);
#ifdef _WIN32
BOOL closeListing(HANDLE listing);
#else
inline BOOL closeListing(HANDLE listing) { return FindClose(listing); }
#endif

// The folder of the walk. The walk lists the start directory by its path
// (findFirstEntry; a link there is the user's choice), and every folder
// below it from the folder above, never by a path: findFirstEntryBelow
// opens the subfolder `name` that `parent` has just delivered, without
// following a link, and lists it only when it is still the very folder
// that the parent's listing found there (on Windows: a plain folder, no
// link or junction). Otherwise it returns INVALID_HANDLE_VALUE with errno
// ESTALE (a link, a file or another folder has taken its name since), or
// with the reason it could not be opened. `searchPath` is the folder's
// path, a separator and the pattern, as for findFirstEntry.
//
// The innermost open listing is the folder the walk is in, and every file
// operation below (opening, creating, deleting, renaming; a path's last
// component is the name, the text before it is only shown) acts on an
// entry of it, relative to its open folder: whatever happens to the names
// of the folders above it, nothing outside the folder listed is touched.
// Outside a walk (no listing open), a path is used whole. (On Windows,
// which opens nothing relative to a folder, the paths are used whole, and
// every listing instead holds its folder open, from before it is listed
// until closeListing, without sharing deletion: none of the walk's folders
// can be renamed or deleted meanwhile.)
//
// Folders take descriptors: the walk keeps as many listings' folders open
// as the process's limit allows, and reaches a folder again when the walk
// returns to it (from the folder below by "..", or from the start directory
// down, one folder at a time, each checked to be the one listed). A folder
// that cannot be reached again ends its listing: findNextEntry returns
// FALSE with errno ESTALE. (On Windows handles are not scarce: every
// listing keeps its folder.)
HANDLE findFirstEntryBelow(HANDLE parent, const char* name, const char* searchPath,
                           WIN32_FIND_DATAA* data);
// How many entries the last of those two calls passed over (always 0 on
// POSIX systems).
unsigned namesPassedOver();
// How many folders the last listing opened left out because their names do
// not match its pattern (the pattern selects folders too).
unsigned foldersLeftOut();

// Whether `path` names a folder (a link to one too).
bool namesFolder(const char* path);

#ifdef _WIN32
// The listing itself (the system's handle alone, no folder held), over the
// wide calls given, so that names the file systems here cannot produce can
// be tried: each name is converted into the code page given.
struct ListingCalls {
  HANDLE(WINAPI* first)(const wchar_t*, WIN32_FIND_DATAW*);
  BOOL(WINAPI* next)(HANDLE, WIN32_FIND_DATAW*);
  BOOL(WINAPI* close)(HANDLE);
  UINT codePage; // of the narrow names: CP_ACP for the system's calls
};
HANDLE findFirstEntryWith(const ListingCalls& calls, const char* searchPath,
                          WIN32_FIND_DATAA* data);
BOOL findNextEntryWith(const ListingCalls& calls, HANDLE listing, WIN32_FIND_DATAA* data);

// A path, and a search path (a folder and a pattern), as the layer hands
// them to the wide calls of the system (for tests): as they are while they
// are short, and so is the full path they stand for; otherwise the full
// path, normalised, with the \\?\ prefix (\\?\UNC\ for a share), which
// the system takes at any length. A search path keeps its pattern as it is.
std::wstring systemPathOf(const char* path);
std::wstring systemSearchPathOf(const char* searchPath);
#endif

// Compares two names as the file system does: byte for byte on POSIX
// systems, on Windows without regard to the case of ASCII letters.
int compareNames(const char* a, const char* b);

// Whether `c` separates folders in a path: '/' on Linux, '\' or '/' on
// Windows.
bool isSeparator(char c);

// Whether the name `path` ends in may grow by `extra` bytes and still be a
// name the file system takes (on Linux 255 bytes, NAME_MAX, as nearly every
// file system allows; on Windows 255 UTF-16 units).
bool nameTakesSuffix(const char* path, size_t extra);

// Whether a directory argument already ends in a separator: '/' on Linux,
// '\' or '/' on Windows. A bare drive designator such as "C:" does not: the
// walk adds one, and lists and names the entries of the drive's root ("C:\").
bool endsWithSeparator(const char* path);

// The path as the tool shows it: each control character (bytes 0x01-0x1F and
// 0x7F) as '?', so that a name can neither move the cursor, nor end the
// line and fake a result, nor send an escape sequence to the terminal.
// Returns `path` itself when it holds none, else the text in `buffer`.
const char* printablePath(const char* path, std::string* buffer);

// Formatted printing to standard output. When standard output is an
// interactive console, the text is shown at once, so the progress line can
// be seen being overwritten; otherwise it is buffered as usual. On Windows
// a console is sent the text as UTF-16 (WriteConsoleW), so that names show
// as they are whatever the console's code page; redirected, the bytes are
// those of the text, line feeds written as CR LF.
int consolePrint(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// What went wrong, for the report on standard error. A call of this layer
// that fails leaves the system's reason in errno (on Windows a Win32 error
// is translated into the runtime's nearest errno), and systemErrorText gives
// it in words. The listing is the one exception to "failed": findFirstEntry
// and findNextEntry leave errno at 0 when nothing (more) matched, which is
// no failure.
const char* systemErrorText(int error);

// A carriage return, 77 spaces and a carriage return: blanks the progress
// line.
extern const char kClearLine[];

// Writes one line of the report to standard error. When standard output and
// standard error are the same terminal (console), what standard output holds
// is shown first and the progress line is cleared through standard error, so
// the report stands on a line of its own and the progress line goes on
// below it; the bytes of standard output do not change for it. On Windows a
// console is sent the text as UTF-16, as consolePrint does.
void consoleReport(const char* line);
// Whether standard error is a terminal (console).
bool reportToTerminal();

// A file's time of last access or last write, as the platform keeps it.
#ifdef _WIN32
typedef FILETIME FileTime;
#else
typedef struct timespec FileTime;
#endif

// A compressed file opened for reading. `identity` records which file was
// read, for the check before the replace step renames over it.
struct InputFile {
  int fd;
  long long size; // length when opened, -1 when it cannot be measured
  unsigned long long identity[4];
  unsigned mode, owner, group;    // permissions and ownership to hand on
  FileTime accessTime, writeTime; // handed on to the output
#ifndef _WIN32
  unsigned long long changeTime; // of the last change to the file or its names
  unsigned long long links;      // how many names it has
#endif
  void* access;        // who may read it beyond its permission bits (an ACL), or null
  bool accessTimeKept; // reading it leaves its time of last access as it was
};

// Opens a regular file for reading without blocking on special files;
// false when it cannot be opened or is no regular file. Where the system
// allows (the file's owner, or root), it is read without moving its time of
// last access. A symbolic link is
// followed only where the system's own rule for shared folders would follow
// it: when the link belongs to the user running quarvel, or to the owner of
// what it points at; otherwise false with errno ELINKREFUSED.
bool openInput(const char* path, InputFile* file);
// Reads up to `count` bytes into `buffer`, going on after short reads;
// returns the number of bytes delivered.
size_t readInput(InputFile* file, void* buffer, size_t count);
// Closes the descriptor; what was learnt of the file stays in `file`.
void closeInput(InputFile* file);
// Learns who besides the permission bits may read the open file (its
// access ACL, where the system has them), so that its output can be read
// by them and nobody else. Only for a file that is to be restored.
void readInputAccess(InputFile* file);
// Gives back what readInputAccess learnt.
void releaseInputAccess(InputFile* file);

// errno for a link that is not followed (its owner is neither the user
// running quarvel nor the owner of what it points at).
#define ELINKREFUSED 0x10000
// errno for an entry that the run leaves where it is because the owner of
// the compressed file could not delete or replace it: another user's entry
// in a sticky folder (one where only an entry's owner, or the folder's, may
// delete it).
#define ENOTTHEIRS 0x10002

// The output file being written.
struct OutputFile {
#ifdef _WIN32
  FILE* stream;
#else
  int fd;
  bool ownerSet;                  // created with the owner and group it is to have already
  bool modeSet;                   // created with the permissions it is to have already
  bool accessSet;                 // no ACL to hand on, nor one from the folder to undo
  int held;                       // a descriptor finishOutput kept for a group flush, or -1
  unsigned long long identity[3]; // device, inode and length of a held output
#endif
};

// Creates `path` exclusively (never through a link, never over an existing
// entry), private to the owner while it is written. False when it cannot be
// created, with errno saying why (EEXIST: the name is taken).
bool createOutput(const char* path, OutputFile* file);
// Writes every byte, flushes, gives the file the access and modification
// times, the permissions (and, where allowed, the owner) of the compressed
// file and closes it. With `replacing` (the output is to take the compressed
// file's place) the data also goes to stable storage: at once, or, where the
// platform flushes outputs in groups, later, in replaceOriginal's group
// flush, for which a descriptor of it is kept (`held`). False when writing,
// flushing or closing fails (the times and the owner are best effort). The
// stream is closed either way.
bool finishOutput(OutputFile* file, const void* data, size_t count, const InputFile& source,
                  bool replacing);
// createOutputFor: createOutput for the output of `source`. When the new
// file starts with the owner and group it is to have, and neither the
// compressed file nor the folder has an ACL, it is created with its final
// permissions at once (nobody can read it then who could not read the
// compressed file), and finishOutput spares the calls that would hand them
// over; otherwise it stays private until they are handed over. An ACL that
// the folder would give new files never stays: the output gets the
// compressed file's own (plus owner write), so that exactly those who could
// read the compressed file can read the output.
//
// allocateBuffer, releaseBuffer: the heap buffers of one file, given back
// with the size they were asked for. Large ones are asked for huge pages
// where the system offers them, so that hundreds of megabytes are not handed
// out (and faulted in) four kilobytes at a time.
#ifdef _WIN32
inline bool createOutputFor(const char* path, const InputFile&, OutputFile* file) {
  return createOutput(path, file);
}
inline void* allocateBuffer(size_t size) { return malloc(size); }
inline void releaseBuffer(void* buffer, size_t) { free(buffer); }
#else
bool createOutputFor(const char* path, const InputFile& source, OutputFile* file);
void* allocateBuffer(size_t size);
void releaseBuffer(void* buffer, size_t size);
#endif

// Deletes a file (a link itself, never what it points at). Like Windows,
// refuses directories and read-only files; errno is ENOENT when nothing has
// the name.
bool removeFile(const char* path);
// Deletes what holds the output name `path` of the compressed file
// `source` (an earlier output, a link at that name) so that the output can
// take it; never the compressed file itself. Run as root, it deletes only
// what the compressed file's owner could: in a sticky folder an entry of
// another user stays (errno ENOTTHEIRS).
bool removeEarlierOutput(const char* path, const InputFile& source);
// Deletes an output file that this run created and could not complete
// (errno is kept).
void discardOutput(const char* path);
// After a step failed with `error`: when that says the disk is full or no
// descriptor is left, and the run holds what takes up both (replacements
// held for a group flush, whose originals' space they free; listings kept
// open), completes or releases it and returns true: the step may be tried
// once more.
bool makeRoomAfter(int error);

// Reading ahead. Worker threads open and read the files a listing holds
// before the walk gets to them; the walk uses what they read only when, at
// its turn, the file is still the one that was read (see readahead.cpp).
//
// What names the file a worker read: its device (volume), file number and
// length, and the times of its last write and of its last change (which
// moves with anything done to the file, a new name or a write included),
// and how many names it has.
struct FileStamp {
  unsigned long long value[5];
  unsigned long long links;
};
// The folder of an open listing, held for the workers: they open its
// entries relative to it, on threads of their own, however far the walk has
// gone meanwhile. Each hold is released once.
HANDLE holdListingFolder(HANDLE listing);
void releaseListingFolder(HANDLE folder);
// openInput for a worker thread: safe from any thread, the entry `name` of
// a held folder, and never through a link. Fills `file` as openInput does
// (its times as they were before anything read it) and `stamp`.
bool openInputAhead(HANDLE folder, const char* name, InputFile* file, FileStamp* stamp);
// At the file's turn: what `path` holds now (itself, not what a link there
// points at, which has no stamp: false), as openInput would find it
// (held replacements it is involved in are completed first). `file` is
// filled as openInput fills it, but not left open; where the platform can
// tell without opening it, it is not opened at all. False when it cannot be
// looked at, or is no regular file.
bool stampAtTurn(const char* path, FileStamp* stamp, InputFile* file);

// Processor time the calling thread has used so far, in seconds (for the
// read-ahead's report).
double threadProcessorSeconds();

// A hint to the processor, in a loop that waits for another thread: it is
// not to be hurried.
inline void relaxProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Threads other than the walk's are made while one of these lives: on
// POSIX systems they get a stack of the size they need (not the 8 MiB
// default), share the C library's memory arenas (each arena of their own
// would take 64 MiB of address space), and never take a signal that asks
// the run to stop, which only the walk's thread handles.
class WorkerThreads {
public:
  WorkerThreads();
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

private:
#ifndef _WIN32
  sigset_t saved_; // the signals the creating thread had blocked
#endif
};

// How many of `wanted` read-ahead workers the process's descriptors allow:
// each holds one while it reads, and together they take at most a quarter
// of those not yet open, so the walk never runs short for their sake.
// Called once, before any worker starts: the bound of a --replace group is
// fixed then too, from the descriptors open at the start, so that it is the
// same however many workers there are and whatever they hold.
unsigned workersDescriptorsAllow(unsigned wanted);

// A second look at an open listing, ahead of the walk: delivers the
// listing's entries in the same order, from the one the walk was handed last
// on, each once, however far the walk itself has got (on Windows, a second
// listing of `searchPath`: the same names, read on their own). The walk's
// own listing is not moved. Closed before the listing is.
HANDLE openLookAhead(HANDLE listing, const char* searchPath);
BOOL nextLookAhead(HANDLE lookAhead, WIN32_FIND_DATAA* data);
void closeLookAhead(HANDLE lookAhead);

// Interruption. From watchForInterruption() on, the signals that ask a
// program to stop (SIGINT, SIGTERM, SIGHUP and SIGPIPE; on Windows Ctrl-C,
// Ctrl-Break and the console's closing) only set a flag, which the walk
// reads between files: the file being restored is finished, held
// replacements are completed, and the run then ends as the signal would
// have ended it (endInterrupted). A second signal ends the run at once; an
// output that was being written is deleted first where that can be done.
void watchForInterruption();
// 0, or the signal that asked the run to stop.
int interruption();
// The signal's name in words ("SIGINT"; on Windows "Ctrl-C" and the like).
const char* signalName(int signal);
// Whether `signal` means that standard output was closed (SIGPIPE).
bool closesOutput(int signal);
// Writes out what standard output still holds and ends the process as
// `signal` would have.
[[noreturn]] void endInterrupted(int signal);
#ifdef _WIN32
// The console control handler itself, as the system calls it (for tests).
BOOL consoleEvent(DWORD event);
#endif

// The replace step, for an output that finishOutput completed for replacing.
// The output's data and its directory reach stable storage first; then, if
// the compressed file is still the file that was read and is not read-only,
// the output is renamed over it in one step (its name is never absent), and
// otherwise it stays beside it. On Linux, on local file systems that report
// write-back errors to a file-system flush, outputs are held in a bounded
// group and flushed together (see completeReplacements); elsewhere file by
// file. False when the output cannot be made durable: it is discarded, and
// the compressed file kept.
bool replaceOriginal(const char* path, const char* outputPath, const InputFile& source,
                     OutputFile* output);
// Carries out every replacement still held in a group: one flush of the file
// system, each output's own write-back result, one flush per directory, then
// the renames. An output whose flush fails is discarded and its compressed
// file kept. The driver calls it before it reports the end of the run; the
// platform layer calls it too before it lists a directory, opens a file or
// deletes a name that a held replacement involves, so every step meets the
// tree as it would be had each file been replaced at once.
void completeReplacements();

#endif
