#!/usr/bin/env python3
"""Quarvel against what users run today and against the machine's limit.

    bench/run.sh [--shape many-small|few-large|both] [--pairs N] [--slow-pairs N]
                 [--pairs-for NAME=N,...] [--work DIR] [--only NAME,...] [--no-callgrind]

For each shape it makes the tree (once; kept in the work directory), builds
quarvel and the limit programs, checks that every program leaves the same
outputs, then times quarvel against each other program in pairs: the two
run one after the other, in alternating order, every run on a tree reset to
its inputs alone (outputs deleted, then sync), on a warm cache. It prints,
per program, the median and range of the paired ratios, quarvel's peak
resident memory against its bound, and the instructions per file that
callgrind counts for the C++ programs (stable where wall time is not).

Times are never shown alone: only ratios measured side by side.
"""

import argparse
import hashlib
import json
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
        "limit-libdeflate-probe": (["-DLIMIT_LIBDEFLATE", "-DLIMIT_HUGE_PAGES",
                                          "-DLIMIT_PROBE_CALLS"], ["-ldeflate"]),
    }
    for name, (defines, libraries) in variants.items():
        out = os.path.join(work, name)
        subprocess.run(["c++"] + CXXFLAGS + defines + ["-o", out, source] + libraries,
                       check=True)
        programs[name] = out
    return programs


def make_tree(work, shape):
    """The tree of a shape, made again only when the generator changed."""
    generator = os.path.join(HERE, "gen_tree.py")
    with open(generator, "rb") as f:
        stamp = hashlib.sha256(f.read()).hexdigest()[:16]
    tree = os.path.join(work, shape)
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
    result = subprocess.run([sys.executable, generator, shape, tree], check=True,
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
        "limit-libdeflate-probe": [programs["limit-libdeflate-probe"], tree],
    }


def reset(tree):
    """The tree as generated: every output deleted, nothing left dirty, and
    every input read once more, so that each run starts on a warm cache (some
    machines drop cached pages that sit unused for a while)."""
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
    ("many-small", "limit-libdeflate"): ("<=", 1.15),
    ("few-large", "python"): (">=", 2.0),
    ("few-large", "pigz-loop"): (">=", 1.3),
    ("few-large", "zlib-flate-loop"): (">=", 1.3),
    ("few-large", "limit-libdeflate"): ("<=", 1.15),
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
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    programs = build(args.work)
    shapes = ["many-small", "few-large"] if args.shape == "both" else [args.shape]
    results = [bench_shape(shape, args, programs, args.work) for shape in shapes]
    with open(os.path.join(args.work, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    report(results)


if __name__ == "__main__":
    main()
