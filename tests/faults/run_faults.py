#!/usr/bin/env python3
"""Fault cases: the real quarvel binary on real trees while something goes
wrong underneath it (a full file system, a file-size or memory limit, a
failing flush, a file changed or swapped at the worst moment, a name that
cannot be deleted). Every fault must leave every byte of the user's files as
it was, or as the tool promises for that fault, and the run must go on.

    run_faults.py --exe build/linux/quarvel --shim build/linux/tests/faults/fault_shim.so
                  [-k PART | --case NAME...] [--exec-prefix wine --windows]
    run_faults.py --list [--windows]

Cases that need the preload shim, root or Linux-only tools say so and are
skipped, with the reason, where those are missing. Under a build with
AddressSanitizer the sanitizer runtime is preloaded ahead of the shim. The
last line reads "N passed, N failed, N skipped"; the exit status is 77 when
every case chosen was skipped. ctest runs each case as a test of its own
(from --list, when the build is configured).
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
import time
import traceback
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from run_e2e import (CLEAR, Context, Failure, add_selection, b, check,  # noqa: E402
                     expect_reports, expect_tree, machine_lock, make_tree, restored_lines,
                     run_to_file, selection, short, snapshot,
                     stop_signals_as_a_shell_leaves_them, text, z)


class Skip(Exception):
    pass


CASES = []


def case(native_only=True, alone=None, parts=1):
    """native_only: needs the Linux build (the shim, chattr, chown, the
    kernel's own behaviour); the rest also run the Windows build. alone:
    what the case changes that the machine has one of, and that no other
    case naming it may use meanwhile (see machine_lock). parts: a long case
    with many rows is registered as that many cases, <name>.1 to <name>.N,
    so that they run at once; each is called with a `share` that says which
    rows are its own (share(number) of each row, counted from 0), and all of
    them together run every row once."""
    def register(function):
        if parts == 1:
            CASES.append((function.__name__, function, native_only, alone))
            return function
        for part in range(parts):
            def one(ctx, env, tmp, options, part=part):
                return function(ctx, env, tmp, options, share=lambda n: n % parts == part)
            CASES.append(("%s.%d" % (function.__name__, part + 1), one, native_only, alone))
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


class ShimEnvironment(dict):
    """The environment of a run under the shim, and the descriptors that run
    inherits (its log): Context.run and run_to_file hand them down."""
    pass_fds = ()


class Env:
    """What this machine and build offer the cases."""

    def __init__(self, ctx, shim, casefold=None):
        self.ctx = ctx
        self.shim = os.path.abspath(shim) if shim else None
        self.casefold = os.path.abspath(casefold) if casefold else None
        self.logs = []  # descriptors of the shim's logs, closed after each case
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

    def shim_env(self, mode=None, match=None, log=None, **extra):
        """The environment of a run under the shim. With `log`, the shim
        logs the run's events to that file: opened here, before the program
        starts and before any limit the case sets on it, and handed down as
        a descriptor, so that logging never needs one of the program's."""
        self.need_shim()
        env = ShimEnvironment(os.environ)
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
        if log:
            fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
            self.logs.append(fd)
            env["QUARVEL_FAULT_LOG_FD"] = str(fd)
            env.pass_fds = (fd,)
        return env

    def close_logs(self):
        for fd in self.logs:
            os.close(fd)
        self.logs = []


def read(path):
    with open(path, "rb") as f:
        return f.read()


def shim_log(log):
    """The lines of the shim's log. A log that lacks events the shim could
    not write is no record of the run: the case fails, as a fault of the
    test rather than of quarvel."""
    lines = read(log).decode(errors="replace").splitlines()
    lost = [line for line in lines if line.startswith("lost ")]
    if lost:
        raise Failure("the fault shim could not log every event of a run (%s in %s): the test "
                      "failed, not quarvel" % (lost[-1], log))
    return lines


def not_restored(ctx, err, path, why, total=1, earlier=False):
    """Standard error names `path` as not restored, for `why`, and nothing
    else, then counts one of `total` compressed files."""
    line = b(path) + b": not restored: " + b(why)
    if earlier:
        line += b"; the earlier " + b(path) + b".extracted was deleted"
    expect_reports(ctx, err, [line], "1 of %d compressed file%s was not restored (see above)"
                   % (total, "" if total == 1 else "s"))


def expect_ran_to_the_end(rc, out):
    # 1 when something was not done (the harness checks it against standard
    # error)
    check(rc in (0, 1), "exit status %d" % rc)
    check(out.endswith(b"\nDone.\n") or out.endswith(b"\r\nDone.\r\n"), "the run ends with Done.")


# -- output write fails ------------------------------------------------------

def unmount(where):
    subprocess.run(["umount", where], check=False)
    if os.path.ismount(where):
        subprocess.run(["umount", "-l", where], check=False)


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
        unmount(where)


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


@case(native_only=False, alone="mounts")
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
                rc, out, err = ctx.run(tmp, *args, timeout=60, reports=True)
                expect_ran_to_the_end(rc, out)
                check(not_extracted(ctx, out, ctx.path("full", "d", "a.z")), row + ": false")
                not_restored(ctx, err, ctx.path("full", "d", "a.z"),
                             "its output cannot be written (No space left on device)")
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
            rc, out, err = ctx.run(d, *args, preexec=limited, timeout=60, reports=True)
            expect_ran_to_the_end(rc, out)
            check(not_extracted(ctx, out, ctx.path("d", "a.z")), row + ": false")
            # (Wine turns the limit's "File too large" into "Invalid argument".)
            not_restored(ctx, err, ctx.path("d", "a.z"), "its output cannot be written (%s)" %
                         ("Invalid argument" if ctx.windows else "File too large"))
            check(snapshot(d) == before, row + ": the tree is as it was")


# A file system type nobody knows: the outputs are flushed file by file.
UNKNOWN_FS = "0x12345678"

FLUSH_FAULTS = [
    # mode, with --replace too, what it stands for, the reason reported
    ("fail_write", True, "the disk fills up while the output is written",
     "No space left on device"),
    ("fail_close", True, "closing fails", "Input/output error"),
    # Flushed file by file (an unknown file system type); the group flush
    # has cases of its own below.
    ("fail_fsync", False, "pushing the file to disk fails (done only with --replace)",
     "Input/output error"),
    ("fail_dirsync", False, "pushing the directory to disk fails (only with --replace)",
     "Input/output error"),
]


@case()
def flush_sync_and_close_failures(ctx, env, tmp, options):
    """Each check on the output's way to disk, failing alone: false, no
    output, the compressed file byte-identical; the next file is still
    extracted."""
    for mode, both, what, reason in FLUSH_FAULTS:
        for replace in ((False, True) if both else (True,)):
            row = "%s (%s)%s" % (mode, what, ", --replace" if replace else "")
            d = os.path.join(tmp, mode + ("-r" if replace else ""))
            A, B = content_of(3000, b"a"), content_of(3000, b"b")
            make_tree(d, {"faulted/a.z": z(A), "other/b.z": z(B)})
            args = ["--replace"] if replace else []
            extra = {} if both else {"fstype": UNKNOWN_FS}
            rc, out, err = ctx.run(d, "./", *args, env=env.shim_env(mode, "faulted", **extra),
                                   timeout=30, reports=True)
            expect_ran_to_the_end(rc, out)
            check(not_extracted(ctx, out, "./faulted/a.z"), row + ": false")
            not_restored(ctx, err, "./faulted/a.z", "its output cannot be written (%s)" % reason,
                         total=2)
            check(ok_shown(ctx, out, "./other/b.z"), row + ": the next file is extracted")
            expected = {"faulted": None, "faulted/a.z": z(A), "other": None}
            expected.update({"other/b.z": B} if replace else
                            {"other/b.z": z(B), "other/b.z.extracted": B})
            try:
                expect_tree(d, expected)
            except Failure as error:
                raise Failure(row + ": " + str(error))


@case()
def short_writes_are_carried_on(ctx, env, tmp, options):
    """A write that takes only part of what it was given (as the system may
    do at any time) is followed by more until every byte is written: the
    output is whole, beside and in place."""
    for replace in (False, True):
        d = os.path.join(tmp, "short-%d" % replace)
        A = content_of(300_000, b"a")
        make_tree(d, {"faulted/a.z": z(A)})
        args = ["--replace"] if replace else []
        rc, out, _ = ctx.run(d, "./", *args, env=env.shim_env("short_write", "faulted"),
                             timeout=30)
        expect_ran_to_the_end(rc, out)
        check(ok_shown(ctx, out, "./faulted/a.z"), "restored, --replace %s" % replace)
        expect_tree(d, {"faulted": None, "faulted/a.z": A} if replace else
                    {"faulted": None, "faulted/a.z": z(A), "faulted/a.z.extracted": A})


@case()
def times_that_cannot_be_set_do_not_fail_the_file(ctx, env, tmp, options):
    """Handing on the compressed file's times is best effort: when it fails
    (a network file system that keeps none, say), the files are restored
    all the same, with the time they were written, and standard error says
    so once for the run, not once a file; the exit status stays 0."""
    for replace in (False, True):
        d = os.path.join(tmp, "times-%d" % replace)
        A, B = content_of(3000, b"a"), content_of(2000, b"b")
        make_tree(d, {"faulted/a.z": z(A), "faulted/b.z": z(B)})
        for name in ("a.z", "b.z"):
            os.utime(os.path.join(d, "faulted", name), (1_000_000_000, 1_000_000_000))
        args = ["--replace"] if replace else []
        rc, out, err = ctx.run(d, "./", *args, env=env.shim_env("fail_futimens", "faulted"),
                               timeout=30, reports=True)
        expect_ran_to_the_end(rc, out)
        check(rc == 0, "exit status %d" % rc)
        check(ok_shown(ctx, out, "./faulted/a.z") and ok_shown(ctx, out, "./faulted/b.z"),
              "restored, --replace %s" % replace)
        check(err == b"quarvel: ./faulted/a.z: its output could not be given the compressed "
              b"file's times (Operation not permitted); where that is so, outputs keep the time "
              b"they were written (said once)\n", "standard error: %r" % err)
        expected = {"faulted": None}
        for name, content in (("a.z", A), ("b.z", B)):
            output = "faulted/" + name + ("" if replace else ".extracted")
            expected[output] = content
            if not replace:
                expected["faulted/" + name] = z(content)
        expect_tree(d, expected)
        for name in ("a.z", "b.z"):
            output = os.path.join(d, "faulted", name + ("" if replace else ".extracted"))
            check(os.stat(output).st_mtime > 1_000_000_000, "the output keeps the time it was "
                  "written")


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
            rc, out, err = ctx.run(d, "./", *args, timeout=20, reports=True,
                                   env=env.shim_env(mode, "faulted/a.z", **extra))
            row = "%s%s" % (name, " (--replace)" if replace else "")
            expect_ran_to_the_end(rc, out)
            if mode == "shrink":
                not_restored(ctx, err, "./faulted/a.z", "it changed while it was read", total=2,
                             earlier=True)
            elif extracted and replace:  # the name no longer holds what was read
                expect_reports(ctx, err, ["./faulted/a.z: kept as it was: it changed or went "
                                          "while it was restored; its content is in "
                                          "./faulted/a.z.extracted"],
                               "2 compressed files restored, 1 original was kept (see above)")
            else:  # no longer a file: nothing there to restore
                check(err == b"", row + ": standard error %r" % err)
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


@case()
def folder_moved_while_it_is_walked(ctx, env, tmp, options):
    """The folder being walked is renamed, and a new empty one takes its name,
    just after its first file was read: that file and the next one are
    restored in the folder they were listed in (which now has the other
    name), under the names the walk shows, with --replace too; nothing is
    created in the new folder. The stale output of the next file is found
    and removed in the folder listed."""
    A, B, C = content_of(3000, b"a"), content_of(2500, b"b"), content_of(2000, b"c")
    rows = [("plain", [], {})]
    rows.append(("--replace, file by file", ["--replace"], {"fstype": UNKNOWN_FS}))
    if grouped_here(tmp):
        rows.append(("--replace, in a group", ["--replace"], {}))
    for name, args, extra in rows:
        d = os.path.join(tmp, str(len(os.listdir(tmp))))
        make_tree(d, {"faulted/a.z": z(A), "faulted/b.z": z(B), "faulted/b.z.extracted": b"stale",
                      "other/c.z": z(C)})
        log = os.path.join(tmp, "log-" + str(len(os.listdir(tmp))))
        rc, out, _ = ctx.run(d, "./", *args, timeout=20,
                             env=env.shim_env("move_folder_after_read", "faulted/a.z", log=log,
                                              **extra))
        expect_ran_to_the_end(rc, out)
        for rel in ("faulted/a.z", "faulted/b.z", "other/c.z"):
            check(ok_shown(ctx, out, "./" + rel), "%s: %s shows Ok." % (name, rel))
        if args:
            expected = {"faulted.moved/a.z": A, "faulted.moved/b.z": B, "other/c.z": C}
        else:
            expected = {"faulted.moved/a.z": z(A), "faulted.moved/a.z.extracted": A,
                        "faulted.moved/b.z": z(B), "faulted.moved/b.z.extracted": B,
                        "other/c.z": z(C), "other/c.z.extracted": C}
        expected.update({"faulted": None, "faulted.moved": None, "other": None})
        try:
            expect_tree(d, expected)
        except Failure as error:
            raise Failure(name + ": " + str(error))
        if args:
            problems, renames = replaced_order_holds(events_of(log))
            check(renames == 3, "%s: %d renames" % (name, renames))
            check(not problems, "%s: %s" % (name, "; ".join(problems[:5])))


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
        rc, out, err = ctx.run(d, "./", "--replace", env=env.shim_env(mode, "faulted/a.z"),
                               timeout=20, reports=True)
        expect_ran_to_the_end(rc, out)
        check(ok_shown(ctx, out, "./faulted/a.z"), mode + ": true")
        expect_reports(ctx, err, ["./faulted/a.z: kept as it was: it changed or went while it "
                                  "was restored; its content is in ./faulted/a.z.extracted"],
                       "2 compressed files restored, 1 original was kept (see above)")
        try:
            expect_tree(d, {"faulted": None, "faulted/a.z": newer, "faulted/a.z.extracted": A,
                            "other": None, "other/b.z": A})
        except Failure as error:
            raise Failure("%s (%s differs): %s" % (mode, differs, error))


@case()
def replace_never_leaves_the_name_absent(ctx, env, tmp, options):
    """The output is renamed over the compressed file in one step: nothing
    deletes the name first, so nothing can appear there in between, and a
    watcher never sees it absent. Also where renameat2 is not supported, and
    flushed in a group or file by file."""
    A = content_of(3000, b"a")
    stream = z(A)
    rows = [
        # mode, file system type
        ("appear_after_unlink", None),
        ("appear_after_unlink", UNKNOWN_FS),
        ("no_renameat2", None),
    ]
    for mode, fstype in rows:
        row = mode + (" (file by file)" if fstype else "")
        d = os.path.join(tmp, mode + str(fstype))
        make_tree(d, {"faulted/a.z": stream})
        log = os.path.join(tmp, "log-%s-%s" % (mode, fstype))
        extra = {"log": log}
        if fstype:
            extra["fstype"] = fstype
        rc, out, _ = ctx.run(d, "./", "--replace", timeout=20,
                             env=env.shim_env(mode, "faulted/a.z", **extra))
        expect_ran_to_the_end(rc, out)
        check(ok_shown(ctx, out, "./faulted/a.z"), row + ": true")
        try:
            expect_tree(d, {"faulted": None, "faulted/a.z": A})
        except Failure as error:
            raise Failure(row + ": " + str(error))
        events = [line.split(" ") for line in shim_log(log)]
        check([e for e in events if e[0] == "unlink"] == [], row + ": nothing was deleted")
        check([e[1:] for e in events if e[0] == "rename"] ==
              [["./faulted/a.z.extracted", "./faulted/a.z"]], row + ": one rename over the name")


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
            rc, out, err = ctx.run(d, "./", *args, timeout=20, reports=True,
                                   env=env.shim_env(mode, "faulted/a.z.extracted",
                                                    target="../victim"))
            expect_ran_to_the_end(rc, out)
            check(not_extracted(ctx, out, "./faulted/a.z"), mode + ": false")
            # What appeared first was taken for an earlier output and deleted
            # (a link as well as a file); what appeared again stays.
            not_restored(ctx, err, "./faulted/a.z", "its output cannot be written (File exists)",
                         earlier=True)
            try:
                expect_tree(d, dict({"faulted": None, "faulted/a.z": stream}, **files))
            except Failure as error:
                raise Failure(mode + ": " + str(error))


def events_of(log):
    """The shim's log as (event, path, ...) tuples, reads left out."""
    events = []
    for line in shim_log(log):
        word, rest = line.split(" ", 1)
        if word == "read":
            continue
        if word in ("create", "write"):
            path, mode = rest.rsplit(" ", 1)
            events.append((word, path, mode))
        elif word == "rename":
            events.append(("rename",) + tuple(rest.split(" ")))
        else:
            events.append((word, rest))
    return events


def basenames(events):
    """The events with each path cut to its last component."""
    def base(path):
        return os.path.basename(path.rstrip("/"))
    return [(e[0], base(e[1]), e[2]) if e[0] in ("create", "write") else
            (e[0],) + tuple(base(p) for p in e[1:]) for e in events]


def grouped_here(tmp):
    """Whether --replace flushes in groups in `tmp`: Linux 5.8 or later, on
    one of the local file systems known to honour syncfs."""
    release = os.uname().release.split(".")
    try:
        kernel = (int(release[0]), int(release[1].split("-")[0]))
    except (ValueError, IndexError):
        return False
    r = subprocess.run(["stat", "-f", "-c", "%t", tmp], stdout=subprocess.PIPE, text=True)
    known = {0xEF53, 0x58465342, 0x9123683E, 0xF2F52010, 0x01021994}
    return kernel >= (5, 8) and r.returncode == 0 and int(r.stdout.strip(), 16) in known


@case()
def output_reaches_disk_before_the_original_goes(ctx, env, tmp, options):
    """With --replace: the output is created, written, pushed to disk with
    its directory, and only then renamed over the compressed file: in a group
    (syncfs, the output's own write-back result, its directory) or file by
    file (an unknown file system type, or a kernel before 5.8, whose syncfs
    does not report write-back errors). Without --replace nothing is pushed
    to disk. An output that starts with its owner and group is created with
    its final permissions (here the compressed file's 0644), unless the mask
    would cut them; then it is private until it is written."""
    A = content_of(3000, b"a")
    grouped = grouped_here(tmp)
    mask = os.umask(0)
    os.umask(mask)
    mode = "0644" if 0o644 & mask == 0 else "0600"
    made = [("create", "a.z.extracted", mode), ("write", "a.z.extracted", mode)]
    rows = [
        # name, switch, shim settings, expected events
        ("plain", [], {}, made),
        # ... and once the run has made its last rename, the folder that got
        # it is flushed too.
        ("file by file: unknown file system", ["--replace"], {"fstype": UNKNOWN_FS},
         made + [("fsync", "a.z.extracted"), ("fsync", "dir"),
                 ("rename", "a.z.extracted", "a.z"), ("fsync", "dir")]),
        ("file by file: kernel 5.7", ["--replace"], {"kernel": "5.7.19"},
         made + [("fsync", "a.z.extracted"), ("fsync", "dir"),
                 ("rename", "a.z.extracted", "a.z"), ("fsync", "dir")]),
    ]
    if grouped:
        rows.append(("in a group", ["--replace"], {},
                     made + [("syncfs", "a.z.extracted"), ("writeback", "a.z.extracted"),
                             ("fsync", "dir"), ("rename", "a.z.extracted", "a.z"),
                             ("syncfs", "dir")]))
    for name, args, extra, want in rows:
        d = os.path.join(tmp, str(len(os.listdir(tmp))))
        make_tree(d, {"dir/a.z": z(A)})
        os.chmod(os.path.join(d, "dir/a.z"), 0o644)
        log = os.path.join(tmp, "log-" + str(len(os.listdir(tmp))))
        rc, out, _ = ctx.run(d, "dir/", *args, env=env.shim_env(log=log, **extra), timeout=20)
        expect_ran_to_the_end(rc, out)
        events = basenames(events_of(log))
        if args:
            expect_tree(d, {"dir": None, "dir/a.z": A})
            check(stat.S_IMODE(os.stat(os.path.join(d, "dir/a.z")).st_mode) == 0o644,
                  "the inflated file has the compressed file's mode")
        check(events == want, "%s: events %r, expected %r" % (name, events, want))
    # A mask that would cut the final permissions: private while written,
    # then given them all the same.
    d = os.path.join(tmp, "masked")
    make_tree(d, {"dir/a.z": z(A)})
    os.chmod(os.path.join(d, "dir/a.z"), 0o644)
    log = os.path.join(tmp, "log-masked")
    rc, out, _ = ctx.run(d, "dir/", env=env.shim_env(log=log), preexec=lambda: os.umask(0o077),
                         timeout=20)
    expect_ran_to_the_end(rc, out)
    events = basenames(events_of(log))
    check(events == [("create", "a.z.extracted", "0600"), ("write", "a.z.extracted", "0600")],
          "masked: events %r" % events)
    mode = stat.S_IMODE(os.stat(os.path.join(d, "dir/a.z.extracted")).st_mode)
    check(mode == 0o644, "masked: the output's mode is %o" % mode)
    if not grouped:
        raise Skip("checked file by file only: this kernel or file system gets no group flush")


def group_fixture():
    """Five compressed files in three folders, and what each inflates to."""
    contents = {rel: content_of(2000 + 100 * i, rel.encode())
                for i, rel in enumerate(["one/a.z", "one/b.z", "one/deeper/c.z", "two/d.z",
                                         "two/e.z"])}
    return {rel: z(content) for rel, content in contents.items()}, contents


def replaced_order_holds(events):
    """For each rename over a compressed file: its output was written, then
    its data flushed (its own fsync, or a syncfs and then its own write-back
    result) and its folder flushed after it was created, all before the
    rename, and the rename flushed after it; and no compressed file is ever
    deleted. Returns the violations, and how many renames were checked."""
    problems = []
    renames = 0
    for r, event in enumerate(events):
        if event[0] == "unlink" and not event[1].endswith(".extracted"):
            problems.append("a compressed file was deleted: %r" % (event,))
        if event[0] != "rename":
            continue
        renames += 1
        out, original = event[1], event[2]
        before = events[:r]
        created = [i for i, e in enumerate(before) if e[0] == "create" and e[1] == out]
        written = [i for i, e in enumerate(before) if e[0] == "write" and e[1].endswith(
            out.lstrip("."))]
        if not created or not written:
            problems.append("%s: renamed but not created and written" % out)
            continue
        c, w = created[-1], written[-1]
        own = [i for i, e in enumerate(before) if i > w and e[0] in ("fsync", "writeback") and
               e[1].endswith(out.lstrip("."))]
        if not own:
            problems.append("%s: no flush of its data before the rename" % out)
        elif before[own[0]][0] == "writeback" and not any(
                e[0] == "syncfs" for e in before[w:own[0]]):
            problems.append("%s: its write-back result came before any syncfs" % out)
        folder = os.path.dirname(os.path.abspath(out.lstrip("."))).rstrip("/")

        def flushes_folder(e):
            return (e[0] == "fsync" and e[1].rstrip("/").endswith(folder) and
                    not e[1].endswith(".extracted"))
        if not any(flushes_folder(e) for e in before[c + 1:]):
            problems.append("%s: its folder was not flushed before the rename" % out)
        # The rename itself is on disk by the end of the run: its folder
        # flushed after it, or the whole file system.
        if not any(e[0] == "syncfs" or flushes_folder(e) for e in events[r + 1:]):
            problems.append("%s: the rename over %s was not flushed by the end of the run" % (
                out, original))
        if original + ".extracted" != out:
            problems.append("%s renamed over %s" % (out, original))
    return problems, renames


@case()
def replaced_only_after_data_and_folder_are_flushed(ctx, env, tmp, options):
    """The order, from the system calls: for every file replaced, its data
    and its folder are flushed before the rename over the compressed file,
    and nothing is ever deleted. In one group, in several (a descriptor limit
    of 12 holds 6 outputs a group), and file by file."""
    layout, contents = group_fixture()
    grouped = grouped_here(tmp)
    rows = [
        # name, shim settings, descriptor limit, syncfs calls at least
        ("file by file", {"fstype": UNKNOWN_FS}, None, 0),
    ]
    if grouped:
        rows += [("one group", {}, None, 1), ("groups of 6", {}, 12, 2)]
    many = dict(layout)
    for i in range(12):  # more files, for several groups
        many["three/f%02d.z" % i] = z(content_of(1500 + i, b"f%d" % i))
    # A large one, whose write-back starts as soon as it is written.
    many["three/large.z"] = z(content_of(3 * 1024 * 1024, b"large"))
    for name, extra, limit, syncfs_calls in rows:
        d = os.path.join(tmp, str(len(os.listdir(tmp))))
        make_tree(d, many)
        log = os.path.join(tmp, "log-" + str(len(os.listdir(tmp))))

        def limited(limit=limit):
            if limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        rc, out, _ = ctx.run(d, "./", "--replace", preexec=limited, timeout=30,
                             env=env.shim_env(log=log, **extra))
        expect_ran_to_the_end(rc, out)
        expected = {rel: zlib.decompress(data) for rel, data in many.items()}
        expected.update({"one": None, "one/deeper": None, "two": None, "three": None})
        try:
            expect_tree(d, expected)
        except Failure as error:
            raise Failure(name + ": " + str(error))
        events = events_of(log)
        problems, renames = replaced_order_holds(events)
        check(renames == len(many), "%s: %d renames for %d files" % (name, renames, len(many)))
        check(not problems, "%s: %s" % (name, "; ".join(problems[:5])))
        syncs = sum(1 for e in events if e[0] == "syncfs")
        check(syncs >= syncfs_calls and (syncfs_calls or syncs == 0),
              "%s: %d syncfs calls" % (name, syncs))
    if not grouped:
        raise Skip("checked file by file only: this kernel or file system gets no group flush")


@case()
def group_flush_faults(ctx, env, tmp, options):
    """Faults while a group is made durable. What the flush finds decides
    what replaces: an output that is not known to be on disk is deleted, its
    compressed file kept and named as not restored, and its "Ok." never
    shown; every byte of the tree is checked."""
    if not grouped_here(tmp):
        raise Skip("this kernel or file system gets no group flush")
    layout, contents = group_fixture()
    replaced = {rel: contents[rel] for rel in layout}
    folders = {"one": None, "one/deeper": None, "two": None}

    def outcome(**kept):
        """The tree when the files named are kept (value: what the name
        holds, and what is beside it or None)."""
        tree = dict(folders, **replaced)
        for rel, (holds, beside) in kept.items():
            rel = rel.replace("__", "/").replace("_z", ".z")
            tree[rel] = holds
            if beside is not None:
                tree[rel + ".extracted"] = beside
        return tree

    def not_flushed(rel):
        return "./%s: not restored: its output cannot be written (Input/output error)" % rel

    def beside(rel, why):
        return "./%s: kept as it was: %s; its content is in ./%s.extracted" % (rel, why, rel)

    rows = [
        # name, mode, match, tree afterwards, events that must occur, reports
        ("the group flush fails: each output is flushed on its own",
         "fail_syncfs", None, outcome(), ["fsync"], []),
        ("the write-back results cannot be collected: each output is flushed on its own",
         "no_sync_file_range", None, outcome(), ["fsync"], []),
        ("one output's write-back fails: only its original is kept",
         "fail_writeback", "two/d.z.extracted", outcome(two__d_z=(layout["two/d.z"], None)),
         ["writeback"], [not_flushed("two/d.z")]),
        ("one folder cannot be flushed: its originals are kept",
         "fail_dirsync", "two", outcome(two__d_z=(layout["two/d.z"], None),
                                        two__e_z=(layout["two/e.z"], None)), ["writeback"],
         [not_flushed("two/d.z"), not_flushed("two/e.z")]),
        ("one original changed after it was read: it stays, the output beside it",
         "touch_after_read", "one/b.z", outcome(one__b_z=(layout["one/b.z"], contents["one/b.z"])),
         ["writeback"], [beside("one/b.z", "it changed or went while it was restored")]),
        ("one original is read-only: it stays, the output beside it",
         None, None, outcome(one__deeper__c_z=(layout["one/deeper/c.z"],
                                               contents["one/deeper/c.z"])), ["writeback"],
         [beside("one/deeper/c.z", "it is read-only")]),
    ]
    for name, mode, match, expected, must, reports in rows:
        d = os.path.join(tmp, str(len(os.listdir(tmp))))
        make_tree(d, layout)
        if mode is None:
            os.chmod(os.path.join(d, "one/deeper/c.z"), 0o444)
        log = os.path.join(tmp, "log-" + str(len(os.listdir(tmp))))
        rc, out, err = ctx.run(d, "./", "--replace", timeout=30, reports=True,
                               env=env.shim_env(mode, match, log=log))
        expect_ran_to_the_end(rc, out)
        lost = [r for r in reports if ": not restored: " in r]
        for rel in sorted(layout):
            check(ok_shown(ctx, out, "./" + rel) == (not_flushed(rel) not in lost),
                  "%s: %s shows Ok.: %s" % (name, rel, ok_shown(ctx, out, "./" + rel)))
        if lost:
            expect_reports(ctx, err, reports, "%d of %d compressed files %s not restored (see above)"
                           % (len(lost), len(layout), "was" if len(lost) == 1 else "were"))
        elif reports:
            expect_reports(ctx, err, reports, "%d compressed files restored, %d original%s kept "
                           "(see above)" % (len(layout), len(reports),
                                            " was" if len(reports) == 1 else "s were"))
        else:
            check(err == b"", "%s: standard error %r" % (name, err))
        try:
            expect_tree(d, expected)
        except Failure as error:
            raise Failure(name + ": " + str(error))
        events = events_of(log)
        # One flush of the group, and (after its renames) one of the renames.
        renamed = [i for i, e in enumerate(events) if e[0] == "rename"]
        first = renamed[0] if renamed else len(events)
        check(sum(1 for e in events[:first] if e[0] == "syncfs") == 1, name + ": one syncfs")
        for word in must:
            check(any(e[0] == word and e[1].endswith(".extracted") for e in events),
                  "%s: no %s of an output" % (name, word))
        problems, _ = replaced_order_holds(events)
        check(not problems, "%s: %s" % (name, "; ".join(problems[:5])))


@case(alone="mounts")
def held_outputs_are_met_as_if_replaced_at_once(ctx, env, tmp, options):
    """A later step of the walk that meets a held replacement (its output
    listed under its own name, a link to its compressed file, another name
    of that file, its folder listed under another name) sees what the
    one-file-at-a-time run would see: transcript and tree equal those of a
    run flushed file by file."""
    if not grouped_here(tmp):
        raise Skip("this kernel or file system gets no group flush")
    A = content_of(3000, b"a")
    B = content_of(2500, b"b")
    mid = z(A)     # itself a compressed file
    outer = z(mid)  # compressed twice
    rows = [
        # name, layout, hard links (new name: existing name)
        ("an earlier output, itself compressed, listed after its file",
         {"d/a.z": outer, "d/a.z.extracted": z(B)}, {}),
        ("an earlier output that inflates to a compressed file",
         {"d/a.z": z(B), "d/a.z.extracted": outer}, {}),
        ("a link to a compressed file, listed after it",
         {"d/b.z": outer, "d/c.z": ("link", "b.z")}, {}),
        ("two names of one compressed file",
         {"d/h1.z": outer}, {"d/h2.z": "d/h1.z"}),
    ]
    if os.geteuid() == 0:
        # The folder listed a second time under another name, after its
        # files were restored: a bind mount of it inside itself.
        rows.append(("a folder listed again under another name",
                     {"d/a.z": outer, "d/sub": None}, "bind d d/sub"))
    for name, layout, links in rows:
        results = []
        for fstype in (None, UNKNOWN_FS):
            d = os.path.join(tmp, str(len(os.listdir(tmp))))
            make_tree(d, layout)
            bind = None
            if isinstance(links, str):
                source, target = (os.path.join(d, p) for p in links.split()[1:])
                if subprocess.run(["mount", "--bind", source, target],
                                  stderr=subprocess.DEVNULL).returncode != 0:
                    break
                bind = target
            else:
                for new, existing in links.items():
                    os.link(os.path.join(d, existing), os.path.join(d, new))
            log = os.path.join(tmp, "log-" + str(len(os.listdir(tmp))))
            extra = {"log": log}
            if fstype:
                extra["fstype"] = fstype
            try:
                rc, out, _ = ctx.run(d, "./", "--replace", timeout=30,
                                     env=env.shim_env(**extra))
            finally:
                if bind:
                    subprocess.run(["umount", bind], check=False)
            expect_ran_to_the_end(rc, out)
            syncs = sum(1 for e in events_of(log) if e[0] == "syncfs")
            check(syncs >= 1 if fstype is None else syncs == 0, name + ": flushed as asked")
            results.append((out, snapshot(d)))
        if len(results) < 2:
            continue  # the bind mount was refused
        (grouped_out, grouped_tree), (single_out, single_tree) = results
        check(grouped_out == single_out, "%s: transcript\n%r\nfile by file\n%r" % (
            name, grouped_out, single_out))
        check(grouped_tree == single_tree, "%s: tree %r, file by file %r" % (
            name, sorted(grouped_tree.items()), sorted(single_tree.items())))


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
    rc, out, err = ctx.run(tmp, ctx.path("d", ""), "--replace", preexec=limited, timeout=60,
                           env=shim, reports=True)
    expect_ran_to_the_end(rc, out)
    not_restored(ctx, err, ctx.path("d", "big.z"),
                 "not enough memory (a file needs eleven times its size)", total=2)
    if shim:
        # Given up before reading: the 300 MB are never read.
        reads = [line for line in shim_log(log) if line.startswith("read ") and "big.z" in line]
        check(not reads, "the large candidate was read: %r" % reads)
    check(not_extracted(ctx, out, ctx.path("d", "big.z")), "the large candidate: false")
    check(ok_shown(ctx, out, ctx.path("d", "small.z")), "the small one: extracted")
    check(os.path.getsize(big) == size, "the large candidate is unchanged")
    check(not os.path.exists(big + ".extracted"), "no output for it")
    check(read(os.path.join(tmp, "d/small.z")) == A, "the small one replaced")


@case()
def workers_need_little_more_address_space(ctx, env, tmp, options):
    """Under an address-space limit (ulimit -v) just large enough for a 40 MiB
    stream without threads, the run with them restores it too: the threads'
    stacks are small, they share the C library's memory arenas, and a file
    that needs more than the memory budget (a quarter of what the limit
    allows) is restored alone, so the threads add no more than a small
    constant (here 32 MiB) to what a run needs."""
    if env.sanitized:
        raise Skip("the sanitizers reserve terabytes of address space: "
                   "an address-space limit cannot be set under it")
    content = os.urandom(20 << 20) + bytes(20 << 20)  # inflates to 40 MiB from ~20 MiB
    layout = {"d/big.z": z(content)}
    layout.update({"d/s%02d.z" % i: z(content_of(20000, b"%d" % i)) for i in range(40)})

    def restores(workers, limit):
        d = os.path.join(tmp, "%d-%d" % (workers, limit))
        make_tree(d, layout)

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        rc, out, err = ctx.run(d, ctx.path("d", ""), preexec=limited, timeout=60, reports=True,
                               env=dict(os.environ, QUARVEL_WORKERS=str(workers)))
        shutil.rmtree(d)
        return ok_shown(ctx, out, ctx.path("d", "big.z")) and rc == 0

    # The least limit (to 8 MiB) under which the run without threads
    # restores the large stream.
    low, high = 64 << 20, 4 << 30
    check(restores(0, high), "the stream is restored without a limit that matters")
    while high - low > 8 << 20:
        middle = (low + high) // 2
        if restores(0, middle):
            high = middle
        else:
            low = middle
    for workers in (1, 16):
        check(restores(workers, high + (32 << 20)),
              "%d workers fail under %d MiB, where none need %d MiB" % (
                  workers, (high + (32 << 20)) >> 20, high >> 20))


@case()
def links_at_output_names_meet_the_tree_as_file_by_file(ctx, env, tmp, options):
    """Links at output names (dangling, to an output held for the group
    flush, to a file outside the tree) are earlier outputs: each link goes
    and the output takes its name. A link listed later that points at a held
    output is looked at as the one-file-at-a-time run finds it (dangling by
    then, so passed over). The group flush and the file-by-file run leave
    the same transcript and the same tree, byte for byte."""
    A, B, C = content_of(3000, b"a"), content_of(2500, b"b"), content_of(2000, b"c")
    layout = {"d/a.z": z(A), "d/a.z.extracted": ("link", "../victim"),
              "d/b.z": z(B), "d/b.z.extracted": ("link", "../outside/keep"),
              "d/c.z": z(C), "d/c.z.extracted": ("link", "a.z.extracted"),
              "d/z/late.z": ("link", "../c.z.extracted"),
              "outside/keep": b"kept\n"}
    modes = [("file by file", {"fstype": UNKNOWN_FS})]
    if grouped_here(tmp):
        modes.append(("in a group", {}))
    results = []
    for mode, extra in modes:
        d = os.path.join(tmp, str(len(os.listdir(tmp))))
        make_tree(d, layout)
        rc, out, err = ctx.run(d, "d/", "--replace", env=env.shim_env(**extra), timeout=30)
        expect_ran_to_the_end(rc, out)
        try:
            expect_tree(d, {"d": None, "d/a.z": A, "d/b.z": B, "d/c.z": C, "d/z": None,
                            "d/z/late.z": ("link", "../c.z.extracted"),
                            "outside": None, "outside/keep": b"kept\n"})
        except Failure as error:
            raise Failure(mode + ": " + str(error))
        check(b"Processing d/z/late.z" not in out, mode + ": the dangling link is passed over")
        results.append((out, snapshot(d)))
    check(all(r == results[0] for r in results), "the same transcript and tree in every mode")


@contextlib.contextmanager
def ext4_image(where, size):
    """A small ext4 file system in an image file, mounted at `where`."""
    os.makedirs(where, exist_ok=True)
    image = where + ".img"
    with open(image, "wb") as f:
        f.truncate(size)
    r = subprocess.run(["mkfs.ext4", "-q", "-F", image], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    if r.returncode == 0:
        r = subprocess.run(["mount", "-o", "loop", image, where], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    if r.returncode != 0:
        os.unlink(image)
        raise PermissionError(r.stderr.decode(errors="replace").strip())
    try:
        yield where
    finally:
        unmount(where)
        os.unlink(image)


@case(alone="mounts")
def nearly_full_disk_restores_what_file_by_file_does(ctx, env, tmp, options):
    """--replace on a disk with room for a few outputs only: each rename
    frees an original, so the one-file-at-a-time run restores every file;
    the group flush must too (it completes its group when space runs short,
    and tries an output once more after completing it). Same transcript,
    same tree, nothing on standard error."""
    env.need_root("mounting a small file system")
    env.need_shim()
    rows = [
        # file system, its size, files, size of each file's content
        ("tmpfs", 4 << 20, 20, 150 * 1000),
        ("ext4", 8 << 20, 33, 150 * 1000),
    ]
    for kind, size, files, length in rows:
        layout = {"d/f%02d.bin" % i: z(os.urandom(length)) for i in range(files)}
        results = []
        for mode, extra in (("file by file", {"fstype": UNKNOWN_FS}), ("in a group", {})):
            mount = os.path.join(tmp, "%s-%s" % (kind, len(results)))
            try:
                with (tmpfs(mount, size) if kind == "tmpfs" else ext4_image(mount, size)):
                    # Incompressible content: each output is as large as its file.
                    make_tree(mount, layout)
                    rc, out, err = ctx.run(mount, "d/", "--replace", env=env.shim_env(**extra),
                                           timeout=60, reports=True)
                    expect_ran_to_the_end(rc, out)
                    results.append((mode, out, err, snapshot(os.path.join(mount, "d"))))
            except PermissionError as error:
                raise Skip("mounting a %s was refused: %s" % (kind, error))
        (_, out0, err0, tree0), (_, out1, err1, tree1) = results
        restored = len(restored_lines(out0))
        check(restored == files, "%s: file by file restores %d of %d" % (kind, restored, files))
        check(out1 == out0, "%s: the transcripts differ: %d against %d restored" % (
            kind, len(restored_lines(out1)), restored))
        check(err1 == err0 == b"", "%s: standard error %r" % (kind, err1[-300:]))
        check(tree1 == tree0, "%s: the trees differ" % kind)


@case()
def inherited_descriptors_cost_no_folder(ctx, env, tmp, options):
    """A low descriptor limit (64) most of which a parent has used up (30
    inherited): the group's bound counts them, and an open that still finds
    none left completes the group and tries again. Every folder is searched
    and every file restored, exactly as file by file, with nothing on
    standard error."""
    env.need_shim()
    content = content_of(3000, b"fd")
    rows = [
        # files before the subfolder, files in it
        (28, 4),
        (192, 8),
    ]
    for before, inside in rows:
        layout = {"d/f%03d.z" % i: z(content) for i in range(before)}
        layout.update({"d/sub/g%d.z" % i: z(content) for i in range(inside)})
        results = []
        for mode, extra in (("file by file", {"fstype": UNKNOWN_FS}), ("in a group", {})):
            d = os.path.join(tmp, str(len(os.listdir(tmp))))
            make_tree(d, layout)
            inherited = [os.open(os.devnull, os.O_RDONLY) for _ in range(30)]
            try:
                def limited():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
                with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                    process = subprocess.Popen(
                        list(ctx.exec_prefix) + [ctx.exe, "d/", "--replace"], cwd=d,
                        stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                        env=env.shim_env(**extra), pass_fds=inherited, preexec_fn=limited)
                    rc = process.wait(timeout=60)
                    out.seek(0)
                    err.seek(0)
                    out, err = out.read(), err.read()
            finally:
                for fd in inherited:
                    os.close(fd)
            row = "%d files then a folder, %s" % (before, mode)
            expect_ran_to_the_end(rc, out)
            check(err == b"", "%s: standard error %r" % (row, err[-300:]))
            check(len(restored_lines(out)) == before + inside,
                  "%s: %d restored" % (row, len(restored_lines(out))))
            results.append((out, snapshot(d)))
        check(results[0] == results[1], "%d files: the modes differ" % before)


# -- interruption ------------------------------------------------------------------

def interruption_fixture():
    contents = {"d/f%02d.z" % i: content_of(3000 + 50 * i, b"f%d" % i) for i in range(8)}
    contents.update({"d/s/g%d.z" % i: content_of(2000 + 50 * i, b"g%d" % i) for i in range(3)})
    contents["d/t/h.z"] = content_of(2500, b"h")
    # Files after the last moment a signal is sent at, so that the run is
    # still going when it comes, whichever thread read the file.
    contents.update({"d/z/%03d.z" % i: content_of(500 + i, b"z%d" % i) for i in range(60)})
    return contents


@case(parts=8)
def interrupted_runs_end_as_the_transcript_says(ctx, env, tmp, options, share):
    """SIGINT, SIGTERM or SIGHUP after a file has been read: the walk stops,
    every replacement held is completed, and the run ends by the signal.
    Without threads, that file is finished and is the last shown; with them,
    the transcript shows the files done in the walk's order up to a point,
    and what was done ahead of that is undone. Either way every file shown
    with "Ok." is restored (in place with --replace), every other file is as
    it was, no output is left beside one, and the report counts what the
    transcript shows."""
    runs_every_worker_count()
    contents = interruption_fixture()
    order = sorted(contents)  # the walk's order: by name, files and folders alike
    moments = ["d/f00.z", "d/f05.z", "d/s/g1.z", "d/t/h.z"]
    modes = [("file by file", {"fstype": UNKNOWN_FS})]
    if grouped_here(tmp):
        modes.append(("in a group", {}))
    for number, (workers, counts, replace) in enumerate(
            (w, c, r) for w, c in worker_counts() for r in (False, True)):
        if not share(number):
            continue

        def tree_after(done):
            """The tree once the files in done are restored."""
            tree = {"d": None, "d/s": None, "d/t": None, "d/z": None}
            for rel, content in contents.items():
                if rel not in done:
                    tree[rel] = z(content)
                elif replace:
                    tree[rel] = content
                else:
                    tree.update({rel: z(content), rel + ".extracted": content})
            return tree
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for moment in moments:
                seen = []
                for mode, extra in modes:
                    row = "%s, %s after %s, %s%s" % (
                        workers, signal.Signals(signal_number).name, moment, mode,
                        ", --replace" if replace else "")
                    args = ["d/"] + (["--replace"] if replace else [])
                    shim = env.shim_env("signal_after_read", moment,
                                        signal=int(signal_number), **extra)
                    shim.update(counts)
                    # With threads the files after the moment may all be done
                    # before the signal is handled (a sanitizer delays its
                    # delivery): such a run is checked as a complete one and
                    # made again, until one is interrupted.
                    for attempt in range(1 if counts.get("QUARVEL_WORKERS") == "0" else 5):
                        d = os.path.join(tmp, str(len(os.listdir(tmp))))
                        make_tree(d, {rel: z(c) for rel, c in contents.items()})
                        rc, out, err = run_to_file(ctx, d, args, env=shim)
                        if rc != 0 or not out.endswith(b"Done.\n"):
                            break
                        check(restored_lines(out) == {b(p) for p in order},
                              "%s: ran to its end without restoring every file" % row)
                        expect_tree(d, tree_after(order))
                    check(rc == -signal_number, "%s: exit status %d" % (row, rc))
                    shown = restored_lines(out)
                    done = [p for p in order if b(p) in shown]
                    check(done == order[:len(done)],
                          "%s: not the walk's order: %r" % (row, sorted(shown)))
                    if counts.get("QUARVEL_WORKERS") == "0":
                        check(done == order[:order.index(moment) + 1],
                              "%s: restored %r" % (row, done))
                    check(not out.endswith(b"Done.\n"), row + ": no Done.")
                    expect_reports(ctx, err, [
                        "interrupted (%s): stopped after the last file shown; the files "
                        "shown with \"Ok.\" are restored, the rest are as they were"
                        % signal.Signals(signal_number).name],
                        "%d compressed file%s restored (see above)"
                        % (len(done), "" if len(done) == 1 else "s")
                        if done else "no compressed files restored (see above)")
                    try:
                        expect_tree(d, tree_after(done))
                    except Failure as error:
                        raise Failure(row + ": " + str(error))
                    seen.append(out)
                if counts.get("QUARVEL_WORKERS") == "0":
                    check(all(out == seen[0] for out in seen),
                          "the same transcript in every mode")


@case(parts=6)
def interrupted_at_any_moment(ctx, env, tmp, options, share):
    """A signal at whatever moment it comes, to a run of 4,000 files with
    --replace (in a group where the file system allows, and file by file),
    with standard output in a file: what the log calls restored is exactly
    what was replaced, and nothing is left beside any file. The signal is
    sent as soon as the log shows the first restored file, the 300th or the
    1,000th: the program is wherever it happens to be by then (the log is
    written in blocks), early in the run, before or after its first group
    is completed, and in the middle; always with files still to do."""
    content = content_of(6000, b"any")
    stream = z(content)
    rows = [("as it comes", None)]
    if env.shim:
        rows.append(("file by file", {"fstype": UNKNOWN_FS}))
    for number, (mode, extra, signal_number, after) in enumerate(
            (m, e, n, a) for m, e in rows
            for n, a in ((signal.SIGINT, 1), (signal.SIGTERM, 300), (signal.SIGHUP, 1000))):
        if share(number):
            d = os.path.join(tmp, str(len(os.listdir(tmp))))
            # Enough files that some are left to do however far the threads
            # got ahead of the log (a stop shows all they finished in turn).
            make_tree(d, {"d/%02d/f%04d.z" % (i // 100, i): stream for i in range(4000)})
            rc, out, err = run_to_file(ctx, d, ["d/", "--replace"],
                                       env=env.shim_env(**extra) if extra else None,
                                       stop_after=after, signal_number=signal_number)
            row = "%s, %s after %d restored" % (mode, signal.Signals(signal_number).name, after)
            # Interrupted, not run to its end: otherwise the row tested
            # nothing it says.
            check(rc == -signal_number, "%s: exit status %d" % (row, rc))
            shown = restored_lines(out)
            replaced, beside = set(), []
            for base, _, files in os.walk(os.path.join(d, "d")):
                for name in files:
                    rel = os.path.relpath(os.path.join(base, name), d)
                    data = read(os.path.join(d, rel))
                    if name.endswith(".extracted"):
                        beside.append(rel)
                    elif data == content:
                        replaced.add(b(rel))
                    else:
                        check(data == stream, "%s: %s holds neither" % (row, rel))
            check(not beside, "%s: left beside: %r" % (row, beside[:5]))
            check(shown == replaced, "%s: %d shown, %d replaced" % (row, len(shown),
                                                                      len(replaced)))
            check(after <= len(shown) < 4000, "%s: %d restored" % (row, len(shown)))
            check(b"quarvel: interrupted (" in err, "%s: %r" % (row, err[-300:]))


@case()
def closed_pipe_on_standard_output(ctx, env, tmp, options):
    """Standard output piped into a reader that stops early (head -c): the
    run stops as it would for SIGPIPE, after completing what it held, and
    every file is whole, none with an output beside it. Standard error says
    how many files were restored before the pipe closed (the reader saw
    fewer "Ok." lines), and that number is true."""
    content = content_of(6000, b"pipe")
    stream = z(content)
    # The transcript of 2,000 files is more than a pipe holds: the run meets
    # the closed pipe before its end, however fast it is.
    make_tree(tmp, {"d/f%04d.z" % i: stream for i in range(2000)})
    process = subprocess.Popen(list(ctx.exec_prefix) + [ctx.exe, "d/", "--replace"], cwd=tmp,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdout.read(3000)
    process.stdout.close()
    err = process.stderr.read()
    process.wait(timeout=60)
    check(process.returncode == -signal.SIGPIPE, "exit status %d" % process.returncode)
    names = os.listdir(os.path.join(tmp, "d"))
    check(not [n for n in names if n.endswith(".extracted")], "nothing left beside")
    replaced = sum(read(os.path.join(tmp, "d", n)) == content for n in names)
    check(0 < replaced < 2000, "%d replaced" % replaced)
    check(all(read(os.path.join(tmp, "d", n)) in (content, stream) for n in names),
          "every file whole")
    figure = "{:,}".format(replaced).encode()  # as the report groups its figures
    check(err == b"quarvel: standard output was closed (SIGPIPE): stopped after %s compressed files "
          b"had been restored; the rest are as they were\n"
          b"quarvel: %s compressed files restored (see above)\n" % (figure, figure),
          "report: %r" % err[-300:])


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
        # name, immutable, switch, Ok, tree afterwards, report
        ("compressed file cannot be deleted", ["d/a.z"], True, True,
         {"d/a.z": stream, "d/a.z.extracted": A},
         "d/a.z: kept as it was: the output cannot be renamed over it (Operation not "
         "permitted); its content is in d/a.z.extracted"),
        ("stale output cannot be deleted", ["d/a.z.extracted"], False, False,
         {"d/a.z": stream, "d/a.z.extracted": b"stale"},
         "d/a.z: not restored: the earlier d/a.z.extracted cannot be deleted (Operation not "
         "permitted)"),
        ("output cannot be created", ["d"], True, False, {"d/a.z": stream},
         "d/a.z: not restored: its output cannot be written (Operation not permitted)"),
    ]
    for name, immutable, replace, ok, files, report in rows:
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
            rc, out, err = ctx.run(d, "d/", *args, timeout=20, reports=True)
        finally:
            chattr("-i", *targets)
        expect_ran_to_the_end(rc, out)
        expect_reports(ctx, err, [report], "1 compressed file restored, 1 original was kept "
                       "(see above)" if ok else "1 of 1 compressed file was not restored "
                       "(see above)")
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
    log = os.path.join(tmp, "log")
    shim = env.shim_env(log=log) if env.shim else None
    ctx.run(tmp, "d/", "*a.z", env=shim)
    ctx.run(tmp, "d/", "*b.z", "--replace")
    if shim:
        # Private until it is handed over: root's group is not the one that
        # the group bits are meant for.
        events = [line.split()[0] + " " + line.split()[2] for line in shim_log(log)
                  if line.split()[0] in ("create", "write")]
        check(events == ["create 0600", "write 0600"], "while written: %r" % events)
    for name in ("a.z.extracted", "b.z"):
        st = os.stat(os.path.join(tmp, "d", name))
        check((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (4321, 4322, 0o640),
              "%s: owner %d:%d mode %o" % (name, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)))
    check(read(os.path.join(tmp, "d/b.z")) == A, "b.z replaced")


# -- a tree someone else can change ------------------------------------------------
#
# Run as root over a tree that an ordinary user owns and changes while the run
# goes on: nothing outside the tree may change, and nothing root alone may
# read may become readable by that user.

NOBODY = 65534
OLD_TIMES = (978307200 * 10**9, 1009843200 * 10**9)  # read before written: a read moves it


def outside_fixture(root):
    """A folder outside the tree whose files a run that strays there would
    change: compressed files, an earlier output, a file root alone may read.
    Their time of last access lies before their time of last write, so that
    even a read shows."""
    make_tree(root, {"o.z": z(content_of(900, b"o")), "p.z": z(content_of(700, b"p")),
                     "o.z.extracted": b"an earlier output\n", "d.z": z(content_of(800, b"q")),
                     "sub/s.z": z(content_of(600, b"s"))})
    for base, dirs, files in os.walk(root):
        for name in files:
            os.utime(os.path.join(base, name), ns=OLD_TIMES)


def read_leaving_access_time(path):
    """The file's bytes, read without moving its time of last access (as
    its owner, or root, may)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOATIME)
    except PermissionError:
        fd = os.open(path, os.O_RDONLY)
    with os.fdopen(fd, "rb") as f:
        return f.read()


def state_of(root, made_anew=False):
    """Everything about every entry below `root`: kind, content or link
    target, mode, owner, group, times of last access and write, link count.
    For a tree `made_anew` (copied afresh for each run), the times of folders
    and links are left out: the copy and the run's outputs set them."""
    state = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(base, name)
            st = os.lstat(full)
            times = (st.st_atime_ns, st.st_mtime_ns)
            if stat.S_ISLNK(st.st_mode):
                what = ("link", os.readlink(full))
            elif stat.S_ISREG(st.st_mode):
                what = read_leaving_access_time(full)
            else:
                what = None
            if made_anew and not stat.S_ISREG(st.st_mode):
                times = None
            state[os.path.relpath(full, root)] = (what, st.st_mode, st.st_uid, st.st_gid, times,
                                                  st.st_nlink)
    return state


def worker_rows():
    """Without threads, and with them (as many as by default)."""
    return [("no threads", {"QUARVEL_WORKERS": "0"}), ("threads", {})]


def expect_outside_unchanged(label, root, before):
    after = state_of(root)
    changed = sorted(rel for rel in set(before) | set(after) if before.get(rel) != after.get(rel))
    check(not changed, "%s: changed outside the tree: %r" % (label, changed[:6]))


@case()
def folder_swapped_for_a_link_after_its_parent_was_listed(ctx, env, tmp, options):
    """A user replaces a folder of the tree by a link to a folder elsewhere
    between the listing of its parent and its opening (the shim does it at
    that moment): the link is not entered, and the folder is named as not
    searched. Nothing elsewhere is read, written or deleted."""
    env.need_shim()
    for number, (args, (workers, extra)) in enumerate(
            [(a, w) for a in ([], ["--replace"]) for w in worker_rows()]):
        label = "%s, %s" % (" ".join(args) or "plain", workers)
        d = os.path.join(tmp, str(number))
        outside = os.path.join(d, "outside")
        outside_fixture(outside)
        layout = {"t/a%02d.z" % i: z(content_of(500, b"%d" % i)) for i in range(5)}
        layout["t/swapme/x.z"] = z(content_of(400, b"x"))
        make_tree(d, layout)
        before = state_of(outside)
        shim = env.shim_env("link_folder_before_open", "/swapme", target=outside, **extra)
        rc, out, err = ctx.run(d, "t/", *args, env=shim, timeout=30, reports=True)
        check(os.path.islink(os.path.join(d, "t/swapme")), label + ": the link was planted")
        expect_outside_unchanged(label, outside, before)
        check(b"Looking for t/swapme/" not in out or b"Processing t/swapme/" not in out,
              label + ": the link was walked: %r" % out[-300:])
        check(b"t/swapme/: not searched: it is no longer the folder that was listed" in err,
              label + ": not named on standard error: %r" % err)
        check(len(restored_lines(out)) == 5, label + ": the other files are restored")


@case()
def folder_on_the_path_swapped_after_a_file_was_read(ctx, env, tmp, options):
    """A folder on the path of a file is replaced by a link to a folder
    elsewhere between the file's read and the creation of its output: at
    depth 1 with so few descriptors that no listing could stay open before,
    and at depth 20, past the listings kept open. The output is written into
    the folder that was read, whatever its name now; nothing elsewhere
    changes."""
    env.need_shim()
    rows = [
        # depth of the file, folder swapped (its depth), descriptor limit
        (1, 1, 32),
        (20, 3, None),
        (20, 20, None),
    ]
    number = 0
    for depth, swapped, limit in rows:
        for args in ([], ["--replace"]):
            for workers, extra in worker_rows():
                label = "depth %d, folder %d swapped, %s, %s" % (
                    depth, swapped, " ".join(args) or "plain", workers)
                d = os.path.join(tmp, str(number))
                number += 1
                outside = os.path.join(d, "outside")
                outside_fixture(outside)
                folders = ["l%d" % i for i in range(1, depth + 1)]
                here = "/".join(["t"] + folders)
                content = content_of(900, b"o")
                make_tree(d, {here + "/o.z": z(content), here + "/o.z.extracted": b"stale\n",
                              "t/first.z": z(content_of(300, b"f"))})
                before = state_of(outside)
                folder = "/".join(["t"] + folders[:swapped])
                shim = env.shim_env("link_folder_after_read", "/o.z", target=outside,
                                    folder=folder, **extra)

                def limited(limit=limit):
                    if limit:
                        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

                rc, out, err = ctx.run(d, "t/", *args, env=shim, preexec=limited, timeout=60,
                                       reports=True)
                check(os.path.islink(os.path.join(d, folder)), label + ": the link was planted")
                expect_outside_unchanged(label, outside, before)
                real = os.path.join(d, folder + ".real", *folders[swapped:])
                if args:
                    check(read(os.path.join(real, "o.z")) == content and
                          not os.path.exists(os.path.join(real, "o.z.extracted")),
                          label + ": restored in place, in the folder read: %r" %
                          sorted(os.listdir(real)))
                else:
                    check(read(os.path.join(real, "o.z.extracted")) == content,
                          label + ": restored beside, in the folder read")
                check(ok_shown(ctx, out, here + "/o.z"), label + ": shown as restored")


def as_nobody(*command):
    return subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                           "--clear-groups"] + list(command), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)


def readable_by_nobody(root):
    """The content of every file below `root` that the user nobody can read."""
    seen = {}
    for base, dirs, files in os.walk(root):
        for name in files:
            full = os.path.join(base, name)
            r = as_nobody("cat", full)
            if r.returncode == 0:
                seen[os.path.relpath(full, root)] = r.stdout
    return seen


@case()
def root_only_content_stays_root_only(ctx, env, tmp, options):
    """A user's folder with a default ACL that gives the user everything, run
    over as root. A link the user made to a file only root may read is not
    followed (its owner is neither root nor the file's owner), and is named;
    a compressed file only root may read, in that folder, is restored into
    an output that only root may read too; one whose own ACL lets the user
    read it is restored into an output the user may read as well. Nothing
    root alone may read can be read by the user afterwards, and nothing
    outside the tree changes."""
    env.need_root("files of another owner, and running as another user")
    if not shutil.which("setfacl") or not shutil.which("setpriv"):
        raise Skip("no setfacl or setpriv")
    secret = content_of(1200, b"secret")
    shared = content_of(1100, b"shared")
    mine = content_of(1000, b"mine")
    os.chmod(tmp, 0o755)
    number = 0
    for args in ([], ["--replace"]):
        for workers, extra in worker_rows():
            label = "%s, %s" % (" ".join(args) or "plain", workers)
            d = os.path.join(tmp, str(number))
            number += 1
            outside = os.path.join(d, "outside")
            make_tree(outside, {"secret.z": z(secret)})
            os.chmod(os.path.join(outside, "secret.z"), 0o640)
            os.utime(os.path.join(outside, "secret.z"), ns=OLD_TIMES)
            t = os.path.join(d, "t")
            os.makedirs(t)
            os.chown(t, NOBODY, NOBODY)
            r = subprocess.run(["setfacl", "-d", "-m", "u:%d:rwx" % NOBODY, t],
                               stderr=subprocess.PIPE)
            if r.returncode != 0:
                raise Skip("this file system takes no ACL: %s" % r.stderr.decode().strip())
            os.symlink("../outside/secret.z", os.path.join(t, "secret.z"))
            os.lchown(os.path.join(t, "secret.z"), NOBODY, NOBODY)
            for name, content, owner in (("mine.z", mine, NOBODY), ("rootonly.z", secret, 0),
                                         ("shared.z", shared, 0)):
                path = os.path.join(t, name)
                with open(path, "wb") as f:
                    f.write(z(content))
                subprocess.run(["setfacl", "-b", path], check=True)
                os.chown(path, owner, owner)
                os.chmod(path, 0o640)
            subprocess.run(["setfacl", "-m", "u:%d:r" % NOBODY, os.path.join(t, "shared.z")],
                           check=True)
            before = state_of(outside)
            rc, out, err = ctx.run(d, "t/", *args, env=dict(os.environ, **extra), timeout=30,
                                   reports=True)
            expect_outside_unchanged(label, outside, before)
            check(b"quarvel: t/secret.z: not followed: a link whose owner is neither the user "
                  b"running quarvel nor the owner of what it points at\n" in err,
                  label + ": the link is named: %r" % err)
            check(not ok_shown(ctx, out, "t/secret.z"), label + ": the link was followed")
            for name in ("mine.z", "rootonly.z", "shared.z"):
                check(ok_shown(ctx, out, "t/" + name), label + ": %s restored" % name)
            seen = readable_by_nobody(t)
            leaked = sorted(rel for rel, data in seen.items() if secret in data or
                            data.startswith(z(secret)[:40]))
            check(not leaked, label + ": root-only content readable by the user: %r" % leaked)
            check(any(data == shared for data in seen.values()),
                  label + ": the content the user could read stays readable: %r" % sorted(seen))
            check(any(data == mine for data in seen.values()),
                  label + ": the user's own content stays readable")


def access_list(path):
    """The file's access ACL as the file system keeps it, or None when it has
    none beyond its permission bits."""
    try:
        return os.getxattr(path, "system.posix_acl_access", follow_symlinks=False)
    except OSError:
        return None


def handed_on(path, source_state):
    """Owner, group, mode and access list of `path`, and what they should be:
    those of the compressed file (`source_state`, taken before the run), its
    mode with owner write."""
    st = os.lstat(path)
    uid, gid, mode, acl = source_state
    return ((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), access_list(path)),
            (uid, gid, mode | 0o200, acl))


def runs_every_worker_count():
    """For a case that runs the tool with every worker count itself: in the
    suite run with QUARVEL_WORKERS set (faults.workers1), it would only run
    the same again."""
    if "QUARVEL_WORKERS" in os.environ:
        raise Skip("it runs every worker count itself (the suite without QUARVEL_WORKERS runs it)")


def worker_counts():
    """Every worker count the tests run the tool with."""
    return [("%d workers" % n, {"QUARVEL_WORKERS": str(n)}) for n in (0, 1, 4)] + [
        ("default workers", {})]


@case()
def outputs_in_a_setgid_folder_of_another_group(ctx, env, tmp, options):
    """Run as root over a tree with a set-group-ID folder of another group
    (as shared group folders are) after a sibling folder: files created there
    start with the folder's group, so every output must be handed the
    compressed file's owner, group, permissions and access list, whichever
    folder came before. Nobody in the folder's group may read what only root
    could."""
    env.need_root("files of other owners and groups")
    if not shutil.which("setfacl"):
        raise Skip("no setfacl")
    staff = 4322
    files = {
        # name: owner, group, mode, extra ACL entry
        "A/a.z": (0, 0, 0o640, None),
        "B/secret.z": (0, 0, 0o640, None),
        "B/user.z": (NOBODY, NOBODY, 0o640, None),
        "B/shared.z": (0, 0, 0o640, "u:%d:r" % NOBODY),
        "C/c.z": (0, 0, 0o600, None),
    }
    number = 0
    for args in ([], ["--replace"]):
        for workers, extra in worker_counts():
            label = "%s, %s" % (" ".join(args) or "plain", workers)
            d = os.path.join(tmp, str(number))
            number += 1
            contents = {rel: content_of(700 + 50 * i, rel.encode())
                        for i, rel in enumerate(sorted(files))}
            make_tree(d, {"t/" + rel: z(content) for rel, content in contents.items()})
            b_folder = os.path.join(d, "t/B")
            os.chown(b_folder, 0, staff)
            os.chmod(b_folder, 0o2775)
            before = {}
            for rel, (uid, gid, mode, entry) in files.items():
                path = os.path.join(d, "t", rel)
                os.chown(path, uid, gid)
                os.chmod(path, mode)
                if entry:
                    r = subprocess.run(["setfacl", "-m", entry, path], stderr=subprocess.PIPE)
                    if r.returncode != 0:
                        raise Skip("this file system takes no ACL: %s" %
                                   r.stderr.decode().strip())
                st = os.stat(path)
                before[rel] = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), access_list(path))
            rc, out, err = ctx.run(d, "t/", *args, env=dict(os.environ, **extra), timeout=30)
            for rel in sorted(files):
                output = os.path.join(d, "t", rel if args else rel + ".extracted")
                check(read(output) == contents[rel], "%s: %s restored" % (label, rel))
                actual, wanted = handed_on(output, before[rel])
                check(actual == wanted, "%s: %s: owner, group, mode and ACL %r, expected %r" % (
                    label, rel, actual, wanted))


def as_user(uid, *command, cwd=None, input=None):
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                           "--clear-groups"] + list(command), cwd=cwd, input=input,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@case()
def an_ordinary_users_outputs_keep_their_group(ctx, env, tmp, options):
    """Run as an ordinary user in a set-group-ID folder of another group
    (new files start with the folder's group): each output gets its
    compressed file's group where the user may give it (a group of theirs),
    and otherwise gives its group no access that everybody did not have to
    the compressed file; with --replace the restored file too."""
    env.need_root("files of other owners and groups")
    if not shutil.which("setpriv"):
        raise Skip("no setpriv")
    other, staff = 4322, 4323
    files = {
        # name: group, mode, (group, mode) of the output
        "own.z": (NOBODY, 0o640, (NOBODY, 0o640)),
        "theirs.z": (staff, 0o640, (other, 0o600)),
        "readable.z": (staff, 0o664, (other, 0o644)),
    }
    for args in ([], ["--replace"]):
        for workers, extra in worker_counts():
            label = "%s, %s" % (" ".join(args) or "plain", workers)
            d = os.path.join(tmp, str(len(os.listdir(tmp))))
            contents = {rel: content_of(900 + 40 * i, rel.encode())
                        for i, rel in enumerate(sorted(files))}
            make_tree(d, {"t/" + rel: z(content) for rel, content in contents.items()})
            os.chmod(d, 0o755)
            os.chown(os.path.join(d, "t"), NOBODY, other)
            os.chmod(os.path.join(d, "t"), 0o2775)
            for rel, (gid, mode, _) in files.items():
                os.chown(os.path.join(d, "t", rel), NOBODY, gid)
                os.chmod(os.path.join(d, "t", rel), mode)
            r = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                "--clear-groups", ctx.exe, "t/"] + args, cwd=d,
                               env=dict(os.environ, **extra), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            check(r.returncode == 0, "%s: exit status %d: %r" % (label, r.returncode, r.stderr))
            for rel, (_, _, (gid, mode)) in sorted(files.items()):
                output = os.path.join(d, "t", rel + ("" if args else ".extracted"))
                check(read(output) == contents[rel], "%s: %s not restored" % (label, rel))
                st = os.stat(output)
                check((st.st_gid, stat.S_IMODE(st.st_mode)) == (gid, mode),
                      "%s: %s's output has group %d and mode %o, expected %d and %o" % (
                          label, rel, st.st_gid, stat.S_IMODE(st.st_mode), gid, mode))


DAEMON = 1


@case()
def sticky_folder_keeps_another_users_files(ctx, env, tmp, options):
    """In a sticky folder (mode 1777, as /tmp or a shared upload folder) a
    user may delete only entries of their own, unless the folder is theirs.
    One user plants a compressed file beside another user's file of its
    output name: a root run neither deletes nor replaces that file for them,
    and says why; the file stays unrestored. The owner of the folder, and the
    owner of the earlier output, are let through as the kernel would let
    them. Without the sticky bit nothing changes."""
    env.need_root("files of other owners, and running as another user")
    if not shutil.which("setpriv"):
        raise Skip("no setpriv")
    os.chmod(tmp, 0o755)  # the other users reach the tree
    theirs = b"nobody's own file\n"
    valid = z(content_of(900, b"planted"))
    damaged = b"\x78\x9c" + b"\x00" * 40
    rows = [
        # label, folder owner, folder mode, owner of the earlier output, planted stream,
        # whether it may go
        ("another user's file, a damaged stream", 0, 0o1777, NOBODY, damaged, False),
        ("another user's file, a valid stream", 0, 0o1777, NOBODY, valid, False),
        ("the planter's own earlier output", 0, 0o1777, DAEMON, valid, True),
        ("a folder of the planter's own", DAEMON, 0o1777, NOBODY, valid, True),
        ("no sticky bit", 0, 0o777, NOBODY, valid, True),
    ]
    number = 0
    for label, folder_owner, folder_mode, earlier_owner, planted, goes in rows:
        for args in ([], ["--replace"]):
            for workers, extra in worker_counts():
                name = "%s, %s, %s" % (label, " ".join(args) or "plain", workers)
                d = os.path.join(tmp, str(number))
                number += 1
                t = os.path.join(d, "t")
                os.makedirs(t)
                os.chmod(d, 0o755)
                os.chown(t, folder_owner, folder_owner)
                os.chmod(t, folder_mode)
                earlier = os.path.join(t, "x.z.extracted")
                with open(earlier, "wb") as f:
                    f.write(theirs)
                os.chown(earlier, earlier_owner, earlier_owner)
                os.chmod(earlier, 0o644)
                # The planter writes its file as itself.
                p = as_user(DAEMON, "sh", "-c", "cat > x.z", cwd=t, input=planted)
                check(p.returncode == 0, "%s: the planter cannot write: %r" % (name, p.stderr))
                # What the kernel says when the planter tries it itself.
                refused = as_user(DAEMON, "rm", "-f", earlier).returncode != 0
                check(refused == (not goes), "%s: the kernel %s the planter" % (
                    name, "refuses" if refused else "lets through"))
                if not refused:  # it went: back for the run
                    with open(earlier, "wb") as f:
                        f.write(theirs)
                    os.chown(earlier, earlier_owner, earlier_owner)
                    os.chmod(earlier, 0o644)
                rc, out, err = ctx.run(d, "t/", *args, env=dict(os.environ, **extra),
                                       timeout=30, reports=True)
                st = os.lstat(earlier) if os.path.lexists(earlier) else None
                if goes:
                    if planted is valid:
                        restored = zlib.decompress(valid)
                        at = os.path.join(t, "x.z" if args else "x.z.extracted")
                        check(read(at) == restored, "%s: restored" % name)
                    check(b"x.z.extracted belongs to another user" not in err,
                          "%s: refused: %r" % (name, err))
                    continue
                check(st is not None and read(earlier) == theirs and st.st_uid == earlier_owner,
                      "%s: the other user's file changed" % name)
                check(read(os.path.join(t, "x.z")) == planted, "%s: x.z changed" % name)
                if planted is valid:
                    not_restored(ctx, err, "t/x.z", "the earlier t/x.z.extracted belongs to "
                                 "another user, in a folder where only its owner may delete it")
                else:  # not restored for its damage; the other user's file stays all the same
                    check(b"quarvel: t/x.z: not restored: the zlib stream is damaged" in err and
                          b"was deleted" not in err, "%s: standard error %r" % (name, err))
                check(rc == 1, "%s: exit status %d" % (name, rc))


@case()
def replacement_whose_output_went_before_its_flush(ctx, env, tmp, options):
    """With --replace a user moves an output away after it was written and
    before its flush (the shim does it at the flush): the compressed file is
    kept, standard error says why, it is counted, and the exit status is 1,
    in a group flush and file by file alike."""
    env.need_shim()
    rows = [("in a group", {})] if grouped_here(tmp) else []
    rows.append(("file by file", {"fstype": UNKNOWN_FS}))
    number = 0
    for label, extra in rows:
        for workers, counts in worker_counts():
            name = "%s, %s" % (label, workers)
            d = os.path.join(tmp, str(number))
            number += 1
            contents = {rel: content_of(800 + i, rel.encode())
                        for i, rel in enumerate(["t1/a.z", "t2/b.z", "t2/c.z"])}
            layout = {rel: z(content) for rel, content in contents.items()}
            make_tree(d, layout)
            shim = env.shim_env("move_at_flush", target="t2/b.z.extracted", **extra)
            shim.update(counts)
            rc, out, err = ctx.run(d, "./", "--replace", env=shim, timeout=30, reports=True)
            check(os.path.exists(os.path.join(d, "t2/b.z.extracted.moved")),
                  "%s: the output was moved" % name)
            check(read(os.path.join(d, "t2/b.z")) == layout["t2/b.z"],
                  "%s: b.z is kept as it was" % name)
            for rel in ("t1/a.z", "t2/c.z"):
                check(read(os.path.join(d, rel)) == contents[rel], "%s: %s replaced" % (name, rel))
            check(b"quarvel: ./t2/b.z: kept as it was: its output went before it could take "
                  b"its place (it was moved, deleted or replaced)\n" in err,
                  "%s: not named: %r" % (name, err))
            check(rc == 1, "%s: exit status %d" % (name, rc))
            check(b"1 original was kept" in err, "%s: not counted: %r" % (name, err))


@case()
def no_memory_for_a_listing_ends_the_run_cleanly(ctx, env, tmp, options):
    """No memory for a listing (the shim makes the allocations after the
    folder's opening fail) ends the run as a stop does: the replacements
    already shown are completed, the rest left as they were, the summary
    printed and the exit status 1; the process never aborts."""
    env.need_shim()
    if env.sanitized:
        raise Skip("the sanitizers' own allocator comes before the shim's")
    number = 0
    for nth in (1, 2, 4):
        for workers, counts in worker_counts():
            name = "allocation %d, %s" % (nth, workers)
            d = os.path.join(tmp, str(number))
            number += 1
            contents = {rel: content_of(900 + i, rel.encode())
                        for i, rel in enumerate(["a/1.z", "a/2.z", "b/3.z", "m/4.z", "n/5.z"])}
            layout = {rel: z(content) for rel, content in contents.items()}
            make_tree(d, layout)
            shim = env.shim_env("no_memory_after_folder_open", "/m", nth=nth)
            shim.update(counts)
            rc, out, err = ctx.run(d, "./", "--replace", env=shim, timeout=30, reports=True)
            check(rc == 1, "%s: exit status %d, standard error %r" % (name, rc, err[-300:]))
            check(b"quarvel: out of memory: stopped after the last file shown; the files shown "
                  b"with \"Ok.\" are restored, the rest are as they were\n" in err,
                  "%s: not said: %r" % (name, err))
            shown = restored_lines(out)
            for rel in sorted(layout):
                path = os.path.join(d, rel)
                want = contents[rel] if b"./" + b(rel) in shown else layout[rel]
                check(read(path) == want, "%s: %s is not what the transcript says" % (name, rel))
                check(not os.path.exists(path + ".extracted"), "%s: %s.extracted left" % (
                    name, rel))
            # One allocation that fails is met in the listing alone: what was
            # listed before has its turn.
            if nth == 1:
                check({b"./a/1.z", b"./a/2.z", b"./b/3.z"} <= shown, "%s: shown %r" % (name, shown))


def run_report(ctx, cwd, args, preexec=None, env=None):
    """Runs the tool with QUARVEL_RUN_REPORT set: its exit status, and the
    report's fields (threads=, split=, ...)."""
    report = os.path.join(cwd, "..", os.path.basename(cwd) + ".report")
    environment = dict(env if env is not None else os.environ, QUARVEL_RUN_REPORT=report)
    rc, out, err = ctx.run(cwd, *args, preexec=preexec, env=environment, reports=True)
    fields = dict(part.split("=", 1) for part in read(report).decode().split() if "=" in part)
    os.unlink(report)
    return rc, out, fields


@case()
def no_descriptor_at_a_files_turn_is_tried_again_alone(ctx, env, tmp, options):
    """A file whose opening at its turn finds no descriptor free, while
    threads hold theirs for files ahead of it, is tried again once they hold
    none, as the one-thread run would meet it: restored, with nothing on
    standard error. A link is opened only at its turn, so that is where the
    shortage comes."""
    runs_every_worker_count()
    content = content_of(3000, b"linked")
    layout = {"d/%02d.z" % i: z(content_of(2000 + i, b"%d" % i)) for i in range(40)}
    layout["d/target.z"] = z(content)
    for workers, extra in worker_counts():
        if extra.get("QUARVEL_WORKERS") == "0":
            continue  # nothing else holds a descriptor there: a shortage is the file's own
        d = os.path.join(tmp, str(len(os.listdir(tmp))))
        make_tree(d, layout)
        os.symlink("target.z", os.path.join(d, "d", "link.z"))
        run_env = env.shim_env(mode="emfile_at_open", match="/d/link.z")
        run_env.update(extra)
        rc, out, err = ctx.run(d, "d/", env=run_env)
        check(rc == 0 and err == b"", "%s: exit status %d, %r" % (workers, rc, err[-300:]))
        check(read(os.path.join(d, "d", "link.z.extracted")) == content,
              "%s: the link's file not restored" % workers)


@case()
def threads_follow_the_processors_the_run_may_use(ctx, env, tmp, options):
    """By default the threads are one per processor the run may use: those
    of its affinity mask (taskset), and no more than a control group's CPU
    quota allows (cgroup v1 cpu.cfs_quota_us over cpu.cfs_period_us, or
    cgroup v2 cpu.max); QUARVEL_WORKERS says otherwise. The transcript is
    the same however many there are."""
    if len(os.sched_getaffinity(0)) < 3:
        raise Skip("needs three processors or more")
    layout = {"d/%02d/f%d.z" % (i % 5, i): z(content_of(800 + i, b"%d" % i)) for i in range(60)}
    cpus = sorted(os.sched_getaffinity(0))
    rows = [
        # label, processors the run may use, QUARVEL_WORKERS, threads expected (the walk's too)
        ("one processor", cpus[:1], None, 1),
        ("two processors", cpus[:2], None, 2),
        ("three processors", cpus[:3], None, 3),
        ("QUARVEL_WORKERS on one processor", cpus[:1], "3", 4),
    ]
    transcripts = set()

    def run(label, preexec, workers, threads):
        d = os.path.join(tmp, str(len(os.listdir(tmp))))
        make_tree(d, layout)
        environment = dict(os.environ)
        environment.pop("QUARVEL_WORKERS", None)
        if workers is not None:
            environment["QUARVEL_WORKERS"] = workers
        rc, out, fields = run_report(ctx, d, ["d/"], preexec=preexec, env=environment)
        check(rc == 0, "%s: exit status %d" % (label, rc))
        check(fields.get("threads") == str(threads), "%s: %r threads, expected %d" % (
            label, fields.get("threads"), threads))
        transcripts.add(out)

    for label, allowed, workers, threads in rows:
        run(label, lambda allowed=allowed: os.sched_setaffinity(0, allowed), workers, threads)
    # A quota of one and a half processors: two at once.
    group = "/sys/fs/cgroup/cpu/quarvel-test-%d" % os.getpid()
    if os.geteuid() == 0 and os.path.isdir("/sys/fs/cgroup/cpu") and \
            os.path.exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"):
        try:
            os.mkdir(group)
        except OSError:
            group = None
        if group:
            try:
                with open(os.path.join(group, "cpu.cfs_period_us"), "w") as f:
                    f.write("100000")
                with open(os.path.join(group, "cpu.cfs_quota_us"), "w") as f:
                    f.write("150000")

                def in_group():
                    with open(os.path.join(group, "cgroup.procs"), "w") as f:
                        f.write(str(os.getpid()))

                run("a quota of 1.5 processors", in_group, None, 2)
            finally:
                os.rmdir(group)
    check(len(transcripts) == 1, "the transcripts differ")


# -- the threads change nothing --------------------------------------------------------

def random_tree(rng, root):
    """A small tree that gives the threads every chance to go wrong: links
    listed before what they point at, chains of ".extracted" names (each a
    stream of the next), hard links, damaged and cut streams, trailing bytes,
    read-only and unreadable files and folders, plain files; every file with
    a time of last access before its time of last write, so that a read
    that moves it shows."""
    letters = "abcxyz"
    made = []
    for folder in ["d", "d/s" + rng.choice(letters), "d/t" + rng.choice(letters) + "/u"]:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        for i in range(rng.randint(6, 16)):
            name = "%s%d" % (rng.choice(letters), i)
            content = content_of(rng.randint(10, 3000), name.encode())
            kind = rng.choice(["z", "z", "zz", "chain", "damaged", "cut", "plain", "trailing"])
            path = os.path.join(root, folder, name)
            if kind == "chain":
                data = z(content)
                for _ in range(rng.randint(1, 3)):
                    with open(path, "wb") as f:
                        f.write(z(data))
                    path += ".extracted"
                    data = z(data)
            stream = {"z": z(content), "zz": z(z(content)), "chain": z(content),
                      "damaged": z(content)[:-2] + b"\x00\x01", "cut": z(content)[:-7],
                      "plain": content, "trailing": z(content) + b"more"}[kind]
            with open(path, "wb") as f:
                f.write(stream)
            made.append(path)
    files = [p for p in made if os.path.isfile(p)]
    for _ in range(3):
        # A link sorted before its target, and a second name of a file.
        target = rng.choice(files)
        link = os.path.join(os.path.dirname(target), "0link-" + os.path.basename(target))
        if not os.path.lexists(link):
            os.symlink(os.path.basename(target), link)
        other = os.path.join(os.path.dirname(target), "1hard-" + os.path.basename(target))
        if not os.path.lexists(other):
            os.link(rng.choice(files), other)
    for path in rng.sample(files, 3):
        os.chmod(path, rng.choice([0o444, 0o000, 0o640]))
    if rng.random() < 0.5:
        os.chmod(os.path.join(root, "d", os.listdir(os.path.join(root, "d"))[0]), 0o000)
    for base, dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(base, name)
            if not os.path.islink(path):
                mtime = rng.randint(1, 10**9) * 10**9 + rng.randint(0, 10**9 - 1)
                os.utime(path, ns=(mtime - 10**9, mtime))


def one_folder_of_many(rng, root):
    """One folder of 300 files: streams, streams of streams with their
    earlier outputs, damaged ones, plain files, a few links and second
    names among them."""
    folder = os.path.join(root, "d")
    os.makedirs(folder)
    names = []
    for i in range(300):
        name = "f%03d.z" % i
        content = content_of(rng.randint(10, 2500), name.encode())
        kind = rng.choice(["z"] * 6 + ["zz", "stale", "damaged", "plain"])
        data = {"z": z(content), "zz": z(z(content)), "stale": z(z(content)),
                "damaged": z(content)[:-3] + b"\x00\x00\x00", "plain": content}[kind]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        if kind == "stale":
            with open(os.path.join(folder, name + ".extracted"), "wb") as f:
                f.write(z(content))
        names.append(name)
    for target in rng.sample(names, 4):
        os.symlink(target, os.path.join(folder, "0link-" + target))
        os.link(os.path.join(folder, rng.choice(names)),
                os.path.join(folder, "1hard-" + target))
    for base, dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(base, name)
            if not os.path.islink(path):
                mtime = rng.randint(1, 10**9) * 10**9 + rng.randint(0, 10**9 - 1)
                os.utime(path, ns=(mtime - 10**9, mtime))


@case(parts=7)
def every_worker_count_gives_the_one_thread_result(ctx, env, tmp, options, share):
    """Random trees, and one folder of many files, restored with 0, 1, 2, 4
    and 16 threads besides the walk's, with and without --replace, as the
    owner of the tree (a user other than root, so that what it may not read
    stays unread), also with few descriptors and with slowed reads: the exit
    status, standard output, standard error and every file's content, mode,
    times and names are the same byte for byte, whatever the number of
    threads."""
    import random
    runs_every_worker_count()
    env.need_root("runs as the user nobody, who owns the trees")
    env.need_shim()
    if not shutil.which("setpriv"):
        raise Skip("no setpriv")
    os.chmod(tmp, 0o755)
    rng = random.Random(options.seed if hasattr(options, "seed") else 29)
    conditions = [("as it is", {}, None), ("40 descriptors", {}, 40),
                  ("slow reads", {"QUARVEL_FAULT": "slow_read", "QUARVEL_FAULT_SLEEP": "200"}, None)]
    trees = int(os.environ.get("QUARVEL_DIFFERENTIAL_TREES", "6"))
    for number in range(trees + 1):
        master = os.path.join(tmp, "master%d" % number)
        # Every tree is made (each from the same random sequence as before
        # it), and this part restores its own.
        if number < trees:
            random_tree(rng, master)
        else:
            one_folder_of_many(rng, master)
        if not share(number):
            shutil.rmtree(master)
            continue
        subprocess.run(["chown", "-R", "%d:%d" % (NOBODY, NOBODY), master], check=True)
        # Copying reads the files (and moves their times of last access):
        # every copy gets the times the master had before.
        times = {}
        for base, dirs, names in os.walk(master):
            for name in names:
                st = os.lstat(os.path.join(base, name))
                if stat.S_ISREG(st.st_mode):
                    times[os.path.relpath(os.path.join(base, name), master)] = (
                        st.st_atime_ns, st.st_mtime_ns)
        for args in ([], ["--replace"]):
            for label, extra, limit in conditions:
                results = {}
                for workers in (0, 1, 2, 4, 16):
                    copy = os.path.join(tmp, "run")
                    shutil.rmtree(copy, ignore_errors=True)
                    subprocess.run(["cp", "-a", master, copy], check=True)
                    for rel, both in times.items():
                        os.utime(os.path.join(copy, rel), ns=both)
                    environment = env.shim_env(**{k[len("QUARVEL_FAULT_"):].lower(): v
                                                  for k, v in extra.items()
                                                  if k.startswith("QUARVEL_FAULT_")})
                    if "QUARVEL_FAULT" in extra:
                        environment["QUARVEL_FAULT"] = extra["QUARVEL_FAULT"]
                    environment["QUARVEL_WORKERS"] = str(workers)

                    def limited(limit=limit):
                        if limit:
                            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

                    r = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                        "--clear-groups", ctx.exe, "d/"] + args, cwd=copy,
                                       env=environment, preexec_fn=limited,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=60)
                    results[workers] = (r.returncode, r.stdout, r.stderr,
                                        state_of(copy, made_anew=True))
                what = "tree %d, %s, %s" % (number, " ".join(args) or "plain", label)
                for workers in (1, 2, 4, 16):
                    for part, name in enumerate(("exit status", "standard output",
                                                 "standard error", "tree")):
                        if results[workers][part] != results[0][part]:
                            if name == "tree":
                                a, b = results[0][3], results[workers][3]
                                differ = sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))
                                detail = [(k, a.get(k), b.get(k)) for k in differ[:3]]
                            else:
                                detail = (results[0][part], results[workers][part])
                            raise Failure("%s: %d workers: the %s differs from no thread's: "
                                          "%r" % (what, workers, name, detail))


# -- the edges of a user's tree and machine ---------------------------------------

@contextlib.contextmanager
def casefold_mount(env, where):
    """A folder that does not tell upper and lower case apart (as FAT, exFAT,
    SMB shares and NTFS do), at `where`: the tests' own FUSE file system over
    a backing folder beside it."""
    env.need_root("mounting a FUSE file system")
    if not env.casefold or not os.path.exists(env.casefold):
        raise Skip("no case-folding file system built (libfuse3 missing when configured)")
    if not shutil.which("fusermount3") or not os.path.exists("/dev/fuse"):
        raise Skip("no FUSE here")
    backing = where + ".backing"
    os.makedirs(backing, exist_ok=True)
    os.makedirs(where, exist_ok=True)
    r = subprocess.run([env.casefold, backing, where, "-s", "-o", "allow_other"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise Skip("the FUSE file system could not be mounted: %s" % r.stderr.decode().strip())
    try:
        yield where
    finally:
        for _ in range(50):
            if subprocess.run(["fusermount3", "-u", where], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        else:
            subprocess.run(["fusermount3", "-u", "-z", where], stderr=subprocess.DEVNULL)


def fnv1a(name):
    value = 2166136261
    for byte in name:
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return value


def shorter_name_fixture(trailing):
    """A name too long to take ".extracted" (whose output takes the shorter
    form: its first 100 bytes, "~", a hash, ".extracted"), with a second name
    (so that it waits for its turn), and a file named exactly that shorter
    form without ".extracted", listed after it: both outputs have one name.
    Files before them give the threads time to get ahead."""
    long = b"a" * 250
    short = long[:100] + b"~%08x" % fnv1a(long)
    layout = {b"d/0%02d.z" % i: z(content_of(6000, b"%d" % i)) for i in range(40)}
    layout[b"d/" + long] = z(content_of(3000, b"long"))
    layout[b"d/" + short] = z(content_of(2500, b"short")) + (b"TRAIL" if trailing else b"")
    return layout, [(b"d/" + long, b"second")]


def nested_fixture():
    """Nine folders, each in the one before, each with three compressed
    files listed before the next folder."""
    layout, path = {}, "d"
    for level in range(9):
        path += "/d%d" % level
        for i in range(3):
            layout["%s/a%d.z" % (path, i)] = z(content_of(3000 + 100 * i, b"%d%d" % (level, i)))
    return layout


def memory_fixture():
    """Eight files of 1.8 MB that each need eleven times that, and forty
    small ones."""
    import random
    rng = random.Random(5)
    layout = {"d/big%d.z" % i: z(bytes(rng.randrange(0, 40) for _ in range(2_600_000)))
              for i in range(8)}
    layout.update({"d/s%02d.z" % i: z(content_of(2000, b"s%d" % i)) for i in range(40)})
    return layout


def limited(kind, value):
    def set_limit():
        if kind == "f":
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # as a shell leaves it
        resource.setrlimit({"n": resource.RLIMIT_NOFILE, "v": resource.RLIMIT_AS,
                            "f": resource.RLIMIT_FSIZE}[kind], (value, value))
    return set_limit


def run_state(ctx, root, args, workers, preexec=None, env=None):
    """One run over `root`/d: exit status, standard output, standard error's
    lines and every entry of the tree."""
    environment = dict(env if env is not None else os.environ, QUARVEL_WORKERS=str(workers))
    r = subprocess.run([ctx.exe, "d/"] + args, cwd=root, env=environment, preexec_fn=preexec,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    return (r.returncode, r.stdout, r.stderr.splitlines(), state_of(root, made_anew=True))


def one_thread_result_everywhere(ctx, label, make, run_in, args, check_alone):
    """Runs the tool with 0, 1, 2 and 16 threads besides the walk's, each on
    the tree as `make` makes it, with `run_in` (a context manager giving the
    folder to make it in); the one-thread result must pass `check_alone`,
    and every other must equal it: exit status, standard output byte for
    byte, standard error line for line, every file."""
    results = {}
    for workers in (0, 1, 2, 16):
        with run_in() as (root, run):
            make(root)
            # The same times in every run (the outputs take them).
            for base, dirs, names in os.walk(root):
                for name in names:
                    if not os.path.islink(os.path.join(base, name)):
                        os.utime(os.path.join(base, name), ns=OLD_TIMES)
            results[workers] = run(root, args, workers)
    try:
        check_alone(*results[0])
    except Failure as error:
        raise Failure("%s, %s, no thread: %s" % (label, " ".join(args) or "plain", error))
    for workers in (1, 2, 16):
        for part, name in enumerate(("exit status", "standard output", "standard error",
                                     "tree")):
            if results[workers][part] != results[0][part]:
                a, b = results[0][part], results[workers][part]
                if name == "tree":
                    differ = sorted(k for k in set(a) | set(b) if a.get(k) != b.get(k))
                    detail = [(k, [short(v) for v in a[k]] if k in a else None,
                               [short(v) for v in b[k]] if k in b else None) for k in differ[:3]]
                elif name == "standard error":
                    detail = (sorted(set(a) - set(b))[:3], sorted(set(b) - set(a))[:3])
                else:
                    detail = (short(a), short(b))
                raise Failure("%s, %s: %d workers: the %s differs from no thread's: %r" % (
                    label, " ".join(args) or "plain", workers, name, detail))


def restored_all(total):
    def check_alone(rc, out, err, state):
        shown = len(restored_lines(out))
        check(rc == 0 and shown == total, "exit status %d, %d of %d restored: %r" % (
            rc, shown, total, err[:3]))
    return check_alone


def in_folder(tmp, preexec=None, env=None, ctx=None):
    """Each run in a fresh folder of `tmp`, under `preexec`."""
    @contextlib.contextmanager
    def run_in():
        root = os.path.join(tmp, "run%d" % len(os.listdir(tmp)))
        os.makedirs(root)
        try:
            yield root, lambda root, args, workers: run_state(ctx, root, args, workers, preexec,
                                                            env)
        finally:
            shutil.rmtree(root, ignore_errors=True)
    return run_in


def make_layout(layout, links=()):
    layout = {os.fsencode(rel): what for rel, what in layout.items()}

    def make(root):
        make_tree(os.fsencode(root), layout)
        for target, name in links:
            os.link(os.path.join(os.fsencode(root), target), os.path.join(os.fsencode(root), name))
    return make


@case(alone="mounts")
def a_folder_that_does_not_tell_case_apart(ctx, env, tmp, options):
    """In a folder that does not tell upper and lower case apart, the lookup
    of a.extracted finds a.EXTRACTED, another compressed file (perhaps its
    owner's only copy): it is never deleted as a's earlier output. a is not
    restored, and named; a.EXTRACTED is restored; an earlier output stored
    under exactly its file's name is still replaced. Every number of threads
    gives the one-thread result."""
    runs_every_worker_count()
    A, E, B = content_of(3000, b"a"), content_of(2000, b"only copy"), content_of(1500, b"b")
    layout = {"d/a": z(A), "d/a.EXTRACTED": z(E), "d/b.z": z(B), "d/b.z.extracted": b"stale"}

    @contextlib.contextmanager
    def run_in():
        where = os.path.join(tmp, "mount%d" % len(os.listdir(tmp)))
        with casefold_mount(env, where):
            yield where, lambda root, args, workers: run_state(ctx, root, args, workers)
        shutil.rmtree(where + ".backing", ignore_errors=True)

    for args in ([], ["--replace"]):
        def check_alone(rc, out, err, state, args=args):
            check(rc == 1, "exit status %d" % rc)
            check(err[0] == b"quarvel: d/a: not restored: the name of its output, d/a.extracted, "
                  b"is taken by a file whose name differs from it only in case (this folder does "
                  b"not tell upper and lower case apart)", "standard error: %r" % err)
            names = {rel: what[0] for rel, what in state.items()}
            check(names.get("d/a") == z(A), "a changed")
            if args:
                check(names.get("d/a.EXTRACTED") == E and names.get("d/b.z") == B,
                      "not replaced: %r" % sorted(names))
            else:
                check(names.get("d/a.EXTRACTED") == z(E) and
                      names.get("d/a.EXTRACTED.extracted") == E and
                      names.get("d/b.z.extracted") == B, "not restored: %r" % sorted(names))
        one_thread_result_everywhere(ctx, "case-folding folder", make_layout(layout), run_in,
                                     args, check_alone)


@case()
def outputs_of_one_name_are_never_taken_for_earlier_ones(ctx, env, tmp, options):
    """With --replace, a name too long to take ".extracted" and a file named
    exactly its shorter output name without ".extracted" share one output
    name. The long one waits for its turn (it has a second name); the other
    is never restored ahead into that name, where the long one's turn would
    delete it as an earlier output: both are restored as one thread restores
    them, with trailing bytes too (kept, its content beside it)."""
    runs_every_worker_count()
    for trailing in (False, True):
        layout, links = shorter_name_fixture(trailing)
        long = b"a" * 250
        short = long[:100] + b"~%08x" % fnv1a(long)

        def check_alone(rc, out, err, state, trailing=trailing):
            names = {os.fsencode(rel): what[0] for rel, what in state.items()}
            check(names.get(b"d/" + long) == content_of(3000, b"long"), "the long one")
            if trailing:
                check(rc == 1 and names.get(b"d/" + short + b".extracted") ==
                      content_of(2500, b"short"), "the short one's content: %r" % err)
            else:
                check(rc == 0 and names.get(b"d/" + short) == content_of(2500, b"short"),
                      "the short one: %r" % err)
            check(len(restored_lines(out)) == 42, "%d restored" % len(restored_lines(out)))
        one_thread_result_everywhere(ctx, "shorter names%s" % (", trailing" if trailing else ""),
                                     make_layout(layout, links), in_folder(tmp, ctx=ctx),
                                     ["--replace"], check_alone)


@case(parts=2)
def few_descriptors_give_the_one_thread_result(ctx, env, tmp, options, share):
    """Nine nested folders of three files under a descriptor limit of 11 to
    16: every file is restored, and every number of threads gives the
    one-thread result (the work ahead takes only what the turns leave)."""
    runs_every_worker_count()
    rows = [(limit, args) for limit in (11, 12, 13, 14, 15, 16) for args in ([], ["--replace"])]
    for number, (limit, args) in enumerate(rows):
        if share(number):
            one_thread_result_everywhere(ctx, "ulimit -n %d" % limit,
                                         make_layout(nested_fixture()),
                                         in_folder(tmp, limited("n", limit), ctx=ctx), args,
                                         restored_all(27))


def address_space_one_thread_needs(ctx, tmp, make):
    """The least address space (in bytes, to 64 KiB) in which one thread
    restores the whole tree."""
    low, high = 8 << 20, 512 << 20
    while high - low > 64 << 10:
        middle = (low + high) // 2
        root = os.path.join(tmp, "probe")
        make(root)
        r = subprocess.run([ctx.exe, "d/"], cwd=root, env=dict(os.environ, QUARVEL_WORKERS="0"),
                           preexec_fn=limited("v", middle), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        shutil.rmtree(root)
        if r.returncode == 0:
            high = middle
        else:
            low = middle
    return high


@case()
def little_memory_gives_the_one_thread_result(ctx, env, tmp, options):
    """An address-space limit half a megabyte above what one thread needs:
    every file is restored, with any number of threads (what each thread
    keeps for its life is given back at a retry, and the memory budget stays
    within the limit)."""
    runs_every_worker_count()
    if env.sanitized:
        raise Skip("the sanitizers reserve terabytes of address space")
    layout = memory_fixture()
    make = make_layout(layout)
    need = address_space_one_thread_needs(ctx, tmp, make)
    for args in ([], ["--replace"]):
        one_thread_result_everywhere(ctx, "ulimit -v %d KiB" % ((need >> 10) + 512), make,
                                     in_folder(tmp, limited("v", need + (512 << 10)), ctx=ctx),
                                     args, restored_all(len(layout)))


@case()
def a_file_size_limit_names_the_file_at_any_thread_count(ctx, env, tmp, options):
    """Under a file-size limit (ulimit -f 64 KiB, the signal at its default
    as a shell leaves it), the one output past it is named as not restored
    and every other file restored: never a run ended by SIGXFSZ, whichever
    thread writes that output."""
    runs_every_worker_count()
    layout = {"d/f%02d.z" % i: z(content_of(1000 + 10 * i, b"%d" % i)) for i in range(50)}
    layout["d/large.z"] = z(content_of(200_000, b"large"))
    for args in ([], ["--replace"]):
        def check_alone(rc, out, err, state):
            check(rc == 1, "exit status %d (153: killed by the limit's signal)" % rc)
            check(err[0] == b"quarvel: d/large.z: not restored: its output cannot be written "
                  b"(File too large)", "standard error: %r" % err)
            check(len(restored_lines(out)) == 50, "%d restored" % len(restored_lines(out)))
        one_thread_result_everywhere(ctx, "ulimit -f 64", make_layout(layout),
                                     in_folder(tmp, limited("f", 64 * 1024), ctx=ctx), args,
                                     check_alone)


@case(alone="mounts")
def a_full_disk_with_an_earlier_output(ctx, env, tmp, options):
    """A 512 KiB file system holding a compressed file, its earlier output
    and a filler: the earlier output goes first and the file is restored
    when that frees room enough; when it does not, the file is named, with
    the earlier output deleted. The same with any number of threads."""
    env.need_root("mounting a tmpfs")
    runs_every_worker_count()
    F = content_of(120_000, b"f")
    rows = [("a large earlier output", 150_000, True), ("a small one", 20_000, False)]
    for label, earlier, restored in rows:
        layout = {"d/f": z(F), "d/f.extracted": b"e" * earlier,
                  "d/g0": z(content_of(900, b"0")), "d/g1": z(content_of(900, b"1"))}

        def make(root, layout=layout):
            make_tree(root, layout)
            fill(os.path.join(root, "filler"), 0)

        @contextlib.contextmanager
        def run_in():
            where = os.path.join(tmp, "full%d" % len(os.listdir(tmp)))
            with tmpfs(where, 512 * 1024):
                yield where, lambda root, args, workers: run_state(ctx, root, args, workers)

        for args in ([], ["--replace"]):
            def check_alone(rc, out, err, state, restored=restored):
                names = {rel: what[0] for rel, what in state.items()}
                if restored:
                    check(rc == 0 and F in (names.get("d/f"), names.get("d/f.extracted")),
                          "not restored: %r" % err)
                else:
                    check(err[0] == b"quarvel: d/f: not restored: its output cannot be written "
                          b"(No space left on device); the earlier d/f.extracted was deleted",
                          "standard error: %r" % err)
                    check("d/f.extracted" not in names, "the earlier output stays")
            try:
                one_thread_result_everywhere(ctx, label, make, run_in, args, check_alone)
            except PermissionError as error:
                raise Skip("mounting a tmpfs was refused: %s" % error)


@case()
def an_inflater_without_memory_is_said_as_such(ctx, env, tmp, options):
    """When the inflater's state cannot be had (libdeflate's, zlib's check
    of itself, zlib's inflate), the file is named as "not enough memory",
    never as damaged or as refused by the library, and the next file asks
    again: one thread names the file, threads ahead of its turn try it again
    at its turn."""
    env.need_shim()
    contents = {"d/f%d.z" % i: content_of(3000 + 100 * i, b"%d" % i) for i in range(6)}
    for nth in (2, 3, 1):
        for workers, extra in worker_counts():
            label = "the first %d asks, %s" % (nth, workers)
            d = os.path.join(tmp, str(len(os.listdir(tmp))))
            make_tree(d, {rel: z(content) for rel, content in contents.items()})
            run_env = env.shim_env("no_inflater_memory", nth=nth)
            run_env.update(extra)
            rc, out, err = ctx.run(d, "d/", env=run_env, reports=True)
            shown = restored_lines(out)
            for line in err.splitlines():
                check(b"damaged" not in line and b"does not accept" not in line,
                      "%s: %r" % (label, line))
            for rel, content in contents.items():
                if b(rel) in shown:
                    check(read(os.path.join(d, rel + ".extracted")) == content,
                          "%s: %s restored wrong" % (label, rel))
                else:
                    check(b"quarvel: " + b(rel) + b": not restored: not enough memory" in err,
                          "%s: %s neither restored nor named: %r" % (label, rel, err))
            if extra.get("QUARVEL_WORKERS") == "0":
                check(rc == 1 and b"d/f0.z" not in shown, "%s: the first file restored" % label)


def ahead_fixture():
    A, B, C, E, F, G, H, S, X, P, Q = (content_of(2000 + 100 * i, b"%d" % i) for i in range(11))
    B2 = bytearray(z(B))
    B2[len(B2) // 2] ^= 0x01  # same length, damaged: a rewrite the check must see
    return {"d/a.z": z(A), "d/b.z": z(B), "d/c.z": z(C), "d/e.z": z(E), "d/f.z": z(F),
            "d/g.z": z(G), "d/h.z": z(H), "d/h.z.extracted": z(S), "d/s/p.z": z(P),
            "d/x.bin": z(X), "d/y.z": z(Q)}, bytes(B2), z(content_of(2600, b"swap"))


def change_what_was_restored_ahead(root, rewritten, swapped):
    """Every kind of change a file can meet between its restore ahead of its
    turn and its turn: new bytes of the same length with the old times, a
    link in its place, a hard link to another file in its place, a second
    name, another file (new inode) with its times."""
    d = os.path.join(root, "d")
    b_path = os.path.join(d, "b.z")
    st = os.stat(b_path)
    with open(b_path, "r+b") as f:
        f.write(rewritten)
    os.utime(b_path, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.unlink(os.path.join(d, "c.z"))
    os.symlink("x.bin", os.path.join(d, "c.z"))
    os.link(os.path.join(d, "a.z"), os.path.join(root, "a-second"))
    os.rename(os.path.join(root, "a-second"), os.path.join(d, "e.z"))
    os.link(os.path.join(d, "f.z"), os.path.join(root, "f-second"))
    g_path = os.path.join(d, "g.z")
    st = os.stat(g_path)
    with open(os.path.join(root, "g-new"), "wb") as f:
        f.write(swapped[:st.st_size].ljust(st.st_size, b"\0"))
    os.utime(os.path.join(root, "g-new"), ns=(st.st_atime_ns, st.st_mtime_ns))
    os.rename(os.path.join(root, "g-new"), g_path)


def links_of(root):
    return {rel: os.lstat(os.path.join(root, rel)).st_nlink for rel in snapshot(root)}


@case(native_only=False)
def changed_after_it_was_restored_ahead_of_its_turn(ctx, env, tmp, options):
    """Every file of a folder is restored as far as it may be ahead of its
    turn (QUARVEL_HOLD_BEFORE_FOLDER holds the walk before the next folder
    until the threads are done), then changed before its turn: rewritten in
    place with its times put back, made a link, made another file's second
    name, given a second name, swapped for another file with the same times.
    With --replace none of them is replaced: each is kept as it now is, its
    output beside it, and named; the file that stayed as it was is replaced.
    Without --replace each output holds the content that was read."""
    layout, rewritten, swapped = ahead_fixture()
    contents = {rel: zlib.decompress(data) for rel, data in layout.items()}
    # (a.z gets a second name, e.z: so both changed.)
    changed = ["d/a.z", "d/b.z", "d/c.z", "d/e.z", "d/f.z", "d/g.z"]
    for args in ([], ["--replace"]):
        label = " ".join(args) or "plain"
        d = os.path.join(tmp, "run%d" % len(args))
        make_tree(d, layout)
        hold = os.path.join(tmp, "hold%d" % len(args))
        # Under Wine the program sees this machine's root as drive Z:.
        told = "Z:" + hold.replace("/", "\\") if ctx.windows else hold
        ahead = dict(os.environ, QUARVEL_WORKERS="2", QUARVEL_HOLD_BEFORE_FOLDER=told)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen(list(ctx.exec_prefix) + [ctx.exe] +
                                       [b(a) for a in ["d/"] + args], cwd=d,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                       env=ahead)
            holds = 0
            try:
                while process.poll() is None:
                    if not os.path.exists(hold + ".ready"):
                        time.sleep(0.01)
                        continue
                    os.unlink(hold + ".ready")
                    if holds == 0:
                        change_what_was_restored_ahead(d, rewritten, swapped)
                    holds += 1
                    open(hold + ".go", "wb").close()
                process.wait(timeout=30)
            finally:
                if process.poll() is None:
                    process.kill()
            out.seek(0)
            err.seek(0)
            rc, out, err = process.returncode, out.read(), err.read()
        check(holds == 1, "%s: held once, before d/s (%d)" % (label, holds))
        check(rc == (1 if args else 0), "%s: exit status %d: %r" % (label, rc, err))
        sep = ctx.sep.decode()
        for rel in sorted(layout):
            shown = "d/" + rel[2:].replace("/", sep)  # as the walk builds it from "d/"
            # (h.z.extracted is h.z's output by the time its turn comes.)
            check(ok_shown(ctx, out, shown) == (rel != "d/h.z.extracted"),
                  "%s: %s shows Ok.: %s" % (label, rel, not ok_shown(ctx, out, shown)))
            output = os.path.join(d, rel + ".extracted")
            if rel == "d/h.z.extracted":
                continue
            if args and rel not in changed:
                check(not os.path.lexists(output), "%s: %s is replaced" % (label, rel))
                check(read(os.path.join(d, rel)) == contents[rel], "%s: %s holds its content"
                      % (label, rel))
            else:
                check(read(output) == contents[rel], "%s: %s's output holds what was read"
                      % (label, rel))
        if args:
            for rel in changed:
                line = (b"quarvel: " + b("d/" + rel[2:].replace("/", sep)) +
                        b": kept as it was: it changed or went while it was restored")
                check(line in err, "%s: %s not named: %r" % (label, rel, err))
            # What the changes left is there as they left it.
            check(read(os.path.join(d, "d/b.z")) == rewritten, label + ": b.z as rewritten")
            check(read(os.path.join(d, "d/g.z"))[:20] == swapped[:20], label + ": g.z as swapped")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe")
    parser.add_argument("--shim", default="", help="the preload shim (Linux build)")
    parser.add_argument("--casefold-fs", default="",
                        help="the case-folding FUSE file system (Linux build)")
    parser.add_argument("--exec-prefix", default="", help="e.g. wine")
    parser.add_argument("--windows", action="store_true", help="the build under test is Windows")
    add_selection(parser)
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    applies = [(name, alone) for name, _, native_only, alone in CASES
               if not (native_only and options.windows)]
    chosen = selection(options, applies)
    if chosen is None:
        return 0
    if not options.exe:
        parser.error("--exe is required")
    stop_signals_as_a_shell_leaves_them()
    ctx = Context(os.path.abspath(options.exe), options.exec_prefix.split(), options.windows)
    env = Env(ctx, options.shim, options.casefold_fs)

    functions = {name: function for name, function, _, _ in CASES}
    passed = failed = skipped = 0
    for name, alone in chosen:
        tmp = tempfile.mkdtemp(prefix="quarvel-faults-")
        try:
            if name not in functions or name not in dict(applies):
                raise Failure("no such case for this build")
            # (run again in a namespace, the case is within its own lock)
            with machine_lock(None if options.in_namespace else alone):
                functions[name](ctx, env, tmp, options)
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
            env.close_logs()
            shutil.rmtree(tmp, ignore_errors=True)
        sys.stdout.flush()
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    # 77 when every case chosen was skipped (ctest shows it as skipped).
    if failed or not (passed or skipped):
        return 1
    return 0 if passed else 77


if __name__ == "__main__":
    sys.exit(main())
