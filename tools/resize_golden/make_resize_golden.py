#!/usr/bin/env python3
"""Writes the PyTorch interpolate outputs the resize operator test compares against (run by hand; CI
only reads the JSON file). Needs Debian's python3-torch.

usage: make_resize_golden.py SOURCE_ROOT

Inputs are the test's own values(n, seed = 1) of resize_cpu_test.cpp, one image [1, C, H, W], resized to
the engine's output size (Ho, Wo) = trunc(float(H) * factor), passed to interpolate as `size` so both
sides derive the scale from the sizes. Outputs are rounded to 1e-7. Only cases where the two definitions are the same are written:
- mode 0: bilinear with align_corners (no half-pixel flag) = interpolate(align_corners=True);
- mode 1: bilinear with the half-pixel flag (no align_corners) = interpolate(align_corners=False);
- mode 2: nearest with integer factors (x2, x3, x0.5, x0.25 on divisible sizes): the engine's
  floor(o / factor) and o * trunc(1 / factor) equal PyTorch's floor(o * in / out) there, not in general.
The engine's plain bilinear (o * in / out, no half pixel) has no interpolate counterpart.
"""
import json
import os
import sys

import torch

MODES = {0: ("bilinear", True), 1: ("bilinear", False), 2: ("nearest", None)}

# mode, C, H, W, Ho, Wo
CASES = [
    (0, 1, 2, 3, 4, 4),  # factors 2, 1.5
    (0, 1, 3, 4, 1, 4),  # factors 0.4, 1: one output row takes input row 0
    (1, 1, 3, 2, 6, 4),  # factors 2, 2
    (1, 1, 3, 5, 4, 7),  # factors 1.5, 1.5: 4.5 and 7.5 truncated
    (1, 2, 4, 6, 2, 3),  # factors 0.5, 0.5
    (2, 1, 2, 2, 4, 6),  # factors 2, 3
    (2, 1, 2, 8, 4, 2),  # factors 2, 0.25
]


def values(n, seed):
    """float((i * 37 + seed * 11) % 23) * 0.25f - 2.5f, exact in float32."""
    return torch.tensor([((i * 37 + seed * 11) % 23) * 0.25 - 2.5 for i in range(n)], dtype=torch.float64)


def interpolate(mode, c, h, w, ho, wo):
    x = values(c * h * w, 1).reshape(1, c, h, w)
    name, align_corners = MODES[mode]
    out = torch.nn.functional.interpolate(x, size=(ho, wo), mode=name, align_corners=align_corners)
    return [round(v, 7) for v in out.flatten().tolist()]


def main():
    root = sys.argv[1]
    head = {"made_by": "tools/resize_golden/make_resize_golden.py, torch " + torch.__version__,
            "sizes": "mode (0 bilinear align_corners, 1 bilinear half-pixel, 2 nearest), C, H, W, Ho, Wo"}
    lines = [json.dumps({"sizes": list(case), "output": interpolate(*case)}) for case in CASES]
    with open(os.path.join(root, "tests/inference/runtime/cpu/op/resize/data/resize_torch.json"), "w") as f:
        f.write(json.dumps(head)[:-1] + ', "cases": [\n' + ",\n".join(lines) + "\n]}\n")


if __name__ == "__main__":
    main()
