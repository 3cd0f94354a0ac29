#!/usr/bin/env python3
"""Writes the PyTorch outputs the tiny classifier test compares against (run by hand; CI only reads the
JSON file). Needs Debian's python3-torch.

usage: make_tiny_cnn_golden.py SOURCE_ROOT WEIGHTS_DUMP

WEIGHTS_DUMP is the natural-weight file `classic_fixture_gen DIR` writes (DIR/tiny_cnn_weights.bin):
little-endian float32, layer by layer (conv1, dw, expand, project, logits), each its OIHW kernel then
its bias. The images are the tests' own: tinyCnnImages(n, seed) of tests/inference/nolk/tiny_cnn/tiny_cnn_images.h,
rebuilt here exactly. PyTorch runs in double precision; each case's output is the n x 10 logits followed
by the n x 10 probabilities.
"""
import json
import os
import struct
import sys

import torch

LAYERS = [("conv1", 12, 3, 3), ("dw", 12, 1, 3), ("expand", 20, 12, 1), ("project", 12, 20, 1), ("logits", 10, 12, 1)]


def read_weights(path):
    data = open(path, "rb").read()
    floats = struct.unpack("<%df" % (len(data) // 4), data)
    at, weights = 0, {}
    for name, o, i, k in LAYERS:
        count = o * i * k * k
        kernel = torch.tensor(floats[at:at + count], dtype=torch.float64).reshape(o, i, k, k)
        bias = torch.tensor(floats[at + count:at + count + o], dtype=torch.float64)
        weights[name] = (kernel, bias)
        at += count + o
    if at != len(floats):
        raise SystemExit("%s holds %d floats, the net needs %d" % (path, len(floats), at))
    return weights


def images(n, seed):
    """The test's images: a 32-bit linear congruential generator, values (state >> 8) / 2^23 - 1."""
    state = (seed * 747796405 + 7) & 0xFFFFFFFF
    values = []
    for _ in range(n * 3 * 32 * 32):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        values.append((state >> 8) / 8388608.0 - 1.0)
    return torch.tensor(values, dtype=torch.float64).reshape(n, 3, 32, 32)


def tiny_cnn(w, x):
    f = torch.nn.functional
    conv1 = f.conv2d(x, *w["conv1"], stride=2, padding=1).clamp(0, 6)
    dw = f.relu(f.conv2d(conv1, *w["dw"], padding=1, groups=12))
    expand = f.conv2d(dw, *w["expand"]).clamp(0, 6)
    added = f.conv2d(expand, *w["project"]) + dw
    pooled = f.avg_pool2d(added, 16)
    logits = f.conv2d(pooled, *w["logits"])
    return logits.flatten().tolist() + torch.softmax(logits, dim=1).flatten().tolist()


def main():
    root, dump = sys.argv[1], sys.argv[2]
    torch.set_grad_enabled(False)
    weights = read_weights(dump)
    head = {"made_by": "tools/classic_fixture_gen/make_tiny_cnn_golden.py, torch " + torch.__version__,
            "sizes": "images, seed; output n x 10 logits then n x 10 probabilities"}
    cases = [json.dumps({"sizes": [n, seed], "output": tiny_cnn(weights, images(n, seed))}) for n, seed in [(1, 11), (2, 12)]]
    with open(os.path.join(root, "tests/inference/nolk/tiny_cnn/data/tiny_cnn_torch.json"), "w") as f:
        f.write(json.dumps(head)[:-1] + ', "cases": [\n' + ",\n".join(cases) + "\n]}\n")


if __name__ == "__main__":
    main()
