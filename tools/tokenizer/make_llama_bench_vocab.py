#!/usr/bin/env python3
"""Writes a 32,000-entry binary llama vocabulary for the tokenizer benchmark, built from the GPT-2
vocabulary and merges of the test data (no model is downloaded).

usage: make_llama_bench_vocab.py VOCAB.json MERGES.txt OUT.bin [EXTRA_CHARS.txt]

Layout as a SentencePiece BPE model with byte fallback has it: <unk>, <s>, </s>, <pad>, the role
tags, the 256 byte pieces (raw bytes, score 0), then the merged pieces in GPT-2's merge order with
score -rank, then single characters (score below every merge). A piece is kept only when its bytes
are whole UTF-8 characters, since the tokenizer starts from whole characters and never reaches the
others. The characters are those of GPT-2's own single-character tokens plus the characters of
EXTRA_CHARS.txt (the benchmark passes its text, as a training corpus would give them).
"""
import json
import sys

from spm_vocab_to_llama_bin import write_llama_bin

SIZE = 32000
SPECIALS = ["<unk>", "<s>", "</s>", "<pad>", "[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:",
            "[|SYSTEM|]:"]


def byte_decoder():
    """Inverse of GPT-2's byte-to-printable-character table."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars = printable[:]
    extra = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + extra)
            extra += 1
    return {chr(c): b for b, c in zip(printable, chars)}


def whole_utf8(raw):
    try:
        raw.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def main():
    decode = byte_decoder()
    to_bytes = lambda token: bytes(decode[c] for c in token)
    vocab = json.load(open(sys.argv[1], encoding="utf-8"))
    merges = [line.split() for line in open(sys.argv[2], encoding="utf-8").read().split("\n")[1:] if line]

    entries = [(t.encode("utf-8"), 0.0) for t in SPECIALS] + [(bytes([b]), 0.0) for b in range(256)]
    seen = {text for text, _ in entries}
    chars = set()
    for token in vocab:
        raw = to_bytes(token)
        if whole_utf8(raw) and len(raw.decode("utf-8")) == 1:
            chars.add(raw.decode("utf-8"))
    if len(sys.argv) > 4:
        chars |= set(open(sys.argv[4], encoding="utf-8").read())
    chars = {c for c in chars if c.encode("utf-8") not in seen}

    for rank, (left, right) in enumerate(merges):
        if len(entries) + len(chars) == SIZE:
            break
        raw = to_bytes(left + right)
        if raw in seen or not whole_utf8(raw):
            continue
        seen.add(raw)
        chars.discard(raw.decode("utf-8"))  # a merged character keeps its merge score
        entries.append((raw, -float(rank)))
    low = -float(len(merges))
    entries += [(c.encode("utf-8"), low - i) for i, c in enumerate(sorted(chars))]
    write_llama_bin(sys.argv[3], entries)


if __name__ == "__main__":
    main()
