#!/usr/bin/env python3
"""Killed at any moment, `quarvel --replace` loses nothing.

    kill_anywhere.py --exe build/linux/quarvel [--rounds 16] [--seed S]
                     [--exec-prefix wine] [--work DIR]

Each round copies a tree of a few hundred small zlib files, starts
`quarvel --replace` on it and kills it with SIGKILL after a random delay
(up to as long as a whole run takes), or runs it under a random file-size
limit, which fails a write in the middle of an output (the file is then
named as not restored, and the run goes on). A run
that ends before its kill is run again on a fresh copy, with a delay drawn
below the last, until the kill lands: every SIGKILL round kills. Half
the rounds run with a descriptor limit that makes the group flush work in
groups of a few files, so kills land between groups too. Then every
original name must be in exactly one of these states:

    compressed   the name holds the compressed bytes (an output beside it is
                 allowed, complete: the next run replaces it; cut short only
                 on a file system that makes no unnamed files, where an
                 output is written under its name)
    inflated     the name holds the inflated bytes, nothing beside it

and nothing else may be in the tree: a name is never absent, since the
output is renamed over the compressed file in one step. A second,
uninterrupted run then finishes the job: every name is inflated.

The tree is made in a temporary folder (--work to choose one). On Linux
5.8 or later on ext4, xfs, btrfs, f2fs or tmpfs the outputs are flushed in
groups there; elsewhere file by file. The first line of the report says
which file system the rounds ran on.

The number of rounds is fixed (--rounds, 16 by default; the environment
variable QUARVEL_KILL_ROUNDS, for long runs, has the last word), so that a slow machine or a
busy one tests as much as a quick one; the rounds take about as long as
that many runs of the tree, two to three times over. Runs with other seeds
may go on at the same time (the build's tests register several).
"""

import argparse
import collections
import hashlib
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

DIRECTORIES = 6
FILES_PER_DIRECTORY = 50


def make_fixture(root):
    """{relative name: (compressed, inflated)} for a tree of 300 files of
    100 B to about 16 KiB of content."""
    files = {}
    for d in range(DIRECTORIES):
        os.makedirs(os.path.join(root, "d%d" % d))
        for i in range(FILES_PER_DIRECTORY):
            seed = b"%d-%d" % (d, i)
            lines = 2 + (d * FILES_PER_DIRECTORY + i) * 37 % 250
            content = b"".join(hashlib.sha256(seed + b" %d" % n).hexdigest().encode() + b"\n"
                               for n in range(lines))
            compressed = zlib.compress(content)
            assert compressed[:2] == b"\x78\x9c" and len(content) <= 10 * len(compressed)
            name = os.path.join("d%d" % d, "f%03d.z" % i)
            with open(os.path.join(root, name), "wb") as f:
                f.write(compressed)
            files[name] = (compressed, content)
    return files


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def makes_unnamed_files(folder):
    """Whether the file system of `folder` makes unnamed files (O_TMPFILE),
    as quarvel writes its outputs there until they are complete."""
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except (OSError, AttributeError):
        return False


def classify(root, files, unnamed=False):
    """Returns ({state: count}, [violations]). With `unnamed`, no output may
    be cut short under its name."""
    states = collections.Counter()
    violations = []
    expected_entries = set()
    for name, (compressed, content) in files.items():
        here = read(os.path.join(root, name))
        beside = read(os.path.join(root, name + ".extracted"))
        if here == compressed:
            if beside is None:
                states["compressed"] += 1
            elif beside == content:
                states["compressed, complete output beside"] += 1
            elif content.startswith(beside) and not unnamed:
                states["compressed, partial output beside"] += 1
            elif content.startswith(beside):
                violations.append("%s: an output cut short under its name" % name)
            else:
                violations.append("%s: an output beside it holds other bytes" % name)
        elif here == content and beside is None:
            states["inflated"] += 1
        else:
            violations.append("%s: %s, output beside it: %s" % (
                name, describe(here, compressed, content), describe(beside, compressed, content)))
        expected_entries.update({name, name + ".extracted"})
    for base, dirs, names in os.walk(root):
        for entry in names:
            rel = os.path.relpath(os.path.join(base, entry), root)
            if rel not in expected_entries:
                violations.append("unexpected entry %s" % rel)
    return states, violations


def describe(data, compressed, content):
    if data is None:
        return "absent"
    if data == compressed:
        return "compressed bytes"
    if data == content:
        return "inflated bytes"
    return "%d other bytes" % len(data)


class Runner:
    def __init__(self, exe, exec_prefix):
        self.command = list(exec_prefix) + [exe]

    def start(self, root, preexec=None):
        """preexec: run in the child before the program starts."""
        return subprocess.Popen(self.command + ["tree", "--replace"], cwd=root,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, preexec_fn=preexec)

    def complete(self, root):
        p = self.start(root)
        return p.wait(timeout=120)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--exec-prefix", default="")
    parser.add_argument("--rounds", type=int, default=16, help="how many rounds")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--work", default=None, help="where the trees are made")
    options = parser.parse_args()
    if os.environ.get("QUARVEL_KILL_ROUNDS"):  # a long run, asked for by hand
        options.rounds = int(os.environ["QUARVEL_KILL_ROUNDS"])
    seed = options.seed if options.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    runner = Runner(os.path.abspath(options.exe), options.exec_prefix.split())

    work = tempfile.mkdtemp(prefix="quarvel-kill-", dir=options.work)
    kind = subprocess.run(["stat", "-f", "-c", "%T", work], stdout=subprocess.PIPE,
                          text=True).stdout.strip()
    unnamed = makes_unnamed_files(work)
    print("kill-anywhere: trees on %s (%s%s)" % (work, kind or "file system unknown",
                                                 ", outputs unnamed until complete" if unnamed
                                                 else ""))
    try:
        master = os.path.join(work, "master")
        files = make_fixture(os.path.join(master, "tree"))
        largest = max(len(content) for _, content in files.values())

        # How long an uninterrupted run takes (the quickest of three), to
        # spread the kills over it.
        duration = None
        for _ in range(3):
            trial = os.path.join(work, "trial")
            shutil.copytree(master, trial)
            started = time.monotonic()
            rc = runner.complete(trial)
            took = time.monotonic() - started
            duration = took if duration is None else min(duration, took)
            states, violations = classify(os.path.join(trial, "tree"), files)
            if rc != 0 or violations or states["inflated"] != len(files):
                print("FAIL an uninterrupted run: status %d, %r %r" % (
                    rc, dict(states), violations))
                return 1
            shutil.rmtree(trial)

        seen = collections.Counter()
        kinds = collections.Counter()
        failures = 0
        rounds = 0
        again = 0  # runs that ended before their kill, run again
        while rounds < options.rounds:
            rounds += 1
            root = os.path.join(work, "round")
            shutil.copytree(master, root)
            tree = os.path.join(root, "tree")
            violations = []
            # Small groups: 16 descriptors hold 8 outputs a group.
            descriptors = 16 if rng.random() < 0.5 else None

            def few_descriptors(descriptors=descriptors):
                if descriptors:
                    resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

            if rng.random() < 0.75:
                delay = rng.uniform(0, duration)
                while True:
                    p = runner.start(root, preexec=few_descriptors)
                    time.sleep(delay)
                    p.kill()
                    rc = p.wait()
                    if rc == -signal.SIGKILL:
                        break
                    # It ended first: this run was quicker than the delay.
                    # What it left is checked as any complete run's, and the
                    # round starts again on a fresh copy, killed sooner.
                    states, violations = classify(tree, files)
                    if rc != 0 or violations or states["inflated"] != len(files):
                        violations.append("a run that ended before its kill: status %d, %r" % (
                            rc, dict(states)))
                        break
                    again += 1
                    shutil.rmtree(root)
                    shutil.copytree(master, root)
                    delay = rng.uniform(0, delay)
                kind = "SIGKILL" if rc == -signal.SIGKILL else "ended before the kill"
            else:
                limit = rng.randrange(0, largest)

                def limited(limit=limit):
                    few_descriptors()
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                rc = runner.start(root, preexec=limited).wait(timeout=120)
                # The limit fails the writes past it: the files are named, never
                # a run ended by the limit's signal.
                if rc == -signal.SIGXFSZ or rc not in (0, 1):
                    violations.append("under a file-size limit: exit status %d" % rc)
                kind = "a file-size limit"
            if descriptors:
                kind += ", small groups"
            kinds[kind] += 1
            if not violations:
                states, violations = classify(tree, files, unnamed)
                seen.update(states)
            if not violations:
                # The next run finishes the job.
                rc = runner.complete(root)
                after, violations = classify(tree, files)
                unfinished = set(after) - {"inflated"}
                if rc != 0 or unfinished:
                    violations.append("the next run left %r (status %d)" % (dict(after), rc))
            if violations:
                failures += 1
                print("FAIL round %d (%s, seed %d):" % (rounds, kind, seed))
                for v in violations[:10]:
                    print("    " + v)
            shutil.rmtree(root)

        print("kill-anywhere: %d rounds, seed %d, %d files each, a whole run %.3f s" % (
            rounds, seed, len(files), duration))
        print("  runs that ended before their kill, run again: %d" % again)
        print("  how the rounds ended: " + ", ".join("%s %d" % kv for kv in sorted(kinds.items())))
        print("  states seen (names x rounds): " +
              ", ".join("%s %d" % kv for kv in sorted(seen.items())))
        print("%d passed, %d failed" % (rounds - failures, failures))
        return 1 if failures or not rounds else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
