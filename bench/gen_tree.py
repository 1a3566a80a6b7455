#!/usr/bin/env python3
"""Makes the benchmark's input trees, the same every time for a given seed.

    gen_tree.py many-small DIR [--files 20000] [--folders 1024] [--seed 1]
    gen_tree.py few-large  DIR [--files 6] [--seed 1]

many-small: about 20,000 files of 1 to 64 KiB of text and JSON-like content in
five levels of folders (four subfolders per folder, files in the 1,024 deepest
ones); 90% of them are zlib streams at level 6 (they begin 78 9C), 10% are
left plain.

few-large: a handful of files of 32 to 128 MiB of content, compressed at level
6 with ratios between 3 and 8, so every one fits the tool's tenfold limit.

The content is drawn from a seeded generator, so it is identical on every
machine; the compressed bytes are whatever the local zlib makes of it at level
6 (the same for the same zlib release). DIR must not exist yet. A summary
(file counts, sizes, ratios) is printed as one JSON line at the end.
"""

import argparse
import json
import os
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


def many_small(root, files, seed, folders_used=None):
    rng = random.Random(seed)
    pool = Writer(rng).pool(16 * MIB)
    leaves = []

    def folders(path, depth):
        if depth == 5:
            leaves.append(path)
            return
        for i in range(4):
            folders(os.path.join(path, "%s%d" % ("abcde"[depth], i)), depth + 1)

    folders(root, 0)
    if folders_used:
        leaves = leaves[:folders_used]
    for leaf in leaves:
        os.makedirs(leaf)
    stats = {"files": 0, "zlib": 0, "plain": 0, "content": 0, "stored": 0}
    suffixes = (".json", ".log", ".txt", ".dat")
    for n in range(files):
        content = take(rng, pool, rng.randint(1 * KIB, 64 * KIB))
        compressed = rng.random() < 0.9
        data = zlib.compress(content, 6) if compressed else content
        if compressed:
            assert data[:2] == b"\x78\x9c" and len(content) <= 10 * len(data)
        name = "item-%05d%s" % (n, rng.choice(suffixes))
        with open(os.path.join(leaves[n % len(leaves)], name), "wb") as f:
            f.write(data)
        stats["files"] += 1
        stats["zlib" if compressed else "plain"] += 1
        stats["content"] += len(content)
        stats["stored"] += len(data)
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
        with open(os.path.join(root, "large-%d.json" % n), "wb") as f:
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
                        "deepest folders (all 1,024 by default)")
    args = parser.parse_args()
    if os.path.exists(args.dir):
        sys.exit("gen_tree: %s exists already" % args.dir)
    if args.shape == "many-small":
        stats = many_small(args.dir, args.files or 20000, args.seed, args.folders)
    else:
        stats = few_large(args.dir, args.files or 6, args.seed)
    stats["shape"] = args.shape
    print(json.dumps(stats))


if __name__ == "__main__":
    main()
