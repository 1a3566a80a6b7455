#!/usr/bin/env python3
"""A real WebDAV round trip: serve a tree of compressed and plain files over
WebDAV on 127.0.0.1, download it twice with a WebDAV client, and run quarvel
on one download and quarvel --replace on the other.

    webdav_roundtrip.py --exe build/linux/quarvel

Server: rclone serve webdav (read-only, on a loopback port the system picks
as the server binds it, read from the server's log; started and stopped
here by process id). Client: rclone copy with an on-the-fly :webdav:
remote. Producers of the zlib streams: Python's zlib, zlib-flate (qpdf) and
pigz -z. The tree has nested folders, names with spaces and non-ASCII names,
and zlib streams with other headers that must be left alone.

Afterwards every downloaded file that began with 78 9C must be restored byte
for byte and every other file must be untouched. Exit status 77 means
skipped, with the reason on standard output.
"""

import argparse
import ctypes
import http.client
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
ZLIB_DEFAULT = b"\x78\x9c"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# -- the tree that is served ---------------------------------------------------

def python_zlib(level):
    def produce(content):
        return zlib.compress(content, level)
    produce.label = "python zlib level %d" % level
    return produce


def command(*argv):
    def produce(content):
        result = subprocess.run(argv, input=content, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60, check=False)
        check(result.returncode == 0, "%s failed: %s" % (" ".join(argv), result.stderr))
        return result.stdout
    produce.label = " ".join(argv)
    return produce


def stored(content):
    return content


stored.label = "stored as is"


def text(seed, lines):
    """Readable text that compresses well, but less than tenfold."""
    rng = random.Random(seed)
    words = ("quarvel webdav zlib stream header inflate restore folder file "
             "download server client byte check value window level").split()
    return "".join(" ".join(rng.choice(words) for _ in range(8)) + " %d\n" % rng.randrange(10**6)
                   for _ in range(lines)).encode()


def fixtures():
    """(relative path, producer, content, header the producer must write).

    A header of 78 9C means the file must be restored; any other header,
    or none, means it must be left alone."""
    rng = random.Random(7)
    inner = text(8, 60)
    return [
        ("index.html", stored, b"<!doctype html><title>site</title>\n", None),
        ("report 2026.json", python_zlib(6), b'{"pages": [%s]}\n' % b", ".join(
            b"%d" % (i * i) for i in range(400)), ZLIB_DEFAULT),
        ("data/caf\u00e9 men\u00fc.txt", command("zlib-flate", "-compress"), text(1, 120),
         ZLIB_DEFAULT),
        ("data/\u0434\u0430\u043d\u043d\u044b\u0435/\u043e\u0442\u0447\u0451\u0442.csv",
         command("pigz", "-z", "-4", "-c"), text(2, 200), ZLIB_DEFAULT),
        ("data/\u6570\u636e/\u8868 1.tsv", python_zlib(-1), text(3, 50), ZLIB_DEFAULT),
        ("nested/deeper/still deeper/log.txt", command("zlib-flate", "-compress"),
         text(4, 30), ZLIB_DEFAULT),
        ("nested/deeper/random.bin", python_zlib(6), rng.randbytes(3000), ZLIB_DEFAULT),
        ("nested/big.txt", command("pigz", "-z", "-5", "-c"), text(5, 20000), ZLIB_DEFAULT),
        (".hidden dir/settings.ini", python_zlib(6), text(6, 10), ZLIB_DEFAULT),
        ("twice.z", python_zlib(6), zlib.compress(inner), ZLIB_DEFAULT),
        # Valid zlib streams with other headers, and files too short: left alone.
        ("kept/level 9.z", python_zlib(9), text(10, 40), b"\x78\xda"),
        ("kept/pigz default.z", command("pigz", "-z", "-c"), text(11, 40), b"\x78\x5e"),
        ("kept/fastest.z", command("zlib-flate", "-compress=1"), text(12, 40), b"\x78\x01"),
        ("kept/three bytes", stored, b"\x78\x9c\x03", None),
        ("kept/empty", stored, b"", None),
        ("kept/photo.jpg", stored, b"\xff\xd8\xff\xe0" + rng.randbytes(2000), None),
    ]


def make_tree(root):
    """Writes the tree; returns {relative path: (served bytes, content)}."""
    tree = {}
    for relative, produce, content, header in fixtures():
        data = produce(content)
        if header is not None:
            check(data[:2] == header, "%s wrote %s, not %s, for %s" % (
                produce.label, data[:2].hex(), header.hex(), relative))
            check(zlib.decompress(data) == content, "%s: not a zlib stream" % relative)
        if header == ZLIB_DEFAULT:
            # Within the tool's tenfold limit, or the fixture itself is wrong.
            check(len(content) <= 10 * len(data), "%s compresses more than tenfold" % relative)
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        tree[relative] = (data, content)
    return tree


def read_tree(root):
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


# -- the server and the client -------------------------------------------------

def die_with_parent():
    """The server must not outlive this test, however the test ends."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def propfind(port, path="/"):
    """One WebDAV PROPFIND (Depth: 1); returns (status, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("PROPFIND", path, headers={"Depth": "1"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class Server:
    """rclone serve webdav on 127.0.0.1, read-only."""

    def __init__(self, root, work, env):
        self.root, self.work, self.env = root, work, env
        self.process = None
        self.port = None

    def start(self, wait_seconds=60):
        # Port 0: the system gives the server a free port as it binds, and
        # the server names it in its log. (A port probed free first could be
        # taken by another test's server before this one binds it, and this
        # test would then talk to that one.)
        self.log = open(os.path.join(self.work, "server.log"), "wb")
        self.process = subprocess.Popen(
            ["rclone", "serve", "webdav", self.root, "--addr", "127.0.0.1:0",
             "--read-only", "--config", os.path.join(self.work, "rclone.conf")],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            env=self.env, preexec_fn=die_with_parent)
        deadline = time.monotonic() + wait_seconds
        while time.monotonic() < deadline and self.process.poll() is None:
            started = re.search(rb"started on \[?http://127\.0\.0\.1:(\d+)/",
                                self.server_log().encode())
            if not started:
                time.sleep(0.05)
                continue
            self.port = int(started.group(1))
            try:
                status, body = propfind(self.port)
            except OSError:  # named before it listens
                time.sleep(0.05)
                continue
            check(status == 207 and b"multistatus" in body,
                  "PROPFIND / answered %d, not a WebDAV multistatus" % status)
            return
        log = self.server_log()
        self.stop()
        raise Failure("the WebDAV server did not say it had started within %d s:\n%s" % (
            wait_seconds, log))

    def server_log(self):
        try:
            with open(os.path.join(self.work, "server.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=5)
        self.log.close()
        self.process = None

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port


def download(server, destination, work, env):
    """rclone copy from an on-the-fly WebDAV remote into a fresh folder."""
    check(not os.path.exists(destination), "download folder exists already")
    result = subprocess.run(
        ["rclone", "copy", ":webdav:", destination, "--webdav-url", server.url,
         "--config", os.path.join(work, "rclone.conf"), "--contimeout", "5s", "--timeout", "30s",
         "--retries", "1", "--low-level-retries", "2"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        env=env, timeout=120, check=False)
    check(result.returncode == 0, "rclone copy failed:\n%s" % result.stdout.decode(errors="replace"))


# -- the checks ----------------------------------------------------------------

def restored_paths(stdout):
    """The paths that the progress output reports with "Ok."."""
    paths = set()
    for line in stdout.split(b"\n"):
        if line.endswith(b" ... Ok."):
            text = line.split(b"\r")[-1]
            check(text.startswith(b"Processing "), "odd Ok. line: %r" % line)
            paths.add(os.fsdecode(text[len(b"Processing "):-len(b" ... Ok.")]))
    return paths


def run_quarvel(exe, cwd, *args):
    result = subprocess.run([exe, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                            check=False)
    check(result.returncode == 0, "quarvel %s: exit status %d, %r" % (
        " ".join(args), result.returncode, result.stderr))
    check(result.stdout.endswith(b"\nDone.\n"), "quarvel %s: no closing Done." % " ".join(args))
    return result.stdout


def verify(tree, folder, replaced, stdout, prefix):
    files = read_tree(folder)
    candidates = {p for p, (data, _) in tree.items() if data[:2] == ZLIB_DEFAULT and len(data) >= 4}
    expected = {}
    for relative, (data, content) in tree.items():
        if relative in candidates and replaced:
            expected[relative] = content
        elif relative in candidates:
            expected[relative] = data
            expected[relative + ".extracted"] = content
        else:
            expected[relative] = data
    check(set(files) == set(expected), "files differ: extra %s, missing %s" % (
        sorted(set(files) - set(expected)), sorted(set(expected) - set(files))))
    for relative, content in expected.items():
        check(files[relative] == content, "%s: wrong content (%d bytes, expected %d)" % (
            relative, len(files[relative]), len(content)))
    reported = restored_paths(stdout)
    check(reported == {os.path.join(prefix, p) for p in candidates},
          "Ok. lines %s, expected %s" % (sorted(reported), sorted(candidates)))
    return len(candidates)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    args = parser.parse_args()
    exe = os.path.abspath(args.exe)

    missing = [tool for tool in ("rclone", "zlib-flate", "pigz") if shutil.which(tool) is None]
    if missing:
        print("skipped: %s not installed (Debian packages rclone, qpdf, pigz; "
              "scripts/setup.sh all installs them)" % ", ".join(missing))
        return SKIP

    # A SIGTERM (from a test timeout) still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "all_proxy")}
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1"

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="quarvel-webdav-")
    server = None
    try:
        open(os.path.join(work, "rclone.conf"), "w").close()  # no user configuration
        served = os.path.join(work, "served")
        tree = make_tree(served)

        server = Server(served, work, env)
        server.start()
        print("server: rclone serve webdav on %s (pid %d)" % (server.url, server.process.pid))
        for name in ("plain", "replace"):
            download(server, os.path.join(work, name), work, env)
            check(read_tree(os.path.join(work, name)) == read_tree(served),
                  "the %s download differs from the served tree" % name)
        server.stop()
        print("client: rclone copy :webdav: made two identical downloads of %d files" % len(tree))

        out = run_quarvel(exe, work, "plain/")
        n = verify(tree, os.path.join(work, "plain"), False, out, "plain")
        print("quarvel plain/: %d files restored beside their originals, %d left alone" % (
            n, len(tree) - n))
        out = run_quarvel(exe, work, "replace/", "--replace")
        n = verify(tree, os.path.join(work, "replace"), True, out, "replace")
        print("quarvel replace/ --replace: %d files restored in place, %d left alone" % (
            n, len(tree) - n))
        print("passed in %.1f s" % (time.monotonic() - started))
        return 0
    except (Failure, subprocess.TimeoutExpired) as e:
        print("FAIL: %s" % e)
        if server is not None and server.process is not None:
            print(server.server_log())
        return 1
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
