#!/usr/bin/env python3
"""The job spread over every processor the obvious way: os.walk lists the
tree, a pool of processes (one per processor this run may use, or as many
as given) restores the files, each by the tool's rules: a file of at least
4 bytes (and under 2 GiB) that begins 78 9C is read whole and inflated;
an earlier <name>.extracted is deleted first; a damaged stream, or content
of more than ten times the file's size, leaves no output; bytes after the
stream are not inflated. The output gets the file's times, and no wider
permissions than the file's (plus the owner's write); a partly written one
is deleted.

    pool.py DIR [PROCESSES]
"""

import multiprocessing
import os
import sys
import zlib


def restore(path):
    output = path + ".extracted"
    try:
        with open(path, "rb") as f:
            found = os.fstat(f.fileno())  # its times before the read
            if f.read(2) != b"\x78\x9c":  # what is no zlib stream is not read on
                return
            f.seek(0)
            data = f.read()
        if not 4 <= len(data) < 1 << 31:
            return
        try:
            os.unlink(output)
        except FileNotFoundError:
            pass
        inflater = zlib.decompressobj()
        content = inflater.decompress(data, 10 * len(data) + 1)
        if not inflater.eof or len(content) > 10 * len(data):
            return
    except (OSError, zlib.error):
        return
    try:
        # No wider permissions than the file's, plus the owner's write.
        fd = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                     (found.st_mode & 0o777) | 0o200)
    except OSError:
        return
    try:
        with open(fd, "wb") as f:
            f.write(content)
        os.utime(output, ns=(found.st_atime_ns, found.st_mtime_ns))
    except OSError:
        os.unlink(output)  # no partial output


def main(top, processes):
    paths = [os.path.join(root, name) for root, _dirs, names in os.walk(top) for name in names]
    # Files go out in chunks of up to 16, fewer where there are few files
    # (one at a time below 64 per process, so that large ones spread).
    chunk = max(1, min(16, len(paths) // (64 * processes)))
    pool = multiprocessing.Pool(processes)
    for _ in pool.imap_unordered(restore, paths, chunk):
        pass
    pool.close()
    pool.join()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else len(os.sched_getaffinity(0)))
