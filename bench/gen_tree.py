#!/usr/bin/env python3
"""Makes the benchmark's input trees, the same every time for a given seed.

    gen_tree.py many-small DIR [--files 20000] [--depth 5] [--fanout 4]
                [--folders N] [--size-min 1024] [--size-max 65536]
                [--size-dist uniform|loguniform] [--seed 1]
    gen_tree.py few-large  DIR [--files 6] [--seed 1]

many-small: about 20,000 files of 1 to 64 KiB of text and JSON-like content in
five levels of folders (four subfolders per folder, files in the 1,024 deepest
ones); 90% of them are zlib streams at level 6 (they begin 78 9C), 10% are
left plain. --depth and --fanout set the levels and the subfolders per
folder (--depth 0: every file in DIR itself), --folders fills only the first
N of the deepest folders, and --size-min, --size-max (bytes of content) and
--size-dist (uniform by default; loguniform draws the logarithm of the size
uniformly, so that every doubling holds about as many files) set the sizes:
`--files 300 --size-min 262144 --size-max 8388608 --size-dist loguniform
--depth 2 --fanout 4` is 300 files of 0.25 to 8 MiB in 16 folders.

few-large: a handful of files of 32 to 128 MiB of content, compressed at level
6 with ratios between 3 and 8, so every one fits the tool's tenfold limit.

Every file is written once under one name: no tree has hard links (a file
with several names takes another path through the tool). The content is
drawn from a seeded generator, so it is identical on every machine; the
compressed bytes are whatever the local zlib makes of it at level 6 (the
same for the same zlib release). DIR must not exist yet. A summary (file
and folder counts, sizes, ratios) is printed as one JSON line at the end.
"""

import argparse
import json
import math
import os
import string
import random
import sys
import zlib

KIB = 1024
MIB = 1024 * KIB

SYLLABLES = ("ka lo mi ne ra tu vi zo sa pe di fo gu ha je ki lu ma no pi qu re "
             "si ta ul ve wo xa yu ze an ar en er in on or un al el il ol").split()
LEVELS = ("DEBUG", "INFO", "INFO", "INFO", "WARN", "ERROR")
SERVICES = ("auth", "billing", "search", "storage", "gateway", "mailer", "sync")


def make_words(rng, count):
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4))))
    return sorted(words)


class Writer:
    """Text in the shapes that sit in such trees: JSON records, log lines and
    prose, with words drawn from a skewed vocabulary. A larger vocabulary and
    more random numbers make it harder to compress."""

    def __init__(self, rng, vocabulary=3000, numbers=0.2, phrases=2000, traces=0.0):
        self.rng = rng
        self.words = make_words(rng, vocabulary)
        # Zipf-like: the word of rank i is drawn with weight 1 / (i + 1).
        total, self.cumulative = 0.0, []
        for i in range(len(self.words)):
            total += 1.0 / (i + 1)
            self.cumulative.append(total)
        self.users = ["_".join(self.pick(2)) for _ in range(200)]
        # Messages repeat, as they do in logs and records: sentences come
        # from a fixed stock, the most common ones far more often.
        self.phrases = [self.fresh_sentence() for _ in range(phrases)]
        self.phrase_weights = []
        total = 0.0
        for i in range(phrases):
            total += 1.0 / (i + 1)
            self.phrase_weights.append(total)
        self.numbers = numbers
        self.traces = traces
        self.clock = 1704067200.0  # 2024-01-01, moving forward line by line
        self.serial = rng.randint(10 ** 6, 10 ** 7)

    def pick(self, k):
        return self.rng.choices(self.words, cum_weights=self.cumulative, k=k)

    def sentence(self):
        return self.rng.choices(self.phrases, cum_weights=self.phrase_weights)[0]

    def fresh_sentence(self):
        return " ".join(self.pick(self.rng.randint(4, 14))).capitalize() + "."

    def number(self):
        if self.rng.random() < self.numbers:
            return str(self.rng.randint(0, 10 ** self.rng.randint(2, 9)))
        return str(self.rng.randint(0, 20))

    def timestamp(self):
        self.clock += self.rng.expovariate(2.0)
        seconds = int(self.clock)
        day, rest = divmod(seconds - 1704067200, 86400)
        return "2024-%02d-%02dT%02d:%02d:%02d.%03dZ" % (
            1 + day // 28 % 12, 1 + day % 28, rest // 3600, rest // 60 % 60, rest % 60,
            int(self.clock * 1000) % 1000)

    def json_record(self):
        r = self.rng
        self.serial += r.randint(1, 3)
        fields = {
            "id": self.serial,
            "user": r.choice(self.users),
            "created": self.timestamp(),
            "tags": self.pick(r.randint(0, 3)),
            "score": int(self.number()),
            "active": r.random() < 0.7,
            "text": self.sentence(),
        }
        if r.random() < self.traces:
            fields["trace"] = "%016x" % r.getrandbits(64)
        return json.dumps(fields)

    def log_line(self):
        r = self.rng
        extra = " ".join("%s=%s" % (w, self.number()) for w in self.pick(r.randint(0, 3)))
        if r.random() < self.traces:
            extra += " trace=%016x" % r.getrandbits(64)
        return "%s %-5s %s[%d]: %s %s" % (self.timestamp(), r.choice(LEVELS), r.choice(SERVICES),
                                          1000 + self.serial % 7, self.sentence(), extra)

    def paragraph(self):
        return " ".join(self.sentence() for _ in range(self.rng.randint(2, 7)))

    def pool(self, size):
        """About `size` bytes of mixed content, in runs of one kind of line."""
        parts, total = [], 0
        kinds = (self.json_record, self.log_line, self.paragraph)
        while total < size:
            kind = self.rng.choice(kinds)
            for _ in range(self.rng.randint(5, 60)):
                line = kind() + "\n"
                parts.append(line)
                total += len(line)
        return "".join(parts).encode()[:size]


def take(rng, pool, length):
    """`length` bytes of the pool from a random line start (wrapping round)."""
    start = pool.find(b"\n", rng.randrange(len(pool))) + 1
    out = bytearray()
    while len(out) < length:
        out += pool[start:start + length - len(out)]
        start = 0
    return bytes(out)


def many_small(root, files, seed, folders_used=None, depth=5, fanout=4, size_min=1 * KIB,
               size_max=64 * KIB, size_dist="uniform"):
    rng = random.Random(seed)
    pool = Writer(rng).pool(16 * MIB)
    leaves = []

    def folders(path, level):
        if level == depth:
            leaves.append(path)
            return
        for i in range(fanout):
            folders(os.path.join(path, "%s%d" % (string.ascii_lowercase[level % 26], i)),
                    level + 1)

    folders(root, 0)
    if folders_used:
        leaves = leaves[:folders_used]
    for leaf in leaves:
        os.makedirs(leaf)
    stats = {"files": 0, "zlib": 0, "plain": 0, "content": 0, "stored": 0,
             "folders": sum(1 for _ in os.walk(root)), "largest_stored": 0}
    suffixes = (".json", ".log", ".txt", ".dat")
    low, high = math.log(size_min), math.log(size_max)
    for n in range(files):
        if size_dist == "loguniform":
            length = min(size_max, max(size_min, round(math.exp(rng.uniform(low, high)))))
        else:
            length = rng.randint(size_min, size_max)
        content = take(rng, pool, length)
        compressed = rng.random() < 0.9
        data = zlib.compress(content, 6) if compressed else content
        if compressed:
            assert data[:2] == b"\x78\x9c" and len(content) <= 10 * len(data)
        name = "item-%05d%s" % (n, rng.choice(suffixes))
        with open(os.path.join(leaves[n % len(leaves)], name), "xb") as f:
            f.write(data)
        stats["files"] += 1
        stats["zlib" if compressed else "plain"] += 1
        stats["content"] += len(content)
        stats["stored"] += len(data)
        stats["largest_stored"] = max(stats["largest_stored"], len(data))
    return stats


# Content settings for the large files: a richer or poorer vocabulary and more
# or fewer numbers move the ratio across the 3 to 8 range.
LARGE = (
    (32, dict(vocabulary=60000, phrases=100000, numbers=1.0, traces=1.0)),
    (48, dict(vocabulary=30000, phrases=30000, numbers=1.0, traces=0.3)),
    (64, dict(vocabulary=10000, phrases=5000, numbers=0.3)),
    (80, dict(vocabulary=3000, phrases=800, numbers=0.3)),
    (96, dict(vocabulary=3000, phrases=400, numbers=0.0)),
    (128, dict(vocabulary=1000, phrases=250, numbers=0.3)),
)

def few_large(root, files, seed):
    rng = random.Random(seed)
    os.makedirs(root)
    stats = {"files": 0, "zlib": 0, "plain": 0, "content": 0, "stored": 0, "ratios": []}
    for n in range(files):
        mib, settings = LARGE[n % len(LARGE)]
        pool = Writer(random.Random(rng.random()), **settings).pool(8 * MIB)
        parts, total, length = [], 0, mib * MIB
        while total < length:
            part = take(rng, pool, min(rng.randint(256 * KIB, 2 * MIB), length - total))
            parts.append(part)
            total += len(part)
        content = b"".join(parts)
        data = zlib.compress(content, 6)
        ratio = len(content) / len(data)
        assert data[:2] == b"\x78\x9c" and 3 <= ratio <= 8, ratio
        with open(os.path.join(root, "large-%d.json" % n), "xb") as f:
            f.write(data)
        stats["files"] += 1
        stats["zlib"] += 1
        stats["content"] += len(content)
        stats["stored"] += len(data)
        stats["ratios"].append(round(ratio, 2))
    stats["largest_stored"] = max(os.path.getsize(os.path.join(root, n)) for n in os.listdir(root))
    return stats


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("shape", choices=("many-small", "few-large"))
    parser.add_argument("dir")
    parser.add_argument("--files", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--folders", type=int, help="many-small: fill only this many of the "
                        "deepest folders (all of them by default)")
    parser.add_argument("--depth", type=int, default=5,
                        help="many-small: levels of folders below DIR (default 5; 0: the files "
                        "in DIR itself)")
    parser.add_argument("--fanout", type=int, default=4,
                        help="many-small: subfolders per folder (default 4)")
    parser.add_argument("--size-min", type=int, default=1 * KIB,
                        help="many-small: least content of a file in bytes (default 1024)")
    parser.add_argument("--size-max", type=int, default=64 * KIB,
                        help="many-small: most content of a file in bytes (default 65536)")
    parser.add_argument("--size-dist", choices=("uniform", "loguniform"), default="uniform",
                        help="many-small: how sizes are drawn between the two (default uniform)")
    args = parser.parse_args()
    if os.path.exists(args.dir):
        sys.exit("gen_tree: %s exists already" % args.dir)
    if args.depth < 0 or args.fanout < 1 or not 0 < args.size_min <= args.size_max:
        sys.exit("gen_tree: --depth is 0 or more, --fanout 1 or more, and 0 < --size-min <= "
                 "--size-max")
    if args.shape == "many-small":
        stats = many_small(args.dir, args.files or 20000, args.seed, args.folders, args.depth,
                           args.fanout, args.size_min, args.size_max, args.size_dist)
    else:
        stats = few_large(args.dir, args.files or 6, args.seed)
    stats["shape"] = args.shape
    print(json.dumps(stats))


if __name__ == "__main__":
    main()
