"""What the hand-run golden scripts of the fixture nets share: reading the generator's natural-weight
dump, the tests' fixed-seed images and writing the committed JSON file."""
import json
import struct

import torch


class Dump:
    """The little-endian float32 stream `classic_fixture_gen DIR` writes, read front to back."""

    def __init__(self, path):
        data = open(path, "rb").read()
        self.path = path
        self.floats = struct.unpack("<%df" % (len(data) // 4), data)
        self.at = 0

    def take(self, *shape):
        count = 1
        for d in shape:
            count *= d
        if self.at + count > len(self.floats):
            raise SystemExit("%s ends before the net's weights do" % self.path)
        t = torch.tensor(self.floats[self.at:self.at + count], dtype=torch.float64).reshape(*shape)
        self.at += count
        return t

    def conv(self, o, i, k):
        """An OIHW kernel and its bias."""
        return self.take(o, i, k, k), self.take(o)

    def finish(self):
        if self.at != len(self.floats):
            raise SystemExit("%s holds %d floats, the net needs %d" % (self.path, len(self.floats), self.at))


def images(shape, seed):
    """nolktest::lcgImages: a 32-bit linear congruential generator, values (state >> 8) / 2^23 - 1."""
    state = (seed * 747796405 + 7) & 0xFFFFFFFF
    count = 1
    for d in shape:
        count *= d
    values = []
    for _ in range(count):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        values.append((state >> 8) / 8388608.0 - 1.0)
    return torch.tensor(values, dtype=torch.float64).reshape(*shape)


def write_golden(path, script, sizes, cases):
    """cases: (sizes list, output list) pairs; outputs are kept to 9 significant digits."""
    head = {"made_by": "%s, torch %s" % (script, torch.__version__), "sizes": sizes}
    lines = [json.dumps({"sizes": s, "output": [float("%.9g" % v) for v in out]}) for s, out in cases]
    with open(path, "w") as f:
        f.write(json.dumps(head)[:-1] + ', "cases": [\n' + ",\n".join(lines) + "\n]}\n")
