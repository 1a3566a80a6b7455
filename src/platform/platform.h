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
#include <stdint.h>
#include <time.h>
#endif

#include <stddef.h>
#include <stdio.h>

#include <memory>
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
// names in ascending byte order. A symbolic link is reported as a link
// (FILE_ATTRIBUTE_REPARSE_POINT alone): what it points at is asked at its
// turn (linkAttributes), since the run itself may change that. The listing
// keeps its directory open until FindClose (see "The folder of the walk"
// below).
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
// isLink: any link, to a directory or not (what it points at may not be
// known until its turn: see linkAttributes).
bool isDirectoryLink(const WIN32_FIND_DATAA& entry);
bool isLink(const WIN32_FIND_DATAA& entry);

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
// Each listing holds its folder (see holdFolder): the work on its files
// names entries of that folder, relative to it, however far the walk has
// gone meanwhile. (On Windows, which opens nothing relative to a folder,
// the paths are used whole, and every listing instead holds its folder
// open, from before it is listed until closeListing, without sharing
// deletion: none of the walk's folders can be renamed or deleted meanwhile.)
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

// ---------------------------------------------------------------------------
// Files, always as entries of a held folder
//
// Every operation on a file names an entry of a folder the walk holds: on
// POSIX systems its open descriptor (whatever happens meanwhile to the names
// of the folders above it, nothing outside that folder is touched), on
// Windows its full path, the folder being held open without sharing deletion
// by its listing. A held folder may be used from any thread, and lives as
// long as anything holds it: the walk while it lists the folder, and the work
// on each of its files until that file is done.

struct HeldFolder;
typedef std::shared_ptr<HeldFolder> FolderHold;

// The folder of an open listing, held; null (errno set) when no descriptor
// is left for it.
FolderHold holdFolder(HANDLE listing);
// The folder of `path` outside a walk (for tools and tests): its directory,
// opened by that path. `*name` is set to the path's last component.
FolderHold holdFolderOf(const char* path, const char** name);

// How a step may meet the tree. Ahead: on any thread, before the file's turn
// in the walk, so it follows no link and changes no name but new ones of its
// own (see walk.cpp); at its turn: as the one-thread run does.
enum class Turn { ahead, atTurn };

// A compressed file opened for reading. `identity` records which file was
// read, for the check before the replace step renames over it.
struct InputFile {
  int fd;
  long long size; // length when opened, -1 when it cannot be measured
  unsigned long long identity[4];
  unsigned mode, owner, group;    // permissions and ownership to hand on
  FileTime accessTime, writeTime; // handed on to the output
   unsigned long long links;      // how many names it has
  unsigned long long changeTime; // of the last change to the file or its names
  void* access;        // who may read it beyond its permission bits (an ACL), or null
  bool accessTimeKept; // reading it leaves its time of last access as it was
};

// Opens the regular file `name` of `folder` for reading without blocking on
// special files; false when it cannot be opened or is no regular file
// (errno 0 for something other than a file). Where the system allows (the
// file's owner, or root), it is read without moving its time of last
// access. At its turn, a symbolic link is followed only where the system's
// own rule for shared folders would follow it: when the link belongs to the
// user running quarvel, or to the owner of what it points at; otherwise
// false with errno ELINKREFUSED. Ahead of its turn a link is not followed
// (errno ELOOP).
bool openInput(const HeldFolder& folder, const char* name, Turn turn, InputFile* file);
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

// The output file being written.
struct OutputFile {
#ifdef _WIN32
  FILE* stream;
#else
  int fd;
  bool unnamed;   // made without a name (named by nameOutput once complete)
  bool ownerSet;  // created with the owner and group it is to have already
  bool modeSet;   // created with the permissions it is to have already
  bool accessSet; // no ACL to hand on, nor one from the folder to undo
  int held;          // a descriptor kept for a group flush, or -1
  int slot;          // of an output written under its name, for a second signal (or -1)
  bool folderFlushed; // its folder, with its name, is on stable storage already
#endif
  unsigned long long identity[3]; // device (volume), inode (file number) and length, once complete
  int timesError; // why the compressed file's times could not be handed on, or 0
};

// Starts the output of `source` in `folder`, private to the owner while it
// is written. Where the file system can, the file has no name until
// nameOutput gives it `name` once it is complete, so that a run killed
// meanwhile leaves nothing under that name; elsewhere it is created at
// `name` at once, exclusively (never through a link, never over an existing
// entry). False when it cannot be made, with errno saying why (EEXIST: the
// name is taken). As root, the output goes to the compressed file's owner
// and group; it gets exactly the compressed file's readers (its ACL, with
// owner write), never one the folder would give new files.
bool createOutput(const HeldFolder& folder, const char* name, const InputFile& source,
                  OutputFile* file);
// Writes every byte, gives the file the access and modification times, the
// permissions (and, where allowed, the owner) of the compressed file. The
// times are best effort (some network file systems keep none): when they
// cannot be set, `timesError` says why. With
// `replacing` (the output is to take the compressed file's place) the data
// also goes to stable storage: at once, or, where the platform flushes
// outputs in groups, in the group flush, for which a descriptor is kept.
// False when writing or flushing fails (the times and the owner are best
// effort).
bool finishOutput(OutputFile* file, const void* data, size_t count, const InputFile& source,
                  bool replacing);
// Gives a complete output its name `name` (nothing to do for one created at
// it) and closes it, unless it is held for a group flush. False when that
// fails: EEXIST when the name is taken (the output stays whole and unnamed,
// and may be named again once the name is free), another errno when the
// output could not be completed (a file system that writes on close).
bool nameOutput(const HeldFolder& folder, const char* name, OutputFile* file);
// Drops an output this run made and could not complete, or made ahead of
// the transcript and will not show: closed, and its name (if it has one)
// deleted where it still holds this output (errno is kept).
void discardOutput(const HeldFolder& folder, const char* name, OutputFile* file);

// Buffers of one file, given back with the size they were asked for. Large
// ones are mapped on their own, so that giving one back gives its memory
// back to the system at once, and the largest are asked for huge pages
// where the system offers them, so that hundreds of megabytes are not
// handed out (and faulted in) four kilobytes at a time.
void* allocateBuffer(size_t size);
void releaseBuffer(void* buffer, size_t size);

// Deletes the entry `name` of `folder` (a link itself, never what it points
// at). Like Windows, refuses directories and read-only files; errno is
// ENOENT when nothing has the name.
bool removeFile(const HeldFolder& folder, const char* name);
// What became of an earlier output at an output's name.
enum class Earlier {
  deleted,
  none,        // nothing holds the name
  stays,       // a folder, a read-only file, or one that cannot be deleted (errno)
  theirs,      // another user's, in a folder where only its owner may delete it
  anotherName, // the name finds an entry stored under another: the same name in
               // another case, in a folder that does not tell case apart
};
// Deletes what holds the output name `name` of the compressed file `source`
// (an earlier output, a link at that name) so that the output can take it;
// never the compressed file itself, and only an entry stored under exactly
// that name. Run as root, it deletes only what the compressed file's owner
// could: in a sticky folder an entry of another user stays. At its turn only.
Earlier removeEarlierOutput(const HeldFolder& folder, const char* name, const InputFile& source);
// After a step failed with `error` at its turn: when that says the disk is
// full or no descriptor is left, and the run holds what takes up both
// (replacements held for a group flush, whose originals' space they free;
// listings kept open), completes or releases it and returns true: the step
// may be tried once more.
bool makeRoomAfter(int error);
// Whether `error` says the run is short of a resource that others may hold
// (space, descriptors, memory): a step that fails for it ahead of its turn is
// tried again at its turn, as the one-thread run would meet it.
bool isShortage(int error);

// What became of a replacement: filled in when it is carried out (at once,
// or when its group is completed). `done` says it has been.
struct Replaced {
  bool done;
  int kept;  // a Kept value (report.h): why the compressed file was kept, or none
  int error; // the system's reason, or 0
};

// The replace step, at the file's turn, for an output that finishOutput
// completed for replacing and nameOutput named. The output's data and its
// folder reach stable storage first; then, if the compressed file is still
// the file that was read and is not read-only, the output is renamed over
// it in one step (its name is never absent), and otherwise it stays beside
// it. On Linux, on local file systems that report write-back errors to a
// file-system flush, outputs are held in a bounded group and flushed
// together (see completeReplacements), and `*replaced` is filled in then;
// elsewhere file by file, at once. An output that cannot be made durable is
// discarded, and the compressed file kept.
void replaceOriginal(const FolderHold& folder, const char* name, const char* outputName,
                     const InputFile& source, OutputFile* output, Replaced* replaced);
// Ahead of its turn, for a named output that is to replace its original
// and is flushed file by file (not in a group): its folder, with the
// output's name in it, goes to stable storage now, so that the replace step
// at its turn has the rename left to do. Nothing to do elsewhere.
void flushOutputFolder(const HeldFolder& folder, OutputFile* output);
// Carries out every replacement still held in a group: one flush of the file
// system, each output's own write-back result, one flush per directory, then
// the renames. An output whose flush fails is discarded and its compressed
// file kept. The platform layer calls it too before a step at its turn
// opens a file, lists a folder or deletes a name that a held replacement
// involves, so every step meets the tree as it would be had each file been
// replaced at once. Returns whether it carried out any.
bool completeReplacements();
// Whether any replacement is held.
bool replacementsHeld();
// Once the run has made its last replacement: the names it changed reach
// stable storage too (one flush of each folder or file system that got
// renames since their last flush).
void flushRenames();

// Whether the entry `name` of `folder` is a link, and if so what it points
// at now (0 for nothing that can be used: dangling, looping, neither file
// nor folder), in the listing's attribute bits. At its turn only.
DWORD linkAttributes(const HeldFolder& folder, const char* name);

// Whether the entry `name` of `folder` is gone now, as the one-file-at-a-time
// run would find it (after a held replacement that involves it). At its
// turn only.
bool entryGone(const HeldFolder& folder, const char* name);

// Which folder a held folder is, and which the subfolder is that a listing
// delivered last, as the listing found it (device and inode; 0 and 0 where
// the platform records none): the walk lists no folder while work on the
// same folder reached by another path (a bind mount, say) is outstanding.
struct FolderIdentity {
  unsigned long long device, inode;
  bool operator==(const FolderIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};
FolderIdentity folderIdentity(const HeldFolder& folder);
FolderIdentity entryIdentity(HANDLE listing);

// The number of processors this run may use: those of the process's
// affinity mask, and no more than the processor time a control group's
// quota allows (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us); on Windows those of the process's affinity mask. At
// least 1.
unsigned processorsAvailable();
// The memory this machine (or the control group the process is in) has, in
// bytes; 0 when unknown.
unsigned long long memoryAvailable();
// How many descriptors the process may still open, at most `wanted`
// (Windows: `wanted`; handles are not scarce there).
size_t descriptorsSpare(size_t wanted);
// How many descriptors the walk's steps at each file's turn may hold at once
// (0 on Windows), besides those of the folders whose entries are not yet
// shown: fixed for the run from the descriptors the process may open when
// it starts. Work ahead of the files' turns takes only what is left, so
// that a step at its turn finds what the one-thread run would find.
size_t descriptorsForTurns(bool replacing);

// Processor time the calling thread has used so far, in seconds.
double threadProcessorSeconds();

// Threads other than the walk's. On POSIX systems each gets a stack of the
// size it needs (not the 8 MiB default), mapped for it alone and given back
// when it is joined, so that a thread that ends leaves nothing behind; the
// threads share the C library's memory arenas (an arena of their own would
// take 64 MiB of address space each), and never take a signal that asks
// the run to stop, which only the walk's thread handles.
struct Thread;
// Runs `run(argument)` on a new thread; null when none can be had.
Thread* startThread(void (*run)(void*), void* argument);
// Waits for the thread to end, and gives back what it was given.
void joinThread(Thread* thread);

// Interruption. From watchForInterruption() on, the signals that ask a
// program to stop (SIGINT, SIGTERM, SIGHUP and SIGPIPE; on Windows Ctrl-C,
// Ctrl-Break and the console's closing) only set a flag, which the walk
// reads between files: the files being restored are finished, held
// replacements are completed, and the run then ends as the signal would
// have ended it (endInterrupted). A second signal ends the run at once;
// outputs being written under their own names are deleted first where that
// can be done (see markOutputBeingWritten).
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

#endif
