#!/usr/bin/env python3
"""Writes the PyTorch logits the MobileNetV2 and ResNet-18 tests compare against (run by hand; CI only
reads the JSON files). Needs Debian's python3-torch.

usage: make_vision_net_golden.py SOURCE_ROOT DUMP_DIR

DUMP_DIR is where `classic_fixture_gen DUMP_DIR` wrote mobilenet_v2_weights.bin and resnet18_weights.bin:
little-endian float32, one module after another in the order the nets below register them, a
convolution as its OIHW kernel (and bias), a batch norm as weight, bias, running mean and running var,
the classifier as its weight then bias. The nets are built here from their usual definitions (the
layouts of torchvision's mobilenet_v2(width_mult=0.5) and resnet18) and run in double precision in
inference mode, batch norms unfolded. The images are the tests' own: seededImages(n, 3, size, seed) of
tools/classic_fixture_gen/natural_net.h, rebuilt here exactly. Each case's output is the n x 102 logits.
"""
import json
import os
import struct
import sys

import torch
from torch import nn

CLASSES = 102


def conv_bn(inp, out, kernel, stride, groups=1, act=None):
    layers = [nn.Conv2d(inp, out, kernel, stride, kernel // 2, groups=groups, bias=False), nn.BatchNorm2d(out)]
    return nn.Sequential(*layers, *([act()] if act else []))


class InvertedResidual(nn.Module):
    def __init__(self, inp, out, stride, expansion):
        super().__init__()
        hidden = inp * expansion
        self.residual = stride == 1 and inp == out
        layers = [conv_bn(inp, hidden, 1, 1, act=nn.ReLU6)] if expansion != 1 else []
        layers += [conv_bn(hidden, hidden, 3, stride, groups=hidden, act=nn.ReLU6), conv_bn(hidden, out, 1, 1)]
        self.conv = nn.Sequential(*layers)

    def forward(self, x):
        return x + self.conv(x) if self.residual else self.conv(x)


class MobileNetV2(nn.Module):
    """Width 0.5: the full-width channels halved and rounded to multiples of 8 (never below 8)."""

    def __init__(self):
        super().__init__()
        settings = [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 4, 2), (6, 96, 3, 1), (6, 160, 3, 2),
                    (6, 320, 1, 1)]

        def divisible(v):
            rounded = max(8, int(v + 4) // 8 * 8)
            return rounded + 8 if rounded < 0.9 * v else rounded

        inp = divisible(32 * 0.5)
        layers = [conv_bn(3, inp, 3, 2, act=nn.ReLU6)]
        for t, c, n, s in settings:
            out = divisible(c * 0.5)
            for i in range(n):
                layers.append(InvertedResidual(inp, out, s if i == 0 else 1, t))
                inp = out
        layers.append(conv_bn(inp, 1280, 1, 1, act=nn.ReLU6))
        self.features = nn.Sequential(*layers)
        self.classifier = nn.Linear(1280, CLASSES)

    def forward(self, x):
        return self.classifier(torch.flatten(nn.functional.adaptive_avg_pool2d(self.features(x), 1), 1))


class BasicBlock(nn.Module):
    def __init__(self, inp, out, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(inp, out, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(out)
        self.conv2 = nn.Conv2d(out, out, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(out)
        self.downsample = conv_bn(inp, out, 1, stride) if stride != 1 or inp != out else None

    def forward(self, x):
        y = self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x)))))
        return torch.relu(y + (self.downsample(x) if self.downsample else x))


class ResNet18(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
        self.bn1 = nn.BatchNorm2d(64)
        self.maxpool = nn.MaxPool2d(3, 2, 1)
        blocks, inp = [], 64
        for out in (64, 128, 256, 512):
            blocks += [BasicBlock(inp, out, 1 if out == 64 else 2), BasicBlock(out, out, 1)]
            inp = out
        self.layers = nn.Sequential(*blocks)
        self.fc = nn.Linear(512, CLASSES)

    def forward(self, x):
        x = self.maxpool(torch.relu(self.bn1(self.conv1(x))))
        return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(self.layers(x), 1), 1))


def load(net, path):
    """Fills the net's parameters and batch-norm statistics from the dump, module by module."""
    data = open(path, "rb").read()
    floats = torch.tensor(struct.unpack("<%df" % (len(data) // 4), data), dtype=torch.float64)
    at = 0
    for module in net.modules():
        if isinstance(module, nn.BatchNorm2d):
            tensors = [module.weight, module.bias, module.running_mean, module.running_var]
        elif isinstance(module, (nn.Conv2d, nn.Linear)):
            tensors = [module.weight] + ([module.bias] if module.bias is not None else [])
        else:
            continue
        for t in tensors:
            t.data.copy_(floats[at:at + t.numel()].reshape(t.shape))
            at += t.numel()
    if at != len(floats):
        raise SystemExit("%s holds %d floats, the net needs %d" % (path, len(floats), at))
    return net.eval()


def images(n, size, seed):
    """The tests' images: a 32-bit linear congruential generator, values (state >> 8) / 2^23 - 1."""
    state = (seed * 747796405 + 7) & 0xFFFFFFFF
    values = []
    for _ in range(n * 3 * size * size):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        values.append((state >> 8) / 8388608.0 - 1.0)
    return torch.tensor(values, dtype=torch.float64).reshape(n, 3, size, size)


def main():
    root, dumps = sys.argv[1], sys.argv[2]
    torch.set_grad_enabled(False)
    for name, net, size in [("mobilenet_v2", MobileNetV2(), 96), ("resnet18", ResNet18(), 64)]:
        net = load(net.double(), os.path.join(dumps, name + "_weights.bin"))
        head = {"made_by": "tools/classic_fixture_gen/make_vision_net_golden.py, torch " + torch.__version__,
                "sizes": "images, seed; output n x %d logits" % CLASSES}
        cases = [json.dumps({"sizes": [n, seed], "output": net(images(n, size, seed)).flatten().tolist()})
                 for n, seed in [(2, 61)]]
        with open(os.path.join(root, "tests/inference/nolk/vision_nets/data/%s_torch.json" % name), "w") as f:
            f.write(json.dumps(head)[:-1] + ', "cases": [\n' + ",\n".join(cases) + "\n]}\n")


if __name__ == "__main__":
    main()
