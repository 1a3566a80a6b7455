#!/usr/bin/env python3
"""Quarvel against what users run today and against the machine's limit.

    bench/run.sh [--shape many-small|few-large|both] [--pairs N] [--slow-pairs N]
                 [--pairs-for NAME=N,...] [--work DIR] [--only NAME,...] [--no-callgrind]
                 [--section plain|replace|both] [--replace-pairs N] [--before REV]

For each shape it makes the tree (once; kept in the work directory), builds
quarvel and the limit programs, checks that every program leaves the same
outputs, then times quarvel against each other program in pairs: the two
run one after the other, in alternating order, every run on a tree reset to
its inputs alone (outputs deleted, then sync), on a warm cache and warm
memory. It prints,
per program, the median and range of the paired ratios, quarvel's peak
resident memory against its bound, and the instructions per file that
callgrind counts for the C++ programs (stable where wall time is not).

Times are never shown alone: only ratios measured side by side.

The replace section times `quarvel --replace` on a real disk (the work
directory must not be a tmpfs), on its own trees: many-small with 2,000
files in 120 folders (the full 20,000 would take minutes per run with file
by file flushing), and few-large. Every run starts from a fresh copy of the
tree, flushed to disk and read once. It is paired against: the floor (a
plain run followed by one `sync`: the same bytes written and flushed once),
the limit program renaming each output over its original unflushed and
calling sync once at the end (the same, plus deleting the originals), a
plain run, the limit program flushing file by file (fsync of the output and
of its folder, then a rename over the original), and a Python script that
renames over the original without flushing anything. With --before REV, that
revision of quarvel is built too and paired against the floor and against
the current one.
"""

import argparse
import ctypes
import hashlib
import json
import mmap
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
CXXFLAGS = ["-std=c++17", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Werror"]


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def build(work):
    """quarvel (the project's own build) and the limit programs."""
    subprocess.run(["cmake", "--preset", "linux"], cwd=TOP, check=True, stdout=subprocess.DEVNULL)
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
    with open(stamp_file, "w") as f:
        json.dump({"stamp": stamp, "summary": summary}, f)
    return tree, summary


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
    }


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


def run(argv, work):
    """Wall time in seconds and peak resident memory in KiB of one run.

    The peak comes from GNU time, a small process of its own: a child that
    Python starts directly would be charged with Python's own peak, which the
    kernel carries over into the program it executes."""
    report = os.path.join(work, "time.out")
    start = time.perf_counter()
    status = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", report] + argv,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit("%s failed with status %d" % (argv[0], status))
    with open(report) as f:
        return elapsed, int(f.read().split()[-1])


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


def bench_shape(shape, args, programs, work):
    tree, summary = make_tree(work, shape)
    files = summary["files"]
    largest = summary.get("largest_stored")
    if largest is None:
        largest = max(os.path.getsize(os.path.join(r, n))
                      for r, _d, fs in os.walk(tree) for n in fs if not n.endswith(".extracted"))
    cmds = commands(programs, tree)
    names = [n for n in cmds if n != "quarvel" and (not args.only or n in args.only)]

    # Warm the cache, and check that everyone leaves the same outputs.
    expected = None
    for name in ["quarvel"] + names:
        reset(tree)
        run(cmds[name], work)
        got = digest(tree)
        if expected is None:
            expected = got
            log("%s: quarvel leaves %d outputs" % (shape, got[1]))
        elif got != expected:
            raise SystemExit("%s leaves other outputs than quarvel (%d against %d)" %
                             (name, got[1], expected[1]))

    rows = []
    quarvel_rss = []
    for name in names:
        slow = name.endswith("-loop")
        pairs = args.slow_pairs if slow else args.pairs
        pairs = args.pairs_for.get("%s:%s" % (shape, name), args.pairs_for.get(name, pairs))
        ratios, rss = [], []
        for i in range(pairs):
            order = ["quarvel", name] if i % 2 == 0 else [name, "quarvel"]
            times = {}
            for who in order:
                reset(tree)
                times[who], peak = run(cmds[who], work)
                if who == "quarvel":
                    quarvel_rss.append(peak)
                else:
                    rss.append(peak)
            ratios.append(times[name] / times["quarvel"])
            log("%s: %s pair %d: %.3f" % (shape, name, i + 1, ratios[-1]))
        rows.append({"name": name, "ratios": ratios, "rss_kib": max(rss)})

    instructions = {}
    if args.callgrind:
        for name in ["quarvel", "limit-zlib", "limit-libdeflate"]:
            log("%s: callgrind %s" % (shape, name))
            instructions[name] = callgrind(cmds[name], tree, work, shape + "." + name)
    reset(tree)
    bound_kib = (11 * largest + 16 * 1024 * 1024) // 1024
    return {"shape": shape, "summary": summary, "files": files, "rows": rows,
            "quarvel_rss_kib": max(quarvel_rss) if quarvel_rss else None,
            "rss_bound_kib": bound_kib, "instructions": instructions}


TARGETS = {
    ("many-small", "python"): (">=", 2.0),
    ("many-small", "pigz-loop"): (">=", 35.0),
    ("many-small", "limit-libdeflate"): ("<=", 1.10),
    ("few-large", "python"): (">=", 2.0),
    ("few-large", "pigz-loop"): (">=", 1.3),
    ("few-large", "zlib-flate-loop"): (">=", 1.3),
    ("few-large", "limit-libdeflate"): ("<=", 1.15),
    ("few-large", "limit-libdeflate-hugepages"): ("<=", 1.15),
}


def report(results):
    print("| shape | against | quarvel is N times as fast: median (range) | target | met |")
    print("|---|---|---|---|---|")
    for r in results:
        for row in r["rows"]:
            target = TARGETS.get((r["shape"], row["name"]))
            if row["name"].startswith("limit"):
                # For the limit programs the ratio that matters is quarvel's
                # time over theirs.
                shown = [1 / x for x in row["ratios"]]
                text = "takes %s times as long" % describe(shown)
                met = ""
                if target:
                    met = "yes" if statistics.median(shown) <= target[1] else "no"
                    target = "<= %.2f times as long" % target[1]
            else:
                text = describe(row["ratios"])
                met = ""
                if target:
                    met = "yes" if statistics.median(row["ratios"]) >= target[1] else "no"
                    target = ">= %.1f" % target[1]
            print("| %s | %s | %s | %s | %s |" % (r["shape"], row["name"], text, target or "",
                                                  met))
    print()
    print("| shape | files | quarvel peak RSS | bound: 11 x largest file + 16 MiB | "
          "instructions per file (callgrind): quarvel / limit-zlib / limit-libdeflate |")
    print("|---|---|---|---|---|")
    for r in results:
        ins = r["instructions"]
        per = " / ".join("%.0f" % (ins[n] / r["files"]) if n in ins else "-"
                         for n in ("quarvel", "limit-zlib", "limit-libdeflate"))
        rss = r["quarvel_rss_kib"]
        print("| %s | %d | %s | %.1f MiB | %s |" % (
            r["shape"], r["files"], "%.1f MiB" % (rss / 1024) if rss else "-",
            r["rss_bound_kib"] / 1024, per))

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


def bench_replace(shape, args, programs, work):
    name, extra = REPLACE_TREES[shape]
    master, summary = make_tree(work, shape, name, extra)
    tree = master + ".run"
    cmds = replace_commands(programs, tree)

    # Everyone who replaces leaves the same tree.
    expected = None
    for who in ("quarvel --replace", "limit-replace-fsync", "limit-replace-sync",
                "python-replace", "before --replace"):
        if who not in cmds:
            continue
        fresh_copy(master, tree)
        run(cmds[who], work)
        got = tree_digest(tree)
        if expected is None:
            expected = got
        elif got != expected:
            raise SystemExit("%s leaves another tree than quarvel --replace" % who)

    pairs_of = [("quarvel --replace", other) for other in
                ("floor", "limit-replace-sync", "plain", "limit-replace-fsync", "python-replace",
                 "before --replace")
                if other in cmds]
    if "before --replace" in cmds:
        pairs_of.append(("before --replace", "floor"))
    rows = []
    for subject, other in pairs_of:
        ratios = []
        for i in range(args.replace_pairs):
            order = [subject, other] if i % 2 == 0 else [other, subject]
            times = {}
            for who in order:
                fresh_copy(master, tree)
                times[who], _peak = run(cmds[who], work)
            ratios.append(times[subject] / times[other])
            log("replace %s: %s / %s pair %d: %.3f" % (shape, subject, other, i + 1, ratios[-1]))
        rows.append({"subject": subject, "other": other, "ratios": ratios})
    shutil.rmtree(tree, ignore_errors=True)
    return {"shape": shape, "files": summary["files"], "zlib": summary["zlib"], "rows": rows}


def report_replace(results):
    print("| shape | files (zlib) | program | against | takes N times as long: median (range) "
          "| target | met |")
    print("|---|---|---|---|---|---|---|")
    for r in results:
        for row in r["rows"]:
            target = REPLACE_TARGETS.get(row["other"]) if row["subject"] == "quarvel --replace" \
                else None
            met = ""
            if target:
                met = "yes" if statistics.median(row["ratios"]) <= target else "no"
            print("| %s | %d (%d) | %s | %s | %s | %s | %s |" % (
                r["shape"], r["files"], r["zlib"], row["subject"], row["other"],
                describe(row["ratios"]), "<= %.2f" % target if target else "", met))



def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", choices=("many-small", "few-large", "both"), default="both")
    parser.add_argument("--pairs", type=int, default=7, help="pairs per fast program")
    parser.add_argument("--slow-pairs", type=int, default=3, help="pairs per shell loop")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quarvel-bench"))
    parser.add_argument("--pairs-for", type=lambda s: {k: int(v) for k, v in
                                                       (x.split("=") for x in s.split(","))},
                        default={"many-small:zlib-flate-loop": 1},
                        help="pairs for single programs, as NAME=N or SHAPE:NAME=N, "
                             "comma-separated (default: many-small:zlib-flate-loop=1, as that "
                             "loop takes minutes a run there)")
    parser.add_argument("--only", type=lambda s: s.split(","), default=None,
                        help="compare with these programs only (comma-separated)")
    parser.add_argument("--no-callgrind", dest="callgrind", action="store_false")
    parser.add_argument("--section", choices=("plain", "replace", "both"), default="both",
                        help="the plain comparisons, the --replace ones, or both")
    parser.add_argument("--replace-pairs", type=int, default=5, help="pairs per --replace row")
    parser.add_argument("--before", metavar="REV",
                        help="also time quarvel --replace as built from this git revision")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    programs = build(args.work)
    shapes = ["many-small", "few-large"] if args.shape == "both" else [args.shape]
    results, replace_results = [], []
    if args.section in ("plain", "both"):
        results = [bench_shape(shape, args, programs, args.work) for shape in shapes]
    if args.section in ("replace", "both"):
        kind = file_system_type(args.work)
        if kind in ("tmpfs", "ramfs"):
            raise SystemExit("the --replace runs need a real disk: %s is on %s (--work)" %
                             (args.work, kind))
        if args.before:
            programs["before"] = build_before(args.before, args.work)
        replace_results = [bench_replace(shape, args, programs, args.work) for shape in shapes]
    with open(os.path.join(args.work, "results.json"), "w") as f:
        json.dump({"plain": results, "replace": replace_results}, f, indent=1)
    if results:
        report(results)
    if replace_results:
        if results:
            print()
        print("--replace on %s (%s):" % (args.work, file_system_type(args.work)))
        report_replace(replace_results)


if __name__ == "__main__":
    main()
