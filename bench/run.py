#!/usr/bin/env python3
"""Quarvel against what users run today and against the machine's limit.

    bench/run.sh [--section plain|replace|both|cold|webdav|all|million[,...]]
                 [--shape many-small|mid-size|few-large|one-folder|both|all[,...]]
                 [--processors all|N[,M...]] [--pairs N] [--slow-pairs N]
                 [--pairs-for NAME=N,...] [--work DIR] [--only NAME,...] [--no-callgrind]
                 [--replace-pairs N] [--before REV] [--workers N[,M...]] [--files N]
                 [--webdav-timeout S]

It builds quarvel and the limit programs (and, with --before REV, quarvel as
it was at that revision, timed as "before"), makes each tree a section
needs (once; kept in the work directory), checks that every program leaves
the same outputs as quarvel, then times quarvel against each other program
in pairs: the two run one after the other, in alternating order, every run
on a tree reset to its inputs alone (outputs deleted, then sync), on a warm
cache and warm memory.

The trees (bench/gen_tree.py; none has a file with several names, which
quarvel handles otherwise, and the harness stops if one does):

    many-small  20,000 files of 1-64 KiB, 90 % zlib, in 1,024 folders five
                deep (1,365 folders in all)
    mid-size    300 files of 0.25-8 MiB (sizes drawn log-uniformly) in 16
                folders two deep
    few-large   6 files of 32-128 MiB
    one-folder  20,000 files of 1-64 KiB, all in one folder
    million     1,000,000 files of 1-64 KiB in 4,096 folders six deep: about
                10 GB of inputs and 33 GB of outputs a run, more than the page
                cache of most machines holds, so its runs are not warm (it
                needs some 45 GB free, and making the tree takes a quarter
                of an hour)

The sections:

plain (--shape picks its trees: all four but million by default; "both" is
many-small and few-large): quarvel against a Python script
(baselines/extract.py), shell loops over pigz and zlib-flate, the limit
programs (bench/limit.cpp: the fewest system calls, with zlib, libdeflate,
libdeflate and huge pages), and "pool" (baselines/pool.py: os.walk, then a
multiprocessing pool of one process per processor the run may use), plus
quarvel[workers=0] (QUARVEL_WORKERS=0: one thread, nothing read ahead, the
reference for processor time) and each --workers variant.

cold: the many-small tree with the page cache dropped before every run
(sync, then 3 written to /proc/sys/vm/drop_caches; it needs root, and is
skipped with a message otherwise, and on a tmpfs): quarvel against
limit-libdeflate, pool, quarvel[workers=0] and --before.

million (only when named: --section million): the plain comparisons on the
million tree, without the shell loops and with limit-libdeflate alone of
the limit programs, one pair each by default.

replace: `quarvel --replace` on a real disk (the work directory must not be
a tmpfs), on its own trees: many-small with 2,000 files in 120 folders (the
full 20,000 would take minutes per run with file by file flushing), and
few-large. Every run starts from a fresh copy of the tree, flushed to disk
and read once. It is paired against: the floor (a plain run followed by one
`sync`: the same bytes written and flushed once), the limit program renaming
each output over its original unflushed and calling sync once at the end
(the same, plus deleting the originals), a plain run, the limit program
flushing file by file (fsync of the output and of its folder, then a rename
over the original), and a Python script that renames over the original
without flushing anything. With --before REV, that revision of quarvel is
paired against the floor and against the current one.

webdav: quarvel on a WebDAV mount: the many-small tree of the replace
section (2,000 files in 120 folders) served by `rclone serve webdav` on
127.0.0.1 and mounted with `rclone mount --vfs-cache-mode writes`. It pairs
quarvel against the build of --before REV (or, without --before, against
quarvel[workers=0]), --pairs pairs (3 by default here: a run takes tens of
seconds). Every run gets a fresh copy of the tree and a server and a mount
started for it alone (the server keeps its listings for minutes). After the
run the mount's queued uploads are waited for (rclone's remote control
tells when none is left: unmounting alone would not upload them), the mount
is unmounted, and the served folder is checked: every file that begins 78
9C must have its <name>.extracted with what Python's zlib.decompress makes
of it, and nothing else may have changed. It prints the speedup (the other
program's time over quarvel's), median and range, and whether all outputs
were right. --webdav-timeout bounds each run (600 s by default). It needs
rclone and fusermount3 (bench/setup.sh installs them). rclone's WebDAV
client spaces its requests to the server at least 10 ms apart, whoever asks
(fixed in rclone 1.60, the release Debian ships; later ones take
--webdav-pacer-min-sleep), and each read of a file is one: reading 2,000
files takes some 20 s there however many are asked for at once.

"both" (the default) is the plain and replace sections; "all" adds cold and
webdav (not million); sections can also be listed, comma-separated.

--processors all,2,1 runs every section once per count: every program (the
tools, the loops, the limit programs, the pool, quarvel and its variants)
is started under `taskset -c` with the first N processors of this script's
affinity, so the restriction is in place before the program starts (a
program that sizes its threads or its pool from its affinity sees it;
"all" is every processor of that affinity). The default is all. Each table
says which count it is for; the outputs are checked on every count for the
programs that spread over processors, and on the first for the rest.

What each plain, cold and million table shows, per tree and processor
count, a row per program:

    wall s          median (range) of the program's own timed runs
    its time /      the paired ratios of its time over quarvel's in the same
    quarvel's       rounds, median (range): above 1, quarvel is faster
    target, met     the goal for that ratio, where one is set (the limit
                    programs' as "quarvel takes at most x times as long")
    processor s     median user + system time of a run, the program's and
                    that of every process of it that was waited for (from
                    wait4), and its ratio to quarvel[workers=0]'s
    peak RSS        the largest peak resident memory of its runs (GNU time;
                    for the pool, that of its largest process)

and under the table quarvel's memory bound (one file at a time, 11 x the
largest file + 16 MiB; with threads, what the files in flight share),
the other pairings (a --workers variant against the limit programs), the
instructions per file that callgrind counts for quarvel and the limit
programs (stable where wall time is not; on the first processor count of
each tree, not on million), and how the work split between quarvel's
threads: every quarvel run gets QUARVEL_RUN_REPORT naming a fresh file, and
the line it appends there,

    quarvel run: threads=T files=F split=n0,...,nT-1 cpu_ms=c0,...,cT-1 waited_ms=w

(index 0 the main thread, which walks, prints and commits; 1.. the workers;
n the files whose work the thread did, c its processor time, w how long the
main thread waited for workers) gives, as medians over the runs: threads,
the share of the files done by the main thread and by the busiest and the
idlest worker, the processor time of all threads, and the main thread's
wait. A build that writes no such line is timed all the same, and the table
says it wrote none.

--workers N[,M...] adds quarvel run with QUARVEL_WORKERS=N (the number of
threads that restore files ahead of their turn besides the main thread;
0 is the single thread), reported as
"quarvel[workers=N]", and paired against the limit programs and against
quarvel as it runs by default (QUARVEL_WORKERS unset; a value set in the
calling environment is dropped). --only names the baselines to compare with
(quarvel and its variants run in any case).

--pairs is 7 by default (3 in the webdav section, 1 in the million
section); the shell loops take --slow-pairs (3), and --pairs-for sets single
programs (by default one pair of zlib-flate-loop on many-small and
one-folder, as that loop takes minutes a run there). --files N makes every
tree of small files (many-small, one-folder, million, and the trees of the
replace and webdav sections) N files instead, for a quick trial; such trees
are kept apart from the full ones. The tables go to standard output as each
is done, the progress to standard error, and every run's figures to
results.json in the work directory.
"""

import argparse
import ctypes
import hashlib
import http.client
import json
import mmap
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
CXXFLAGS = ["-std=c++17", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Werror"]


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def build(work):
    """quarvel (the project's own build) and the limit programs."""
    configured = subprocess.run(["cmake", "--preset", "linux"], cwd=TOP, check=True,
                                stdout=subprocess.PIPE, text=True).stdout
    # Which inflater the build found: the figures depend on it.
    for line in configured.splitlines():
        if "Inflater:" in line:
            log("quarvel's build: " + line.lstrip("- "))
    subprocess.run(["cmake", "--build", "--preset", "linux", "--target", "quarvel"], cwd=TOP,
                   check=True, stdout=subprocess.DEVNULL)
    programs = {"quarvel": os.path.join(TOP, "build", "linux", "quarvel")}
    source = os.path.join(HERE, "limit.cpp")
    variants = {
        "limit-zlib": ([], ["-lz"]),
        "limit-libdeflate": (["-DLIMIT_LIBDEFLATE"], ["-ldeflate"]),
        "limit-libdeflate-hugepages": (["-DLIMIT_LIBDEFLATE", "-DLIMIT_HUGE_PAGES"],
                                       ["-ldeflate"]),
        "limit-replace-fsync": (["-DLIMIT_LIBDEFLATE", "-DLIMIT_HUGE_PAGES",
                                 "-DLIMIT_REPLACE_FSYNC"], ["-ldeflate"]),
        "limit-replace-sync": (["-DLIMIT_LIBDEFLATE", "-DLIMIT_HUGE_PAGES",
                                "-DLIMIT_REPLACE_SYNC"], ["-ldeflate"]),
    }
    for name, (defines, libraries) in variants.items():
        out = os.path.join(work, name)
        subprocess.run(["c++"] + CXXFLAGS + defines + ["-o", out, source] + libraries,
                       check=True)
        programs[name] = out
    return programs


def make_tree(work, shape, name=None, extra=()):
    """The tree of a shape, made again only when the generator changed."""
    generator = os.path.join(HERE, "gen_tree.py")
    with open(generator, "rb") as f:
        stamp = hashlib.sha256(f.read() + " ".join(extra).encode()).hexdigest()[:16]
    tree = os.path.join(work, name or shape)
    stamp_file = tree + ".stamp"
    if os.path.isdir(tree) and os.path.exists(stamp_file):
        with open(stamp_file) as f:
            saved = json.load(f)
        if saved.get("stamp") == stamp:
            return tree, saved["summary"]
        shutil.rmtree(tree)
    elif os.path.isdir(tree):
        shutil.rmtree(tree)
    log("making the %s tree in %s" % (shape, tree))
    result = subprocess.run([sys.executable, generator, shape, tree] + list(extra), check=True,
                            stdout=subprocess.PIPE, text=True)
    summary = json.loads(result.stdout.strip().splitlines()[-1])
    one_name_each(tree)
    with open(stamp_file, "w") as f:
        json.dump({"stamp": stamp, "summary": summary}, f)
    return tree, summary


def one_name_each(tree):
    """Stops unless every file of the tree has one name: quarvel takes
    another path for a file with several (hard links), which no section
    asks for."""
    for root, _dirs, files in os.walk(tree):
        for name in files:
            if os.lstat(os.path.join(root, name)).st_nlink > 1:
                raise SystemExit("%s has hard links (%s): the bench's trees must have none" %
                                 (tree, os.path.join(root, name)))


def commands(programs, tree):
    b = os.path.join(HERE, "baselines")
    return {
        "quarvel": [programs["quarvel"], tree + "/"],
        "python": [sys.executable, os.path.join(b, "extract.py"), tree],
        "pigz-loop": ["bash", os.path.join(b, "pigz-loop.sh"), tree],
        "zlib-flate-loop": ["bash", os.path.join(b, "zlib-flate-loop.sh"), tree],
        "limit-zlib": [programs["limit-zlib"], tree],
        "limit-libdeflate": [programs["limit-libdeflate"], tree],
        "limit-libdeflate-hugepages": [programs["limit-libdeflate-hugepages"], tree],
        "pool": [sys.executable, os.path.join(b, "pool.py"), tree],
        **({"before": [programs["before"], tree + "/"]} if "before" in programs else {}),
    }


WORKERS = "QUARVEL_WORKERS"


def variant(workers):
    """The name of quarvel run with QUARVEL_WORKERS=workers."""
    return "quarvel[workers=%d]" % workers


REFERENCE = "quarvel[workers=0]"


def variants(args, programs, tree):
    """quarvel's --workers variants, and quarvel[workers=0] (the reference
    for processor time) in any case: their commands and their environments."""
    cmds, envs = {}, {}
    for n in args.workers + ([0] if 0 not in args.workers else []):
        cmds[variant(n)] = [programs["quarvel"], tree + "/"]
        envs[variant(n)] = dict(os.environ, **{WORKERS: str(n)})
    return cmds, envs


# The trees the plain section times (and the million section, "million"):
# the generator's shape, its arguments, whether --files sets their number
# of files, and how the tables name them.
TREES = {
    "many-small": ("many-small", [], True,
                   "many-small, warm: {files} files of 1-64 KiB, {folders} folders five deep"),
    "mid-size": ("many-small", ["--files", "300", "--size-min", "262144", "--size-max", "8388608",
                                "--size-dist", "loguniform", "--depth", "2", "--fanout", "4"],
                 False, "mid-size: {files} files of 0.25-8 MiB, {folders} folders two deep"),
    "few-large": ("few-large", [], False, "few-large: {files} files of 32-128 MiB"),
    "one-folder": ("many-small", ["--depth", "0"], True,
                   "one folder: {files} files of 1-64 KiB, all in one folder"),
    "million": ("many-small", ["--files", "1000000", "--depth", "6", "--fanout", "4"], True,
                "million: {files} files of 1-64 KiB, {folders} folders six deep"),
}
SHAPES = ("many-small", "mid-size", "few-large", "one-folder")
SHAPE_GROUPS = {"both": ("many-small", "few-large"), "all": SHAPES}
# The million-file tree: too many files for the loops, and for more than one
# limit program; one pair each by default.
MILLION_PROGRAMS = ("python", "limit-libdeflate", "pool", "before")


def tree_for(name, args, work):
    """The tree `name` of TREES (made when missing), its summary, and its
    title in the tables."""
    shape, extra, scaled, title = TREES[name]
    extra = list(extra)
    tree_name = name
    if scaled and args.files:
        if "--files" in extra:
            i = extra.index("--files")
            del extra[i:i + 2]
        extra = ["--files", str(args.files)] + extra
        tree_name = "%s.%d-files" % (name, args.files)
    tree, summary = make_tree(work, shape, tree_name, extra)
    return tree, summary, title.format(files="{:,}".format(summary["files"]),
                                       folders="{:,}".format(summary.get("folders", 1)))


def cpu_label(cpus, available):
    """How the tables name a processor count."""
    def ranges(values):
        parts, start = [], None
        for i, v in enumerate(values):
            if start is None:
                start = v
            if i + 1 == len(values) or values[i + 1] != v + 1:
                parts.append(str(start) if start == v else "%d-%d" % (start, v))
                start = None
        return ",".join(parts)
    what = "all %d processors" % len(cpus) if len(cpus) == len(available) else \
        "%d processor%s" % (len(cpus), "" if len(cpus) == 1 else "s")
    return "%s (taskset -c %s)" % (what, ranges(cpus))


def shape_tree(work, shape, args, name=None, extra=()):
    """make_tree, with --files applied to the many-small trees (kept apart
    from the full ones, under a name of their own)."""
    extra = list(extra)
    if shape == "many-small" and args.files:
        if "--files" in extra:
            i = extra.index("--files")
            del extra[i:i + 2]
        extra = ["--files", str(args.files)] + extra
        name = "%s.%d-files" % (name or shape, args.files)
    return make_tree(work, shape, name, extra)


# Memory written just before every timed run. On a virtual machine the
# memory a guest frees may go back to the host, and then costs a fault on
# the host the next time it is handed out: measured here, the kernel's share
# of one few-large run went from 0.2 s to 1.4 s and back from one run to the
# next, more than the programs' own differences. Writing this much first
# (more than any run uses, its outputs' page cache included) lets every run
# start from memory the host has backed.
WARM_MEMORY = 2 << 30


def warm_memory():
    """Writes WARM_MEMORY bytes (at most a quarter of what is available),
    then gives them back."""
    size = WARM_MEMORY
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    size = min(size, int(line.split()[1]) * 1024 // 4)
    except OSError:
        pass
    block = mmap.mmap(-1, size)
    view = (ctypes.c_char * size).from_buffer(block)
    ctypes.memset(ctypes.addressof(view), 1, size)
    del view
    block.close()


def reset(tree):
    """The tree as generated: every output deleted, nothing left dirty, and
    every input read once more, so that each run starts on a warm cache (some
    machines drop cached pages that sit unused for a while); then warm
    memory (see WARM_MEMORY)."""
    inputs = []
    for root, _dirs, files in os.walk(tree):
        for name in files:
            path = os.path.join(root, name)
            if name.endswith(".extracted"):
                os.unlink(path)
            else:
                inputs.append(path)
    os.sync()
    for path in inputs:
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass
    warm_memory()


# Every quarvel run is asked for its run report (QUARVEL_RUN_REPORT names a
# fresh file): one line at the end of the run,
#   quarvel run: threads=T files=F split=n0,...,nT-1 cpu_ms=c0,...,cT-1 waited_ms=w
# with index 0 the main thread (it walks, prints and commits) and 1.. the
# workers; n is the files whose work a thread did, c its processor time, w
# how long the main thread waited for workers. A build that writes no such
# line is timed all the same.
RUN_REPORT = "QUARVEL_RUN_REPORT"
REPORT_LINE = re.compile(r"quarvel run: threads=(\d+) files=(\d+) split=([\d,]+) "
                         r"cpu_ms=([\d.,]+) waited_ms=([\d.]+)\s*$")


def parse_run_report(text):
    """The last run report line of `text`, as a dict, or None."""
    for line in reversed(text.splitlines()):
        m = REPORT_LINE.match(line)
        if not m:
            continue
        try:
            threads, files = int(m.group(1)), int(m.group(2))
            split = [int(x) for x in m.group(3).split(",")]
            cpu_ms = [float(x) for x in m.group(4).split(",")]
            waited_ms = float(m.group(5))
        except ValueError:
            break
        if threads < 1 or len(split) != threads or len(cpu_ms) != threads:
            break
        return {"threads": threads, "files": files, "split": split, "cpu_ms": cpu_ms,
                "waited_ms": waited_ms}
    if text.strip():
        log("  run report not understood: %r" % text.strip().splitlines()[-1])
    return None


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def taskset(cpus):
    """The start of a command line that restricts it to `cpus` (all
    processors when None)."""
    return ["taskset", "-c", ",".join(str(c) for c in cpus)] if cpus else []


def run(argv, work, env=None, timeout=None, cpus=None):
    """One run of `argv` in the environment `env` (by default this one's),
    restricted to the processors `cpus` (a list; None: as this script is):
    {"wall": seconds, "cpu": user and system seconds, "rss_kib": peak
    resident memory, "report": quarvel's run report or None}.

    The command is started under taskset, so that the restriction is there
    before the program starts (a program that sizes its threads from its
    affinity sees it). The processor time comes from wait4: the program's and
    that of every process of it that was waited for (a pool's workers). The
    peak comes from GNU time, a small process of its own: a child that Python
    starts directly would be charged with Python's own peak, which the kernel
    carries over into the program it executes; for a program of several
    processes it is the largest one's. With a timeout the run gets a process
    group of its own, so that the program itself is stopped too when the time
    is up (or this script is interrupted), not GNU time alone."""
    time_out = os.path.join(work, "time.out")
    report_path = os.path.join(work, "run-report.txt")
    quarvel = os.path.basename(argv[0]) == "quarvel"
    if quarvel:
        env = dict(env if env is not None else os.environ, **{RUN_REPORT: report_path})
        remove(report_path)
    full = taskset(cpus) + ["/usr/bin/time", "-f", "%M", "-o", time_out] + argv
    expired = threading.Event()
    start = time.perf_counter()
    process = subprocess.Popen(full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=env, start_new_session=timeout is not None)

    def stop():
        try:
            if timeout is not None:
                os.killpg(process.pid, signal.SIGKILL)
            else:
                process.kill()
        except ProcessLookupError:
            pass

    timer = None
    if timeout is not None:
        timer = threading.Timer(timeout, lambda: (expired.set(), stop()))
        timer.start()
    try:
        _pid, status, usage = os.wait4(process.pid, 0)
    except BaseException:
        stop()
        os.waitpid(process.pid, 0)
        process.returncode = -1
        raise
    finally:
        if timer is not None:
            timer.cancel()
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if expired.is_set():
        raise SystemExit("%s took more than %d s" % (argv[0], timeout))
    if process.returncode != 0:
        raise SystemExit("%s failed with status %d" % (argv[0], process.returncode))
    report = None
    if quarvel:
        try:
            with open(report_path) as f:
                report = parse_run_report(f.read())
        except FileNotFoundError:
            pass
    with open(time_out) as f:
        rss = int(f.read().split()[-1])
    return {"wall": elapsed, "cpu": usage.ru_utime + usage.ru_stime, "rss_kib": rss,
            "report": report}


def digest(tree):
    """Every output's path and content, as one hash, and how many there are."""
    h = hashlib.sha256()
    count = 0
    for root, dirs, files in os.walk(tree):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(".extracted"):
                path = os.path.join(root, name)
                h.update(os.path.relpath(path, tree).encode() + b"\0")
                with open(path, "rb") as f:
                    while True:
                        block = f.read(1 << 20)
                        if not block:
                            break
                        h.update(block)
                count += 1
    return h.hexdigest(), count


def callgrind(argv, tree, work, name):
    """Instructions that callgrind counts for one run (user space only)."""
    reset(tree)
    out = os.path.join(work, "callgrind.%s.out" % name)
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit("no totals in " + out)


def describe(values):
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


def quarvel_like(name):
    """Whether a program is a build of quarvel (this one, a variant, the
    one of --before; plain or --replace)."""
    return name.startswith("quarvel") or name.startswith("before")


def check_outputs(names, cmds, envs, tree, work, cpus, expected, what):
    """Runs each program once (on a warm cache) and stops unless it leaves
    the outputs `expected` (the first one's, when None); returns them."""
    for name in names:
        reset(tree)
        run(cmds[name], work, envs.get(name), cpus=cpus)
        got = digest(tree)
        if expected is None:
            expected = got
            log("%s: %s leaves %d outputs" % (what, name, got[1]))
        elif got != expected:
            raise SystemExit("%s: %s leaves other outputs than quarvel (%d against %d)" %
                             (what, name, got[1], expected[1]))
    return expected


def pair_count(args, tree_name, name, default):
    pairs = args.slow_pairs if name.endswith("-loop") else args.pairs or default
    return args.pairs_for.get("%s:%s" % (tree_name, name), args.pairs_for.get(name, pairs))


def time_pairs(pairs_of, cmds, envs, tree, work, cpus, args, tree_name, default_pairs,
               reset_tree, what):
    """Every pair of pairs_of run side by side, the two in alternating
    order, each run on a tree reset by reset_tree. Returns every run of each
    program and, per pair, the two wall times of each round."""
    runs, pairs = {}, []
    for subject, other in pairs_of:
        times = []
        for i in range(pair_count(args, tree_name, other, default_pairs)):
            order = [subject, other] if i % 2 == 0 else [other, subject]
            wall = {}
            for who in order:
                reset_tree(tree)
                result = run(cmds[who], work, envs.get(who), cpus=cpus)
                runs.setdefault(who, []).append(result)
                wall[who] = result["wall"]
            times.append([wall[subject], wall[other]])
            log("%s: %s / %s pair %d: %.3f (%.3f s / %.3f s)" % (
                what, other, subject, i + 1, wall[other] / wall[subject], wall[other],
                wall[subject]))
        pairs.append({"subject": subject, "other": other, "times": times})
    return runs, pairs


def bench_tree(name, args, programs, work, available):
    """The plain section on one tree of TREES, for every processor count."""
    tree, summary, title = tree_for(name, args, work)
    largest = summary.get("largest_stored")
    if largest is None:
        largest = max(os.path.getsize(os.path.join(r, n))
                      for r, _d, fs in os.walk(tree) for n in fs if not n.endswith(".extracted"))
    cmds = commands(programs, tree)
    if name == "million":
        cmds = {n: c for n, c in cmds.items() if n == "quarvel" or n in MILLION_PROGRAMS}
    names = [n for n in cmds if n != "quarvel" and (not args.only or n in args.only)]
    extra, envs = variants(args, programs, tree)
    cmds.update(extra)
    pairs_of = [("quarvel", n) for n in names]
    for subject in extra:
        if subject != REFERENCE or 0 in args.workers:
            pairs_of += [(subject, n) for n in names if n.startswith("limit")]
        pairs_of.append((subject, "quarvel"))
    blocks, expected = [], None
    for k, count in enumerate(args.processors):
        cpus = available[:count]
        label = cpu_label(cpus, available)
        what = "%s, %s" % (name, label)
        # Warm the cache, and check that everyone leaves the same outputs:
        # every program on the first processor count, those that spread over
        # processors on the others.
        check = ["quarvel"] + list(extra) + [n for n in names
                                             if k == 0 or quarvel_like(n) or n == "pool"]
        expected = check_outputs(check, cmds, envs, tree, work, cpus, expected, what)
        runs, pairs = time_pairs(pairs_of, cmds, envs, tree, work, cpus, args, name,
                                 1 if name == "million" else 7, reset, what)
        instructions = {}
        if k == 0 and args.callgrind and name != "million":
            for n in ["quarvel", "limit-zlib", "limit-libdeflate"]:
                log("%s: callgrind %s" % (name, n))
                instructions[n] = callgrind(cmds[n], tree, work, name + "." + n)
        reset(tree)
        block = {"section": "million" if name == "million" else "plain", "tree": name,
                 "title": title, "summary": summary, "processors": count, "cpus": cpus,
                 "label": label, "runs": runs, "pairs": pairs, "instructions": instructions,
                 "rss_bound_kib": (11 * largest + 16 * 1024 * 1024) // 1024,
                 "before": args.before}
        report_block(block)
        blocks.append(block)
    return blocks


# Targets, on the ratio a table shows: the program's time over quarvel's.
# ("at least", x): quarvel is at least x times as fast; ("at most", x):
# quarvel takes at most x times as long as the program (a limit program).
TARGETS = {
    ("many-small", "python"): ("at least", 2.0),
    ("many-small", "pigz-loop"): ("at least", 35.0),
    ("many-small", "limit-libdeflate"): ("at most", 1.10),
    ("few-large", "python"): ("at least", 2.0),
    ("few-large", "pigz-loop"): ("at least", 1.3),
    ("few-large", "zlib-flate-loop"): ("at least", 1.3),
    ("few-large", "limit-libdeflate"): ("at most", 1.15),
    ("few-large", "limit-libdeflate-hugepages"): ("at most", 1.15),
}


def seconds(values):
    """Median (range) of times in seconds."""
    def one(x):
        return "%.3f" % x if x < 10 else "%.1f" % x
    return "%s (%s-%s)" % (one(statistics.median(values)), one(min(values)), one(max(values)))


def mib(kib):
    return "%.1f MiB" % (kib / 1024)


def against_quarvel(pairs, name):
    """The paired ratios of name's time over quarvel's, or None."""
    for pair in pairs:
        if pair["subject"] == "quarvel" and pair["other"] == name:
            return [b / a for a, b in pair["times"]]
        if pair["subject"] == name and pair["other"] == "quarvel":
            return [a / b for a, b in pair["times"]]
    return None


def target_text(key, ratios):
    """(target, met) for a row."""
    target = TARGETS.get(key)
    if not target or not ratios:
        return "", ""
    kind, value = target
    if kind == "at least":
        return ">= %.2f" % value, "yes" if statistics.median(ratios) >= value else "no"
    inverse = [1 / x for x in ratios]
    return ">= %.2f (quarvel <= %.2fx its time)" % (1 / value, value), \
        "yes" if statistics.median(inverse) <= value else "no"


def percent(x):
    return "%.1f %%" % (100 * x)


def split_text(reports):
    """How the work split between quarvel's threads, from its run reports:
    medians over the runs."""
    reports = [r for r in reports if r and r["files"] > 0]
    if not reports:
        return None
    threads = sorted({r["threads"] for r in reports})
    main = [r["split"][0] / r["files"] for r in reports]
    workers = [r for r in reports if r["threads"] > 1]
    parts = ["%s thread%s" % ("-".join(str(t) for t in (threads[0], threads[-1]))
                              if len(threads) > 1 else threads[0],
                              "" if threads == [1] else "s"),
             "the main thread did %s of the files" % percent(statistics.median(main))]
    if workers:
        parts.append("the busiest worker %s, the idlest %s" % (
            percent(statistics.median(max(r["split"][1:]) / r["files"] for r in workers)),
            percent(statistics.median(min(r["split"][1:]) / r["files"] for r in workers))))
    parts.append("processor time of all threads %.3f s" %
                 statistics.median(sum(r["cpu_ms"]) / 1000 for r in reports))
    parts.append("the main thread waited %.1f ms" %
                 statistics.median(r["waited_ms"] for r in reports))
    return "%s (medians of %d runs)" % ("; ".join(parts), len(reports))


def report_block(block, out=None):
    """One table: a section on a tree for a processor count, a row per
    program."""
    out = out or sys.stdout
    runs, pairs = block["runs"], block["pairs"]
    print("", file=out)
    print("%s; %s" % (block["title"], block["label"]), file=out)
    if "skipped" in block:
        print("skipped: %s" % block["skipped"], file=out)
        return
    reference = runs.get(REFERENCE)
    reference_cpu = statistics.median(r["cpu"] for r in reference) if reference else None
    print("| program | wall s: median (range) | its time / quarvel's: median (range) | target "
          "| met | processor s: median | / %s's | peak RSS |" % REFERENCE, file=out)
    print("|---|---|---|---|---|---|---|---|", file=out)
    order = ["quarvel"] + sorted((n for n in runs if n.startswith("quarvel[")),
                                 key=lambda n: int(re.sub(r"\D", "", n))) + \
        [n for n in runs if not n.startswith("quarvel")]
    for name in order:
        if name not in runs:
            continue
        mine = runs[name]
        ratios = against_quarvel(pairs, name)
        target, met = target_text((block["tree"], name), ratios) if block["section"] == "plain" \
            else ("", "")
        cpu = statistics.median(r["cpu"] for r in mine)
        shown = "before (%s)" % block["before"] if name == "before" and block.get("before") \
            else name
        print("| %s | %s | %s | %s | %s | %.3f | %s | %s |" % (
            shown, seconds([r["wall"] for r in mine]), describe(ratios) if ratios else "",
            target, met, cpu, "%.2f" % (cpu / reference_cpu) if reference_cpu else "-",
            mib(max(r["rss_kib"] for r in mine))), file=out)
    others = [p for p in pairs if "quarvel" not in (p["subject"], p["other"])]
    for pair in others:
        print("%s against %s, its time / %s's: %s" % (
            pair["other"], pair["subject"], pair["subject"],
            describe([b / a for a, b in pair["times"]])), file=out)
    print("quarvel's peak RSS bound: one file at a time (workers=0), 11 x largest file "
          "+ 16 MiB = %s; with threads, the files in flight share at most a quarter of "
          "the memory the run may use (or the largest goes alone)" %
          mib(block["rss_bound_kib"]), file=out)
    ins = block.get("instructions") or {}
    files = block["summary"]["files"]
    if ins:
        def count(x):
            return "%.0f M" % (x / 1e6) if x >= 1e8 else "%.0f k" % (x / 1e3)
        print("instructions per file (callgrind): %s" % " / ".join(
            "%s %s" % (n, count(ins[n] / files)) for n in ins), file=out)
    splits = [(name, split_text([r["report"] for r in runs[name]])) for name in order
              if name in runs and quarvel_like(name)]
    if any(text for _name, text in splits):
        for name, text in splits:
            print("work split, %s: %s" % (name, text or "no run report"), file=out)
    else:
        print("work split: no run report (%s): this build writes none" % RUN_REPORT, file=out)
    out.flush()


# -- --replace on a real disk ---------------------------------------------------

REPLACE_TREES = {
    "many-small": ("replace-many-small", ["--files", "2000", "--folders", "120"]),
    "few-large": ("replace-few-large", []),
}

REPLACE_TARGETS = {"floor": 1.25}


def file_system_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def build_before(rev, work):
    """quarvel as it was at `rev`, built in the work directory."""
    source = os.path.join(work, "before-src")
    shutil.rmtree(source, ignore_errors=True)
    os.makedirs(source)
    archive = subprocess.run(["git", "-C", TOP, "archive", rev], check=True,
                             stdout=subprocess.PIPE).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    build_dir = os.path.join(source, "build")
    subprocess.run(["cmake", "-S", source, "-B", build_dir, "-DBUILD_TESTING=OFF",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "quarvel", "-j2"], check=True,
                    stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "quarvel")


def fresh_copy(master, tree):
    """A fresh copy of the tree, on the disk (flushed) and in the cache."""
    shutil.rmtree(tree, ignore_errors=True)
    shutil.copytree(master, tree)
    os.sync()
    for root, _dirs, files in os.walk(tree):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                while f.read(1 << 20):
                    pass
    warm_memory()


def tree_digest(tree):
    """Every file's path and content, as one hash."""
    h = hashlib.sha256()
    for root, dirs, files in os.walk(tree):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            h.update(os.path.relpath(path, tree).encode() + b"\0")
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


def replace_commands(programs, tree):
    b = os.path.join(HERE, "baselines")
    q = programs["quarvel"]
    cmds = {
        "quarvel --replace": [q, tree + "/", "--replace"],
        "floor": ["sh", "-c", '"$1" "$2" && sync', "floor", q, tree + "/"],
        "plain": [q, tree + "/"],
        "limit-replace-fsync": [programs["limit-replace-fsync"], tree],
        "limit-replace-sync": [programs["limit-replace-sync"], tree],
        "python-replace": [sys.executable, os.path.join(b, "extract.py"), tree, "--replace"],
    }
    if "before" in programs:
        cmds["before --replace"] = [programs["before"], tree + "/", "--replace"]
    return cmds


def bench_replace(shape, args, programs, work, available):
    """The replace section on one shape, for every processor count."""
    name, extra = REPLACE_TREES[shape]
    master, summary = shape_tree(work, shape, args, name, extra)
    tree = master + ".run"
    cmds = replace_commands(programs, tree)
    pairs_of = [("quarvel --replace", other) for other in
                ("floor", "limit-replace-sync", "plain", "limit-replace-fsync", "python-replace",
                 "before --replace")
                if other in cmds]
    if "before --replace" in cmds:
        pairs_of.append(("before --replace", "floor"))
    results, expected = [], None
    for k, count in enumerate(args.processors):
        cpus = available[:count]
        label = cpu_label(cpus, available)
        # Everyone who replaces leaves the same tree (on the first processor
        # count; quarvel on every one).
        for who in ("quarvel --replace", "limit-replace-fsync", "limit-replace-sync",
                    "python-replace", "before --replace"):
            if who not in cmds or (k > 0 and not quarvel_like(who)):
                continue
            fresh_copy(master, tree)
            run(cmds[who], work, cpus=cpus)
            got = tree_digest(tree)
            if expected is None:
                expected = got
            elif got != expected:
                raise SystemExit("%s leaves another tree than quarvel --replace" % who)
        rows, cpu = [], {}
        for subject, other in pairs_of:
            ratios = []
            for i in range(args.replace_pairs):
                order = [subject, other] if i % 2 == 0 else [other, subject]
                times = {}
                for who in order:
                    fresh_copy(master, tree)
                    result = run(cmds[who], work, cpus=cpus)
                    times[who] = result["wall"]
                    cpu.setdefault(who, []).append(result["cpu"])
                ratios.append(times[subject] / times[other])
                log("replace %s, %s: %s / %s pair %d: %.3f" % (shape, label, subject, other,
                                                               i + 1, ratios[-1]))
            rows.append({"subject": subject, "other": other, "ratios": ratios})
        shutil.rmtree(tree, ignore_errors=True)
        result = {"section": "replace", "shape": shape, "files": summary["files"],
                  "zlib": summary["zlib"], "rows": rows, "processors": count, "cpus": cpus,
                  "label": label, "cpu": cpu, "work": work}
        report_replace(result)
        results.append(result)
    return results


def report_replace(r):
    print()
    print("--replace on %s (%s), %s: %s files (%s zlib streams); %s" % (
        r["work"], file_system_type(r["work"]), r["shape"], "{:,}".format(r["files"]),
        "{:,}".format(r["zlib"]), r["label"]))
    print("| program | against | takes N times as long: median (range) | target | met |")
    print("|---|---|---|---|---|")
    for row in r["rows"]:
        target = REPLACE_TARGETS.get(row["other"]) if row["subject"] == "quarvel --replace" \
            else None
        met = ""
        if target:
            met = "yes" if statistics.median(row["ratios"]) <= target else "no"
        print("| %s | %s | %s | %s | %s |" % (
            row["subject"], row["other"], describe(row["ratios"]),
            "<= %.2f" % target if target else "", met))
    print("processor s, median: %s" % ", ".join(
        "%s %.3f" % (who, statistics.median(values)) for who, values in r["cpu"].items()))
    sys.stdout.flush()


# -- cold: the page cache dropped before every run ------------------------------

DROP_CACHES = "/proc/sys/vm/drop_caches"


def drop_caches():
    """Every clean page of the page cache, dentries and inodes let go."""
    os.sync()
    with open(DROP_CACHES, "w") as f:
        f.write("3\n")


def why_not_cold(work):
    """Why the page cache cannot be dropped here, or None when it can."""
    kind = file_system_type(work)
    if kind in ("tmpfs", "ramfs"):
        return "%s is on %s, which the page cache is (--work)" % (work, kind)
    if os.geteuid() != 0:
        return "dropping the page cache needs root"
    try:
        drop_caches()
    except OSError as e:
        return "%s is not writable (%s)" % (DROP_CACHES, e.strerror)
    return None


def cold_reset(tree):
    """The tree as generated (outputs deleted, nothing left dirty), warm
    memory (see WARM_MEMORY), and then nothing of it in the cache."""
    for root, _dirs, files in os.walk(tree):
        for name in files:
            if name.endswith(".extracted"):
                os.unlink(os.path.join(root, name))
    os.sync()
    warm_memory()
    drop_caches()


def bench_cold(args, programs, work, available):
    """The cold section, for every processor count."""
    tree, summary, _title = tree_for("many-small", args, work)
    title = "many-small, cold (page cache dropped before every run): %s files of 1-64 KiB, " \
        "%s folders five deep" % ("{:,}".format(summary["files"]),
                                  "{:,}".format(summary["folders"]))
    cmds = {"quarvel": [programs["quarvel"], tree + "/"],
            "limit-libdeflate": [programs["limit-libdeflate"], tree],
            "pool": commands(programs, tree)["pool"]}
    if "before" in programs:
        cmds["before"] = [programs["before"], tree + "/"]
    others = [n for n in cmds if n != "quarvel" and (not args.only or n in args.only)]
    extra, envs = variants(args, programs, tree)
    cmds.update(extra)
    pairs_of = [("quarvel", n) for n in others]
    for subject in extra:
        if subject != REFERENCE or 0 in args.workers:
            pairs_of += [(subject, n) for n in others if n != "pool"]
        pairs_of.append((subject, "quarvel"))
    blocks, expected = [], None
    for k, count in enumerate(args.processors):
        cpus = available[:count]
        label = cpu_label(cpus, available)
        what = "cold, %s" % label
        # Everyone leaves the same outputs (checked on a warm cache).
        expected = check_outputs(["quarvel"] + list(extra) + others, cmds, envs, tree, work,
                                 cpus, expected, what)
        runs, pairs = time_pairs(pairs_of, cmds, envs, tree, work, cpus, args, "cold", 7,
                                 cold_reset, what)
        reset(tree)
        block = {"section": "cold", "tree": "many-small", "title": title, "summary": summary,
                 "processors": count, "cpus": cpus, "label": label, "runs": runs,
                 "pairs": pairs, "instructions": {},
                 "rss_bound_kib": (11 * summary["largest_stored"] + 16 * 1024 * 1024) // 1024,
                 "before": args.before}
        report_block(block)
        blocks.append(block)
    return blocks


# -- webdav: quarvel on an rclone WebDAV mount ----------------------------------

WEBDAV_TREE = REPLACE_TREES["many-small"]
ZLIB_DEFAULT = b"\x78\x9c"


def why_not_webdav():
    """What the WebDAV runs lack here, or None."""
    missing = [tool for tool in ("rclone", "fusermount3") if shutil.which(tool) is None]
    if missing:
        return "%s not installed (bench/setup.sh installs them)" % ", ".join(missing)
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    return None


def rclone_env():
    """This environment without proxies for the loopback address."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1"
    return env


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def death_signal(number):
    """A preexec_fn: the child gets `number` when this script ends, however
    it ends (PR_SET_PDEATHSIG)."""
    def arrange():
        try:
            ctypes.CDLL(None, use_errno=True).prctl(1, number)
        except (OSError, AttributeError):
            pass
    return arrange


def http_request(port, method, path, headers=None):
    """One request to 127.0.0.1 (no proxy); returns (status, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def mounted(path):
    """Whether something is mounted on `path` (a dead FUSE mount included,
    which os.path.ismount cannot see)."""
    path = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        for line in f:
            point = line.split()[1]
            for code in ("\\040", "\\011", "\\012", "\\134"):
                point = point.replace(code, chr(int(code[1:], 8)))
            if point == path:
                return True
    return False


class Rclone:
    """One rclone process, started here and stopped by its process id."""

    def __init__(self, name, argv, work, env, dying):
        self.name = name
        self.log_path = os.path.join(work, name + ".log")
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT,
            env=env, preexec_fn=death_signal(dying))

    def alive(self):
        return self.process.poll() is None

    def log_tail(self, lines=20):
        try:
            with open(self.log_path, "rb") as f:
                text = f.read().decode(errors="replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    def stop(self, wait=10):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log_file.close()


def start_server(served, work, env, wait_seconds=20):
    """rclone serve webdav of `served` on a free port of 127.0.0.1; returns
    the process and its port once it answers a PROPFIND."""
    for _ in range(3):  # a port taken between probing and binding: try another
        port = free_port()
        server = Rclone("server", ["rclone", "serve", "webdav", served,
                                   "--addr", "127.0.0.1:%d" % port,
                                   "--config", os.path.join(work, "rclone.conf")],
                        work, env, signal.SIGKILL)
        deadline = time.monotonic() + wait_seconds
        while time.monotonic() < deadline and server.alive():
            try:
                status, body = http_request(port, "PROPFIND", "/", {"Depth": "1"})
                if status == 207 and b"multistatus" in body:
                    return server, port
                raise SystemExit("webdav: PROPFIND / answered %d, not a WebDAV multistatus" %
                                 status)
            except OSError:
                time.sleep(0.1)
        log_text = server.log_tail()
        server.stop()
    raise SystemExit("webdav: the server did not come up within %d s:\n%s" % (wait_seconds,
                                                                             log_text))


def start_mount(port, mount_point, cache, work, env, wait_seconds=20):
    """rclone mount of the server on `mount_point`, with its writes cached in
    `cache` and its remote control on a free port; returns the process and
    that port once the mount is there."""
    for _ in range(3):
        rc_port = free_port()
        # SIGTERM when this script dies: rclone then unmounts.
        mount = Rclone("mount", ["rclone", "mount", ":webdav:", mount_point,
                                 "--webdav-url", "http://127.0.0.1:%d/" % port,
                                 "--vfs-cache-mode", "writes", "--cache-dir", cache,
                                 "--contimeout", "5s", "--timeout", "30s",
                                 "--rc", "--rc-addr", "127.0.0.1:%d" % rc_port, "--rc-no-auth",
                                 "--config", os.path.join(work, "rclone.conf")],
                       work, env, signal.SIGTERM)
        deadline = time.monotonic() + wait_seconds
        while time.monotonic() < deadline and mount.alive():
            if mounted(mount_point) and os.listdir(mount_point):
                try:
                    http_request(rc_port, "POST", "/rc/noop")
                    return mount, rc_port
                except OSError:
                    pass
            time.sleep(0.1)
        log_text = mount.log_tail()
        unmount(mount, mount_point)
    raise SystemExit("webdav: the mount did not come up within %d s:\n%s" % (wait_seconds,
                                                                            log_text))


def wait_for_uploads(rc_port, timeout):
    """Waits until the mount has no upload queued or under way, seen twice a
    second apart (a file closed last may reach rclone a moment after the
    program that closed it has ended). rclone uploads a written file a few
    seconds after it is closed, and exits at unmount without uploading what
    is still queued: it would stay in the cache folder."""
    deadline = time.monotonic() + timeout
    quiet = 0
    while True:
        status, body = http_request(rc_port, "POST", "/vfs/stats")
        if status != 200:
            raise SystemExit("webdav: vfs/stats answered %d" % status)
        cache = json.loads(body)["diskCache"]
        if cache.get("erroredFiles"):
            raise SystemExit("webdav: the mount failed to upload %d files" %
                             cache["erroredFiles"])
        quiet = quiet + 1 if cache["uploadsInProgress"] + cache["uploadsQueued"] == 0 else 0
        if quiet >= 2:
            return
        if time.monotonic() > deadline:
            raise SystemExit("webdav: uploads still pending after %d s" % timeout)
        time.sleep(1 if quiet else 0.5)


def unmount(mount, mount_point, wait=60):
    """Unmounts (waiting out a busy mount for a while, then detaching it)
    and stops the mount's rclone; True when the plain unmount worked."""
    clean = False
    for _ in range(20):
        if not mounted(mount_point):
            break
        if subprocess.call(["fusermount3", "-u", mount_point], stderr=subprocess.DEVNULL) == 0:
            clean = True
            break
        time.sleep(0.5)
    else:
        log("webdav: %s stays busy, detached" % mount_point)
        subprocess.call(["fusermount3", "-uz", mount_point], stderr=subprocess.DEVNULL)
    if mount is not None:
        if mount.alive():
            try:
                mount.process.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                pass
        mount.stop()
    return clean


def file_digests(tree):
    """{path relative to tree: sha256 of its content} of every file."""
    found = {}
    for root, _dirs, files in os.walk(tree):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, tree)] = hashlib.sha256(f.read()).hexdigest()
    return found


def expected_digests(master):
    """What the served folder must hold after a run: every input as it was,
    and beside each one that begins 78 9C its <name>.extracted with what
    Python's zlib makes of it."""
    expected = {}
    for root, _dirs, files in os.walk(master):
        for name in files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, master)
            with open(path, "rb") as f:
                data = f.read()
            expected[relative] = hashlib.sha256(data).hexdigest()
            if data[:2] == ZLIB_DEFAULT:
                expected[relative + ".extracted"] = hashlib.sha256(
                    zlib.decompress(data)).hexdigest()
    return expected


def check_served(served, expected):
    """What is wrong with the served folder (empty when nothing is)."""
    found = file_digests(served)
    problems = []
    missing = sorted(set(expected) - set(found))
    extra = sorted(set(found) - set(expected))
    wrong = sorted(p for p in set(found) & set(expected) if found[p] != expected[p])
    for what, paths in (("missing", missing), ("unexpected", extra), ("wrong content", wrong)):
        if paths:
            problems.append("%d %s (%s%s)" % (len(paths), what, ", ".join(paths[:3]),
                                              ", ..." if len(paths) > 3 else ""))
    return problems


def webdav_run(argv, env, master, expected, args, work, cpus):
    """One run of `argv` (with the mount's path as its last argument) on a
    mount of a fresh copy of the tree, on the processors `cpus`; its wall
    and processor times and what is wrong with the served folder
    afterwards."""
    base = os.path.join(work, "webdav")
    served = os.path.join(base, "served")
    mount_point = os.path.join(base, "mount")
    cache = os.path.join(base, "cache")
    os.makedirs(mount_point, exist_ok=True)
    if mounted(mount_point):
        unmount(None, mount_point)
    if mounted(mount_point):
        raise SystemExit("webdav: %s is still mounted" % mount_point)
    shutil.rmtree(cache, ignore_errors=True)
    fresh_copy(master, served)
    renv = rclone_env()
    server = mount = None
    try:
        server, port = start_server(served, base, renv)
        mount, rc_port = start_mount(port, mount_point, cache, base, renv)
        result = run(argv + [mount_point + "/"], work, env, timeout=args.webdav_timeout,
                     cpus=cpus)
        wait_for_uploads(rc_port, args.webdav_timeout)
        if not unmount(mount, mount_point):
            raise SystemExit("webdav: %s did not unmount cleanly" % mount_point)
        mount = None
    except BaseException:
        for process in (mount, server):
            if process is not None and process.log_tail():
                log("webdav: the %s's log ends:\n%s" % (process.name, process.log_tail()))
        raise
    finally:
        if mount is not None:
            unmount(mount, mount_point)
        if server is not None:
            server.stop()
    return result["wall"], result["cpu"], check_served(served, expected)


def bench_webdav(args, programs, work, available):
    """The webdav section, for every processor count."""
    return [webdav_block(args, programs, work, available[:count], available)
            for count in args.processors]


def webdav_block(args, programs, work, cpus, available):
    name, extra = WEBDAV_TREE
    master, summary = shape_tree(work, "many-small", args, name, extra)
    os.makedirs(os.path.join(work, "webdav"), exist_ok=True)
    open(os.path.join(work, "webdav", "rclone.conf"), "w").close()  # no user configuration
    expected = expected_digests(master)
    cmds = {"quarvel": [programs["quarvel"]]}
    envs = {}
    if "before" in programs:
        other = "before"
        cmds[other] = [programs["before"]]
    else:
        other = variant(0)
        log("webdav: no --before given: quarvel is paired against %s" % other)
        cmds[other] = [programs["quarvel"]]
        envs[other] = dict(os.environ, **{WORKERS: "0"})
    label = cpu_label(cpus, available)
    ratios, times, cpu, problems = [], [], {}, []
    for i in range(args.pairs or 3):
        order = ["quarvel", other] if i % 2 == 0 else [other, "quarvel"]
        pair = {}
        for who in order:
            pair[who], used, wrong = webdav_run(cmds[who], envs.get(who), master, expected, args,
                                                work, cpus)
            cpu.setdefault(who, []).append(used)
            for text in wrong:
                problems.append("%s, pair %d: %s" % (who, i + 1, text))
                log("webdav: %s" % problems[-1])
            log("webdav: pair %d: %s done, outputs %s" % (i + 1, who,
                                                         "wrong" if wrong else "correct"))
        ratios.append(pair[other] / pair["quarvel"])
        times.append(pair)
        log("webdav, %s: %s / quarvel pair %d: %.3f" % (label, other, i + 1, ratios[-1]))
    shutil.rmtree(os.path.join(work, "webdav", "served"), ignore_errors=True)
    shutil.rmtree(os.path.join(work, "webdav", "cache"), ignore_errors=True)
    result = {"section": "webdav", "files": summary["files"], "zlib": summary["zlib"],
              "against": other, "before": args.before if other == "before" else None,
              "ratios": ratios, "times": times, "cpu": cpu, "problems": problems,
              "processors": len(cpus), "cpus": cpus, "label": label}
    report_webdav(result)
    return result


def report_webdav(result):
    print()
    print("On an rclone WebDAV mount (--vfs-cache-mode writes), many-small; %s:" %
          result.get("label", "all processors"))
    if "skipped" in result:
        print("skipped: %s" % result["skipped"])
        return
    against = result["against"]
    if against == "before":
        against = "before (%s)" % result["before"]
    print("| files (zlib) | against | speedup (its time / quarvel's): median (range) | pairs "
          "| outputs correct |")
    print("|---|---|---|---|---|")
    print("| %d (%d) | %s | %s | %d | %s |" % (result["files"], result["zlib"], against,
                                            describe(result["ratios"]), len(result["ratios"]),
                                            "no" if result["problems"] else "yes"))
    print("processor s, median: %s" % ", ".join(
        "%s %.3f" % (who, statistics.median(values)) for who, values in result["cpu"].items()))
    for text in result["problems"]:
        print("wrong: %s" % text)
    sys.stdout.flush()


SECTIONS = ("plain", "replace", "cold", "webdav", "million")
SECTION_GROUPS = {"both": ("plain", "replace"), "all": ("plain", "replace", "cold", "webdav")}


def choices(text, names, groups, what):
    """A comma-separated list of names and groups of names, in order, each
    once."""
    chosen = []
    for word in text.split(","):
        if word not in names and word not in groups:
            raise argparse.ArgumentTypeError(
                "%r is no %s: %s" % (word, what, ", ".join(tuple(names) + tuple(groups))))
        chosen += [x for x in groups.get(word, (word,)) if x not in chosen]
    return chosen


def sections(text):
    """--section: a section, "both", "all", or a comma-separated list."""
    return choices(text, SECTIONS, SECTION_GROUPS, "section")


def shapes(text):
    """--shape: a tree of the plain section, "both", "all", or a list."""
    return choices(text, SHAPES, SHAPE_GROUPS, "shape")


def worker_counts(text):
    counts = [int(x) for x in text.split(",")]
    if any(n < 0 for n in counts):
        raise argparse.ArgumentTypeError("worker counts are 0 or more")
    return counts


def processor_counts(text):
    """--processors: "all" or counts of processors, comma-separated."""
    available = len(os.sched_getaffinity(0))
    counts = []
    for word in text.split(","):
        try:
            n = available if word == "all" else int(word)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is neither all nor a number" % word)
        if not 1 <= n <= available:
            raise argparse.ArgumentTypeError("%d processors: this run may use 1 to %d" %
                                             (n, available))
        if n not in counts:
            counts.append(n)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", type=shapes, default=shapes("all"),
                        metavar="many-small|mid-size|few-large|one-folder|both|all[,...]",
                        help="the trees of the plain section (all by default; both: many-small "
                             "and few-large); the replace section takes many-small and "
                             "few-large of them")
    parser.add_argument("--pairs", type=int, default=None,
                        help="pairs per fast program (default 7; 3 in the webdav section, 1 in "
                             "the million section)")
    parser.add_argument("--slow-pairs", type=int, default=3, help="pairs per shell loop")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quarvel-bench"))
    parser.add_argument("--pairs-for", type=lambda s: {k: int(v) for k, v in
                                                       (x.split("=") for x in s.split(","))},
                        default={"many-small:zlib-flate-loop": 1,
                                 "one-folder:zlib-flate-loop": 1},
                        help="pairs for single programs, as NAME=N or TREE:NAME=N, "
                             "comma-separated (default: many-small:zlib-flate-loop=1,"
                             "one-folder:zlib-flate-loop=1, as that loop takes minutes a run "
                             "there)")
    parser.add_argument("--only", type=lambda s: s.split(","), default=None,
                        help="compare with these programs only (comma-separated; quarvel and "
                             "its variants run in any case)")
    parser.add_argument("--no-callgrind", dest="callgrind", action="store_false")
    parser.add_argument("--section", type=sections, default=sections("both"),
                        metavar="plain|replace|both|cold|webdav|all|million[,...]",
                        help="the plain comparisons, the --replace ones, both (the default), "
                             "the cold-cache ones, the ones on a WebDAV mount, all of these, "
                             "or the plain ones on a tree of a million files (only when named)")
    parser.add_argument("--processors", type=processor_counts, default=processor_counts("all"),
                        metavar="all|N[,M...]",
                        help="run every program on all the processors this run may use, or on "
                             "the first N of them (taskset), a table for each (default all)")
    parser.add_argument("--replace-pairs", type=int, default=5, help="pairs per --replace row")
    parser.add_argument("--before", metavar="REV",
                        help="also time quarvel as built from this git revision (in every "
                             "section)")
    parser.add_argument("--workers", type=worker_counts, default=[], metavar="N[,M...]",
                        help="also time quarvel with QUARVEL_WORKERS set to each of these, as "
                             "quarvel[workers=N] (plain, cold and million sections)")
    parser.add_argument("--files", type=int, default=None,
                        help="trees of small files (many-small, one-folder, million, and those "
                             "of the replace and webdav sections) of this many files (a quick "
                             "trial)")
    parser.add_argument("--webdav-timeout", type=int, default=600, metavar="SECONDS",
                        help="longest a run on the WebDAV mount may take (default 600)")
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    for name in (WORKERS, RUN_REPORT):
        if name in os.environ:
            log("%s=%s in the environment is dropped (--workers adds variants; the run reports "
                "go to the work directory)" % (name, os.environ.pop(name)))
    if "webdav" in args.section:
        # A SIGTERM still unmounts and stops the rclone processes (finally).
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    available = sorted(os.sched_getaffinity(0))
    os.makedirs(args.work, exist_ok=True)
    programs = build(args.work)
    if args.before:
        programs["before"] = build_before(args.before, args.work)
    blocks = []

    def save():
        with open(os.path.join(args.work, "results.json"), "w") as f:
            json.dump({"before": args.before, "blocks": blocks}, f, indent=1)

    if "plain" in args.section:
        for shape in args.shape:
            blocks += bench_tree(shape, args, programs, args.work, available)
            save()
    if "replace" in args.section:
        kind = file_system_type(args.work)
        if kind in ("tmpfs", "ramfs"):
            raise SystemExit("the --replace runs need a real disk: %s is on %s (--work)" %
                             (args.work, kind))
        chosen = [shape for shape in args.shape if shape in REPLACE_TREES]
        if not chosen:
            log("replace: none of the shapes chosen has a replace tree (%s)" %
                ", ".join(REPLACE_TREES))
        for shape in chosen:
            blocks += bench_replace(shape, args, programs, args.work, available)
            save()
    if "cold" in args.section:
        why = why_not_cold(args.work)
        if why:
            log("cold: skipped: %s" % why)
            print()
            print("many-small, cold: skipped: %s" % why)
        else:
            blocks += bench_cold(args, programs, args.work, available)
            save()
    failed = False
    if "webdav" in args.section:
        why = why_not_webdav()
        if why:
            log("webdav: skipped: %s" % why)
            report_webdav({"skipped": why})
        else:
            found = bench_webdav(args, programs, args.work, available)
            failed = any(block["problems"] for block in found)
            blocks += found
            save()
    if "million" in args.section:
        blocks += bench_tree("million", args, programs, args.work, available)
        save()
    save()
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
