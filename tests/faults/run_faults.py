#!/usr/bin/env python3
"""Fault cases: the real quarvel binary on real trees while something goes
wrong underneath it (a full file system, a file-size or memory limit, a
failing flush, a file changed or swapped at the worst moment, a name that
cannot be deleted). Every fault must leave every byte of the user's files as
it was, or as the tool promises for that fault, and the run must go on.

    run_faults.py --exe build/linux/quarvel --shim build/linux/tests/faults/fault_shim.so
                  [-k NAME] [--exec-prefix wine --windows]

Cases that need the preload shim, root or Linux-only tools say so and are
skipped, with the reason, where those are missing. Under a build with
AddressSanitizer the sanitizer runtime is preloaded ahead of the shim. The
last line reads "N passed, N failed, N skipped".
"""

import argparse
import contextlib
import errno
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import (CLEAR, Context, Failure, b, check, expect_tree, make_tree,  # noqa: E402
                     snapshot, text, z)


class Skip(Exception):
    pass


CASES = []


def case(native_only=True):
    """native_only: needs the Linux build (the shim, chattr, chown, the
    kernel's own behaviour); the rest also run the Windows build."""
    def register(function):
        CASES.append((function.__name__, function, native_only))
        return function
    return register


def content_of(size, seed=b"c"):
    """Exactly `size` bytes that compress about two to one."""
    data = text(seed, size // 65 + 1)
    return data[:size]


def sizes_table():
    return [100, 4095, 4096, 2 * 1024 * 1024]


def ok_shown(ctx, out, path):
    return ctx.processing(path, True) in out


def not_extracted(ctx, out, path):
    """Processed, and the next output overwrote its progress text."""
    shown = ctx.processing(path, False)
    return (shown + CLEAR in out or out.endswith(shown + b"\nDone.\n") or
            out.endswith(shown + b"\r\n\r\nDone.\r\n")) and ctx.processing(path, True) not in out


class Env:
    """What this machine and build offer the cases."""

    def __init__(self, ctx, shim):
        self.ctx = ctx
        self.shim = os.path.abspath(shim) if shim else None
        self.sanitizer_runtime = None
        self.sanitized = False
        if not ctx.windows:
            try:
                listing = subprocess.run(["ldd", ctx.exe], stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, check=False).stdout
            except OSError:
                listing = b""
            for line in listing.decode(errors="replace").splitlines():
                if ("libasan.so" in line or "libtsan.so" in line) and "=>" in line:
                    self.sanitizer_runtime = line.split("=>")[1].split("(")[0].strip()
            self.sanitized = self.sanitizer_runtime is not None or b"__asan_init" in open(
                ctx.exe, "rb").read()

    def need_shim(self):
        if self.ctx.windows:
            raise Skip("the preload shim reaches only the Linux build")
        if not self.shim or not os.path.exists(self.shim):
            raise Skip("no preload shim given (--shim)")

    def need_root(self, why):
        if os.geteuid() != 0:
            raise Skip("needs root: " + why)

    def shim_env(self, mode=None, match=None, **extra):
        self.need_shim()
        env = dict(os.environ)
        preload = [self.shim]
        if self.sanitizer_runtime:
            preload.insert(0, self.sanitizer_runtime)  # the sanitizer must come first
        env["LD_PRELOAD"] = ":".join(preload)
        for key in [k for k in env if k.startswith("QUARVEL_FAULT")]:
            del env[key]
        if mode:
            env["QUARVEL_FAULT"] = mode
        if match:
            env["QUARVEL_FAULT_MATCH"] = match
        for key, value in extra.items():
            env["QUARVEL_FAULT_" + key.upper()] = str(value)
        return env


def read(path):
    with open(path, "rb") as f:
        return f.read()


def expect_ran_to_the_end(rc, out):
    check(rc == 0, "exit status %d" % rc)
    check(out.endswith(b"\nDone.\n") or out.endswith(b"\r\nDone.\r\n"), "the run ends with Done.")


# -- output write fails ------------------------------------------------------

@contextlib.contextmanager
def tmpfs(where, size):
    os.makedirs(where, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", where],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise PermissionError(r.stderr.decode(errors="replace").strip())
    try:
        yield where
    finally:
        subprocess.run(["umount", where], check=False)
        if os.path.ismount(where):
            subprocess.run(["umount", "-l", where], check=False)


def fill(filler, leave_free):
    """Fills the file system holding `filler`, then frees `leave_free` bytes."""
    with open(filler, "wb", buffering=0) as f:
        for chunk in (1 << 20, 1 << 12, 1):
            block = b"\0" * chunk
            while True:
                try:
                    if f.write(block) != chunk:
                        break
                except OSError as error:
                    if error.errno not in (errno.ENOSPC, errno.EFBIG):
                        raise
                    break
    if leave_free:
        os.truncate(filler, max(0, os.path.getsize(filler) - leave_free))


def write_failure_rows():
    rows = [(size, 0) for size in sizes_table()]
    rows.append((2 * 1024 * 1024, 1024 * 1024))  # half of it fits: a partial output
    return [(size, free, replace) for size, free in rows for replace in (False, True)]


@case(native_only=False)
def write_fails_on_a_full_file_system(ctx, env, tmp, options):
    """A small tmpfs filled up (leaving nothing, or half the output): false,
    no output left behind, the compressed file byte-identical."""
    if os.geteuid() != 0 and not options.in_namespace:
        if ctx.windows or not shutil.which("unshare"):
            raise Skip("mounting a tmpfs needs root (or unshare -rm for the Linux build)")
        # An unprivileged user may mount a tmpfs in a user+mount namespace.
        r = subprocess.run(["unshare", "-rm", sys.executable, os.path.abspath(__file__),
                            "--exe", ctx.exe, "--in-namespace", "-k",
                            "write_fails_on_a_full_file_system"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        output = r.stdout.decode(errors="replace")
        if "SKIP" in output or r.returncode != 0 and "mount" in output:
            raise Skip("mounting a tmpfs was refused, also in a user namespace")
        check(r.returncode == 0, "in a user namespace:\n" + output)
        return
    for size, free, replace in write_failure_rows():
        row = "output %d B, %d B free%s" % (size, free, ", --replace" if replace else "")
        mount = os.path.join(tmp, "full")
        try:
            with tmpfs(mount, 8 * 1024 * 1024):
                content = content_of(size)
                stream = z(content)
                check(len(content) <= 10 * len(stream), "fixture within the tenfold limit")
                make_tree(mount, {"d/a.z": stream})
                fill(os.path.join(mount, "filler"), free)
                before = snapshot(mount)
                args = [ctx.path("full", "d", "")] + (["--replace"] if replace else [])
                rc, out, _ = ctx.run(tmp, *args, timeout=60)
                expect_ran_to_the_end(rc, out)
                check(not_extracted(ctx, out, ctx.path("full", "d", "a.z")), row + ": false")
                after = snapshot(mount)
                check(after == before, row + ": the tree is as it was (%r)" %
                      sorted(set(after) ^ set(before)))
        except PermissionError as error:
            raise Skip("mounting a tmpfs was refused: %s" % error)


@case(native_only=False)
def write_fails_past_the_file_size_limit(ctx, env, tmp, options):
    """ulimit -f: writing nothing at all, or stopping halfway."""
    rows = [(size, 0) for size in sizes_table()] + [(4096, 2048), (2 * 1024 * 1024, 1024 * 1024)]
    for size, limit in rows:
        for replace in (False, True):
            row = "output %d B, limit %d B%s" % (size, limit, ", --replace" if replace else "")
            d = os.path.join(tmp, "%d-%d-%d" % (size, limit, replace))
            stream = z(content_of(size))
            make_tree(d, {"d/a.z": stream})
            before = snapshot(d)

            def limited(limit=limit):
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

            args = [ctx.path("d", "")] + (["--replace"] if replace else [])
            rc, out, _ = ctx.run(d, *args, preexec=limited, timeout=60)
            expect_ran_to_the_end(rc, out)
            check(not_extracted(ctx, out, ctx.path("d", "a.z")), row + ": false")
            check(snapshot(d) == before, row + ": the tree is as it was")


FLUSH_FAULTS = [
    # mode, with --replace too, what it stands for
    ("short_fwrite", True, "fwrite writes fewer bytes than asked"),
    ("fail_fflush", True, "the explicit flush fails"),
    ("fail_ferror", True, "the stream's error flag is set"),
    ("fail_fclose", True, "closing fails"),
    ("fail_fsync", False, "pushing the file to disk fails (done only with --replace)"),
    ("fail_dirsync", False, "pushing the directory to disk fails (only with --replace)"),
]


@case()
def flush_sync_and_close_failures(ctx, env, tmp, options):
    """Each check on the output's way to disk, failing alone: false, no
    output, the compressed file byte-identical; the next file is still
    extracted."""
    for mode, both, what in FLUSH_FAULTS:
        for replace in ((False, True) if both else (True,)):
            row = "%s (%s)%s" % (mode, what, ", --replace" if replace else "")
            d = os.path.join(tmp, mode + ("-r" if replace else ""))
            A, B = content_of(3000, b"a"), content_of(3000, b"b")
            make_tree(d, {"faulted/a.z": z(A), "other/b.z": z(B)})
            args = ["--replace"] if replace else []
            rc, out, _ = ctx.run(d, "./", *args, env=env.shim_env(mode, "faulted"), timeout=30)
            expect_ran_to_the_end(rc, out)
            check(not_extracted(ctx, out, "./faulted/a.z"), row + ": false")
            check(ok_shown(ctx, out, "./other/b.z"), row + ": the next file is extracted")
            expected = {"faulted": None, "faulted/a.z": z(A), "other": None}
            expected.update({"other/b.z": B} if replace else
                            {"other/b.z": z(B), "other/b.z.extracted": B})
            try:
                expect_tree(d, expected)
            except Failure as error:
                raise Failure(row + ": " + str(error))


@case()
def times_that_cannot_be_set_do_not_fail_the_file(ctx, env, tmp, options):
    """Handing on the compressed file's times is best effort: when it fails,
    the file is restored all the same, with the time it was written."""
    for replace in (False, True):
        d = os.path.join(tmp, "times-%d" % replace)
        A = content_of(3000, b"a")
        make_tree(d, {"faulted/a.z": z(A)})
        os.utime(os.path.join(d, "faulted/a.z"), (1_000_000_000, 1_000_000_000))
        args = ["--replace"] if replace else []
        rc, out, _ = ctx.run(d, "./", *args, env=env.shim_env("fail_futimens", "faulted"),
                             timeout=30)
        expect_ran_to_the_end(rc, out)
        check(ok_shown(ctx, out, "./faulted/a.z"), "restored, --replace %s" % replace)
        output = "faulted/a.z" if replace else "faulted/a.z.extracted"
        expected = {"faulted": None, output: A}
        if not replace:
            expected["faulted/a.z"] = z(A)
        expect_tree(d, expected)
        check(os.stat(os.path.join(d, output)).st_mtime > 1_000_000_000,
              "the output keeps the time it was written")


# -- the input changes under the reader ---------------------------------------

@case()
def input_changes_under_the_reader(ctx, env, tmp, options):
    A = content_of(3000, b"a")
    stream = z(A)
    padded = stream + b"\0" * 64  # trailing bytes are allowed
    rows = [
        # name, mode, extra, file before, name holds after, stale output after,
        # extracted
        ("shrinks to half before the read", "shrink", {}, stream, stream[:len(stream) // 2],
         None, False),
        # What is left is still a complete stream: only the short read tells.
        ("shrinks to its stream before the read", "shrink", {"size": len(stream)}, padded,
         stream, None, False),
        # Opened without blocking and refused as no regular file, before the
        # stale output is touched.
        ("becomes a fifo after the listing", "fifo", {"nth": 1}, stream, "other", b"stale",
         False),
        # The file that was probed is the one read: it is restored, and what
        # the name holds now is left alone, with --replace too.
        ("vanishes while it is open", "vanish_while_open", {}, stream, None, A, True),
        ("becomes a fifo while it is open", "fifo_while_open", {}, stream, "other", A, True),
    ]
    for replace in (False, True):
        for name, mode, extra, data, after, stale, extracted in rows:
            d = os.path.join(tmp, "%s-%s-%d" % (mode, "-".join("%s" % v for v in extra.values()),
                                                replace))
            make_tree(d, {"faulted/a.z": data, "faulted/a.z.extracted": b"stale",
                          "other/b.z": stream})
            args = ["--replace"] if replace else []
            rc, out, _ = ctx.run(d, "./", *args, env=env.shim_env(mode, "faulted/a.z", **extra),
                                 timeout=20)
            row = "%s%s" % (name, " (--replace)" if replace else "")
            expect_ran_to_the_end(rc, out)
            if extracted:
                check(ok_shown(ctx, out, "./faulted/a.z"), row + ": true")
            else:
                check(not_extracted(ctx, out, "./faulted/a.z"), row + ": false")
            check(ok_shown(ctx, out, "./other/b.z"), row + ": the next file is extracted")
            expected = {"faulted": None, "other": None}
            expected.update({"other/b.z": A} if replace else
                            {"other/b.z": stream, "other/b.z.extracted": A})
            if after is not None:
                expected["faulted/a.z"] = after
            if stale is not None:
                expected["faulted/a.z.extracted"] = stale
            try:
                expect_tree(d, expected)
            except Failure as error:
                raise Failure(row + ": " + str(error))


# -- the replace step -----------------------------------------------------------

@case()
def replace_keeps_a_newer_copy(ctx, env, tmp, options):
    """Changed after it was read (a sync client writing a newer copy, say):
    the compressed file is not deleted; the result is true and the output
    stays beside it."""
    A = content_of(3000, b"a")
    stream = z(A)
    rows = [
        # mode, what differs, what the name holds afterwards
        ("touch_after_read", "modification time", stream),
        ("rewrite_after_read", "content and modification time", b"N" * len(stream)),
        ("grow_after_read", "size", stream + b"N"),
        ("swap_after_read", "inode", stream),
    ]
    for mode, differs, newer in rows:
        d = os.path.join(tmp, mode)
        make_tree(d, {"faulted/a.z": stream, "other/b.z": stream})
        rc, out, _ = ctx.run(d, "./", "--replace", env=env.shim_env(mode, "faulted/a.z"),
                             timeout=20)
        expect_ran_to_the_end(rc, out)
        check(ok_shown(ctx, out, "./faulted/a.z"), mode + ": true")
        try:
            expect_tree(d, {"faulted": None, "faulted/a.z": newer, "faulted/a.z.extracted": A,
                            "other": None, "other/b.z": A})
        except Failure as error:
            raise Failure("%s (%s differs): %s" % (mode, differs, error))


@case()
def replace_never_overwrites_what_appeared(ctx, env, tmp, options):
    A = content_of(3000, b"a")
    stream = z(A)
    rows = [
        # A new file appears at the name between the delete and the rename:
        # it stays, and the output keeps its own name.
        ("appear_after_unlink", {"faulted/a.z": b"newer\n", "faulted/a.z.extracted": A}),
        # Where renameat2 is not supported, the plain rename still completes
        # the step.
        ("no_renameat2", {"faulted/a.z": A}),
    ]
    for mode, files in rows:
        d = os.path.join(tmp, mode)
        make_tree(d, {"faulted/a.z": stream})
        rc, out, _ = ctx.run(d, "./", "--replace", env=env.shim_env(mode, "faulted/a.z"),
                             timeout=20)
        expect_ran_to_the_end(rc, out)
        check(ok_shown(ctx, out, "./faulted/a.z"), mode + ": true")
        try:
            expect_tree(d, dict({"faulted": None}, **files))
        except Failure as error:
            raise Failure(mode + ": " + str(error))


@case()
def output_name_taken_just_before_creation(ctx, env, tmp, options):
    """Something appears at the output name after the stale output was
    removed: the exclusive creation refuses it, nothing is written through
    it, and the compressed file stays."""
    A = content_of(3000, b"a")
    stream = z(A)
    rows = [
        ("appear_before_create", {"faulted/a.z.extracted": b"appeared\n"}),
        ("link_before_create", {"faulted/a.z.extracted": ("link", "../victim")}),
    ]
    for mode, files in rows:
        for replace in (False, True):
            d = os.path.join(tmp, mode + str(replace))
            make_tree(d, {"faulted/a.z": stream})
            args = ["--replace"] if replace else []
            rc, out, _ = ctx.run(d, "./", *args, timeout=20,
                                 env=env.shim_env(mode, "faulted/a.z.extracted",
                                                  target="../victim"))
            expect_ran_to_the_end(rc, out)
            check(not_extracted(ctx, out, "./faulted/a.z"), mode + ": false")
            try:
                expect_tree(d, dict({"faulted": None, "faulted/a.z": stream}, **files))
            except Failure as error:
                raise Failure(mode + ": " + str(error))


@case()
def output_reaches_disk_before_the_original_goes(ctx, env, tmp, options):
    """With --replace: the output is created private, written, pushed to disk
    with its directory, and only then is the compressed file deleted and the
    output renamed. Without --replace nothing is pushed to disk."""
    A = content_of(3000, b"a")
    for replace in (False, True):
        d = os.path.join(tmp, "r" if replace else "n")
        make_tree(d, {"dir/a.z": z(A)})
        os.chmod(os.path.join(d, "dir/a.z"), 0o644)
        log = os.path.join(tmp, "log-%d" % replace)
        args = ["--replace"] if replace else []
        rc, out, _ = ctx.run(d, "dir/", *args, env=env.shim_env(log=log), timeout=20)
        expect_ran_to_the_end(rc, out)
        events = []
        for line in read(log).decode(errors="replace").splitlines():
            word, rest = line.split(" ", 1)
            if word == "read":
                continue
            if word == "create":
                path, mode = rest.rsplit(" ", 1)
                events.append(("create", os.path.basename(path), mode))
            elif word == "write":
                path, mode = rest.rsplit(" ", 1)
                events.append(("write", os.path.basename(path), mode))
            elif word == "rename":
                events.append(("rename",) + tuple(os.path.basename(p) for p in rest.split(" ")))
            else:
                events.append((word, os.path.basename(rest.rstrip("/"))))
        if replace:
            want = [("create", "a.z.extracted", "0600"), ("write", "a.z.extracted", "0600"),
                    ("fsync", "a.z.extracted"), ("fsync", "dir"), ("unlink", "a.z"),
                    ("rename", "a.z.extracted", "a.z")]
            expect_tree(d, {"dir": None, "dir/a.z": A})
            check(stat.S_IMODE(os.stat(os.path.join(d, "dir/a.z")).st_mode) == 0o644,
                  "the inflated file has the compressed file's mode")
        else:
            want = [("create", "a.z.extracted", "0600"), ("write", "a.z.extracted", "0600")]
        check(events == want, "%s: events %r, expected %r" % (
            "--replace" if replace else "plain", events, want))


# -- resources --------------------------------------------------------------------

@case(native_only=False)
def no_memory_for_a_large_candidate(ctx, env, tmp, options):
    """Buffers that cannot be obtained: the large candidate is skipped with
    false, the small one after it is still extracted."""
    if env.sanitized:
        raise Skip("the sanitizers reserve terabytes of address space: "
                   "an address-space limit cannot be set under it")
    A = content_of(3000, b"a")
    make_tree(tmp, {"d/big.z": z(A), "d/small.z": z(A)})
    big = os.path.join(tmp, "d/big.z")
    size = 300 * 1000 * 1000  # needs 300 MB + 3 GB of buffers
    os.truncate(big, size)

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    log = os.path.join(tmp, "log")
    shim = env.shim_env(log=log) if env.shim and not ctx.windows else None
    rc, out, _ = ctx.run(tmp, ctx.path("d", ""), "--replace", preexec=limited, timeout=60,
                         env=shim)
    expect_ran_to_the_end(rc, out)
    if shim:
        # Given up before reading: the 300 MB are never read.
        reads = [line for line in read(log).decode(errors="replace").splitlines()
                 if line.startswith("read ") and "big.z" in line]
        check(not reads, "the large candidate was read: %r" % reads)
    check(not_extracted(ctx, out, ctx.path("d", "big.z")), "the large candidate: false")
    check(ok_shown(ctx, out, ctx.path("d", "small.z")), "the small one: extracted")
    check(os.path.getsize(big) == size, "the large candidate is unchanged")
    check(not os.path.exists(big + ".extracted"), "no output for it")
    check(read(os.path.join(tmp, "d/small.z")) == A, "the small one replaced")


# -- names that cannot be deleted or created -------------------------------------

def chattr(flag, *paths):
    r = subprocess.run(["chattr", flag] + list(paths), stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    return r.returncode == 0


@case()
def immutable_names(ctx, env, tmp, options):
    """The kernel refuses a delete or a create that the tool's own read-only
    rule lets through (chattr +i; the owner write bit stays set)."""
    env.need_root("chattr +i")
    if not shutil.which("chattr"):
        raise Skip("no chattr")
    A = content_of(3000, b"a")
    stream = z(A)
    rows = [
        # name, immutable, switch, Ok, tree afterwards
        ("compressed file cannot be deleted", ["d/a.z"], True, True,
         {"d/a.z": stream, "d/a.z.extracted": A}),
        ("stale output cannot be deleted", ["d/a.z.extracted"], False, False,
         {"d/a.z": stream, "d/a.z.extracted": b"stale"}),
        ("output cannot be created", ["d"], True, False, {"d/a.z": stream}),
    ]
    for name, immutable, replace, ok, files in rows:
        d = os.path.join(tmp, str(len(os.listdir(tmp))))
        layout = {"d/a.z": stream}
        if "d/a.z.extracted" in immutable:
            layout["d/a.z.extracted"] = b"stale"
        make_tree(d, layout)
        targets = [os.path.join(d, p) for p in immutable]
        if not chattr("+i", *targets):
            raise Skip("this file system does not take chattr +i")
        try:
            args = ["--replace"] if replace else []
            rc, out, _ = ctx.run(d, "d/", *args, timeout=20)
        finally:
            chattr("-i", *targets)
        expect_ran_to_the_end(rc, out)
        check(ok_shown(ctx, out, "d/a.z") == ok, "%s: %s" % (name, "true" if ok else "false"))
        try:
            expect_tree(d, dict({"d": None}, **files))
        except Failure as error:
            raise Failure(name + ": " + str(error))


@case()
def owner_and_group_follow_the_original(ctx, env, tmp, options):
    """Run as root, the output gets the compressed file's owner and group (and
    no wider permissions), also once it has taken the compressed file's name."""
    env.need_root("only root can hand a file to another owner")
    A = content_of(3000, b"a")
    make_tree(tmp, {"d/a.z": z(A), "d/b.z": z(A)})
    for name in ("a.z", "b.z"):
        os.chown(os.path.join(tmp, "d", name), 4321, 4322)
        os.chmod(os.path.join(tmp, "d", name), 0o640)
    ctx.run(tmp, "d/", "*a.z")
    ctx.run(tmp, "d/", "*b.z", "--replace")
    for name in ("a.z.extracted", "b.z"):
        st = os.stat(os.path.join(tmp, "d", name))
        check((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (4321, 4322, 0o640),
              "%s: owner %d:%d mode %o" % (name, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)))
    check(read(os.path.join(tmp, "d/b.z")) == A, "b.z replaced")


# -- lengths the end-to-end table does not reach ----------------------------------

@case()
def lengths_at_every_buffer(ctx, env, tmp, options):
    """Each buffer at 259, 260 and 261 characters where the end-to-end table
    stops short: the output path (file paths of 249 to 251), the file path
    (260 and 261: nothing of them is processed), the
    search specification (a start directory of 257 to 259 with the pattern "*"),
    and the subdirectory path (259 to 261)."""
    top = "L/" + "m" * 200 + "/"  # 203 characters
    files = {}
    for out_length in (259, 260, 261):
        length = out_length - len(".extracted")
        name = "%03d" % length + "f" * (length - len(top) - 3)
        files[out_length] = top + name
        make_tree(tmp, {top + name: z(content_of(300))})
    # File paths that do not fit themselves are skipped unseen: no cut-short
    # form of them is handed to the extraction either.
    unseen = []
    for length in (260, 261):
        name = "%03d" % length + "u" * (length - len(top) - 3)
        unseen.append(top + name)
        make_tree(tmp, {top + name: z(content_of(300))})
    rc, out, _ = ctx.run(tmp, top)
    expect_ran_to_the_end(rc, out)
    for path in unseen:
        check(b"Processing " + b(path[:len(top) + 3]) not in out, "%d: not shown" % len(path))
    for out_length, path in files.items():
        fits = out_length <= 259
        check(len(path) + len(".extracted") == out_length, "fixture")
        check(ctx.processing(path, fits) in out, "output of %d: %s" % (
            out_length, "extracted" if fits else "processed, not extracted"))
        check(os.path.exists(os.path.join(tmp, path + ".extracted")) == fits,
              "output of %d: output file" % out_length)

    # Start directories whose search specification with "*" is 259, 260, 261.
    for spec_length in (259, 260, 261):
        start = top + "s" * (spec_length - len(top) - 3) + "/"
        check(len(start) + 2 == spec_length, "fixture")
        os.makedirs(os.path.join(tmp, start))
        rc, out, _ = ctx.run(tmp, start, "*")
        expect_ran_to_the_end(rc, out)
        searched = ctx.looking(start) in out
        check(searched == (spec_length <= 259), "search specification of %d: %s" % (
            spec_length, "searched" if spec_length <= 259 else "skipped in silence"))
        check(out.count(b"\rLooking for") == (1 if spec_length <= 259 else 0), "nothing else")

    # Subdirectory paths of 259, 260 and 261 (with the separator): none fits
    # a search specification, so none is searched, and nothing overruns.
    sub = "S/" + "n" * 200 + "/"
    for length in (259, 260, 261):
        os.makedirs(os.path.join(tmp, sub + "%03d" % length + "d" * (length - len(sub) - 4)))
    rc, out, _ = ctx.run(tmp, sub, "*")
    expect_ran_to_the_end(rc, out)
    check(out.count(b"\rLooking for") == 1, "only the start directory is searched")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--shim", default="", help="the preload shim (Linux build)")
    parser.add_argument("--exec-prefix", default="", help="e.g. wine")
    parser.add_argument("--windows", action="store_true", help="the build under test is Windows")
    parser.add_argument("-k", default="", help="run only cases whose name contains this")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    ctx = Context(os.path.abspath(options.exe), options.exec_prefix.split(), options.windows)
    env = Env(ctx, options.shim)

    passed = failed = skipped = 0
    for name, function, native_only in CASES:
        if options.k not in name:
            continue
        if native_only and options.windows:
            continue
        tmp = tempfile.mkdtemp(prefix="quarvel-faults-")
        try:
            function(ctx, env, tmp, options)
            passed += 1
            print("PASS", name)
        except Skip as reason:
            skipped += 1
            print("SKIP", name, "-", reason)
        except Exception as error:  # report every case, then the total
            failed += 1
            print("FAIL", name)
            if isinstance(error, Failure):
                print("    " + str(error).replace("\n", "\n    "))
            else:
                traceback.print_exc(file=sys.stdout)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        sys.stdout.flush()
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
