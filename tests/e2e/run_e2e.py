#!/usr/bin/env python3
"""End-to-end cases: run the real quarvel binary on trees made here and compare
every byte it prints and every file it leaves.

    run_e2e.py --exe build/linux/quarvel [-k PART | --case NAME...]
               [--exec-prefix wine --windows]
    run_e2e.py --list [--windows]

Each case builds a small tree in a fresh temporary directory, runs the program
there (the working directory is the case's directory, so paths stay short and
relative), and checks the exit status, standard output byte for byte and the
whole tree afterwards. The last line reads "N passed, N failed". ctest runs
each case as a test of its own (from --list, when the build is configured);
cases share nothing but what machine_lock guards, so any number may run at
once.

For the Windows build ctest runs it behind Wine (`ctest --preset mingw`).
By hand, start Wine's server and services first with every descriptor
detached (`sh cmake/wine-start.sh` with WINEPREFIX set), or the first
case waits for services that hold its output pipe open.
"""

import argparse
import contextlib
import hashlib
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import traceback
import zlib

BANNER = (b"Quarvel, version 0.1.0.0\n"
          b"Made by the Quarvel developers; restores zlib-compressed files in place.\n"
          b"\n")
CLEAR = b"\r" + b" " * 77 + b"\r"
DOTS = b"\r\r"  # what "." and ".." print when the listing delivers them


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def b(text):
    """Text as the bytes the tool prints (names may hold any byte)."""
    return text if isinstance(text, bytes) else os.fsencode(text)


def z(content, level=6):
    data = zlib.compress(content, level)
    assert data[:2] == b"\x78\x9c" or level != 6
    return data


class Context:
    """How the build under test spells paths and line ends."""

    def __init__(self, exe, exec_prefix, windows):
        self.exe = exe
        self.exec_prefix = exec_prefix
        self.windows = windows
        self.sep = b"\\" if windows else b"/"

    # -- expected output -----------------------------------------------------
    def path(self, *parts):
        """Parts joined, and every '/' within them, by this build's separator."""
        return self.sep.join(b(p).replace(b"/", self.sep) for p in parts)

    def printed(self, text):
        """Text as it reaches standard output: in text mode on Windows, every
        line feed arrives as carriage return and line feed."""
        return text.replace(b"\n", b"\r\n") if self.windows else text

    def looking(self, directory):
        return CLEAR + b"\rLooking for " + b(directory) + b" ... "

    def processing(self, path, ok):
        return CLEAR + b"Processing " + b(path) + b" ... " + (self.printed(b"Ok.\n") if ok else b"")

    def transcript(self, root, pattern, body):
        echo = (b" -- Looking for : " + b(root) + b"\n" +
                b" -- Files       : " + b(pattern) + b"\n\n")
        return self.printed(BANNER + echo) + body + self.printed(b"\nDone.\n")

    # -- running -------------------------------------------------------------
    def run(self, cwd, *args, preexec=None, timeout=60, env=None, reports=False, prefix=()):
        """Runs the program; standard error must stay empty unless the case
        expects `reports` (and then looks at them itself). An environment
        that names descriptors to hand down (`pass_fds`, as the fault shim's
        does for its log) has them inherited."""
        command = list(prefix) + list(self.exec_prefix) + [self.exe] + [b(a) for a in args]
        result = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=timeout, preexec_fn=preexec, env=env,
                                pass_fds=getattr(env, "pass_fds", ()))
        if not reports:
            check(result.stderr == b"", "standard error: %r" % result.stderr)
        check_exit_status(result.returncode, result.stderr)
        return result.returncode, result.stdout, result.stderr


def check_exit_status(rc, err):
    """The exit status says what standard error says: 1 when the closing
    count names anything not done, 0 when it does not (2 for a refused
    command line, and a signal's status, are checked where they happen)."""
    if rc not in (0, 1):
        return
    failed = BY_REASON in err
    check(rc == (1 if failed else 0), "exit status %d, but standard error %s: %r" % (
        rc, "names what was not done" if failed else "names nothing not done", err[-500:]))


def run_to_file(ctx, cwd, args, env=None, timeout=60, stop_after=None, signal_number=None):
    """Runs the program with standard output in a file (as a log is kept);
    with `stop_after` (a number of files), sends it `signal_number` as soon
    as that many "Ok." have reached the file. Returns the exit status,
    standard output and standard error."""
    import time
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(list(ctx.exec_prefix) + [ctx.exe] + [b(a) for a in args],
                                   cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   env=env, pass_fds=getattr(env, "pass_fds", ()))
        try:
            if stop_after is not None:
                deadline = time.monotonic() + timeout
                seen, offset, tail = 0, 0, b""
                while process.poll() is None and time.monotonic() < deadline:
                    chunk = os.pread(out.fileno(), 1 << 20, offset)
                    offset += len(chunk)
                    # (the last two bytes kept: an "Ok." split between reads)
                    seen += (tail + chunk).count(b"Ok.")
                    tail = (tail + chunk)[-2:]
                    if seen >= stop_after:
                        process.send_signal(signal_number)
                        break
                    time.sleep(0.002)
            process.wait(timeout=timeout)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        out.seek(0)
        err.seek(0)
        return process.returncode, out.read(), err.read()


def run_on_terminal(ctx, cwd, *args, columns=100, ctrl_c_after=None):
    """Runs the program with standard input, output and error on one new
    terminal `columns` wide; returns its exit status and every byte the
    terminal was sent. With `ctrl_c_after` (text, times), the terminal's
    interrupt character is typed as soon as the text has reached the
    terminal that many times, as a user presses Ctrl-C (after what the
    program showed, not after some time, so that a slow build gets exactly
    as far as a quick one)."""
    import fcntl
    import pty
    import select
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns, 0, 0))

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    process = subprocess.Popen(list(ctx.exec_prefix) + [ctx.exe] + [b(a) for a in args], cwd=cwd,
                               stdin=slave, stdout=slave, stderr=slave, close_fds=True,
                               preexec_fn=own_terminal)
    os.close(slave)
    screen = b""
    try:
        while True:
            ready = select.select([master], [], [], 60)[0]
            if not ready:
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal is gone with the program
                break
            if not chunk:
                break
            screen += chunk
            if ctrl_c_after is not None and screen.count(ctrl_c_after[0]) >= ctrl_c_after[1]:
                # Typed once the terminal has shown all it was sent, as a
                # terminal that keeps up shows it.
                if not select.select([master], [], [], 0)[0]:
                    os.write(master, b"\x03")  # Ctrl-C, as typed
                    ctrl_c_after = None
    finally:
        os.close(master)
        process.wait(timeout=60)
    return process.returncode, screen


def rendered(raw, columns):
    """What a terminal `columns` wide shows of `raw`: its logical lines, a
    line the terminal wrapped joined again, each with trailing blanks cut.
    A carriage return goes back to the line's start, later characters
    overwrite earlier ones, and a character written past the last column
    goes on the next row (the terminal wraps)."""
    rows = [bytearray()]
    wrapped = [False]  # row i continues row i - 1
    column = 0
    for byte in raw:
        if byte == 0x0d:
            column = 0
        elif byte == 0x0a:
            rows.append(bytearray())
            wrapped.append(False)
            column = 0
        else:
            if column == columns:
                rows.append(bytearray())
                wrapped.append(True)
                column = 0
            row = rows[-1]
            if column < len(row):
                row[column] = byte
            else:
                row.extend(b" " * (column - len(row)))
                row.append(byte)
            column += 1
    lines = []
    for row, continued in zip(rows, wrapped):
        if continued and lines:
            lines[-1] += bytes(row)
        else:
            lines.append(bytes(row))
    return [line.rstrip() for line in lines if line.strip()]


# -- trees -------------------------------------------------------------------

def make_tree(root, layout):
    """layout: {relative path: bytes | None (directory) | ('link', target) |
    'fifo' | 'socket'}; parents are created as needed."""
    for rel, what in layout.items():
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full) or root, exist_ok=True)
        if what is None:
            os.makedirs(full, exist_ok=True)
        elif isinstance(what, tuple) and what[0] == "link":
            os.symlink(what[1], full)
        elif what == "fifo":
            os.mkfifo(full)
        elif what == "socket":
            s = socket.socket(socket.AF_UNIX)
            s.bind(full)
            s.close()
        else:
            with open(full, "wb") as f:
                f.write(what)


def snapshot(root):
    """Every entry below root: bytes for files, None for directories,
    ('link', target) for links, 'other' for anything else."""
    tree = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(base, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                tree[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                tree[rel] = None
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    tree[rel] = f.read()
            else:
                tree[rel] = "other"
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(base, d))]
    return tree


def expect_tree(root, expected):
    actual = snapshot(root)
    for rel in sorted(set(actual) | set(expected)):
        if rel not in actual:
            raise Failure("missing: %r" % rel)
        if rel not in expected:
            raise Failure("unexpected entry: %r" % rel)
        if actual[rel] != expected[rel]:
            raise Failure("%r holds %r, expected %r" % (rel, short(actual[rel]), short(expected[rel])))


def short(value):
    if isinstance(value, bytes) and len(value) > 60:
        return value[:60] + b"...(%d bytes)" % len(value)
    return value


# The POSIX build lists every directory in one fixed order; Windows delivers
# entries in the order of the file system (sorted on NTFS, in creation order
# on FAT, case-folded under Wine). main() sets this for the Windows build, and
# the walk is then compared as a tree whose directories are unordered sets.
ANY_LISTING_ORDER = False

LOOKING = CLEAR + b"\rLooking for "
PROCESSING = CLEAR + b"Processing "


def walk_shape(body, ok_line):
    """The walk that `body` prints, as nested tuples (directory, number of lone
    carriage returns, sorted (file, extracted) pairs, sorted subdirectories);
    None when the bytes are not a walk's progress text. Every byte counts: only
    the order of entries within one directory is given up."""
    root, stack, i = None, [], 0

    def text_until_dots(start):
        end = body.find(b" ... ", start)
        return (None, None) if end < 0 else (body[start:end], end + len(b" ... "))

    def open_above(path):
        """The directory being listed that `path` lies in (leaving those it
        does not lie in: their listings are over)."""
        while stack and not (path.startswith(stack[-1][0]) and path != stack[-1][0]):
            stack.pop()
        return stack[-1] if stack else None

    while i < len(body):
        if body.startswith(LOOKING, i):
            path, i = text_until_dots(i + len(LOOKING))
            if path is None:
                return None
            node = (path, [0], [], [])
            if root is None:
                root = node
            else:
                parent = open_above(path)
                if parent is None:
                    return None
                parent[3].append(node)
            stack.append(node)
        elif body.startswith(PROCESSING, i):
            path, i = text_until_dots(i + len(PROCESSING))
            parent = None if path is None else open_above(path)
            if parent is None:
                return None
            ok = body.startswith(ok_line, i)
            i += len(ok_line) if ok else 0
            parent[2].append((path, ok))
        elif body.startswith(b"\r", i) and stack:
            stack[-1][1][0] += 1
            i += 1
        else:
            return None

    def freeze(node):
        path, dots, files, subdirectories = node
        return (path, dots[0], tuple(sorted(files)),
                tuple(sorted(freeze(d) for d in subdirectories)))
    return None if root is None else freeze(root)


def same_walk(actual, expected):
    """Equal but for the order of entries within a directory: the same
    banner and echo, the same closing text, the same tree of progress texts."""
    if LOOKING not in expected:
        return False
    head = expected[:expected.index(LOOKING)]
    tail = next((t for t in (b"\r\nDone.\r\n", b"\nDone.\n") if expected.endswith(t)), None)
    if tail is None or not (actual.startswith(head) and actual.endswith(tail)):
        return False
    ok_line = b"Ok." + tail[:tail.index(b"\n") + 1]
    shape = walk_shape(actual[len(head):len(actual) - len(tail)], ok_line)
    return shape is not None and shape == walk_shape(expected[len(head):len(expected) - len(tail)],
                                                     ok_line)


def expect_output(actual, expected):
    if actual != expected and not (ANY_LISTING_ORDER and same_walk(actual, expected)):
        raise Failure("standard output differs\n  expected: %r\n  actual:   %r" % (expected, actual))


def outcome(ctx, out, path):
    """What the output says about one file: True when it was extracted, False
    when it was processed and not extracted, None when it was not shown."""
    shown = PROCESSING + b(path) + b" ... "
    at = out.find(shown)
    if at < 0:
        return None
    return out.startswith(ctx.printed(b"Ok.\n"), at + len(shown))


BY_REASON = b"quarvel: by reason: "


def expect_reports(ctx, err, lines, summary, reasons=None):
    """Standard error holds exactly `lines` (in this order; in any order where
    the listing order is not fixed), then the closing `summary`, each as
    "quarvel: " and the text. When anything was not done, the count by
    reason closes it: exactly `reasons` when given."""
    expected = [b"quarvel: " + b(line) for line in lines]
    if summary is not None:
        expected.append(b"quarvel: " + b(summary))
    actual = err.split(ctx.printed(b"\n"))
    check(actual[-1] == b"", "standard error does not end a line: %r" % err)
    actual = actual[:-1]
    failed = summary is not None and any(
        word in b(summary) for word in (b"not restored", b"kept", b"could not be read",
                                        b"skipped", b"not searched"))
    has_reasons = bool(actual) and actual[-1].startswith(BY_REASON)
    check(has_reasons == failed, "the count by reason %s: %r" % (
        "is missing" if failed else "should not be there", actual[-1:]))
    if has_reasons:
        if reasons is not None:
            check(actual[-1] == BY_REASON + b(reasons),
                  "by reason: %r, expected %r" % (actual[-1], BY_REASON + b(reasons)))
        actual = actual[:-1]
    if ANY_LISTING_ORDER and actual[-1:] == expected[-1:]:
        actual, expected = sorted(actual[:-1]) + actual[-1:], sorted(expected[:-1]) + expected[-1:]
    if actual != expected:
        raise Failure("standard error differs\n  expected: %s\n  actual:   %s" % (
            "\n            ".join(map(repr, expected)), "\n            ".join(map(repr, actual))))


def restored_lines(out):
    """The paths whose progress line ends with "Ok."."""
    return set(line[len(b"Processing "):-len(b" ... Ok.")]
               for line in out.replace(b"\r", b"\n").split(b"\n") if line.endswith(b"Ok."))


# -- cases -------------------------------------------------------------------

CASES = []


def case(posix_only=False, windows_only=False, alone=None):
    """alone: what the case changes that the machine has one of, and that no
    other case naming it may use meanwhile (see machine_lock)."""
    def register(function):
        CASES.append((function.__name__, function, posix_only, windows_only, alone))
        return function
    return register


def text(seed, lines):
    """Deterministic content that compresses about two to one, well inside
    the tenfold limit."""
    return b"".join(hashlib.sha256(b"%s %d" % (seed, i)).hexdigest().encode() + b"\n"
                    for i in range(lines))


A = text(b"alpha", 20)
C = text(b"gamma", 12)


@case()
def example_transcript(ctx, tmp):
    """The worked example: a.z, b.txt and sub/c.z under in/."""
    tree = {"in/a.z": z(A), "in/b.txt": b"just text\n", "in/sub/c.z": z(C)}
    make_tree(tmp, tree)
    root = b"in" + ctx.sep
    rc, out, _ = ctx.run(tmp, root)
    check(rc == 0, "exit status %d" % rc)
    body = (ctx.looking(root) + DOTS +
            ctx.processing(ctx.path("in", "a.z"), True) +
            ctx.processing(ctx.path("in", "b.txt"), False) +
            ctx.looking(ctx.path("in", "sub", "")) + DOTS +
            ctx.processing(ctx.path("in", "sub", "c.z"), True))
    expect_output(out, ctx.transcript(root, "*.*", body))
    tree.update({"in/a.z.extracted": A, "in/sub/c.z.extracted": C, "in/sub": None})
    expect_tree(tmp, {"in": None, **tree})


@case()
def replace_puts_content_in_place_and_second_run_recognises_nothing(ctx, tmp):
    make_tree(tmp, {"in/a.z": z(A), "in/sub/c.z": z(z(C))})
    root = b"in" + ctx.sep
    rc, out, _ = ctx.run(tmp, "--replace", root)
    check(rc == 0, "exit status %d" % rc)
    body = (ctx.looking(root) + DOTS + ctx.processing(ctx.path("in", "a.z"), True) +
            ctx.looking(ctx.path("in", "sub", "")) + DOTS +
            ctx.processing(ctx.path("in", "sub", "c.z"), True))
    expect_output(out, ctx.transcript(root, "*.*", body))
    # Compressed twice: one layer comes off per run.
    expect_tree(tmp, {"in": None, "in/sub": None, "in/a.z": A, "in/sub/c.z": z(C)})
    # No pattern this time: on Windows the runtime would expand "*.*" against
    # the working directory, which holds "in".
    rc, out, _ = ctx.run(tmp, root, "--replace")
    expect_tree(tmp, {"in": None, "in/sub": None, "in/a.z": A, "in/sub/c.z": C})


@case()
def default_start_directory_is_the_current_one(ctx, tmp):
    make_tree(tmp, {"a.z": z(A)})
    rc, out, _ = ctx.run(tmp)
    root = b(os.path.realpath(tmp)) + b"/"
    if ctx.windows:  # Wine's drive Z: is the Unix root
        root = b"Z:" + root.replace(b"/", b"\\")
    body = ctx.looking(root) + DOTS + ctx.processing(root + b"a.z", True)
    expect_output(out, ctx.transcript(root, "*.*", body))
    expect_tree(tmp, {"a.z": z(A), "a.z.extracted": A})


@case()
def start_directory_without_trailing_separator(ctx, tmp):
    """Typed without the separator, the directory's entries are still built
    below it (in/a.z), never beside it."""
    make_tree(tmp, {"in/a.z": z(A), "a.z": z(C)})
    rc, out, _ = ctx.run(tmp, "in")
    body = ctx.looking("in") + DOTS + ctx.processing(ctx.path("in", "a.z"), True)
    expect_output(out, ctx.transcript("in", "*.*", body))
    expect_tree(tmp, {"in": None, "in/a.z": z(A), "in/a.z.extracted": A, "a.z": z(C)})


@case()
def start_directory_that_cannot_be_searched(ctx, tmp):
    """A start directory that does not exist, or is a file, is looked for,
    reported on standard error, and the run ends as any other."""
    make_tree(tmp, {"file.z": z(A)})
    rows = [
        # start directory, reason
        (b"nothere" + ctx.sep, "No such file or directory"),
        (b"file.z", "Not a directory"),
    ]
    # (A pattern that matches nothing here, which the Windows runtime leaves
    # as it is.)
    for root, reason in rows:
        rc, out, err = ctx.run(tmp, root, "*.q", reports=True)
        check(rc == 1, "exit status %d" % rc)
        expect_output(out, ctx.transcript(root, "*.q", ctx.looking(root)))
        expect_reports(ctx, err, [root + b": not searched (" + b(reason) + b")"],
                       "1 folder was not searched (see above)")
    expect_tree(tmp, {"file.z": z(A)})


@case()
def pattern_selects_files_and_subdirectories_alike(ctx, tmp):
    """With *.z only names ending in .z are listed: "." and ".." are not, a
    directory named sub is not searched, one named deep.z is."""
    make_tree(tmp, {"in/a.z": z(A), "in/b.txt": z(C), "in/sub/c.z": z(C),
                    "in/deep.z/d.z": z(A), "in/.cache/e.z": z(A)})
    root = b"in" + ctx.sep
    rc, out, err = ctx.run(tmp, root, "*.z", reports=True)
    # Not a failure, but said: the pattern left two folders out.
    check(rc == 0, "exit status %d" % rc)
    expect_reports(ctx, err, ["2 folders were not searched: their names do not match the "
                              "pattern *.z, which selects folders too"], None)
    body = (ctx.looking(root) + ctx.processing(ctx.path("in", "a.z"), True) +
            ctx.looking(ctx.path("in", "deep.z", "")) +
            ctx.processing(ctx.path("in", "deep.z", "d.z"), True))
    expect_output(out, ctx.transcript(root, "*.z", body))
    expect_tree(tmp, {"in": None, "in/a.z": z(A), "in/a.z.extracted": A, "in/b.txt": z(C),
                      "in/sub": None, "in/sub/c.z": z(C), "in/deep.z": None,
                      "in/deep.z/d.z": z(A), "in/deep.z/d.z.extracted": A,
                      "in/.cache": None, "in/.cache/e.z": z(A)})


@case(posix_only=True)
def dot_directories_are_searched_and_order_is_by_byte(ctx, tmp):
    make_tree(tmp, {"in/.cache/e.z": z(A), "in/B.z": z(C), "in/a.z": z(A)})
    root = b"in/"
    rc, out, _ = ctx.run(tmp, root)
    body = (ctx.looking(root) + DOTS +
            ctx.looking("in/.cache/") + DOTS + ctx.processing("in/.cache/e.z", True) +
            ctx.processing("in/B.z", True) + ctx.processing("in/a.z", True))
    expect_output(out, ctx.transcript(root, "*.*", body))


MISSING = object()


def exact_ten_times():
    """A 78 9C stream whose content is exactly ten times its own length."""
    for n in range(10, 4000):
        content = bytes((i * 7) % 251 for i in range(n // 3)) + b"\x00" * (n - n // 3)
        data = z(content)
        if len(content) == 10 * len(data):
            return data, content
    raise RuntimeError("no exact stream found")


@case()
def recognition_and_extraction_outcomes(ctx, tmp):
    exact, exact_content = exact_ten_times()
    over = z(exact_content + b"\x00")  # one byte more than ten times fits?
    while len(exact_content) + 1 <= 10 * len(over):
        exact_content += b"\x00"
        over = z(exact_content + b"\x00")
    over_content = exact_content + b"\x00"
    check(len(over_content) == 10 * len(over) + 1 or len(over_content) > 10 * len(over),
          "fixture: over-limit stream")
    damaged = "the zlib stream is damaged"
    early = "the zlib stream ends early (the download may be incomplete)"
    rows = [
        # name, bytes, Ok, output afterwards, why it is not restored
        ("empty", b"", False, MISSING, None),
        ("one", b"\x78", False, MISSING, None),
        ("two", b"\x78\x9c", False, MISSING, None),
        ("three", b"\x78\x9c\x00", False, MISSING, None),
        ("level1", zlib.compress(A, 1), False, MISSING, None),   # 78 01
        ("level9", zlib.compress(A, 9), False, MISSING, None),   # 78 DA
        ("level3", zlib.compress(A, 3), False, MISSING, None),   # 78 5E
        ("broken", b"\x78\x9c\x00\x00", False, MISSING, early),
        ("badcheck", z(A)[:-1] + bytes([z(A)[-1] ^ 1]), False, MISSING,
         damaged + " (incorrect data check)"),
        ("badbyte", z(A)[:40] + bytes([z(A)[40] ^ 0x55]) + z(A)[41:], False, MISSING,
         damaged + " (invalid distance too far back)"),
        ("cut", z(A)[:-5], False, MISSING, early),
        ("half", z(A)[:len(z(A)) // 2], False, MISSING, early),
        ("emptycontent", z(b""), True, b"", None),
        ("trailing", z(A) + b"trailing bytes", True, A, None),
        ("exact", exact, True, exact_content, None),
        ("over", over, False, MISSING,
         "its content is more than ten times its size (see the manual page)"),
        ("notext", b"plain text file\n", False, MISSING, None),
        # A text that happens to begin with the two bytes.
        ("xtext", b"\x78\x9cplain text after all\n", False, MISSING,
         damaged + " (invalid stored block lengths)"),
        ("dict", b"\x78\xbb" + z(A)[2:], False, MISSING, None),
    ]
    layout = {"d/" + name: data for name, data, _, _, _ in rows}
    # Outputs of an earlier run: every one that fails after recognition loses
    # it (and says so), every one that is not recognised keeps it.
    for name, data, _, _, _ in rows:
        layout["d/" + name + ".extracted"] = b"stale"
    make_tree(tmp, layout)
    rc, out, err = ctx.run(tmp, b"d" + ctx.sep, reports=True)
    check(rc == 1, "exit status %d" % rc)
    expected = {"d": None}
    reports = []
    for name, data, ok, output, why in rows:
        expected["d/" + name] = data
        recognised = len(data) >= 4 and data[:2] == b"\x78\x9c"
        if output is not MISSING:
            expected["d/" + name + ".extracted"] = output
        elif not recognised:
            expected["d/" + name + ".extracted"] = b"stale"
        check(outcome(ctx, out, ctx.path("d", name)) == ok, "progress for %s" % name)
        check((why is not None) == (recognised and not ok), "fixture: reason for %s" % name)
        if why is not None:
            path = ctx.path("d", name)
            reports.append(path + b": not restored: " + b(why) + b"; the earlier " + path +
                           b".extracted was deleted")
    expect_tree(tmp, expected)
    # Reported in the order of the walk (by name on POSIX).
    order = [line.split(b":")[0] for line in reports]
    expect_reports(ctx, err, [reports[order.index(p)] for p in sorted(order)],
                   "%d of %d compressed files were not restored (see above)" % (
                       len(reports), sum(len(r[1]) >= 4 and r[1][:2] == b"\x78\x9c"
                                         for r in rows)))


@case()
def read_only_files_and_directories_are_never_deleted(ctx, tmp):
    """Read-only means no write bit at all (0444): Windows refuses to delete
    such a file, and so does the POSIX build. A read-only original is
    extracted but kept, even with --replace; a read-only file or a directory
    at the output name stays, and the file is not extracted."""
    rows = [
        # name, read-only original, what is at the output name, extracted
        ("ro.z", True, MISSING, True),
        ("rostale.z", False, "read-only", False),
        ("dirstale.z", False, "directory", False),
    ]
    for switch in ([], ["--replace"]):
        d = "replace" if switch else "plain"
        layout = {}
        for name, _, stale, _ in rows:
            layout[d + "/" + name] = z(A)
            if stale == "read-only":
                layout[d + "/" + name + ".extracted"] = b"keep"
            elif stale == "directory":
                layout[d + "/" + name + ".extracted/inner"] = b"x"
        make_tree(tmp, layout)
        for name, read_only, stale, _ in rows:
            if read_only:
                os.chmod(os.path.join(tmp, d, name), 0o444)
            if stale == "read-only":
                os.chmod(os.path.join(tmp, d, name + ".extracted"), 0o444)
        rc, out, err = ctx.run(tmp, b(d) + ctx.sep, *switch, reports=True)
        check(rc == 1, "exit status %d" % rc)
        # Windows deletes no directory with the call that deletes files.
        is_a_directory = "Permission denied" if ctx.windows else "Is a directory"
        reports = [
            ctx.path(d, "dirstale.z") + b": not restored: the earlier " +
            ctx.path(d, "dirstale.z.extracted") + b" cannot be deleted (" + b(is_a_directory) + b")",
            ctx.path(d, "rostale.z") + b": not restored: the earlier " +
            ctx.path(d, "rostale.z.extracted") + b" cannot be deleted (Permission denied)"]
        if switch:  # said in the walk's order, once its group is done
            reports.insert(1, ctx.path(d, "ro.z") + b": kept as it was: it is read-only; its "
                           b"content is in " + ctx.path(d, "ro.z.extracted"))
        expect_reports(ctx, err, reports, "2 of 3 compressed files were not restored%s (see above)"
                       % (", 1 original was kept" if switch else ""))
        expected = {}
        for name, _, stale, extracted in rows:
            check(outcome(ctx, out, ctx.path(d, name)) == extracted, "%s %s" % (name, switch))
            expected[name] = z(A)
            if extracted:
                expected[name + ".extracted"] = A
            elif stale == "read-only":
                expected[name + ".extracted"] = b"keep"
            else:
                expected.update({name + ".extracted": None, name + ".extracted/inner": b"x"})
        actual = {rel: v for rel, v in snapshot(os.path.join(tmp, d)).items()}
        check(actual == expected, "%s: %r" % (switch, {k: short(v) for k, v in actual.items()}))


@case()
def running_twice_rewrites_every_output(ctx, tmp):
    make_tree(tmp, {"d/a.z": z(A)})
    ctx.run(tmp, b"d" + ctx.sep)
    with open(os.path.join(tmp, "d/a.z.extracted"), "wb") as f:
        f.write(b"edited by hand")
    rc, out, _ = ctx.run(tmp, b"d" + ctx.sep)
    check(ctx.processing(ctx.path("d", "a.z"), True) in out, "second run extracts again")
    expect_tree(tmp, {"d": None, "d/a.z": z(A), "d/a.z.extracted": A})


@case(posix_only=True)
def output_permissions_follow_the_original(ctx, tmp):
    make_tree(tmp, {"d/private.z": z(A), "d/shared.z": z(C), "d/ro.z": z(A)})
    os.chmod(os.path.join(tmp, "d/private.z"), 0o600)
    os.chmod(os.path.join(tmp, "d/shared.z"), 0o664)
    os.chmod(os.path.join(tmp, "d/ro.z"), 0o440)
    ctx.run(tmp, "d/")
    modes = {n: stat.S_IMODE(os.stat(os.path.join(tmp, "d", n + ".extracted")).st_mode)
             for n in ("private.z", "shared.z", "ro.z")}
    check(modes == {"private.z": 0o600, "shared.z": 0o664, "ro.z": 0o640}, "modes %r" % modes)
    _, _, err = ctx.run(tmp, "d/", "--replace", reports=True)
    expect_reports(ctx, err, [b"d/ro.z: kept as it was: it is read-only; its content is in "
                              b"d/ro.z.extracted"],
                   "3 compressed files restored, 1 original was kept (see above)")
    mode = stat.S_IMODE(os.stat(os.path.join(tmp, "d/private.z")).st_mode)
    check(mode == 0o600, "private after --replace: %o" % mode)


@case(posix_only=True)
def odd_entries_are_skipped_and_the_run_ends(ctx, tmp):
    make_tree(tmp, {"d/fifo": "fifo", "d/sock": "socket", "d/dangling": ("link", "nowhere"),
                    "d/selfloop": ("link", "selfloop"), "d/loop": ("link", "."),
                    "d/z.z": z(A)})
    rc, out, _ = ctx.run(tmp, "d/", timeout=30)
    check(rc == 0, "exit status %d" % rc)
    check(out.count(b"Ok.") >= 1 and b"Processing d/fifo" not in out and
          b"Processing d/sock" not in out and b"Processing d/dangling" not in out,
          "special entries are not processed")
    check(out.endswith(b"\nDone.\n"), "the run ends")


@case(posix_only=True)
def planted_links_at_the_output_name(ctx, tmp):
    """A link at the output name, dangling or not, is an earlier output: the
    link itself is deleted and the output written in its place; what it
    pointed at is never written to nor deleted."""
    for number, args in enumerate((["d/", "*.z"], ["d/", "*.z", "--replace"])):
        root = os.path.join(tmp, str(number))
        make_tree(root, {"d/a.z": z(A), "d/a.z.extracted": ("link", "../victim"),
                        "d/b.z": z(C), "d/b.z.extracted": ("link", "b.z"),
                        "d/c.z": z(A), "d/c.z.extracted": ("link", "../outside/keep"),
                        "outside/keep": b"kept\n"})
        rc, out, err = ctx.run(root, *args)
        check(rc == 0, "exit status %d" % rc)
        for name in ("a.z", "b.z", "c.z"):
            check(ctx.processing("d/" + name, True) in out, "%s %r: restored" % (name, args))
        if args[-1] == "--replace":
            expect_tree(root, {"d": None, "d/a.z": A, "d/b.z": C, "d/c.z": A,
                              "outside": None, "outside/keep": b"kept\n"})
        else:
            expect_tree(root, {"d": None, "d/a.z": z(A), "d/a.z.extracted": A,
                              "d/b.z": z(C), "d/b.z.extracted": C,
                              "d/c.z": z(A), "d/c.z.extracted": A,
                              "outside": None, "outside/keep": b"kept\n"})


@case(posix_only=True)
def odd_names(ctx, tmp):
    """Any byte but '/' may stand in a name: each such file is restored under
    its real name. A control character is shown as '?', so that a name can
    neither end the line (and fake an "Ok."), nor rewrite it, nor send an
    escape sequence to the terminal."""
    rows = [
        # name, as printed
        (b"with space.z", b"with space.z"),
        (b"pct%s%n.z", b"pct%s%n.z"),
        (b"latin1-\xe9.z", b"latin1-\xe9.z"),
        ("utf8-\u00e9.z".encode(), "utf8-\u00e9.z".encode()),
        (b"back\\slash.z", b"back\\slash.z"),
        (b"star*.z", b"star*.z"),
        (b"q?.z", b"q?.z"),
        (b"trail.", b"trail."),
        (b"nodot", b"nodot"),
        (b"new\nline.z", b"new?line.z"),
        (b"carriage\rreturn.z", b"carriage?return.z"),
        (b"esc\x1b[2J\x1b]0;title\x07.z", b"esc?[2J?]0;title?.z"),
        (b"tab\there\x7f.z", b"tab?here?.z"),
    ]
    fake = b"fake.txt ... Ok.\n"  # a plain file whose name mimics a result
    make_tree(tmp, {os.fsdecode(b"d\x01ir/" + n): z(A) for n, _ in rows})
    make_tree(tmp, {os.fsdecode(b"d\x01ir/" + fake): b"not compressed\n"})
    rc, out, _ = ctx.run(tmp, b"d\x01ir/")
    check(rc == 0, "exit status %d" % rc)
    check(out.startswith(BANNER + b" -- Looking for : d?ir/\n"), "echo: %r" % out[:120])
    check(ctx.looking(b"d?ir/") in out, "the directory is shown with '?'")
    for name, printed in rows:
        check(ctx.processing(b"d?ir/" + printed, True) in out, "processed: %r" % name)
    check(ctx.processing(b"d?ir/fake.txt ... Ok.?", False) + CLEAR in out, "fake is not restored")
    # The way the README lists restored files finds exactly the restored ones.
    restored = [line for line in out.replace(b"\r", b"\n").split(b"\n") if line.endswith(b"Ok.")]
    check(sorted(restored) == sorted(b"Processing d?ir/" + p + b" ... Ok." for _, p in rows),
          "lines ending in Ok.: %r" % restored)
    check(not any(c < 0x20 and c not in b"\r\n" or c == 0x7f for c in out),
          "no control character reaches the output")
    expected = {os.fsdecode(b"d\x01ir"): None, os.fsdecode(b"d\x01ir/" + fake): b"not compressed\n"}
    for name, _ in rows:
        expected[os.fsdecode(b"d\x01ir/" + name)] = z(A)
        expected[os.fsdecode(b"d\x01ir/" + name + b".extracted")] = A
    expect_tree(tmp, expected)


@case(posix_only=True)
def directory_links_are_not_entered(ctx, tmp):
    """Links to directories are not followed: two links that loop (to . and
    to ..) end the run at once with the file restored once, and a link out
    of the tree leaves what it points at alone, even with --replace. Links
    to files are processed like the files; with --replace the link becomes
    a regular file holding the content, and its target stays as it was."""
    make_tree(tmp, {"L/d/f": z(A), "L/d/self": ("link", "."), "L/d/up": ("link", ".."),
                    "L/out": ("link", "../outside"), "outside/o.z": z(C),
                    "L/d/flink.z": ("link", "../../outside/t.z"), "outside/t.z": z(C)})
    rc, out, _ = ctx.run(tmp, "L/", timeout=30)
    check(rc == 0, "exit status %d" % rc)
    body = (ctx.looking("L/") + DOTS + ctx.looking("L/d/") + DOTS +
            ctx.processing("L/d/f", True) + ctx.processing("L/d/flink.z", True))
    expect_output(out, ctx.transcript("L/", "*.*", body))
    tree = {"L": None, "L/d": None, "L/d/f": z(A), "L/d/f.extracted": A,
            "L/d/self": ("link", "."), "L/d/up": ("link", ".."),
            "L/out": ("link", "../outside"), "outside": None, "outside/o.z": z(C),
            "L/d/flink.z": ("link", "../../outside/t.z"), "L/d/flink.z.extracted": C,
            "outside/t.z": z(C)}
    expect_tree(tmp, tree)

    rc, out, _ = ctx.run(tmp, "L/", "--replace", timeout=30)
    check(rc == 0, "exit status %d" % rc)
    tree.update({"L/d/f": A, "L/d/flink.z": C})
    del tree["L/d/f.extracted"], tree["L/d/flink.z.extracted"]
    expect_tree(tmp, tree)


@case(posix_only=True)
def start_directory_given_as_a_link(ctx, tmp):
    """The start directory itself may be a link: it is walked."""
    make_tree(tmp, {"real/a.z": z(A), "real/sub/c.z": z(C), "start": ("link", "real")})
    rc, out, _ = ctx.run(tmp, "start/", "--replace")
    body = (ctx.looking("start/") + DOTS + ctx.processing("start/a.z", True) +
            ctx.looking("start/sub/") + DOTS + ctx.processing("start/sub/c.z", True))
    expect_output(out, ctx.transcript("start/", "*.*", body))
    expect_tree(tmp, {"real": None, "real/a.z": A, "real/sub": None, "real/sub/c.z": C,
                      "start": ("link", "real")})


@case()
def bytes_after_the_stream_are_never_dropped(ctx, tmp):
    """A stream followed by more bytes (trailing data, or a second stream
    appended to the first) is restored beside as always, but the compressed
    file is never replaced: what follows the stream would be lost."""
    rows = [
        # name, bytes, replaced by --replace
        ("whole.z", z(A), True),
        ("trailing.z", z(A) + b"trailing bytes", False),
        ("one-byte.z", z(A) + b"\x00", False),
        ("two-streams.z", z(A) + z(C), False),
    ]
    for switch in ([], ["--replace"]):
        d = "replace" if switch else "plain"
        make_tree(tmp, {d + "/" + name: data for name, data, _ in rows})
        rc, out, err = ctx.run(tmp, b(d) + ctx.sep, *switch, reports=bool(switch))
        check(rc == (1 if switch else 0), "exit status %d" % rc)
        if switch:
            expect_reports(ctx, err, [
                ctx.path(d, name) + b": kept as it was: bytes follow its zlib stream, which "
                b"replacing would lose; its content is in " + ctx.path(d, name + ".extracted")
                for name in ("one-byte.z", "trailing.z", "two-streams.z")],
                "4 compressed files restored, 3 originals were kept (see above)")
        expected = {}
        for name, data, replaced in rows:
            check(outcome(ctx, out, ctx.path(d, name)) is True, "%s %s: Ok." % (name, switch))
            if switch and replaced:
                expected[name] = A
            else:
                expected.update({name: data, name + ".extracted": A})
        actual = snapshot(os.path.join(tmp, d))
        check(actual == expected, "%s: %r" % (switch, {k: short(v) for k, v in actual.items()}))


@case()
def outputs_keep_the_compressed_files_times(ctx, tmp):
    """The output, beside and in place, gets the compressed file's times of
    last access and last write (to the 100 ns that Windows keeps)."""
    atime_ns = 1_500_000_000 * 10**9 + 123_456_700
    mtime_ns = 1_600_000_000 * 10**9 + 987_654_300
    for switch in ([], ["--replace"]):
        d = "replace" if switch else "plain"
        make_tree(tmp, {d + "/a.z": z(A), d + "/sub/c.z": z(C)})
        for name in ("a.z", "sub/c.z"):
            os.utime(os.path.join(tmp, d, name), ns=(atime_ns, mtime_ns))
        rc, out, _ = ctx.run(tmp, b(d) + ctx.sep, *switch)
        check(rc == 0 and out.count(ctx.printed(b"Ok.\n")) == 2, "both restored %r" % switch)
        for name in ("a.z", "sub/c.z"):
            output = os.path.join(tmp, d, name if switch else name + ".extracted")
            st = os.stat(output)
            check((st.st_atime_ns, st.st_mtime_ns) == (atime_ns, mtime_ns),
                  "%s %s: times %r" % (name, switch, (st.st_atime_ns, st.st_mtime_ns)))
            with open(output, "rb") as f:
                check(f.read() == (A if name == "a.z" else C), "%s %s: content" % (name, switch))


@case()
def pattern_with_a_separator_is_refused(ctx, tmp):
    """A pattern is matched against the names in each directory; one that
    names a directory as well would list one place and build paths in
    another. It is refused: a message, nothing walked, exit status 2."""
    make_tree(tmp, {"dl/a.bin": z(A), "dl/sub/a.bin": z(A), "dl/sub/b.bin": z(C)})
    patterns = ["sub/*.bin", "sub/"]
    if ctx.windows:
        patterns += ["sub\\*.bin", "C:*.bin"]
    for pattern in patterns:
        for extra in ([], ["--replace"]):
            rc, out, err = ctx.run(tmp, b"dl" + ctx.sep, pattern, *extra, reports=True)
            check(rc == 2, "%s: exit status %d" % (pattern, rc))
            expect_output(out, ctx.printed(BANNER))
            check(err.startswith(b"quarvel: the file pattern may not contain a directory separator")
                  and b(pattern) in err, "%s: message %r" % (pattern, err))
    expect_tree(tmp, {"dl": None, "dl/a.bin": z(A), "dl/sub": None, "dl/sub/a.bin": z(A),
                      "dl/sub/b.bin": z(C)})


@case(posix_only=True)
def unusable_current_directory_is_refused_only_when_needed(ctx, tmp):
    """No current directory (it was deleted): refused when it is needed as
    the start directory, with exit status 2. One of any length is fine."""
    gone = os.path.join(tmp, "gone")
    os.mkdir(gone)
    make_tree(tmp, {"in/a.z": z(A)})
    absolute_in = os.path.join(os.path.realpath(tmp), "in") + "/"

    def enter_deleted():
        os.chdir(gone)
        os.rmdir(gone)

    command = list(ctx.exec_prefix) + [ctx.exe]
    r = subprocess.run(command, preexec_fn=enter_deleted, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=30)
    check(r.returncode == 2, "deleted: exit status %d" % r.returncode)
    expect_output(r.stdout, BANNER)
    check(b"current directory" in r.stderr, "deleted: message %r" % r.stderr)
    # Given a start directory, the current directory is not needed.
    r = subprocess.run(command + [absolute_in], preexec_fn=enter_deleted if False else None,
                       cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=30)
    check(r.returncode == 0 and b"Ok.\n" in r.stdout, "explicit start directory works")

    # A current directory of 300 characters, and more: the default start.
    deep = os.path.realpath(tmp)
    while len(deep) < 300:
        deep = os.path.join(deep, "x" * 50)
    os.makedirs(deep)
    make_tree(deep, {"a.z": z(A)})
    r = subprocess.run(command, cwd=deep, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=30)
    root = b(deep) + b"/"
    check(r.returncode == 0 and r.stderr == b"", "long: %d %r" % (r.returncode, r.stderr))
    expect_output(r.stdout, ctx.transcript(root, "*.*", ctx.looking(root) + DOTS +
                                           ctx.processing(root + b"a.z", True)))


def folder_chain(root, names):
    """Creates the folders `names` one inside the other below `root`, each
    from the one above it (no path is ever longer than one name), and
    returns a descriptor of the innermost."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for name in names:
        os.mkdir(name, dir_fd=fd)
        inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
    return fd


def put(fd, name, data):
    out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
    with os.fdopen(out, "wb") as f:
        f.write(data)


def files_below(root):
    """{path relative to root: bytes} of every file below `root`, reached
    folder by folder, so that no path is too long for the system."""
    found = {}

    def visit(fd, prefix):
        for entry in sorted(os.listdir(fd)):
            st = os.stat(entry, dir_fd=fd, follow_symlinks=False)
            if stat.S_ISDIR(st.st_mode):
                inner = os.open(entry, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                try:
                    visit(inner, prefix + entry + "/")
                finally:
                    os.close(inner)
            else:
                f = os.open(entry, os.O_RDONLY, dir_fd=fd)
                with os.fdopen(f, "rb") as stream:
                    found[prefix + entry] = stream.read()

    top = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        visit(top, "")
    finally:
        os.close(top)
    return found


@case(posix_only=True)
def folders_at_any_depth_are_searched(ctx, tmp):
    """A tree 2,000 folders deep, with a compressed file at every 100th
    level: every file restored, with and without --replace, and the
    transcript exactly as for a shallow tree. Run with a stack of 256 KiB and
    64 descriptors: depth costs neither."""
    import resource
    depth = 2000
    files = {}
    for switch in ([], ["--replace"]):
        cwd = os.path.join(tmp, "replace" if switch else "plain")
        os.makedirs(os.path.join(cwd, "t"))
        fd = os.open(os.path.join(cwd, "t"), os.O_RDONLY | os.O_DIRECTORY)
        rel = ""
        for level in range(1, depth + 1):
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
            rel += "d/"
            if level % 100 == 0:  # "a..." comes before "d" in a listing
                put(fd, "a%d.z" % level, z(text(b"level %d" % level, 3)))
                files[rel + "a%d.z" % level] = True
        os.close(fd)

        def limited():
            resource.setrlimit(resource.RLIMIT_STACK, (256 << 10, 256 << 10))
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        rc, out, _ = ctx.run(cwd, "t/", *switch, preexec=limited, timeout=120)
        check(rc == 0, "%r: exit status %d" % (switch, rc))
        want = ctx.transcript("t/", "*.*", expected_walk(ctx, "t/", files))
        differ = next((i for i in range(min(len(out), len(want))) if out[i] != want[i]),
                      min(len(out), len(want)))
        check(out == want, "%r: standard output differs from byte %d: %r, expected %r" % (
            switch, differ, out[differ:differ + 80], want[differ:differ + 80]))
        expected = {}
        for path in files:
            level = int(path.rsplit("/a", 1)[1][:-2])
            content = text(b"level %d" % level, 3)
            if switch:
                expected[path] = content
            else:
                expected.update({path: z(content), path + ".extracted": content})
        actual = files_below(os.path.join(cwd, "t"))
        check(actual == expected, "%r: %d files, %d expected" % (switch, len(actual),
                                                                  len(expected)))


# Eight nested folders of 38-byte names, a file in the last: a path of 324
# bytes, as a downloaded project tree often has.
LONG_FOLDERS = ["folder_%s_%02d" % ("x" * 28, i) for i in range(1, 9)]


@case()
def paths_longer_than_259_characters_are_restored(ctx, tmp):
    """The 324-byte path above, with a file at the top too: both restored,
    in both modes, and the transcript as for short paths."""
    rel = "/".join(LONG_FOLDERS) + "/report.pdf"
    check(len("t/" + rel) == 324, "fixture: %d" % len("t/" + rel))
    files = {rel: True, "top.pdf": True, "plain.txt": False}
    for switch in ([], ["--replace"]):
        cwd = os.path.join(tmp, "replace" if switch else "plain")
        layout = {"t/" + path: z(script_content(path)) if packed else script_content(path)
                  for path, packed in files.items()}
        make_tree(cwd, layout)
        start = b"t" + ctx.sep
        rc, out, _ = ctx.run(cwd, start, *switch)
        check(rc == 0, "exit status %d" % rc)
        expected = ctx.transcript(start, "*.*", expected_walk(ctx, start, files))
        check(out == expected or same_walk(out, expected),
              "%s: standard output differs\n  expected: %r\n  actual:   %r" % (switch, expected,
                                                                             out))
        tree = {}
        for path, packed in files.items():
            full = "t/" + path
            parts = full.split("/")
            for i in range(1, len(parts)):
                tree["/".join(parts[:i])] = None
            if packed and not switch:
                tree[full] = z(script_content(path))
                tree[full + ".extracted"] = script_content(path)
            else:
                tree[full] = script_content(path)
        expect_tree(cwd, tree)


# Folders named in several scripts, one inside the other, to a path of more
# than 600 characters (each name well under 255 bytes in UTF-8).
SCRIPT_FOLDERS = [
    "\u0391\u03c1\u03c7\u03b5\u03af\u03b1_\u03bb\u03ae\u03c8\u03b7\u03c2_"
    "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba\u03bb\u03bc"
    "\u03bd\u03be\u03bf\u03c0\u03c1\u03c3\u03c4\u03c5\u03c6\u03c7\u03c8\u03c9",
    "\u4e0b\u8f7d\u7684\u6587\u4ef6_" + "\u9879\u76ee\u8d44\u6599\u5f52\u6863\u5907\u4efd" * 4,
    "T\u00e9l\u00e9chargements_r\u00e9cup\u00e9r\u00e9s_\u00e0\u00e2\u00e7\u00e9\u00e8"
    "\u00ea\u00eb\u00ee\u00ef\u00f4\u00fb\u00f9\u00fc\u00ff_fin",
    "\u0414\u043e\u043a\u0443\u043c\u0435\u043d\u0442\u044b_\u0438_\u0444\u0430"
    "\u0439\u043b\u044b_\u043f\u0440\u043e\u0435\u043a\u0442\u0430_2026",
    "\ub2e4\uc6b4\ub85c\ub4dc_\uc790\ub8cc_\ubcf4\uad00\ud568_" + "\u00e5\u00f8\u00e6" * 8,
    "\u30c0\u30a6\u30f3\u30ed\u30fc\u30c9_\u30d5\u30a9\u30eb\u30c0_" + "x" * 24,
    "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac-\u0391\u03bd\u03c4\u03af"
    "\u03b3\u03c1\u03b1\u03c6\u03b1-" + "\u00e9" * 20,
    "\u5f52\u6863_" + "\u6d4b\u8bd5\u6570\u636e" * 6 + "_\u00fcber",
    "Fichiers_sauvegard\u00e9s_\u00e0_restaurer_" + "\u0416" * 12,
    "\u6700\u5f8c\u306e\u30d5\u30a9\u30eb\u30c0_" + "\u03a9" * 20,
    "\u0424\u0438\u043d\u0430\u043b_" + "\u00f1" * 30,
    "\u0386\u03bb\u03bb\u03bf\u03c2_\u03c6\u03ac\u03ba\u03b5\u03bb\u03bf\u03c2_" + "\u03c3" * 24,
    "\u6587\u6863\u5939_" + "\u4e00\u4e8c\u4e09\u56db\u4e94\u516d" * 6,
    "Dossier_\u00e9t\u00e9_\u00e0_\u00ee_\u00f4_" + "\u00e8" * 26,
    "\uc11c\ub958_" + "\uac00\ub098\ub2e4\ub77c" * 9,
    "\u041f\u0430\u043f\u043a\u0430_\u0432\u043d\u0443\u0442\u0440\u0438_" + "\u044f" * 26,
]


def script_layout(top, files):
    """The tree of `files` (name below `top`: compressed or not), each with
    the content script_content gives it."""
    return {top + "/" + rel: z(script_content(rel)) if packed else script_content(rel)
            for rel, packed in files.items()}


def expect_scripts_restored(ctx, cwd, start, switch, top, files, under, label):
    """Runs quarvel from `start` in `cwd`, where `top` holds `files` (see
    script_layout); `start` is the folder `under` below `top` ("" for `top`
    itself). The run ends with 0, the transcript is as for short paths, and
    every compressed file below `start` is restored, every other file left
    as it was."""
    below = {rel for rel in files if not under or rel.startswith(under + "/")}
    walked = {rel[len(under) + 1:] if under else rel: files[rel] for rel in below}
    rc, out, _ = ctx.run(cwd, start, *switch)
    check(rc == 0, "%s: exit status %d" % (label, rc))
    expected = ctx.transcript(start, "*.*", expected_walk(ctx, start, walked))
    check(out == expected or same_walk(out, expected),
          "%s: standard output differs\n  expected: %r\n  actual:   %r" % (label, expected, out))
    tree = {}
    for rel, packed in files.items():
        full = top + "/" + rel
        parts = full.split("/")
        for i in range(1, len(parts)):
            tree["/".join(parts[:i])] = None
        content = script_content(rel)
        if packed and rel in below and switch:
            tree[full] = content
        elif packed and rel in below:
            tree[full] = z(content)
            tree[full + ".extracted"] = content
        else:
            tree[full] = z(content) if packed else content
    expect_tree(cwd, tree)


@case()
def paths_of_600_characters_in_many_scripts_are_restored(ctx, tmp):
    """A file more than 600 characters down a chain of folders named in
    Greek, Chinese, accented Latin, Cyrillic, Korean and Japanese, a file at
    the top and one half-way: every one restored, with and without --replace,
    from the top given as typed and from a folder half-way down given as its
    whole path (itself longer than 259 characters). Every byte of every file
    compared, and the transcript as for short paths."""
    chain = "/".join(SCRIPT_FOLDERS)
    half = "/".join(SCRIPT_FOLDERS[:6])
    files = {chain + "/r\u00e9sum\u00e9.pdf": True, chain + "/\u8bf4\u660e.txt": False,
             half + "/\u03b4\u03b5\u03b4\u03bf\u03bc\u03ad\u03bd\u03b1.csv": True,
             "\u03ba\u03bf\u03c1\u03c5\u03c6\u03ae.json": True}
    deepest = "t/" + chain + "/r\u00e9sum\u00e9.pdf"
    check(len(deepest) > 600, "fixture: %d characters" % len(deepest))
    for switch in ([], ["--replace"]):
        for from_half in (False, True):
            cwd = os.path.join(tmp, "%s%s" % ("replace" if switch else "plain",
                                              "-half" if from_half else ""))
            make_tree(cwd, script_layout("t", files))
            if from_half:
                start = os.path.join(os.path.realpath(cwd), "t", half) + os.sep
                if ctx.windows:  # Wine's drive Z: is the Unix root
                    start = "Z:" + start.replace("/", "\\")
                check(len(start) > 259, "fixture: a start of %d characters" % len(start))
                start, under = b(start), half
            else:
                start, under = b"t" + ctx.sep, ""
            expect_scripts_restored(ctx, cwd, start, switch, "t", files, under,
                                    "%s %s" % (switch, from_half))


@case()
def a_folder_that_became_a_file_after_it_was_listed_is_not_searched(ctx, tmp):
    """The walk is held before it opens the folder (QUARVEL_HOLD_BEFORE_FOLDER)
    while the folder is replaced by a file of the same name. When the walk
    opens it, it is no longer the folder that was listed: named as not
    searched, and left alone; the run goes on."""
    import time
    make_tree(tmp, {"d/a.z": z(A), "d/b.z": z(C), "d/s/c.z": z(A)})
    hold = os.path.join(tmp, "hold")
    # Under Wine the program sees this machine's root as drive Z:.
    told = "Z:" + hold.replace("/", "\\") if ctx.windows else hold
    env = dict(os.environ, QUARVEL_HOLD_BEFORE_FOLDER=told)
    start = b"d" + ctx.sep
    with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
        process = subprocess.Popen(list(ctx.exec_prefix) + [ctx.exe, start], cwd=tmp,
                                   stdin=subprocess.DEVNULL, stdout=out_file, stderr=err_file,
                                   env=env)
        holds = 0
        try:
            while process.poll() is None:
                if not os.path.exists(hold + ".ready"):
                    time.sleep(0.01)
                    continue
                os.unlink(hold + ".ready")
                if holds == 0:
                    shutil.rmtree(os.path.join(tmp, "d", "s"))
                    with open(os.path.join(tmp, "d", "s"), "wb") as f:
                        f.write(z(C))
                holds += 1
                open(hold + ".go", "wb").close()
            process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
        out_file.seek(0)
        err_file.seek(0)
        rc, out, err = process.returncode, out_file.read(), err_file.read()
    check(rc == 1, "exit status %d" % rc)
    check(holds == 1, "held once, before the folder (%d)" % holds)
    body = (ctx.looking(start) + DOTS + ctx.processing(ctx.path("d", "a.z"), True) +
            ctx.processing(ctx.path("d", "b.z"), True) + ctx.looking(ctx.path("d", "s", "")))
    expect_output(out, ctx.transcript(start, "*.*", body))
    expect_reports(ctx, err, [ctx.path("d", "s", "") + b": not searched: it is no longer the "
                              b"folder that was listed (a link, a file or another folder has "
                              b"taken its name)"],
                   "2 compressed files restored, 1 folder was not searched (see above)")
    expect_tree(tmp, {"d": None, "d/a.z": z(A), "d/a.z.extracted": A, "d/b.z": z(C),
                      "d/b.z.extracted": C, "d/s": z(C)})


@case()
def a_start_directory_longer_than_259_characters(ctx, tmp):
    """Given as typed, relative and long: walked like any other."""
    start = "/".join(LONG_FOLDERS[:7]) + "/"
    check(len(start) > 259, "fixture")
    make_tree(tmp, {start + "a.z": z(A), start + "sub/c.z": z(C)})
    typed = ctx.path(start)
    rc, out, _ = ctx.run(tmp, typed)
    check(rc == 0, "exit status %d" % rc)
    expected = ctx.transcript(typed, "*.*", expected_walk(ctx, typed, {"a.z": True,
                                                                       "sub/c.z": True}))
    check(out == expected or same_walk(out, expected),
          "standard output differs\n  expected: %r\n  actual:   %r" % (expected, out))
    check(os.path.exists(os.path.join(tmp, start, "sub/c.z.extracted")), "restored below")


@case()
def a_name_too_long_to_take_the_suffix(ctx, tmp):
    """A name of 250 bytes: "<name>.extracted" would be longer than a name
    may be. Without --replace it is named as not restored, and nothing is
    cut; with --replace it is restored in place (its output took a shorter
    name on its way)."""
    name = "n" * 246 + ".pdf"
    make_tree(tmp, {"plain/" + name: z(A), "plain/b.pdf": z(C),
                    "replace/" + name: z(A), "replace/b.pdf": z(C)})
    rc, out, err = ctx.run(tmp, b"plain" + ctx.sep, reports=True)
    expect_reports(ctx, err, [ctx.path("plain", name) + b": not restored: the name of its "
                              b"output, with .extracted, is longer than the file system allows"],
                   "1 of 2 compressed files was not restored (see above)")
    check(outcome(ctx, out, ctx.path("plain", name)) is False, "not restored")
    expect_tree(tmp, {"plain": None, "plain/" + name: z(A), "plain/b.pdf": z(C),
                      "plain/b.pdf.extracted": C,
                      "replace": None, "replace/" + name: z(A), "replace/b.pdf": z(C)})
    rc, out, _ = ctx.run(tmp, b"replace" + ctx.sep, "--replace")
    check(rc == 0, "exit status %d" % rc)
    check(outcome(ctx, out, ctx.path("replace", name)) is True, "restored in place")
    expect_tree(tmp, {"plain": None, "plain/" + name: z(A), "plain/b.pdf": z(C),
                      "plain/b.pdf.extracted": C,
                      "replace": None, "replace/" + name: A, "replace/b.pdf": C})


@case()
def failed_write_leaves_no_output_and_the_original(ctx, tmp):
    """A write that the file-size limit cuts short (or forbids): false, no
    partial output, the compressed file untouched, with and without
    --replace. Under Wine the limit reaches msvcrt's writes as it reaches
    glibc's (the persistent wineserver started before it is not limited)."""
    import resource
    import signal
    small = b"x" * 100
    big = os.urandom(2 << 20)  # incompressible: within the tenfold limit
    rows = [
        # file-size limit, {name: extracted}
        (64 * 1024, {"a.z": True, "big.z": False}),
        (0, {"a.z": False}),
    ]
    for number, (limit, files) in enumerate(rows):
        for switch in ([], ["--replace"]):
            d = "d%d%s" % (number, "r" if switch else "")
            contents = {name: small if name == "a.z" else big for name in files}
            make_tree(tmp, {d + "/" + name: z(content) for name, content in contents.items()})

            def limited(limit=limit):
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

            rc, out, err = ctx.run(tmp, b(d) + ctx.sep, *switch, preexec=limited, reports=True)
            check(rc == 1, "exit status %d" % rc)
            expected = {}
            reports = []
            for name, extracted in files.items():
                what = "%s, limit %d, %s" % (name, limit, switch)
                check(outcome(ctx, out, ctx.path(d, name)) == extracted, what)
                if not extracted:
                    # (Wine turns the limit's "File too large" into this.)
                    reports.append(ctx.path(d, name) + b": not restored: its output cannot be "
                                   b"written (%s)" % (b"Invalid argument" if ctx.windows else
                                                      b"File too large"))
                    expected[name] = z(contents[name])
                elif switch:
                    expected[name] = contents[name]
                else:
                    expected.update({name: z(contents[name]), name + ".extracted": contents[name]})
            expect_reports(ctx, err, reports, "1 of %d compressed file%s not restored (see above)"
                           % (len(files), "s was" if len(files) > 1 else " was"))
            actual = snapshot(os.path.join(tmp, d))
            check(actual == expected, "limit %d, %s: %r" % (
                limit, switch, {k: short(v) for k, v in actual.items()}))


@case()
def files_of_two_gib_and_more_are_left_alone_and_named(ctx, tmp):
    stream = z(A)
    make_tree(tmp, {"d/a.z": stream})
    sizes = {"big2g.z": 2 ** 31, "big2g4.z": 2 ** 31 + 4, "big4g.z": 2 ** 32 + len(stream)}
    for name, size in sizes.items():
        path = os.path.join(tmp, "d", name)
        with open(path, "wb") as f:
            f.write(stream)
        os.truncate(path, size)
    rc, out, err = ctx.run(tmp, b"d" + ctx.sep, "--replace", timeout=60, reports=True)
    check(outcome(ctx, out, ctx.path("d", "a.z")) is True, "a.z extracted")
    expect_reports(ctx, err, [ctx.path("d", name) + b": not restored: it is 2 GiB or larger, "
                              b"more than quarvel restores" for name in sorted(sizes)],
                   "3 of 4 compressed files were not restored (see above)")
    for name, size in sizes.items():
        path = os.path.join(tmp, "d", name)
        check(os.path.getsize(path) == size, "%s size unchanged" % name)
        check(not os.path.exists(path + ".extracted"), "%s no output" % name)
        check(outcome(ctx, out, ctx.path("d", name)) is False, "%s not extracted" % name)


def without_access_rights():
    """A prefix that runs the program without the rights that let root read
    anything (as an ordinary user, none is needed)."""
    if os.geteuid() != 0:
        return ()
    caps = "-dac_override,-dac_read_search"
    return ("setpriv", "--inh-caps=" + caps, "--bounding-set=" + caps)


@case(posix_only=True)
def unreadable_files_and_folders_are_named(ctx, tmp):
    """A file and a folder the user may not read: the file is named as one
    that cannot be read (it may or may not be compressed), the folder as not
    searched, and everything else is restored."""
    make_tree(tmp, {"d/a.z": z(A), "d/locked/x.z": z(C), "d/secret.z": z(C),
                    "d/z.z": z(A)})
    for name in ("locked", "secret.z"):
        os.chmod(os.path.join(tmp, "d", name), 0)
    rc, out, err = ctx.run(tmp, "d/", reports=True, prefix=without_access_rights())
    check(rc == 1, "exit status %d" % rc)
    for name, restored in (("a.z", True), ("secret.z", False), ("z.z", True)):
        check(outcome(ctx, out, "d/" + name) is restored, "%s: %r" % (name, restored))
    check(out.endswith(b"\nDone.\n"), "the run ends")
    expect_reports(ctx, err, ["d/locked/: not searched (Permission denied)",
                              "d/secret.z: cannot be read (Permission denied)"],
                   "2 compressed files restored, 1 file could not be read, 1 folder was not "
                   "searched (see above)")


@case()
def help_and_version_answer_without_walking(ctx, tmp):
    """Only an argument that is exactly one of the switches counts; the
    usage text and the version go to standard output, nothing is walked."""
    make_tree(tmp, {"a.z": z(A)})
    version = BANNER.split(b"\n")[0] + b"\n"
    switches = ["-h", "--help"] + (["/?"] if ctx.windows else [])
    for args in [[s] for s in switches] + [["d", "--help"], ["--replace", "-h"]]:
        rc, out, err = ctx.run(tmp, *args)
        check(rc == 0, "%r: exit status %d" % (args, rc))
        check(out.startswith(ctx.printed(version + b"\nRestores the zlib-compressed files")) and
              ctx.printed(b"Usage: quarvel [start-directory [pattern]] [--replace]\n") in out and
              b"--replace" in out and b"selects folders too" in out and
              out.endswith(ctx.printed(b"README tell the rest.\n")), "%r: %r" % (args, out))
    rc, out, err = ctx.run(tmp, "--version")
    check(rc == 0 and out == ctx.printed(version), "--version: %r" % out)
    # Not exactly a switch: an option quarvel does not have, refused.
    rc, out, err = ctx.run(tmp, "--helpful", reports=True)
    check(rc == 2, "--helpful: exit status %d" % rc)
    expect_output(out, ctx.printed(BANNER))
    check(err.startswith(b"quarvel: unknown option --helpful (did you mean --help?)"),
          "--helpful: %r" % err)
    expect_tree(tmp, {"a.z": z(A)})


@case()
def surplus_arguments_are_named(ctx, tmp):
    """A pattern the shell expanded into names leaves more than two
    arguments: the first name serves as the pattern, as always, and the rest
    are named in a warning that says to quote the pattern."""
    make_tree(tmp, {"d/x.pdf": z(A), "d/y.pdf": z(C), "d/z.pdf": z(A)})
    rc, out, err = ctx.run(tmp, b"d" + ctx.sep, "x.pdf", "y.pdf", "--replace", "z.pdf",
                           reports=True)
    check(rc == 0, "exit status %d" % rc)
    expect_output(out, ctx.transcript(b"d" + ctx.sep, "x.pdf", ctx.looking(b"d" + ctx.sep) +
                                      ctx.processing(ctx.path("d", "x.pdf"), True)))
    expect_reports(ctx, err, ["ignored 2 surplus arguments: y.pdf z.pdf (a pattern such as "
                              "*.pdf must be quoted, as in '*.pdf', or the shell expands it "
                              "into names)"], None)
    expect_tree(tmp, {"d": None, "d/x.pdf": A, "d/y.pdf": z(C), "d/z.pdf": z(A)})


@case()
def a_worker_count_that_is_no_number_is_refused(ctx, tmp):
    """QUARVEL_WORKERS is a whole number of threads from 0 to 256: anything
    else is refused before anything is done ("-1" once started 256
    threads, and "four" was ignored without a word)."""
    make_tree(tmp, {"d/a.z": z(A)})
    for value in ["-1", "four", "257", " 2"]:
        rc, out, err = ctx.run(tmp, b"d" + ctx.sep, env=dict(os.environ, QUARVEL_WORKERS=value),
                               reports=True)
        check(rc == 2, "%r: exit status %d" % (value, rc))
        check(err == ctx.printed(b"quarvel: QUARVEL_WORKERS must be a whole number from 0 to "
                                 b"256 (the threads besides the walk's), not " + b(value) +
                                 b"; nothing was done\n"), "%r: %r" % (value, err))
    expect_tree(tmp, {"d": None, "d/a.z": z(A)})


@case(posix_only=True)
def a_transcript_that_cannot_be_written_is_said(ctx, tmp):
    """Standard output on a full disk (/dev/full): the files are restored
    all the same, standard error says once that the transcript is
    incomplete, and the exit status is 1, with --replace too."""
    if not os.path.exists("/dev/full"):
        raise Failure("no /dev/full")
    for args in ([], ["--replace"]):
        d = os.path.join(tmp, str(len(args)))
        make_tree(d, {"d/%02d.z" % i: z(text(b"%d" % i, 200)) for i in range(30)})
        with open("/dev/full", "wb") as full:
            r = subprocess.run([ctx.exe, "d/"] + args, cwd=d, stdin=subprocess.DEVNULL,
                               stdout=full, stderr=subprocess.PIPE, timeout=60)
        check(r.returncode == 1, "%r: exit status %d" % (args, r.returncode))
        lines = r.stderr.splitlines()
        check(lines[0] == b"quarvel: standard output cannot be written (No space left on "
              b"device): the transcript is incomplete; the files are restored all the same" and
              lines[-1] == b"quarvel: by reason: 1 standard output could not be written (No "
              b"space left on device)" and len(lines) == 3, "%r: %r" % (args, r.stderr))
        for i in range(30):
            name = os.path.join(d, "d", "%02d.z" % i) + ("" if args else ".extracted")
            check(read_file(name) == text(b"%d" % i, 200), "%r: %s not restored" % (args, name))


@case(windows_only=True)
def names_that_differ_only_in_case_under_wine(ctx, tmp):
    """Wine, as Windows on NTFS, looks names up without regard to case: the
    lookup of a.extracted finds a.EXTRACTED, another compressed file, which
    must never be deleted as a's earlier output. a is not restored and
    named; a.EXTRACTED is restored."""
    only = text(b"only copy", 40)
    for args, workers in [(a, w) for a in ([], ["--replace"]) for w in ("0", "1", "2", "16")]:
        d = os.path.join(tmp, "%d-%s" % (len(args), workers))
        make_tree(d, {"d/a": z(A), "d/a.EXTRACTED": z(only)})
        rc, out, err = ctx.run(d, "d\\", *args, reports=True,
                               env=dict(os.environ, QUARVEL_WORKERS=workers))
        check(rc == 1, "%r, %s workers: exit status %d" % (args, workers, rc))
        expect_reports(ctx, err, [b"d\\a: not restored: the name of its output, d\\a.extracted, "
                                  b"is taken by a file whose name differs from it only in case "
                                  b"(this folder does not tell upper and lower case apart)"],
                       "1 of 2 compressed files was not restored (see above)")
        if args:
            expect_tree(d, {"d": None, "d/a": z(A), "d/a.EXTRACTED": only})
        else:
            expect_tree(d, {"d": None, "d/a": z(A), "d/a.EXTRACTED": z(only),
                            "d/a.EXTRACTED.extracted": only})


@case(posix_only=True)
def reports_keep_their_own_line_on_a_terminal(ctx, tmp):
    """Standard output and standard error on one terminal: the progress line
    of a file that is not restored gives way to its report, which stays on
    the screen as a line of its own; the count closes the run, after
    "Done.", a clean run's too."""
    cut = z(A)[:len(z(A)) // 2]
    make_tree(tmp, {"d/a.z": z(A), "d/b.z": cut, "d/c.z": z(C)})

    def screen_of(*args, status=0):
        rc, raw = run_on_terminal(ctx, tmp, *args)
        check(rc == status, "exit status %d" % rc)
        return rendered(raw, 100)

    screen = screen_of("d/", status=1)
    check(screen[-6:] == [
        b"Processing d/a.z ... Ok.",
        b"quarvel: d/b.z: not restored: the zlib stream ends early (the download may be "
        b"incomplete)",
        b"Processing d/c.z ... Ok.",
        b"Done.",
        b"quarvel: 1 of 3 compressed files was not restored (see above)",
        b"quarvel: by reason: 1 not restored: the zlib stream ends early (the download may be "
        b"incomplete)"], "screen: %r" % screen)
    os.remove(os.path.join(tmp, "d/b.z"))
    screen = screen_of("d/")
    check(screen[-2:] == [b"Done.", b"quarvel: 2 compressed files restored"], "clean: %r" % screen)


@case()
def exit_status_tells_scripts_what_happened(ctx, tmp):
    """0 when everything found was restored (or there was nothing) and every
    folder searched; 1 when anything was named as not done; 2 when the
    command line is refused, with nothing done. Only the exact --replace is
    the switch: a folder name holding its text is a folder, and an option
    quarvel does not have is refused with the one it may have meant."""
    make_tree(tmp, {"d/a.z": z(A), "bad/cut.z": z(A)[:30], "bad/b.z": z(C),
                    "site--replaced/s.z": z(C), "--odd-name/o.z": z(A), "ro/r.z": z(C),
                    "file.z": z(A), "empty/plain.txt": b"text\n", "cwd.z": z(C)})
    os.chmod(os.path.join(tmp, "ro", "r.z"), 0o444)
    sep = ctx.sep
    rows = [
        # arguments, exit status, the start of standard error (b"": empty),
        # files that must exist afterwards
        ([b"d" + sep], 0, b"", ["d/a.z.extracted"]),
        ([b"empty" + sep], 0, b"", []),
        ([b"nothere" + sep], 1, b"quarvel: nothere" + sep + b": not searched (No such file", []),
        ([b"file.z"], 1, b"quarvel: file.z: not searched (Not a directory)", []),
        ([b"bad" + sep], 1, b"quarvel: " + ctx.path("bad", "cut.z") + b": not restored",
         ["bad/b.z.extracted"]),
        ([b"ro" + sep, b"--replace"], 1,
         b"quarvel: " + ctx.path("ro", "r.z") + b": kept as it was: it is read-only", []),
        # A folder name that holds the switch's text: searched, not replaced in.
        ([b"site--replaced" + sep], 0, b"", ["site--replaced/s.z.extracted"]),
        # After "--", a folder whose name begins with "--".
        ([b"--", b"--odd-name" + sep], 0, b"", ["--odd-name/o.z.extracted"]),
        # Refused: nothing is done.
        ([b"--Replace", b"d" + sep], 2,
         b"quarvel: unknown option --Replace (did you mean --replace?); nothing was done", []),
        ([b"--replace=no", b"d" + sep], 2,
         b"quarvel: unknown option --replace=no (did you mean --replace?)", []),
        ([b"--recursive", b"d" + sep], 2,
         b"quarvel: unknown option --recursive (the options are --replace, --help and "
         b"--version)", []),
        ([b"d" + sep, b"sub/*.z"], 2,
         b"quarvel: the file pattern may not contain a directory separator", []),
    ]
    for number, (args, status, start, exist) in enumerate(rows):
        cwd = os.path.join(tmp, "run%d" % number)
        shutil.copytree(tmp, cwd, symlinks=True, ignore=shutil.ignore_patterns("run*"))
        os.chmod(os.path.join(cwd, "ro", "r.z"), 0o444)
        before = snapshot(cwd)
        rc, out, err = ctx.run(cwd, *args, reports=True)
        label = b" ".join(args).decode(errors="replace")
        check(rc == status, "%s: exit status %d, expected %d" % (label, rc, status))
        check(err.startswith(start) and (start or err == b""),
              "%s: standard error %r" % (label, err[:300]))
        if status == 2:
            expect_output(out, ctx.printed(BANNER))
            check(snapshot(cwd) == before, label + ": something was done")
        for rel in exist:
            check(os.path.exists(os.path.join(cwd, rel)), "%s: %s is missing" % (label, rel))
        # Never the current directory's own file, and never in place but with
        # the switch itself.
        check(not os.path.exists(os.path.join(cwd, "cwd.z.extracted")), label + ": walked .")
        if b"--replace" not in args:
            check(read_file(os.path.join(cwd, "d", "a.z")) == z(A), label + ": replaced")


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


@case()
def the_closing_lines_count_what_was_not_done_by_reason(ctx, tmp):
    """However many lines have scrolled away, the closing lines say what
    happened: how many files and folders, and for what reasons. (Under Wine
    the run is root's, which reads every folder: no locked folder there.)"""
    damaged = z(A)[:-1] + bytes([z(A)[-1] ^ 1])
    layout = {"t/a%d.z" % i: z(A)[:-5] for i in range(5)}
    layout.update({"t/b1.z": damaged, "t/b2.z": b"\x78\x9cplain text after all\n",
                   "t/d.z": z(C)})
    if not ctx.windows:
        layout["t/c-locked/x.z"] = z(C)
    make_tree(tmp, layout)
    prefix = ()
    if not ctx.windows:
        os.chmod(os.path.join(tmp, "t", "c-locked"), 0)
        prefix = without_access_rights()
    rc, out, err = ctx.run(tmp, b"t" + ctx.sep, reports=True, prefix=prefix)
    check(rc == 1, "exit status %d" % rc)
    lines = err.replace(b"\r\n", b"\n").split(b"\n")
    folder = b"" if ctx.windows else b", 1 folder was not searched"
    folder_reason = b"" if ctx.windows else b"; 1 folder not searched (Permission denied)"
    check(lines[-3:] == [
        b"quarvel: 7 of 8 compressed files were not restored" + folder + b" (see above)",
        b"quarvel: by reason: 5 not restored: the zlib stream ends early (the download may be "
        b"incomplete); 2 not restored: the zlib stream is damaged" + folder_reason, b""],
        "closing lines: %r" % lines[-3:])


@case()
def a_pattern_that_leaves_folders_out_is_named(ctx, tmp):
    """The pattern selects folders too: when it leaves folders out, the run
    says so (it is no failure); a pattern that names a folder was perhaps
    meant as another start directory, and the run says how it took it."""
    make_tree(tmp, {"dir1/a.z": z(A), "dir2/b.z": z(C), "dir3/c.z": z(A),
                    "t3/sub1/x.html": z(A), "t3/sub2/y.html": z(C), "empty/x.q": b""})
    rc, out, err = ctx.run(tmp, "dir1", "dir2", "dir3", reports=True)
    check(rc == 0, "exit status %d" % rc)
    expect_reports(ctx, err, [
        "dir2 was taken as the file pattern, though it names a folder: quarvel searches one "
        "start directory, and takes the argument after it as the pattern",
        "ignored 1 surplus argument: dir3 (a pattern such as *.pdf must be quoted, as in "
        "'*.pdf', or the shell expands it into names)"], None)
    if not ctx.windows:  # (the Windows runtime would expand the pattern)
        rc, out, err = ctx.run(tmp, "t3/", "*.html", reports=True)
        check(rc == 0, "exit status %d" % rc)
        expect_reports(ctx, err, ["2 folders were not searched: their names do not match the "
                                  "pattern *.html, which selects folders too"], None)


@case()
def a_name_this_run_deleted_is_passed_over(ctx, tmp):
    """--replace after a plain run: the earlier output, listed after its
    compressed file, is deleted when that file is restored in place; the walk
    then passes over its name without a line, as a listing read as it goes
    would. A name deleted and written again (without --replace) is shown."""
    make_tree(tmp, {"d/a.txt": z(A), "d/b.txt": z(z(C))})
    root = b"d" + ctx.sep
    ctx.run(tmp, root)
    rc, out, _ = ctx.run(tmp, root, "--replace")
    check(rc == 0, "exit status %d" % rc)
    expected = ctx.transcript(root, "*.*", ctx.looking(root) + DOTS +
                              ctx.processing(ctx.path("d", "a.txt"), True) +
                              ctx.processing(ctx.path("d", "b.txt"), True))
    check(out == expected or same_walk(out, expected),
          "standard output differs\n  expected: %r\n  actual:   %r" % (expected, out))
    expect_tree(tmp, {"d": None, "d/a.txt": A, "d/b.txt": z(C)})


def long_tree():
    """Files with paths longer than a narrow terminal is wide, some restored,
    one damaged, one read-only (kept by --replace, said when its group is
    done)."""
    deep = "t/" + "/".join("folder-%02d-of-a-deep-tree" % i for i in range(1, 4)) + "/"
    layout = {"t/a.z": z(A), deep + "b.z": z(C), deep + "c.z": z(A)[:40],
              deep + "d-read-only.z": z(C), deep + "e.z": z(A), "t/z.z": z(C)}
    return deep, layout


@case(posix_only=True)
def the_terminal_shows_every_restored_file_on_a_line_of_its_own(ctx, tmp):
    """On a terminal 40 and 100 columns wide: every restored file keeps its
    whole "Processing ... Ok." line, every report its own line, and no
    fragment of a rewritten line stays behind, also when a report comes in
    the middle of a file (a group of --replace completed) and when Ctrl-C
    is pressed. With --replace the run says so before it starts."""
    deep, layout = long_tree()
    for columns in (40, 100):
        for switch in ([], ["--replace"]):
            cwd = os.path.join(tmp, "%d%s" % (columns, "r" if switch else ""))
            make_tree(cwd, layout)
            os.chmod(os.path.join(cwd, deep, "d-read-only.z"), 0o444)
            rc, raw = run_on_terminal(ctx, cwd, "t/", *switch, columns=columns)
            label = "%d columns %s" % (columns, switch)
            check(rc == 1, "%s: exit status %d" % (label, rc))
            lines = rendered(raw, columns)
            restored = [b"Processing " + b(p) + b" ... Ok." for p in sorted(layout)
                        if not p.endswith("c.z")]
            for line in restored:
                check(lines.count(line) == 1, "%s: %r is not shown whole, once: %r" % (
                    label, line, lines))
            allowed = set(restored) | {b"Done."} | set(BANNER.split(b"\n")) | {
                b" -- Looking for : t/", b" -- Files       : *.*"}
            stray = [line for line in lines if line not in allowed and
                     not line.startswith(b"quarvel: ")]
            check(not stray, "%s: fragments on the screen: %r" % (label, stray))
            check((b"quarvel: replacing files in place" in lines) == bool(switch),
                  label + ": the mode is said")


@case(posix_only=True)
def ctrl_c_on_a_terminal_leaves_whole_lines(ctx, tmp):
    """Ctrl-C typed on the terminal (which echoes it as ^C where the cursor
    is): the file being restored is finished and keeps its whole line; the
    echo stays in no line's text."""
    make_tree(tmp, {"d/f%04d.z" % i: z(text(b"ctrl-c %d" % i, 40)) for i in range(6000)})
    rc, raw = run_on_terminal(ctx, tmp, "d/", "--replace", columns=60, ctrl_c_after=(b"Ok.", 50))
    check(rc == -signal_number("SIGINT"), "exit status %d" % rc)
    # The terminal echoes asynchronously, and may put the echo between the
    # end of a finished line and its line feed, where nothing written later
    # on the progress line reaches: there it may stay, after "Ok.", the
    # line whole before it. Anywhere else it must be gone.
    lines = [line[:-2] if line.endswith(b"Ok.^C") else line for line in rendered(raw, 60)]
    oks = [line for line in lines if line.endswith(b"Ok.")]
    check(oks and all(re_whole_ok(line) for line in oks), "lines ending in Ok.: %r" % oks[-5:])
    check(not any(b"^C" in line and not line.startswith(b"quarvel: ") for line in lines),
          "the echo stayed: %r" % [line for line in lines if b"^C" in line])
    check(any(line.startswith(b"quarvel: interrupted (SIGINT)") for line in lines),
          "the interruption is named: %r" % lines[-4:])


def signal_number(name):
    import signal
    return getattr(signal, name)


def re_whole_ok(line):
    import re
    return re.fullmatch(rb"Processing d/f\d{4}\.z \.\.\. Ok\.", line) is not None


# Names in many scripts, in nested folders named in them too. Every name is
# at most 255 bytes in UTF-8 and every path well within the limits.
SCRIPT_TREE = {
    "caf\u00e9.txt": True,
    "plain-\u03bd\u03b1\u03b9.txt": False,  # not compressed
    "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\u03b1\u03c1\u03c7\u03b5\u03af\u03bf.txt": True,
    "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\u041a\u0438\u0440\u0438\u043b\u043b\u0438\u0446\u0430/"
    "\u043e\u0442\u0447\u0451\u0442.csv": True,
    "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\u041a\u0438\u0440\u0438\u043b\u043b\u0438\u0446\u0430/"
    "\u5b50\u76ee\u5f55/\u62a5\u544a.pdf": True,
    "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\u041a\u0438\u0440\u0438\u043b\u043b\u0438\u0446\u0430/"
    "\u5b50\u76ee\u5f55/\u30c7\u30fc\u30bf.json": True,
    "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\u041a\u0438\u0440\u0438\u043b\u043b\u0438\u0446\u0430/"
    "\u5b50\u76ee\u5f55/\ud55c\uad6d\uc5b4/\ud30c\uc77c.hwp": True,
    "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\u041a\u0438\u0440\u0438\u043b\u043b\u0438\u0446\u0430/"
    "\u5b50\u76ee\u5f55/\ud55c\uad6d\uc5b4/\u05e2\u05d1\u05e8\u05d9\u05ea/\u05e7\u05d5\u05d1\u05e5.txt": True,
    "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\u041a\u0438\u0440\u0438\u043b\u043b\u0438\u0446\u0430/"
    "\u5b50\u76ee\u5f55/\ud55c\uad6d\uc5b4/\u05e2\u05d1\u05e8\u05d9\u05ea/emoji\U0001f600/emoji\U0001f600.txt": True,
}


def script_content(rel):
    return text(rel.encode(), 6)


def expected_walk(ctx, start, files, dots=True):
    """The progress text of a walk from `start` (as typed) over `files`
    ({path relative to it, with '/': extracted}), in one listing order;
    compare it with same_walk. `dots`: whether the pattern lists "." and
    ".."."""
    def walk(prefix, display):
        body = ctx.looking(display) + (DOTS if dots else b"")
        if prefix == "" and not display.endswith((b"/", b"\\")):
            display += ctx.sep  # entries are built below a start typed without one
        below = sorted(rel[len(prefix):] for rel in files if rel.startswith(prefix))
        for name in [n for n in below if "/" not in n]:
            body += ctx.processing(display + b(name), files[prefix + name])
        for sub in sorted({n.split("/", 1)[0] for n in below if "/" in n}):
            body += walk(prefix + sub + "/", display + b(sub) + ctx.sep)
        return body
    return walk("", b(start))


@case()
def names_in_every_script_are_restored(ctx, tmp):
    """Accented Latin, Greek, Cyrillic, CJK, Korean, Hebrew and emoji, in
    names of files and of nested folders, from an ASCII start directory and
    from a non-ASCII one (on Windows typed with backslashes and with forward
    slashes), with and without --replace: every compressed file restored byte
    for byte, and the transcript names each path in UTF-8."""
    starts = [b"in" + ctx.sep, "T\u00e9l\u00e9chargements-\u4e0b\u8f7d".encode() + ctx.sep]
    if ctx.windows:
        starts.append("T\u00e9l\u00e9chargements-\u4e0b\u8f7d/".encode())
    for number, start in enumerate(starts):
        for switch in ([], ["--replace"]):
            cwd = os.path.join(tmp, "run%d%s" % (number, "r" if switch else ""))
            top = os.fsdecode(start.rstrip(b"\\/"))
            make_tree(cwd, script_layout(top, SCRIPT_TREE))
            expect_scripts_restored(ctx, cwd, start, switch, top, SCRIPT_TREE, "",
                                    "%r %s" % (start, switch))


@case()
def a_fullwidth_letter_names_another_file(ctx, tmp):
    """cafe.txt (compressed twice) beside a plain \uff43afe.txt, whose first
    letter is the fullwidth c: two files, each processed once, so one run
    takes exactly one layer off cafe.txt and leaves the other alone. (A
    best-fit mapping to a Western code page would list cafe.txt twice.)"""
    fullwidth = "\uff43afe.txt"
    make_tree(tmp, {"d/cafe.txt": z(z(A)), "d/" + fullwidth: b"plain text\n"})
    rc, out, _ = ctx.run(tmp, b"d" + ctx.sep, "--replace")
    check(rc == 0, "exit status %d" % rc)
    expected = ctx.transcript(b"d" + ctx.sep, "*.*", expected_walk(
        ctx, b"d" + ctx.sep, {"cafe.txt": True, fullwidth: False}))
    check(out == expected or same_walk(out, expected),
          "standard output differs\n  expected: %r\n  actual:   %r" % (expected, out))
    for name in ("cafe.txt", fullwidth):
        shown = PROCESSING + ctx.path("d", name) + b" ... "
        check(out.count(shown) == 1, "%r processed %d times" % (name, out.count(shown)))
    expect_tree(tmp, {"d": None, "d/cafe.txt": z(A), "d/" + fullwidth: b"plain text\n"})


# -- Windows only ------------------------------------------------------------

@case(windows_only=True)
def wildcard_arguments_are_expanded_by_the_runtime(ctx, tmp):
    """msvcrt's start-up expands an argument holding '*' or '?' against the
    current directory before the tool sees it: the first matching name takes
    the setting, the others are surplus arguments. An argument that matches
    nothing arrives as typed."""
    rows = [
        # names in the current directory, arguments, possible patterns
        (["x.z", "y.z"], ["d\\", "*.z"], ["x.z", "y.z"]),
        (["x.z", "y.z"], ["d\\", "?.z", "--replace"], ["x.z", "y.z"]),
        (["x.z"], ["d\\", "*.q"], ["*.q"]),
    ]
    for number, (present, args, patterns) in enumerate(rows):
        cwd = os.path.join(tmp, "run%d" % number)
        make_tree(cwd, {name: b"not compressed\n" for name in present})
        make_tree(cwd, {"d/x.z": z(A), "d/y.z": z(C), "d/w.z": z(A), "d/a.q": z(C)})
        rc, out, err = ctx.run(cwd, *args, reports=True)
        check(rc == 0, "exit status %d" % rc)
        echo = out.split(b" -- Files       : ", 1)[-1].split(b"\r\n", 1)[0]
        check(echo in [b(p) for p in patterns], "%r: pattern %r" % (args, echo))
        surplus = [p for p in patterns if p != echo.decode()]
        expect_reports(ctx, err, ["ignored 1 surplus argument: %s (a pattern such as *.pdf must "
                                  "be quoted, as in '*.pdf', or the shell expands it into names)"
                                  % name for name in surplus], None)
        pattern = echo.decode()
        listed = [n for n in ("x.z", "y.z", "w.z", "a.q") if n == pattern or
                  (pattern == "*.q" and n.endswith(".q"))]
        body = ctx.looking("d\\") + b"".join(ctx.processing(ctx.path("d", n), True)
                                             for n in listed)
        expect_output(out, ctx.transcript("d\\", pattern, body))
        replace = "--replace" in args
        expected = {name: b"not compressed\n" for name in present}
        expected["d"] = None
        for name, content in (("x.z", A), ("y.z", C), ("w.z", A), ("a.q", C)):
            if name not in listed:
                expected["d/" + name] = z(content)
            elif replace:
                expected["d/" + name] = content
            else:
                expected.update({"d/" + name: z(content), "d/" + name + ".extracted": content})
        expect_tree(cwd, expected)


@case(windows_only=True)
def non_ascii_wildcards_are_expanded_by_the_runtime(ctx, tmp):
    """The runtime expands arguments in UTF-8 too: \u4e0b\u8f7d* names the
    folder \u4e0b\u8f7d-dl and \u62a5* the file \u62a5\u544a.z of the
    current directory, which then serve as start directory (typed without a
    separator) and pattern."""
    folder, name = "\u4e0b\u8f7d-dl", "\u62a5\u544a.z"
    make_tree(tmp, {folder + "/" + name: z(A), folder + "/\u5176\u4ed6.z": z(C),
                    name: b"not compressed\n"})
    rc, out, _ = ctx.run(tmp, "\u4e0b\u8f7d*", "\u62a5*", "--replace")
    check(rc == 0, "exit status %d" % rc)
    expect_output(out, ctx.transcript(folder, name, expected_walk(ctx, folder, {name: True},
                                                                  dots=False)))
    expect_tree(tmp, {folder: None, folder + "/" + name: A, folder + "/\u5176\u4ed6.z": z(C),
                      name: b"not compressed\n"})


@case(windows_only=True)
def names_that_do_not_fit_are_passed_over(ctx, tmp):
    """A folder in which one name does not fit the listing's 260-byte name
    field, listed before ordinary names: it is passed over and left as it
    was, and every later name is restored, among them one whose path is
    longer than 259 bytes (a length in bytes limits nothing). On Windows the
    first is a name of more than 259 bytes in UTF-8; Linux names are at most
    255 bytes, so here it is one that is no valid UTF-8, each of whose bytes
    Wine lists as U+FFFD (three bytes in UTF-8). With *.* the listing starts
    with "."; with *.z, with that name itself. (The runs start from an empty
    folder, where the runtime expands neither pattern.)"""
    folder = "\u957f\u76ee\u5f55"  # 9 bytes
    too_long = b"a" + b"\xff" * 100 + b".z"  # 303 bytes once listed
    # 243 bytes: its path has 261, its output's name 253 (Linux, under Wine,
    # takes no name over 255 bytes).
    deep = "b" + "\u4e2d" * 80 + ".z"
    ordinary = ["c.z", "d-\u6570\u636e.z", "\u00e9.z", "\ud55c.z", deep]
    empty = os.path.join(tmp, "empty")
    os.makedirs(empty)
    for number, pattern in enumerate(["*.*", "*.z"]):
        cwd = os.path.join(tmp, "run%d" % number)
        layout = {folder + "/" + os.fsdecode(too_long): z(A)}
        layout.update({folder + "/" + name: z(C) for name in ordinary})
        make_tree(cwd, layout)
        start = ctx.path("..", "run%d" % number, folder, "")
        check(len(start + b(deep)) > 259, "fixture")
        rc, out, err = ctx.run(empty, start, pattern, reports=True)
        check(rc == 1, "exit status %d" % rc)
        expect_reports(ctx, err, [
            start + b": 1 entry skipped: its name cannot be used here (longer than 259 bytes, "
            b"or not valid in this system's encoding)"],
            "5 compressed files restored, 1 file was skipped (see above)")
        expect_output(out, ctx.transcript(start, pattern, expected_walk(
            ctx, start, {name: True for name in ordinary}, dots=pattern == "*.*")))
        expected = dict(layout, **{folder: None})
        expected.update({folder + "/" + name + ".extracted": C for name in ordinary})
        expect_tree(cwd, expected)


@case(windows_only=True)
def the_console_shows_names_as_they_are(ctx, tmp):
    """On a console the text goes out as UTF-16 (WriteConsoleW), so each
    name shows as it is, whatever the console's code page. Under Wine a
    terminal as standard output makes a console, which draws on the terminal
    in UTF-8 (with escape sequences of its own); the bytes the program wrote
    before were each taken as one character of the console's code page.
    (Wine's console draws a character beyond U+FFFF as two replacement
    characters, so no emoji here.)"""
    import re
    names = ["\u62a5\u544a.z", "\u30c7\u30fc\u30bf.z", "\u043e\u0442\u0447\u0451\u0442.z",
             "\u03b1\u03c1\u03c7\u03b5\u03af\u03bf.z", "caf\u00e9.z", "\ud30c\uc77c.z"]
    make_tree(tmp, {"d/" + name: z(A) for name in names})
    rc, screen = run_on_terminal(ctx, tmp, b"d" + ctx.sep)
    check(rc == 0, "exit status %d" % rc)
    shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", screen)
    for name in names:
        check(b"Processing " + ctx.path("d", name) + b" ..." in shown,
              "%s is not shown as it is: %r" % (name, shown))
    check(shown.count(b"Ok.") == len(names), "every file restored: %r" % shown)
    expected = {"d": None}
    for name in names:
        expected.update({"d/" + name: z(A), "d/" + name + ".extracted": A})
    expect_tree(tmp, expected)


@case(windows_only=True)
def links_at_the_output_name_under_wine(ctx, tmp):
    """Under Wine a Unix symbolic link looks like the file it points at (a
    dangling one like nothing at all), and deleting it deletes that file.
    An earlier output that is the compressed file itself, reached through a
    link, is therefore never deleted: the file is not restored and stays
    whole. Nothing is written through a dangling link either."""
    make_tree(tmp, {"d/a.z": z(A), "d/a.z.extracted": ("link", "../victim"),
                    "d/c.z": z(C), "d/c.z.extracted": ("link", "c.z")})
    rc, out, err = ctx.run(tmp, "d\\", "*.z", reports=True)
    check(rc == 1, "exit status %d" % rc)
    expect_reports(ctx, err, [
        b"d\\a.z: not restored: its output cannot be written (File exists)",
        b"d\\c.z: not restored: the earlier d\\c.z.extracted cannot be deleted (Operation not "
        b"permitted)"], "2 of 2 compressed files were not restored (see above)")
    expect_tree(tmp, {"d": None, "d/a.z": z(A), "d/a.z.extracted": ("link", "../victim"),
                      "d/c.z": z(C), "d/c.z.extracted": ("link", "c.z")})


@case(windows_only=True)
def directory_links_are_not_entered_under_wine(ctx, tmp):
    """Wine lists a Unix symbolic link to a directory as a reparse point
    without a tag, which cannot be a plain folder: it is not entered, so a
    link out of the tree leaves what it points at alone, even with
    --replace, and a link that loops ends nothing. The start directory
    itself may be such a link: it is walked."""
    layout = {"L/a.z": z(A), "L/d/c.z": z(C), "L/d/up": ("link", ".."),
              "L/out": ("link", "../outside"), "outside/o.z": z(C)}
    for switch in ([], ["--replace"]):
        cwd = os.path.join(tmp, "replace" if switch else "plain")
        make_tree(cwd, layout)
        rc, out, _ = ctx.run(cwd, "L\\", *switch, timeout=30)
        check(rc == 0, "exit status %d" % rc)
        body = (ctx.looking("L\\") + DOTS + ctx.processing("L\\a.z", True) +
                ctx.looking("L\\d\\") + DOTS + ctx.processing("L\\d\\c.z", True))
        expect_output(out, ctx.transcript("L\\", "*.*", body))
        tree = dict(layout, **{"L": None, "L/d": None, "outside": None})
        if switch:
            tree.update({"L/a.z": A, "L/d/c.z": C})
        else:
            tree.update({"L/a.z.extracted": A, "L/d/c.z.extracted": C})
        expect_tree(cwd, tree)
    os.symlink("outside", os.path.join(tmp, "plain", "start"))
    rc, out, _ = ctx.run(os.path.join(tmp, "plain"), "start\\")
    body = ctx.looking("start\\") + DOTS + ctx.processing("start\\o.z", True)
    expect_output(out, ctx.transcript("start\\", "*.*", body))
    check(os.path.exists(os.path.join(tmp, "plain", "outside", "o.z.extracted")),
          "walked through the link")


@case(windows_only=True)
def ctrl_c_stops_between_files(ctx, tmp):
    """Wine turns SIGINT into the console's Ctrl-C: the run finishes the
    file it is restoring and stops there. Whatever the moment, the files the
    transcript shows with "Ok." are exactly those replaced, every other file
    is as it was, and nothing is left beside any of them. Sent as soon as
    the transcript shows the first restored file, and the 500th: the run is
    interrupted with files still to do."""
    import signal
    content = text(b"ctrl-c", 60)
    stream = z(content)
    for after in (1, 500):
        root = os.path.join(tmp, str(after))
        make_tree(root, {"d/f%04d.z" % i: stream for i in range(1500)})
        rc, out, err = run_to_file(ctx, root, ["d\\", "--replace"], timeout=120,
                                   stop_after=after, signal_number=signal.SIGINT)
        row = "after %d restored" % after
        shown = restored_lines(out)
        replaced, beside = set(), []
        for name in os.listdir(os.path.join(root, "d")):
            with open(os.path.join(root, "d", name), "rb") as f:
                data = f.read()
            if name.endswith(".extracted"):
                beside.append(name)
            elif data == content:
                replaced.add(b"d\\" + b(name))
            else:
                check(data == stream, "%s: %s holds neither" % (row, name))
        check(not beside, "%s: left beside: %r" % (row, beside[:5]))
        check(shown == replaced, "%s: %d shown, %d replaced" % (row, len(shown), len(replaced)))
        # Interrupted, not run to its end: otherwise the row tested nothing
        # it says.
        check(after <= len(shown) < 1500, "%s: %d restored" % (row, len(shown)))
        check(not out.endswith(ctx.printed(b"\nDone.\n")), row + ": ran to its end")
        check(b"quarvel: interrupted (Ctrl-C)" in err, "%s: %r (exit status %d)" % (
            row, err[-300:], rc))


def free_drive(prefix):
    """A drive letter of the Wine prefix that nothing uses, and its link."""
    devices = os.path.join(prefix, "dosdevices")
    check(os.path.isdir(devices), "no Wine prefix at %s" % prefix)
    for letter in "qrstuvwxy":
        link = os.path.join(devices, letter + ":")
        if not os.path.lexists(link):
            return letter.upper(), link
    raise Failure("no free drive letter in %s" % devices)


@case(windows_only=True, alone="wine-drives")
def drive_roots(ctx, tmp):
    """A drive whose root is the case's directory (a drive letter of the Wine
    prefix, made for the case). Started there with no arguments, the default
    start directory is the root with a second backslash, and every path built
    from it keeps the doubled one; a root given as Q:\\ walks the same tree
    with single ones; a bare Q: names that root too (its listing does)."""
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    letter, link = free_drive(prefix)
    root_dir = os.path.join(tmp, "root")
    tree = {"r.z": z(A), "sub/s.z": z(C)}
    drive = letter + ":"
    rows = [
        # working directory, arguments, echoed start directory, prefix of built paths
        (root_dir, [], drive + "\\\\", drive + "\\\\"),
        (tmp, [drive + "\\"], drive + "\\", drive + "\\"),
        (tmp, [drive], drive, drive + "\\"),
    ]
    os.symlink(root_dir, link)
    try:
        for cwd, args, root, built in rows:
            shutil.rmtree(root_dir, ignore_errors=True)
            make_tree(root_dir, tree)
            rc, out, _ = ctx.run(cwd, *args)
            check(rc == 0, "exit status %d" % rc)
            # A root directory has no "." and ".." entries.
            body = (ctx.looking(root) + ctx.processing(built + "r.z", True) +
                    ctx.looking(built + "sub\\") + DOTS +
                    ctx.processing(built + "sub\\s.z", True))
            expect_output(out, ctx.transcript(root, "*.*", body))
            expect_tree(root_dir, {"r.z": z(A), "r.z.extracted": A, "sub": None,
                                   "sub/s.z": z(C), "sub/s.z.extracted": C})
    finally:
        os.unlink(link)


@case(windows_only=True)
def names_as_the_ansi_functions_see_them(ctx, tmp):
    """The program's manifest makes UTF-8 its code page, so the ANSI
    functions hand it every Unix name that is valid UTF-8 as it is, and open
    it. A byte that is no UTF-8 arrives as U+FFFD, and such a name cannot be
    opened reliably (two names can give the same one), so the listing passes
    over it. A name Windows cannot have (reserved characters, control
    characters, a trailing dot or space) cannot be opened: such files are
    shown, not extracted. All are left exactly as they were."""
    rows = [
        # Unix name, as listed and printed, extracted (None: not listed)
        (b"with space.z", b"with space.z", True),
        (b"pct%s%n.z", b"pct%s%n.z", True),
        (b"nodot", b"nodot", True),
        (b"UPPER.Z", b"UPPER.Z", True),
        ("utf8-\u00e9.z".encode(), "utf8-\u00e9.z".encode(), True),
        (b"latin1-\xe9.z", None, None),
        ("\u043f\u0442\u0438\u0446\u0430.z".encode(), "\u043f\u0442\u0438\u0446\u0430.z".encode(), True),
        ("\u62a5\u544a.z".encode(), "\u62a5\u544a.z".encode(), True),
        ("emoji\U0001f600.z".encode(), "emoji\U0001f600.z".encode(), True),
        (b"new\nline.z", b"new?line.z", False),
        (b"trail.", b"trail.", False),
        (b"trail ", b"trail ", False),
        (b"back\\slash.z", b"back\\slash.z", False),
        (b"star*.z", b"star*.z", False),
        (b"q?.z", b"q?.z", False),
        (b"pipe|lt<gt>.z", b"pipe|lt<gt>.z", False),
        (b'quote".z', b'quote".z', False),
    ]
    make_tree(tmp, {os.fsdecode(b"d/" + name): z(A) for name, _, _ in rows})
    rc, out, err = ctx.run(tmp, "d\\", reports=True)
    check(rc == 1, "exit status %d" % rc)
    # Each name that cannot be opened is named (but for the one with a
    # backslash, which Windows takes for a folder that is not there, as it
    # takes a file that went since it was listed), and the listing says
    # how many names it passed over.
    expect_reports(ctx, err, [b"d\\" + listed + b": cannot be read (Invalid argument)"
                              for name, listed, extracted in rows
                              if extracted is False and b"\\" not in name] +
                   [b"d\\: 1 entry skipped: its name cannot be used here (longer than 259 "
                    b"bytes, or not valid in this system's encoding)"],
                   "8 compressed files restored, 7 files could not be read, 1 file was skipped "
                   "(see above)")
    expected = {"d": None}
    for name, listed, extracted in rows:
        if listed is None:
            check(b"Processing " + ctx.path("d", name[:6]) not in out, "%r listed" % name)
            expected[os.fsdecode(b"d/" + name)] = z(A)
            continue
        shown = outcome(ctx, out, ctx.printed(ctx.path("d", listed)))
        check(shown == extracted, "%r: %r" % (name, shown))
        expected[os.fsdecode(b"d/" + name)] = z(A)
        if extracted:
            expected[os.fsdecode(b"d/" + name + b".extracted")] = A
    expect_tree(tmp, expected)


@case(windows_only=True)
def fifos_and_sockets_are_not_extracted(ctx, tmp):
    """Wine lists a fifo and a socket as ordinary files, so the walk hands them
    to the extraction; neither blocks the run nor is extracted."""
    make_tree(tmp, {"d/fifo.z": "fifo", "d/sock.z": "socket", "d/a.z": z(A)})
    rc, out, err = ctx.run(tmp, "d\\", timeout=30, reports=True)
    check(rc == 1, "exit status %d" % rc)
    check(outcome(ctx, out, ctx.path("d", "a.z")) is True, "a.z extracted")
    # Wine opens the fifo (and finds it empty), but not the socket.
    expect_reports(ctx, err, [b"d\\sock.z: cannot be read (Input/output error)"],
                   "1 compressed file restored, 1 file could not be read (see above)")
    for name in ("fifo.z", "sock.z"):
        check(outcome(ctx, out, ctx.path("d", name)) is not True, "%s not extracted" % name)
    check(out.endswith(ctx.printed(b"\nDone.\n")), "the run ends")
    check(sorted(os.listdir(os.path.join(tmp, "d"))) == ["a.z", "a.z.extracted", "fifo.z",
                                                           "sock.z"], "nothing else written")


def stop_signals_as_a_shell_leaves_them():
    """A runner started in the background by a script (`&`) inherits SIGINT
    ignored, and so would every program it starts, which then keeps it
    ignored, as under nohup: the cases that interrupt a run would find it
    going on to its end. Signals ignored here are given back their default,
    which each program started inherits."""
    import signal
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, signal.default_int_handler if number == signal.SIGINT
                          else signal.SIG_DFL)


def add_selection(parser):
    """The options that choose the cases to run, or list them."""
    parser.add_argument("-k", default="", help="run only cases whose name contains this")
    parser.add_argument("--case", action="append", default=[], metavar="NAME",
                        help="run only this case, named in full (may be given again)")
    parser.add_argument("--list", action="store_true",
                        help="print the cases this build runs, one a line, each with what it "
                        "needs to itself if anything (see machine_lock), and run none")


def selection(options, cases):
    """From `cases` ([(name, alone)], those that apply to this build), those
    the options choose. With --list, prints them and returns None. A name
    given with --case that is not among them is returned too, so that it
    fails (a test registered for a case that is gone must not pass)."""
    if options.list:
        for name, alone in cases:
            print(name + (" " + alone if alone else ""))
        return None
    chosen = [(name, alone) for name, alone in cases if options.k in name and
              (not options.case or name in options.case)]
    known = set(name for name, _ in cases)
    return chosen + [(name, None) for name in options.case if name not in known]


@contextlib.contextmanager
def machine_lock(name):
    """Held while a case uses what the machine has one of: its mount table
    (the fault cases that mount a file system), the drive letters of the
    Wine prefix. ctest runs the cases of one build that name the same thing
    one at a time (their RESOURCE_LOCK); this lock, a file in the temporary
    directory, does the same for builds tested at once."""
    if not name:
        yield
        return
    import fcntl
    with open(os.path.join(tempfile.gettempdir(), "quarvel-tests-%s.lock" % name), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe")
    parser.add_argument("--exec-prefix", default="", help="e.g. wine")
    parser.add_argument("--windows", action="store_true", help="the build under test is Windows")
    add_selection(parser)
    options = parser.parse_args()
    applies = [(name, alone) for name, _, posix_only, windows_only, alone in CASES
               if not (posix_only and options.windows) and
               not (windows_only and not options.windows)]
    chosen = selection(options, applies)
    if chosen is None:
        return 0
    if not options.exe:
        parser.error("--exe is required")
    stop_signals_as_a_shell_leaves_them()
    sys.setrecursionlimit(20000)  # trees thousands of folders deep
    ctx = Context(os.path.abspath(options.exe), options.exec_prefix.split(), options.windows)
    global ANY_LISTING_ORDER
    ANY_LISTING_ORDER = options.windows

    functions = {name: function for name, function, _, _, _ in CASES}
    passed = failed = 0
    for name, alone in chosen:
        tmp = tempfile.mkdtemp(prefix="quarvel-e2e-")
        try:
            if name not in functions or name not in dict(applies):
                raise Failure("no such case for this build")
            with machine_lock(alone):
                functions[name](ctx, tmp)
            passed += 1
            print("PASS", name)
        except Exception as error:  # report every case, then the total
            failed += 1
            print("FAIL", name)
            if isinstance(error, Failure):
                print("    " + str(error).replace("\n", "\n    "))
            else:
                traceback.print_exc(file=sys.stdout)
        finally:
            for base, dirs, files in os.walk(tmp):
                for d in dirs:
                    try:
                        os.chmod(os.path.join(base, d), 0o755)
                    except OSError:
                        pass
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
