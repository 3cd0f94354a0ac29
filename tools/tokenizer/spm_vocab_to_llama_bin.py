#!/usr/bin/env python3
"""Converts a SentencePiece vocabulary export into the binary llama vocabulary.

usage: spm_vocab_to_llama_bin.py VOCAB_EXPORT OUT.bin
VOCAB_EXPORT is `spm_export_vocab --output_format=vocab`: one "piece<TAB>score" per line, in id order.
Output (little-endian): u32 magic, u32 version, i32 n_vocab, six i32 zeros, then per piece
u32 length, the text bytes, f32 score. "▁" becomes a space; "<0xNN>" byte pieces become that raw byte;
control and user-defined pieces keep their literal text.
"""
import re
import struct
import sys

MAGIC = 0x6C6C7663  # any value: the loader does not check it
VERSION = 1
BYTE_PIECE = re.compile(r"^<0x([0-9A-F]{2})>$")


def piece_bytes(piece):
    m = BYTE_PIECE.match(piece)
    if m:
        return bytes([int(m.group(1), 16)])
    return piece.replace("\u2581", " ").encode("utf-8")


def write_llama_bin(path, entries):
    """Writes (text bytes, score) entries, in id order, as a binary llama vocabulary."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IIi6i", MAGIC, VERSION, len(entries), 0, 0, 0, 0, 0, 0))
        for text, score in entries:
            out.write(struct.pack("<I", len(text)) + text + struct.pack("<f", score))


def main():
    entries = []
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            piece, score = line.rsplit("\t", 1)
            entries.append((piece_bytes(piece), float(score)))
    write_llama_bin(sys.argv[2], entries)


if __name__ == "__main__":
    main()
