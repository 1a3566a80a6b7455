/* A file system that does not tell upper and lower case apart, for the fault
 * tests: FAT and exFAT drives, SMB shares, NTFS and a casefold ext4 folder
 * behave so, and the kernels the tests run on may offer none of them.
 *
 *   casefold_fs BACKING MOUNTPOINT [fuse options]
 *
 * It passes every call through to the folder BACKING, except that a name is
 * looked up without regard to the case of ASCII letters: opening, creating,
 * deleting or renaming "a.extracted" finds an entry stored as "a.EXTRACTED".
 * A listing gives the names as they are stored, and a new entry keeps the
 * case it was created with. Inode numbers are those of the backing folder,
 * so that a file keeps its identity. No file without a name (O_TMPFILE) can
 * be made, as on most FUSE file systems. Run as root, single-threaded (-s).
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

static int backing = -1; /* the backing folder */

/* The path below the backing folder that `path` (as the kernel gives it,
 * "/a/B") stands for: each component the stored entry whose name equals it
 * without regard to case, and the last one as given when nothing holds it.
 * -errno when a folder on the way is missing. */
static int resolve(const char *path, char *out, size_t size) {
  char work[PATH_MAX];
  size_t used = 0;
  out[0] = '\0';
  if (strlen(path) >= sizeof work)
    return -ENAMETOOLONG;
  strcpy(work, path);
  char *save = NULL;
  char *part = strtok_r(work, "/", &save);
  while (part != NULL) {
    char *next = strtok_r(NULL, "/", &save);
    const char *stored = part;
    char found[NAME_MAX + 1];
    int fd = used == 0 ? openat(backing, ".", O_RDONLY | O_DIRECTORY)
                       : openat(backing, out, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
      return -errno;
    DIR *dir = fdopendir(fd);
    if (dir == NULL) {
      close(fd);
      return -errno;
    }
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
      if (strcasecmp(entry->d_name, part) == 0) {
        snprintf(found, sizeof found, "%s", entry->d_name);
        stored = found;
        break;
      }
    }
    closedir(dir);
    int wrote = snprintf(out + used, size - used, "%s%s", used ? "/" : "", stored);
    if (wrote < 0 || (size_t)wrote >= size - used)
      return -ENAMETOOLONG;
    used += (size_t)wrote;
    part = next;
  }
  if (used == 0)
    snprintf(out, size, ".");
  return 0;
}

#define RESOLVE(path, real)                                                                        \
  char real[PATH_MAX];                                                                             \
  do {                                                                                             \
    int failed_ = resolve(path, real, sizeof real);                                                \
    if (failed_ != 0)                                                                              \
      return failed_;                                                                              \
  } while (0)

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  if (fi != NULL)
    return fstat((int)fi->fh, st) == 0 ? 0 : -errno;
  RESOLVE(path, real);
  return fstatat(backing, real, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int fs_readlink(const char *path, char *buffer, size_t size) {
  RESOLVE(path, real);
  ssize_t length = readlinkat(backing, real, buffer, size - 1);
  if (length < 0)
    return -errno;
  buffer[length] = '\0';
  return 0;
}

static int fs_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  RESOLVE(path, real);
  int fd = openat(backing, real, O_RDONLY | O_DIRECTORY);
  if (fd < 0)
    return -errno;
  DIR *dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return -errno;
  }
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)DTTOIF(entry->d_type);
    if (fill(buffer, entry->d_name, &st, 0, 0))
      break;
  }
  closedir(dir);
  return 0;
}

static int fs_mkdir(const char *path, mode_t mode) {
  RESOLVE(path, real);
  return mkdirat(backing, real, mode) == 0 ? 0 : -errno;
}

static int fs_unlink(const char *path) {
  RESOLVE(path, real);
  return unlinkat(backing, real, 0) == 0 ? 0 : -errno;
}

static int fs_rmdir(const char *path) {
  RESOLVE(path, real);
  return unlinkat(backing, real, AT_REMOVEDIR) == 0 ? 0 : -errno;
}

static int fs_symlink(const char *target, const char *path) {
  RESOLVE(path, real);
  return symlinkat(target, backing, real) == 0 ? 0 : -errno;
}

static int fs_rename(const char *from, const char *to, unsigned int flags) {
  RESOLVE(from, realFrom);
  RESOLVE(to, realTo);
  if (flags != 0)
    return -EINVAL;
  return renameat(backing, realFrom, backing, realTo) == 0 ? 0 : -errno;
}

static int fs_link(const char *from, const char *to) {
  RESOLVE(from, realFrom);
  RESOLVE(to, realTo);
  return linkat(backing, realFrom, backing, realTo, 0) == 0 ? 0 : -errno;
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
  if (fi != NULL)
    return fchmod((int)fi->fh, mode) == 0 ? 0 : -errno;
  RESOLVE(path, real);
  return fchmodat(backing, real, mode, 0) == 0 ? 0 : -errno;
}

static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
  if (fi != NULL)
    return fchown((int)fi->fh, uid, gid) == 0 ? 0 : -errno;
  RESOLVE(path, real);
  return fchownat(backing, real, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  if (fi != NULL)
    return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
  RESOLVE(path, real);
  int fd = openat(backing, real, O_WRONLY);
  if (fd < 0)
    return -errno;
  int result = ftruncate(fd, size) == 0 ? 0 : -errno;
  close(fd);
  return result;
}

static int fs_utimens(const char *path, const struct timespec times[2],
                      struct fuse_file_info *fi) {
  if (fi != NULL)
    return futimens((int)fi->fh, times) == 0 ? 0 : -errno;
  RESOLVE(path, real);
  return utimensat(backing, real, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
  RESOLVE(path, real);
  int fd = openat(backing, real, fi->flags & ~O_NOFOLLOW);
  if (fd < 0)
    return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  RESOLVE(path, real);
  int fd = openat(backing, real, fi->flags | O_CREAT, mode);
  if (fd < 0)
    return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int fs_read(const char *path, char *buffer, size_t size, off_t offset,
                   struct fuse_file_info *fi) {
  (void)path;
  ssize_t got = pread((int)fi->fh, buffer, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int fs_write(const char *path, const char *buffer, size_t size, off_t offset,
                    struct fuse_file_info *fi) {
  (void)path;
  ssize_t done = pwrite((int)fi->fh, buffer, size, offset);
  return done < 0 ? -errno : (int)done;
}

static int fs_statfs(const char *path, struct statvfs *st) {
  (void)path;
  return fstatvfs(backing, st) == 0 ? 0 : -errno;
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int fs_fsync(const char *path, int data, struct fuse_file_info *fi) {
  (void)path;
  int result = data ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
  return result == 0 ? 0 : -errno;
}

static int fs_opendir(const char *path, struct fuse_file_info *fi) {
  RESOLVE(path, real);
  struct stat st;
  if (fstatat(backing, real, &st, 0) != 0)
    return -errno;
  if (!S_ISDIR(st.st_mode))
    return -ENOTDIR;
  fi->fh = 0;
  return 0;
}

static int fs_fsyncdir(const char *path, int data, struct fuse_file_info *fi) {
  (void)path;
  (void)data;
  (void)fi;
  return 0;
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *config) {
  (void)conn;
  config->use_ino = 1;         /* the backing folder's inode numbers */
  config->entry_timeout = 0;   /* every lookup is asked again */
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return NULL;
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .readdir = fs_readdir,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .utimens = fs_utimens,
    .open = fs_open,
    .create = fs_create,
    .read = fs_read,
    .write = fs_write,
    .statfs = fs_statfs,
    .release = fs_release,
    .fsync = fs_fsync,
    .opendir = fs_opendir,
    .fsyncdir = fs_fsyncdir,
};

int main(int argc, char *argv[]) {
  if (argc < 3) {
    fprintf(stderr, "usage: casefold_fs BACKING MOUNTPOINT [fuse options]\n");
    return 2;
  }
  backing = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (backing < 0) {
    perror(argv[1]);
    return 1;
  }
  /* FUSE takes the rest: the mount point and its options. */
  argv[1] = argv[0];
  return fuse_main(argc - 1, argv + 1, &operations, NULL);
}
