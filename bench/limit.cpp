// The limit program of the benchmark: the same job as quarvel (every file of
// the tree that begins 78 9C is inflated whole, into a buffer of ten times its
// size, and written beside it as <name>.extracted) with as few system calls
// as the job allows and nothing else: no progress text, no ordering of the
// listing, no checks beyond the inflater's own.
//
//   limit DIR
//
// Built with -DLIMIT_LIBDEFLATE it inflates with libdeflate, otherwise with
// zlib's uncompress. With -DLIMIT_HUGE_PAGES its buffers of 4 MiB and more
// are mapped on their own with huge pages asked for, as quarvel's are; the
// plain build takes every buffer from malloc. With -DLIMIT_REPLACE_FSYNC it replaces, flushing file by file: each
// output is flushed to disk with fsync, then its folder, and then renamed
// over the compressed file (what a careful in-place restore costs without
// group flushing). With -DLIMIT_REPLACE_SYNC it renames each output over the
// compressed file at once, unflushed, and calls sync once at the end: the
// least a replacing run can cost (the same bytes written, the originals
// deleted, everything flushed once), though not safe against a crash.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifdef LIMIT_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace {

#ifdef LIMIT_LIBDEFLATE
libdeflate_decompressor* decompressor;
#endif

bool inflate(unsigned char* out, size_t* outLength, const unsigned char* in, size_t inLength) {
#ifdef LIMIT_LIBDEFLATE
  size_t used = 0;
  return libdeflate_zlib_decompress_ex(decompressor, in, inLength, out, *outLength, &used,
                                       outLength) == LIBDEFLATE_SUCCESS;
#else
  uLongf length = *outLength;
  if (uncompress(out, &length, in, inLength) != Z_OK)
    return false;
  *outLength = length;
  return true;
#endif
}

unsigned char* allocate(size_t size) {
#ifdef LIMIT_HUGE_PAGES
  if (size >= (size_t{4} << 20)) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      return nullptr;
    madvise(p, size, MADV_HUGEPAGE);
    return static_cast<unsigned char*>(p);
  }
#endif
  return static_cast<unsigned char*>(malloc(size));
}

void release(unsigned char* p, size_t size) {
#ifdef LIMIT_HUGE_PAGES
  if (p != nullptr && size >= (size_t{4} << 20)) {
    munmap(p, size);
    return;
  }
#endif
  (void)size;
  free(p);
}

bool writeAll(int fd, const unsigned char* data, size_t count) {
  while (count > 0) {
    ssize_t done = write(fd, data, count);
    if (done <= 0)
      return false;
    data += done;
    count -= static_cast<size_t>(done);
  }
  return true;
}

// open, fstat, one read, close; then inflate, create, one write, close.
void handle(int dir, const char* name) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 4 || st.st_size > 0x7FFFFFFF) {
    close(fd);
    return;
  }
  size_t size = static_cast<size_t>(st.st_size);
  unsigned char* in = allocate(size);
  ssize_t got = in ? read(fd, in, size) : -1;
  close(fd);
  if (got != static_cast<ssize_t>(size) || in[0] != 0x78 || in[1] != 0x9C) {
    release(in, size);
    return;
  }
  const size_t capacity = size * 10;
  size_t length = capacity;
  unsigned char* out = allocate(capacity);
  if (out && inflate(out, &length, in, size)) {
    release(in, size);
    in = nullptr;
    std::string outName = std::string(name) + ".extracted";
    int ofd = openat(dir, outName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (ofd >= 0) {
      bool ok = writeAll(ofd, out, length);
#ifdef LIMIT_REPLACE_FSYNC
      ok = ok && fsync(ofd) == 0;
#endif
      if (close(ofd) != 0 || !ok) {
        unlinkat(dir, outName.c_str(), 0);
      } else {
#ifdef LIMIT_REPLACE_FSYNC
        if (fsync(dir) == 0)
          renameat(dir, outName.c_str(), dir, name);
        else
          unlinkat(dir, outName.c_str(), 0);
#endif
#ifdef LIMIT_REPLACE_SYNC
        renameat(dir, outName.c_str(), dir, name);
#endif
      }
    }
  }
  release(in, size);
  release(out, capacity);
}

// The listing is read whole before anything is written into the directory.
void walk(int dir) {
  DIR* listing = fdopendir(dir);
  if (listing == nullptr) {
    close(dir);
    return;
  }
  std::vector<std::string> files, folders;
  while (struct dirent* entry = readdir(listing)) {
    if (entry->d_type == DT_REG)
      files.emplace_back(entry->d_name);
    else if (entry->d_type == DT_DIR && strcmp(entry->d_name, ".") != 0 &&
             strcmp(entry->d_name, "..") != 0)
      folders.emplace_back(entry->d_name);
  }
  for (const std::string& name : files)
    handle(dirfd(listing), name.c_str());
  for (const std::string& name : folders) {
    int sub = openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sub >= 0)
      walk(sub);
  }
  closedir(listing);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: limit DIR\n");
    return 2;
  }
#ifdef LIMIT_LIBDEFLATE
  decompressor = libdeflate_alloc_decompressor();
  if (decompressor == nullptr)
    return 1;
#endif
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    perror(argv[1]);
    return 1;
  }
  walk(dir);
#ifdef LIMIT_REPLACE_SYNC
  sync();
#endif
  return 0;
}
