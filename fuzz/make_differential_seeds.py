#!/usr/bin/env python3
"""Writes the seed inputs of the differential fuzz target (see
inflate_differential.cpp for what the first byte means) into
fuzz/corpus/inflate_differential."""

import os
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "inflate_differential")


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, count):  # values: least significant bit first
        self.bits += [(value >> i) & 1 for i in range(count)]

    def code(self, code, length):  # Huffman codewords: most significant first
        self.bits += [(code >> i) & 1 for i in range(length - 1, -1, -1)]

    def data(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(sum(b[i + j] << j for j in range(8)) for i in range(0, len(b), 8))


def fixed_litlen(w, symbol):
    if symbol < 144:
        w.code(0x30 + symbol, 8)
    elif symbol < 256:
        w.code(0x190 + symbol - 144, 9)
    elif symbol < 280:
        w.code(symbol - 256, 7)
    else:
        w.code(0xC0 + symbol - 280, 8)


def raw(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    return c.compress(data) + c.flush()


def main():
    os.makedirs(HERE, exist_ok=True)
    text = b"".join(b'{"id": %d, "name": "item %d", "tags": ["a", "b"]}\n' % (i, i * 7 % 13)
                    for i in range(60))
    seeds = {
        "level6": b"\x00" + zlib.compress(text, 6),
        "level6-exact-room": b"\x04" + zlib.compress(text, 6),
        "level6-one-short": b"\x05" + zlib.compress(text, 6),
        "level1-trailing": b"\x01" + zlib.compress(text, 1) + b"\x00tail",
        "stored": b"\x02" + zlib.compress(text[:300], 0),
        "empty-no-room": b"\x07" + zlib.compress(b"", 6) + b"\x00",
        "one-byte-no-room": b"\x07" + zlib.compress(b"x", 6) + b"\x00",
        "raw-fixed": b"\x80" + raw(text[:200], 6, zlib.Z_FIXED),
        "raw-rle": b"\x83" + raw(text, 6, zlib.Z_RLE),
        "raw-huffman": b"\x82" + raw(text, 6, zlib.Z_HUFFMAN_ONLY),
        "raw-dynamic": b"\x81" + raw(text * 4, 9),
    }
    # A fixed block with length symbol 286 after a literal.
    w = Bits()
    w.put(1, 1)
    w.put(1, 2)
    fixed_litlen(w, ord("a"))
    fixed_litlen(w, 286)
    w.code(0, 5)
    fixed_litlen(w, 256)
    seeds["raw-fixed-286"] = b"\x80" + w.data()
    for name, data in seeds.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
