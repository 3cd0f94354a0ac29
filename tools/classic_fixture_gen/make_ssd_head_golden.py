#!/usr/bin/env python3
"""Writes the PyTorch outputs the SSD-style detector test compares against (run by hand; CI only reads
the JSON file). Needs Debian's python3-torch; the decode and the suppression are written here in plain
torch from the operators' rules.

usage: make_ssd_head_golden.py SOURCE_ROOT WEIGHTS_DUMP

WEIGHTS_DUMP is DIR/ssd_head_weights.bin as `classic_fixture_gen DIR` writes it: little-endian float32,
the five backbone convolutions, then for each head (feature map f, anchor shape a) its loc and its conf
convolution, each kernel (OIHW) then bias; then the 42 anchors (ymin, xmin, ymax, xmax). The images are
the test's own (nolktest::lcgImages). Each case's output: the decoded boxes (42 x 4), the class
probabilities (6 x 42), then six values per detection (box, class, score), best first.
"""
import os
import sys

import torch

from golden_io import Dump, images, write_golden

f = torch.nn.functional
MAPS = [(4, 16), (2, 16), (1, 16)]  # size, channels
SHAPES, CLASSES, ANCHORS = 2, 6, 42


def read_weights(path):
    dump = Dump(path)
    widths = [3, 8, 12, 16, 16, 16]
    w = {"backbone": [dump.conv(widths[l + 1], widths[l], 3) for l in range(5)], "heads": []}
    for _, channels in MAPS:
        for _ in range(SHAPES):
            w["heads"].append((dump.conv(4, channels, 3), dump.conv(CLASSES, channels, 3)))
    w["anchors"] = dump.take(ANCHORS, 4)
    dump.finish()
    return w


def head_outputs(w, x):
    """Regressions [42, 4] and class logits [6, 42], anchors in the net's order: map, shape, row, column."""
    maps = []
    for kernel, bias in w["backbone"]:
        x = f.relu(f.conv2d(x, kernel, bias, stride=2, padding=1))
        maps.append(x)
    loc, conf = [], []
    for h, (l, c) in enumerate(w["heads"]):
        feature = maps[2 + h // SHAPES]
        loc.append(f.conv2d(feature, *l, padding=1).reshape(4, -1).t())
        conf.append(f.conv2d(feature, *c, padding=1).reshape(CLASSES, -1))
    return torch.cat(loc, 0), torch.cat(conf, 1)


def decode(anchors, t):
    """Centre-size decoding with scale factors 10 (centres) and 5 (sizes)."""
    size = anchors[:, 2:] - anchors[:, :2]
    centre = anchors[:, :2] + size * 0.5 + size * (t[:, :2] / 10)
    half = size * torch.exp(t[:, 2:] / 5) * 0.5
    return torch.cat([centre - half, centre + half], 1)


def iou(a, b):
    inter = (min(a[2], b[2]) - max(a[0], b[0])).clamp(min=0) * (min(a[3], b[3]) - max(a[1], b[1])).clamp(min=0)
    area_a, area_b = (a[2] - a[0]) * (a[3] - a[1]), (b[2] - b[0]) * (b[3] - b[1])
    if area_a <= 0 or area_b <= 0:
        return 0.0
    return float(inter / (area_a + area_b - inter))


def suppress(boxes, prob, limit=100, threshold=0.6):
    """Best class 1..K-1 per box, scores >= 1e-8 best first, the first min(2 * top, n) boxes clipped to
    [0, 1], greedy across classes: IoU > threshold suppresses; at most top = min(n, limit)."""
    score, cls = prob[1:].max(0)
    kept = [k for k in range(boxes.shape[0]) if score[k] >= 1e-8]
    kept.sort(key=lambda k: -float(score[k]))
    top = min(len(kept), limit)
    kept = kept[:min(2 * top, len(kept))]
    clipped = {k: boxes[k].clamp(0, 1) for k in kept}
    out, gone = [], set()
    for i, k in enumerate(kept):
        if len(out) == top:
            break
        if k in gone:
            continue
        out.append(clipped[k].tolist() + [float(cls[k] + 1), float(score[k])])
        for m in kept[i + 1:]:
            if iou(clipped[k], clipped[m]) > threshold:
                gone.add(m)
    return out


def ssd_head(w, x):
    t, logits = head_outputs(w, x)
    boxes = decode(w["anchors"], t)
    prob = torch.softmax(logits, 0)
    detections = suppress(boxes, prob)
    return boxes.flatten().tolist() + prob.flatten().tolist() + [v for d in detections for v in d]


def main():
    root, dump = sys.argv[1], sys.argv[2]
    torch.set_grad_enabled(False)
    w = read_weights(dump)
    cases = [([seed], ssd_head(w, images((1, 3, 32, 32), seed))) for seed in (42, 43)]
    write_golden(os.path.join(root, "tests/inference/nolk/ssd_head/data/ssd_head_torch.json"),
                 "tools/classic_fixture_gen/make_ssd_head_golden.py",
                 "image seed; output 42 x 4 boxes, 6 x 42 probabilities, then 6 values per detection", cases)


if __name__ == "__main__":
    main()
