#!/usr/bin/env python3
"""Writes the count-prefixed vocabulary of a byte-level BPE vocabulary.

usage: bpe_vocab_to_count_prefixed.py VOCAB.json OUT.bin [ADDED_TOKEN ...]
Output (little-endian): i32 count, then per id 0..count-1 a u32 length and the token's bytes, decoded
from the byte-level alphabet back to raw bytes. Added tokens the vocabulary lacks follow with their
literal UTF-8 text, in the order given.
"""
import json
import struct
import sys


def byte_alphabet():
    """Code point of the character standing for each byte (GPT-2's table)."""
    printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = b
        else:
            table[b] = 256 + extra
            extra += 1
    return {chr(cp): b for b, cp in table.items()}


def main():
    vocab = json.load(open(sys.argv[1], encoding="utf-8"))
    decode = byte_alphabet()
    by_id = {i: t for t, i in vocab.items()}
    if sorted(by_id) != list(range(len(by_id))):
        sys.exit("vocabulary ids are not 0..n-1")
    texts = [bytes(decode[c] for c in by_id[i]) for i in range(len(by_id))]
    texts += [t.encode("utf-8") for t in sys.argv[3:] if t not in vocab]
    with open(sys.argv[2], "wb") as out:
        out.write(struct.pack("<i", len(texts)))
        for t in texts:
            out.write(struct.pack("<I", len(t)) + t)


if __name__ == "__main__":
    main()
