#!/usr/bin/env python3
"""Writes the PyTorch logits the UNet-style segmenter test compares against (run by hand; CI only reads
the JSON file). Needs Debian's python3-torch.

usage: make_unet_golden.py SOURCE_ROOT WEIGHTS_DUMP

WEIGHTS_DUMP is DIR/unet_weights.bin as `classic_fixture_gen DIR` writes it: little-endian float32,
layer by layer (enc1, enc2, mid, up2, dec2, dec1, logits), each its kernel then its bias. up2's kernel
is [out, in, 4, 4]; PyTorch's transposed convolution takes it as [in, out, 4, 4]. The image is the
test's own (nolktest::lcgImages). PyTorch runs in double precision.
"""
import os
import sys

import torch

from golden_io import Dump, images, write_golden

f = torch.nn.functional


def read_weights(path):
    dump = Dump(path)
    w = {}
    for name, o, i, k in [("enc1", 6, 3, 3), ("enc2", 12, 6, 3), ("mid", 16, 12, 3), ("up2", 10, 16, 4),
                          ("dec2", 10, 22, 3), ("dec1", 8, 16, 3), ("logits", 3, 8, 1)]:
        w[name] = dump.conv(o, i, k)
    dump.finish()
    return w


def unet(w, x):
    enc1 = f.relu(f.conv2d(x, *w["enc1"], padding=1))
    enc2 = f.relu(f.conv2d(f.max_pool2d(enc1, 2), *w["enc2"], padding=1))
    mid = f.relu(f.conv2d(f.max_pool2d(enc2, 2), *w["mid"], padding=1))
    kernel, bias = w["up2"]
    up2 = f.relu(f.conv_transpose2d(mid, kernel.permute(1, 0, 2, 3), bias, stride=2, padding=1))
    dec2 = f.relu(f.conv2d(torch.cat([up2, enc2], 1), *w["dec2"], padding=1))
    up1 = f.interpolate(dec2, scale_factor=2, mode="bilinear", align_corners=False)
    dec1 = f.relu(f.conv2d(torch.cat([up1, enc1], 1), *w["dec1"], padding=1))
    return f.conv2d(dec1, *w["logits"])


def main():
    root, dump = sys.argv[1], sys.argv[2]
    torch.set_grad_enabled(False)
    w = read_weights(dump)
    n, seed = 1, 21
    logits = unet(w, images((n, 3, 20, 24), seed))
    write_golden(os.path.join(root, "tests/inference/nolk/unet/data/unet_torch.json"),
                 "tools/classic_fixture_gen/make_unet_golden.py", "images, seed; output the n x 3 x 20 x 24 logits",
                 [([n, seed], logits.flatten().tolist())])


if __name__ == "__main__":
    main()
