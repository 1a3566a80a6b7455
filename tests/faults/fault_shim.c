/* A preload library that makes real faults happen inside quarvel, for the
 * fault tests only:
 *
 *   QUARVEL_FAULT=<mode> QUARVEL_FAULT_MATCH=<substring> LD_PRELOAD=fault_shim.so quarvel ...
 *
 * A fault is made only for a path that contains QUARVEL_FAULT_MATCH (for a
 * descriptor or stream, the path it was opened under). Modes:
 *
 *   short_write       each write to a matching file writes at most half of
 *                     what was asked (at least one byte), and says so
 *   fail_write        the first write to a matching file writes half of what
 *                     was asked; the next fails with ENOSPC, as a disk that
 *                     fills up while the file is written
 *   fail_close        closing a matching file that was written closes it,
 *                     then fails with EIO
 *   fail_fsync        fsync of a matching file fails with EIO
 *   fail_dirsync      fsync of a matching directory fails with EIO
 *   fail_futimens     futimens of a matching file fails with EPERM
 *   shrink            before the first read of more than 2 bytes, the file is
 *                     truncated to QUARVEL_FAULT_SIZE bytes (default: half)
 *   vanish            the file is deleted before its QUARVEL_FAULT_NTH opening
 *                     for reading (default 2)
 *   fifo              the file is replaced by a fifo before that opening
 *   vanish_while_open    before the first read of more than 2 bytes, the name
 *                     is deleted (the open file stays readable)
 *   fifo_while_open   ... the name is replaced by a fifo
 *   touch_after_read  after the whole-file read, when the input is closed: the
 *                     modification time moves one second on
 *   rewrite_after_read   ... new bytes of the same length are written, and the
 *                     modification time moves one second on
 *   grow_after_read   ... one byte is appended, the modification time is kept
 *   swap_after_read   ... a new file with the same bytes and times takes the
 *                     name (only the inode differs)
 *   signal_after_read  ... the process is sent the signal numbered
 *                     QUARVEL_FAULT_SIGNAL (default SIGINT)
 *   move_folder_after_read  ... the file's folder is renamed to
 *                     "<folder>.moved", and a new empty folder takes its name
 *   link_folder_after_read  ... the folder QUARVEL_FAULT_FOLDER (by default
 *                     the file's own) is renamed to "<folder>.real", and a link
 *                     to QUARVEL_FAULT_TARGET takes its name
 *   link_folder_before_open  just before a matching folder is opened to be
 *                     listed, it is renamed to "<folder>.real", and a link to
 *                     QUARVEL_FAULT_TARGET takes its name (once)
 *   appear_before_create  a file holding "appeared\n" is created at the name
 *                     just before the output is created there
 *   link_before_create    a link to QUARVEL_FAULT_TARGET is planted there
 *   appear_after_unlink   right after the file is deleted, a new one holding
 *                     "newer\n" appears at its name
 *   slow_read         every read of more than 2 bytes, of any file, in any
 *                     thread, first sleeps QUARVEL_FAULT_SLEEP microseconds
 *                     (default 300), as a slow disk or a network share
 *   no_renameat2      renameat2 fails with EINVAL, as on file systems that do
 *                     not support it
 *   fail_syncfs       syncfs (the flush of a whole file system) fails with EIO
 *   fail_writeback    sync_file_range of a matching file fails with EIO (its
 *                     write-back failed)
 *   no_sync_file_range  sync_file_range fails with ENOSYS, as in a sandbox
 *                     that refuses it
 *   move_at_flush     at a syncfs, or a flush of a folder, QUARVEL_FAULT_TARGET
 *                     is renamed to "<target>.moved" (once, at the first such
 *                     flush that finds it there),
 *                     as a user who owns the folder may do at any moment
 *   emfile_at_open    the first QUARVEL_FAULT_NTH (default 1) openings of a
 *                     matching file for reading fail with EMFILE, as when
 *                     other threads hold every descriptor the process may have
 *   no_memory_after_folder_open  once a matching folder has been opened, the
 *                     next QUARVEL_FAULT_NTH (default 1) allocations of the
 *                     thread that opened it fail (malloc returns null), once
 *   no_inflater_memory   the first QUARVEL_FAULT_NTH (default 1) asks for an
 *                     inflater's state find no memory: libdeflate's
 *                     libdeflate_alloc_decompressor returns null, and zlib's
 *                     inflateInit_, inflateInit2_ and uncompress2 return
 *                     Z_MEM_ERROR (each call counts)
 *
 * Independent of the mode: QUARVEL_FAULT_FSTYPE=<number> makes fstatfs and
 * statfs report that file system type (0x12345678: one nobody knows), and
 * QUARVEL_FAULT_KERNEL=<release> makes uname report that kernel release.
 *
 * The log (any mode, or none) gets one line per event, in order: "create
 * <path> <mode>", "read <path> <count>" (reads of more than the 2-byte
 * probe), "write <path> <mode>" (the file's mode while it is written),
 * "fsync <path>", "syncfs <path>" (the file whose descriptor was given),
 * "writeback <path>" (sync_file_range that waits for the result;
 * "writeback-start <path>" when it only starts it), "unlink <path>",
 * "rename <old> <new>". It is written to the descriptor
 * QUARVEL_FAULT_LOG_FD=<n>, which the test opened (O_APPEND) and handed
 * down, or, by hand, to QUARVEL_FAULT_LOG=<file>, opened once as the shim
 * is loaded. Either way the log holds one descriptor for the whole run,
 * taken before the program starts: the program's own descriptors are one
 * fewer, the same in every run, and an event never waits for a descriptor.
 * Each line is one write. An event that could not be logged is counted: it
 * is named on standard error at once, and the log ends with "lost <N>" when
 * the program exits, so that the test fails as a fault of its own rather
 * than read a log with a gap in it.
 *
 * A call given a directory descriptor and a name (openat, unlinkat,
 * renameat) is matched and logged by the path the two stand for, written
 * "./<folder>/<name>" below the current directory.
 *
 * An output made without a name (O_TMPFILE) is logged as if it had its name
 * from the start: its events are held back until it gets it (linkat), and
 * dropped when it is closed without one.
 *
 * The faults are made in whichever thread makes the call.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#define REAL(type, name, args)                                                                     \
  static type(*real_##name) args;                                                                  \
  if (!real_##name)                                                                                \
    *(void**)(&real_##name) = dlsym(RTLD_NEXT, #name);

static const char* env(const char* name) {
  const char* value = getenv(name);
  return value && *value ? value : NULL;
}

/* QUARVEL_FAULT_NTH, or the mode's own default. */
static int nthOr(int fallback) {
  const char* nth = env("QUARVEL_FAULT_NTH");
  return nth ? atoi(nth) : fallback;
}

static int modeIs(const char* mode) {
  const char* current = env("QUARVEL_FAULT");
  return current && strcmp(current, mode) == 0;
}

static int matches(const char* path) {
  const char* match = env("QUARVEL_FAULT_MATCH");
  return path && match && strstr(path, match) != NULL;
}

/* Outputs made without a name (O_TMPFILE) until they are given one
 * (linkat). Such an output is known by its folder until then ("<folder>/"
 * and "#unnamed"), and by its name after; what is done to it before it has
 * its name is logged once it has one, under that name, as if it had had it
 * all along, and one closed without a name leaves no events. */
#define UNNAMED 4096
struct Unnamed {
  int used;
  int fd;
  int named;
  char path[8192];
  char events[2048]; /* one "<word> <mode>\n" (or "<word> -\n") a line */
  size_t length;
};
static struct Unnamed unnamedFiles[UNNAMED];
static pthread_mutex_t unnamedLock = PTHREAD_MUTEX_INITIALIZER;

static struct Unnamed* unnamedOf(int fd) {
  for (int i = 0; i < UNNAMED; ++i)
    if (unnamedFiles[i].used && unnamedFiles[i].fd == fd)
      return &unnamedFiles[i];
  return NULL;
}

/* The path a descriptor was opened under; "" when unknown. */
static const char* fdPath(int fd, char* buffer, size_t size) {
  pthread_mutex_lock(&unnamedLock);
  struct Unnamed* unnamed = unnamedOf(fd);
  if (unnamed)
    snprintf(buffer, size, "%s%s", unnamed->path, unnamed->named ? "" : "/#unnamed");
  pthread_mutex_unlock(&unnamedLock);
  if (unnamed)
    return buffer;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, buffer, size - 1);
  buffer[length > 0 ? (size_t)length : 0] = '\0';
  return buffer;
}

/* The path that a name relative to a directory descriptor stands for, as the
 * tool's own paths read: below the current directory "./<folder>/<name>". */
static const char* atPath(int folder, const char* name, char* buffer, size_t size) {
  char directory[4096];
  char current[4096];
  if (folder == AT_FDCWD || name[0] == '/') {
    snprintf(buffer, size, "%s", name);
    return buffer;
  }
  fdPath(folder, directory, sizeof directory);
  size_t length = getcwd(current, sizeof current) ? strlen(current) : 0;
  if (length > 0 && strncmp(directory, current, length) == 0 &&
      (directory[length] == '/' || directory[length] == '\0'))
    snprintf(buffer, size, ".%s/%s", directory + length, name);
  else
    snprintf(buffer, size, "%s/%s", directory, name);
  return buffer;
}

/* The log's descriptor, -1 without a log. */
static int logFd = -1;
/* Events that could not be logged. */
static int lostEvents;

/* The log, before the program starts: the descriptor handed down, or the
 * file named, opened here once. */
__attribute__((constructor)) static void openLog(void) {
  const char* given = env("QUARVEL_FAULT_LOG_FD");
  const char* logPath = env("QUARVEL_FAULT_LOG");
  if (given) {
    logFd = atoi(given);
    if (logFd <= 2 || fcntl(logFd, F_GETFD) < 0) {
      logFd = -1;
      lostEvents = 1; /* told a log, given none: nothing it logs can count */
    }
  } else if (logPath) {
    REAL(int, open64, (const char*, int, ...))
    logFd = real_open64(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0)
      lostEvents = 1;
  }
}

static int logging(void) { return logFd >= 0 || lostEvents > 0; }

static void tellLost(const char* line, int length) {
  __atomic_add_fetch(&lostEvents, 1, __ATOMIC_SEQ_CST);
  char note[512];
  int n = snprintf(note, sizeof note, "quarvel fault shim: an event was not logged: %.*s%s",
                   length < 400 ? length : 400, line, length < 400 ? "" : "...\n");
  REAL(ssize_t, write, (int, const void*, size_t))
  if (n > 0 && real_write(2, note, (size_t)n < sizeof note ? (size_t)n : sizeof note - 1) < 0) {
    /* counted all the same */
  }
}

/* At exit: what could not be logged, as the log's last line. */
__attribute__((destructor)) static void closeLog(void) {
  int lost = __atomic_load_n(&lostEvents, __ATOMIC_SEQ_CST);
  if (lost == 0 || logFd < 0)
    return;
  char line[64];
  int length = snprintf(line, sizeof line, "lost %d\n", lost);
  REAL(ssize_t, write, (int, const void*, size_t))
  if (real_write(logFd, line, (size_t)length) < 0) {
    /* the note on standard error stays */
  }
}

static __attribute__((format(printf, 1, 2))) void logEvent(const char* format, ...) {
  if (!logging())
    return;
  int saved = errno;        /* the program sees the errno of its own call */
  char line[2 * 8192 + 64]; /* a rename of two paths of 8192 bytes */
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0 || (size_t)length >= sizeof line) {
    tellLost(format, (int)strlen(format));
  } else if (logFd < 0) {
    tellLost(line, length);
  } else {
    /* One write a line, at the end of the file (O_APPEND): lines of
     * threads that log at once never mix. */
    REAL(ssize_t, write, (int, const void*, size_t))
    ssize_t written;
    do
      written = real_write(logFd, line, (size_t)length);
    while (written < 0 && errno == EINTR);
    if (written != length)
      tellLost(line, length);
  }
  errno = saved;
}

/* An event of the file open as `fd`: "<word> <path>", and " <mode>" in
 * octal when `mode` is not -1; held back while the file has no name. */
static void logFile(int fd, const char* word, long mode) {
  char path[8192];
  pthread_mutex_lock(&unnamedLock);
  struct Unnamed* unnamed = unnamedOf(fd);
  if (unnamed && !unnamed->named) {
    int wrote = snprintf(unnamed->events + unnamed->length,
                         sizeof unnamed->events - unnamed->length, "%s %ld\n", word, mode);
    if (wrote > 0 && (size_t)wrote < sizeof unnamed->events - unnamed->length)
      unnamed->length += (size_t)wrote;
    pthread_mutex_unlock(&unnamedLock);
    return;
  }
  pthread_mutex_unlock(&unnamedLock);
  fdPath(fd, path, sizeof path);
  if (mode < 0)
    logEvent("%s %s\n", word, path);
  else
    logEvent("%s %s %04lo\n", word, path, (unsigned long)mode);
}

/* An output made without a name, in `folder`. */
static void madeUnnamed(int fd, const char* folder, mode_t mode) {
  pthread_mutex_lock(&unnamedLock);
  for (int i = 0; i < UNNAMED; ++i) {
    if (!unnamedFiles[i].used) {
      struct Unnamed* unnamed = &unnamedFiles[i];
      unnamed->used = 1;
      unnamed->fd = fd;
      unnamed->named = 0;
      snprintf(unnamed->path, sizeof unnamed->path, "%s", folder);
      size_t length = strlen(unnamed->path);
      while (length > 1 && (unnamed->path[length - 1] == '/' || unnamed->path[length - 1] == '.'))
        unnamed->path[--length] = '\0';
      unnamed->length = 0;
      break;
    }
  }
  pthread_mutex_unlock(&unnamedLock);
  logFile(fd, "create", (long)mode);
}

/* The output open as `fd` got the name `path`: what was held back is logged. */
static void gotName(int fd, const char* path) {
  char events[2048];
  pthread_mutex_lock(&unnamedLock);
  struct Unnamed* unnamed = unnamedOf(fd);
  if (!unnamed || unnamed->named) {
    pthread_mutex_unlock(&unnamedLock);
    return;
  }
  unnamed->named = 1;
  snprintf(unnamed->path, sizeof unnamed->path, "%s", path);
  memcpy(events, unnamed->events, unnamed->length);
  events[unnamed->length] = '\0';
  pthread_mutex_unlock(&unnamedLock);
  char* rest = NULL;
  for (char* line = strtok_r(events, "\n", &rest); line; line = strtok_r(NULL, "\n", &rest)) {
    char word[64];
    long mode;
    if (sscanf(line, "%63s %ld", word, &mode) != 2)
      continue;
    if (mode < 0)
      logEvent("%s %s\n", word, path);
    else
      logEvent("%s %s %04lo\n", word, path, (unsigned long)mode);
  }
}

static void forget(int fd) {
  pthread_mutex_lock(&unnamedLock);
  struct Unnamed* unnamed = unnamedOf(fd);
  if (unnamed)
    unnamed->used = 0;
  pthread_mutex_unlock(&unnamedLock);
}

static void writeWhole(const char* path, const char* text, size_t length) {
  REAL(int, open64, (const char*, int, ...))
  REAL(int, close, (int))
  int fd = real_open64(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  REAL(ssize_t, write, (int, const void*, size_t))
  if (real_write(fd, text, length) != (ssize_t)length) {
    /* the test sees what arrived */
  }
  real_close(fd);
}

/* Renames `folder` to "<folder>.real" and puts a link to
 * QUARVEL_FAULT_TARGET in its place: what a user who owns the folder's parent
 * can do at any moment. */
static void swapFolderForLink(const char* folder) {
  const char* target = env("QUARVEL_FAULT_TARGET");
  char path[4096];
  char real[4096 + sizeof ".real"];
  snprintf(path, sizeof path, "%s", folder);
  size_t length = strlen(path);
  while (length > 1 && path[length - 1] == '/')
    path[--length] = '\0';
  snprintf(real, sizeof real, "%s.real", path);
  REAL(int, rename, (const char*, const char*))
  if (target && real_rename(path, real) == 0 && symlink(target, path) != 0) {
    /* the test sees that no link was planted */
  }
}

/* Before a matching folder is opened to be listed. */
static void beforeFolderOpen(const char* path) {
  static int swapped;
  if (!swapped && modeIs("link_folder_before_open") && matches(path)) {
    swapped = 1;
    swapFolderForLink(path);
  }
}

/* Faults that need a moment before an opening. */
/* Just before an output gets the name `path` (created at it, or given it). */
static void beforeNaming(const char* path) {
  if (modeIs("appear_before_create"))
    writeWhole(path, "appeared\n", 9);
  else if (modeIs("link_before_create") && env("QUARVEL_FAULT_TARGET"))
    if (symlink(env("QUARVEL_FAULT_TARGET"), path) != 0) {
      /* the test sees that nothing was planted */
    }
}

static int unnamedOutput(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

static void beforeOpen(const char* path, int flags) {
  if (unnamedOutput(flags))
    return;
  if (flags & O_DIRECTORY) {
    beforeFolderOpen(path);
    return;
  }
  if (!matches(path))
    return;
  if (flags & O_CREAT) {
    beforeNaming(path);
    return;
  }
  static int readOpenings;
  if (++readOpenings != nthOr(2))
    return;
  REAL(int, unlink, (const char*))
  if (modeIs("vanish")) {
    real_unlink(path);
  } else if (modeIs("fifo")) {
    real_unlink(path);
    mkfifo(path, 0644);
  }
}

/* Allocations of this thread that are to fail (no_memory_after_folder_open). */
static __thread __attribute__((tls_model("initial-exec"))) int failingAllocations;

static void afterOpen(int fd, const char* path, int flags, mode_t mode) {
  if (fd >= 0 && unnamedOutput(flags)) {
    madeUnnamed(fd, path, mode);
    return;
  }
  if (fd >= 0 && (flags & O_CREAT))
    logEvent("create %s %04o\n", path, (unsigned)mode);
  static int starved;
  if (fd >= 0 && (flags & O_DIRECTORY) && !starved && modeIs("no_memory_after_folder_open") &&
      matches(path)) {
    starved = 1;
    failingAllocations = nthOr(1);
  }
}

/* Every allocation of the C library and of C++'s operator new comes here. */
extern void* __libc_malloc(size_t size);

void* malloc(size_t size) {
  if (failingAllocations > 0) {
    --failingAllocations;
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = (mode_t)va_arg(args, int);
    va_end(args);
  }
  beforeOpen(path, flags);
  REAL(int, open64, (const char*, int, ...))
  int fd = real_open64(path, flags, mode);
  afterOpen(fd, path, flags, mode);
  return fd;
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = (mode_t)va_arg(args, int);
    va_end(args);
  }
  beforeOpen(path, flags);
  REAL(int, open, (const char*, int, ...))
  int fd = real_open(path, flags, mode);
  afterOpen(fd, path, flags, mode);
  return fd;
}

/* The same, relative to a directory descriptor (both names of it, as the C
 * library may call either). The faults and the log use the path the
 * descriptor and the name stand for. */
typedef int (*OpenAt)(int, const char*, int, ...);

/* Whether this opening is one that emfile_at_open makes fail. */
static int openingStarved(const char* path, int flags) {
  static int starvedOpenings;
  if (!modeIs("emfile_at_open") || (flags & (O_DIRECTORY | O_CREAT | O_TMPFILE | O_PATH)) ||
      !matches(path))
    return 0;
  return __atomic_add_fetch(&starvedOpenings, 1, __ATOMIC_SEQ_CST) <= nthOr(1);
}

static int openAtWith(OpenAt real, int folder, const char* name, int flags, mode_t mode) {
  char path[8192];
  atPath(folder, name, path, sizeof path);
  if (openingStarved(path, flags)) {
    errno = EMFILE;
    return -1;
  }
  beforeOpen(path, flags);
  int fd = real(folder, name, flags, mode);
  afterOpen(fd, path, flags, mode);
  return fd;
}

static mode_t modeArgument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int openat(int folder, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  REAL(int, openat, (int, const char*, int, ...))
  return openAtWith(real_openat, folder, name, flags, mode);
}

int openat64(int folder, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  REAL(int, openat64, (int, const char*, int, ...))
  return openAtWith(real_openat64, folder, name, flags, mode);
}

/* The C library opens a listed folder without going through open(). */
DIR* opendir(const char* path) {
  beforeFolderOpen(path);
  REAL(DIR*, opendir, (const char*))
  return real_opendir(path);
}

/* The descriptor whose whole-file read has happened, for *_after_read. */
static int readWholeFd = -1;

ssize_t read(int fd, void* buffer, size_t count) {
  char path[4096];
  if (count > 2 && modeIs("slow_read")) {
    const char* sleep = env("QUARVEL_FAULT_SLEEP");
    usleep(sleep ? (useconds_t)atoi(sleep) : 300);
  }
  if (count > 2 && logging())
    logEvent("read %s %zu\n", fdPath(fd, path, sizeof path), count);
  if (count > 2 && matches(fdPath(fd, path, sizeof path))) {
    readWholeFd = fd;
    /* The name changes while the file is held open. */
    static int renamed;
    if ((modeIs("vanish_while_open") || modeIs("fifo_while_open")) && !renamed) {
      renamed = 1;
      REAL(int, unlink, (const char*))
      real_unlink(path);
      if (modeIs("fifo_while_open"))
        mkfifo(path, 0644);
    }
    static int shrunk;
    if (modeIs("shrink") && !shrunk) {
      shrunk = 1;
      struct stat st;
      if (fstat(fd, &st) == 0) {
        const char* size = env("QUARVEL_FAULT_SIZE");
        if (truncate(path, size ? atoll(size) : st.st_size / 2) != 0) {
          /* the test sees the whole file then */
        }
      }
    }
  }
  REAL(ssize_t, read, (int, void*, size_t))
  return real_read(fd, buffer, count);
}

static void changeAfterRead(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0)
    return;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  struct timespec later[2] = {st.st_atim, st.st_mtim};
  later[1].tv_sec += 1;
  if (modeIs("signal_after_read")) {
    const char* number = env("QUARVEL_FAULT_SIGNAL");
    kill(getpid(), number ? atoi(number) : SIGINT);
  } else if (modeIs("touch_after_read")) {
    utimensat(AT_FDCWD, path, later, 0);
  } else if (modeIs("rewrite_after_read")) {
    char* text = malloc((size_t)st.st_size + 1);
    if (!text)
      return;
    memset(text, 'N', (size_t)st.st_size);
    writeWhole(path, text, (size_t)st.st_size);
    free(text);
    utimensat(AT_FDCWD, path, later, 0);
  } else if (modeIs("grow_after_read")) {
    FILE* file = fopen(path, "ab");
    if (!file)
      return;
    fputc('N', file);
    fclose(file);
    utimensat(AT_FDCWD, path, times, 0);
  } else if (modeIs("move_folder_after_read")) {
    char folder[4096];
    char moved[4096 + sizeof ".moved"];
    snprintf(folder, sizeof folder, "%s", path);
    char* slash = strrchr(folder, '/');
    if (!slash)
      return;
    *slash = '\0';
    snprintf(moved, sizeof moved, "%s.moved", folder);
    REAL(int, rename, (const char*, const char*))
    if (real_rename(folder, moved) == 0)
      mkdir(folder, 0755);
  } else if (modeIs("link_folder_after_read")) {
    char folder[4096];
    const char* given = env("QUARVEL_FAULT_FOLDER");
    snprintf(folder, sizeof folder, "%s", given ? given : path);
    char* slash = strrchr(folder, '/');
    if (!given && slash)
      *slash = '\0';
    swapFolderForLink(folder);
  } else if (modeIs("swap_after_read")) {
    char fresh[4096 + sizeof ".swap"];
    snprintf(fresh, sizeof fresh, "%s.swap", path);
    FILE* in = fopen(path, "rb");
    FILE* out = fopen(fresh, "wb");
    if (in && out) {
      int c;
      while ((c = fgetc(in)) != EOF)
        fputc(c, out);
    }
    if (in)
      fclose(in);
    if (out)
      fclose(out);
    utimensat(AT_FDCWD, fresh, times, 0);
    REAL(int, rename, (const char*, const char*))
    real_rename(fresh, path);
  }
}

/* The descriptor of the matching file last written, for fail_close. */
static int writtenFd = -1;

int close(int fd) {
  char path[4096];
  if (fd == logFd && fd >= 0) {
    /* Not the program's: it stays the log (and its number is never reused
     * for a file of the program's, which the log would then write into). */
    errno = EBADF;
    return -1;
  }
  const char* mode = env("QUARVEL_FAULT");
  int after = fd == readWholeFd && mode && strstr(mode, "_after_read") != NULL;
  if (after)
    fdPath(fd, path, sizeof path);
  if (fd == readWholeFd)
    readWholeFd = -1;
  int fail = fd == writtenFd && modeIs("fail_close");
  if (fd == writtenFd)
    writtenFd = -1;
  forget(fd);
  REAL(int, close, (int))
  int result = real_close(fd);
  if (after)
    changeAfterRead(path);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return result;
}

ssize_t write(int fd, const void* data, size_t count) {
  char path[4096];
  REAL(ssize_t, write, (int, const void*, size_t))
  if (fd <= 2)
    return real_write(fd, data, count);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return real_write(fd, data, count);
  fdPath(fd, path, sizeof path);
  logFile(fd, "write", (long)(st.st_mode & 07777));
  if (!matches(path))
    return real_write(fd, data, count);
  writtenFd = fd;
  static int writes;
  if (modeIs("short_write") && count > 1)
    return real_write(fd, data, count / 2);
  if (modeIs("fail_write")) {
    if (++writes > 1) {
      errno = ENOSPC;
      return -1;
    }
    return real_write(fd, data, count > 1 ? count / 2 : count);
  }
  return real_write(fd, data, count);
}

/* move_at_flush: the target goes to "<target>.moved", once. */
static void moveTargetAtFlush(void) {
  static int moved;
  const char* target = env("QUARVEL_FAULT_TARGET");
  if (moved || !modeIs("move_at_flush") || !target)
    return;
  char to[4096];
  snprintf(to, sizeof to, "%s.moved", target);
  REAL(int, rename, (const char*, const char*))
  moved = real_rename(target, to) == 0; /* tried again at the next flush until it is there */
}

int fsync(int fd) {
  char path[4096];
  fdPath(fd, path, sizeof path);
  logFile(fd, "fsync", -1);
  struct stat st;
  int directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (directory)
    moveTargetAtFlush();
  if (matches(path) &&
      ((modeIs("fail_fsync") && !directory) || (modeIs("fail_dirsync") && directory))) {
    errno = EIO;
    return -1;
  }
  REAL(int, fsync, (int))
  return real_fsync(fd);
}

int futimens(int fd, const struct timespec times[2]) {
  char path[4096];
  fdPath(fd, path, sizeof path);
  if (modeIs("fail_futimens") && matches(path)) {
    errno = EPERM;
    return -1;
  }
  REAL(int, futimens, (int, const struct timespec[2]))
  return real_futimens(fd, times);
}

int unlink(const char* path) {
  REAL(int, unlink, (const char*))
  int result = real_unlink(path);
  if (result == 0) {
    logEvent("unlink %s\n", path);
    if (modeIs("appear_after_unlink") && matches(path))
      writeWhole(path, "newer\n", 6);
  }
  return result;
}

int unlinkat(int folder, const char* name, int flags) {
  char path[8192];
  atPath(folder, name, path, sizeof path);
  REAL(int, unlinkat, (int, const char*, int))
  int result = real_unlinkat(folder, name, flags);
  if (result == 0) {
    logEvent("unlink %s\n", path);
    if (modeIs("appear_after_unlink") && matches(path))
      writeWhole(path, "newer\n", 6);
  }
  return result;
}

/* An output made without a name gets one: by its descriptor (AT_EMPTY_PATH),
 * or through /proc/self/fd. */
int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  char path[8192];
  atPath(toFolder, to, path, sizeof path);
  int fd = -1;
  if (flags & AT_EMPTY_PATH)
    fd = fromFolder;
  else if (sscanf(from, "/proc/self/fd/%d", &fd) != 1)
    fd = -1;
  if (fd >= 0 && matches(path))
    beforeNaming(path);
  REAL(int, linkat, (int, const char*, int, const char*, int))
  int result = real_linkat(fromFolder, from, toFolder, to, flags);
  if (result == 0 && fd >= 0)
    gotName(fd, path);
  return result;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  char fromPath[8192];
  char toPath[8192];
  atPath(fromFolder, from, fromPath, sizeof fromPath);
  atPath(toFolder, to, toPath, sizeof toPath);
  REAL(int, renameat, (int, const char*, int, const char*))
  int result = real_renameat(fromFolder, from, toFolder, to);
  if (result == 0)
    logEvent("rename %s %s\n", fromPath, toPath);
  return result;
}

int rename(const char* from, const char* to) {
  REAL(int, rename, (const char*, const char*))
  int result = real_rename(from, to);
  if (result == 0)
    logEvent("rename %s %s\n", from, to);
  return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (modeIs("no_renameat2")) {
    errno = EINVAL;
    return -1;
  }
  REAL(int, renameat2, (int, const char*, int, const char*, unsigned))
  int result = real_renameat2(fromDir, from, toDir, to, flags);
  if (result == 0)
    logEvent("rename %s %s\n", from, to);
  return result;
}

int syncfs(int fd) {
  char path[4096];
  logEvent("syncfs %s\n", fdPath(fd, path, sizeof path));
  moveTargetAtFlush();
  REAL(int, syncfs, (int))
  int result = real_syncfs(fd);
  if (modeIs("fail_syncfs")) {
    errno = EIO;
    return -1;
  }
  return result;
}

int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
  char path[4096];
  /* Only a call that waits collects the result; one that only starts the
   * write-back is logged apart. */
  logFile(fd, (flags & SYNC_FILE_RANGE_WAIT_AFTER) ? "writeback" : "writeback-start", -1);
  fdPath(fd, path, sizeof path);
  if (modeIs("no_sync_file_range")) {
    errno = ENOSYS;
    return -1;
  }
  REAL(int, sync_file_range, (int, off_t, off_t, unsigned int))
  int result = real_sync_file_range(fd, offset, count, flags);
  if (modeIs("fail_writeback") && matches(path)) {
    errno = EIO;
    return -1;
  }
  return result;
}

/* The file system type the test asks for, in place of the real one. */
static void reportType(__fsword_t* fileSystemType) {
  const char* type = env("QUARVEL_FAULT_FSTYPE");
  if (type)
    *fileSystemType = (__fsword_t)strtoul(type, NULL, 0);
}

int fstatfs(int fd, struct statfs* fs) {
  REAL(int, fstatfs, (int, struct statfs*))
  int result = real_fstatfs(fd, fs);
  if (result == 0)
    reportType(&fs->f_type);
  return result;
}

int fstatfs64(int fd, struct statfs64* fs) {
  REAL(int, fstatfs64, (int, struct statfs64*))
  int result = real_fstatfs64(fd, fs);
  if (result == 0)
    reportType(&fs->f_type);
  return result;
}

int statfs(const char* path, struct statfs* fs) {
  REAL(int, statfs, (const char*, struct statfs*))
  int result = real_statfs(path, fs);
  if (result == 0)
    reportType(&fs->f_type);
  return result;
}

int statfs64(const char* path, struct statfs64* fs) {
  REAL(int, statfs64, (const char*, struct statfs64*))
  int result = real_statfs64(path, fs);
  if (result == 0)
    reportType(&fs->f_type);
  return result;
}

int uname(struct utsname* system) {
  REAL(int, uname, (struct utsname*))
  int result = real_uname(system);
  const char* release = env("QUARVEL_FAULT_KERNEL");
  if (result == 0 && release)
    snprintf(system->release, sizeof system->release, "%s", release);
  return result;
}

/* no_inflater_memory: whether this ask for an inflater's state fails. */
static int inflaterStarved(void) {
  static int asked;
  return modeIs("no_inflater_memory") && __atomic_fetch_add(&asked, 1, __ATOMIC_SEQ_CST) < nthOr(1);
}

#define Z_MEM_ERROR_ (-4)

struct libdeflate_decompressor;
struct libdeflate_decompressor* libdeflate_alloc_decompressor(void) {
  if (inflaterStarved())
    return NULL;
  REAL(struct libdeflate_decompressor*, libdeflate_alloc_decompressor, (void))
  return real_libdeflate_alloc_decompressor ? real_libdeflate_alloc_decompressor() : NULL;
}

int inflateInit_(void* stream, const char* version, int size) {
  if (inflaterStarved())
    return Z_MEM_ERROR_;
  REAL(int, inflateInit_, (void*, const char*, int))
  return real_inflateInit_(stream, version, size);
}

int inflateInit2_(void* stream, int bits, const char* version, int size) {
  if (inflaterStarved())
    return Z_MEM_ERROR_;
  REAL(int, inflateInit2_, (void*, int, const char*, int))
  return real_inflateInit2_(stream, bits, version, size);
}

int uncompress2(unsigned char* output, unsigned long* outputLength, const unsigned char* input,
                unsigned long* inputLength) {
  if (inflaterStarved())
    return Z_MEM_ERROR_;
  REAL(int, uncompress2, (unsigned char*, unsigned long*, const unsigned char*, unsigned long*))
  return real_uncompress2(output, outputLength, input, inputLength);
}
