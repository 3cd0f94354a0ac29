#!/usr/bin/env python3
"""Writes the PyTorch outputs the recurrent operator tests compare against (run by hand; CI only reads
the JSON files). Needs Debian's python3-torch.

usage: make_recurrent_golden.py SOURCE_ROOT

The weights and inputs are the tests' own: recurrentValues(n, seed) of
tests/support/classic_fixture/lstm_packing.h, rebuilt here bit for bit in float32, in the natural
(row-major) shapes the tests pack. PyTorch runs in double precision.
- BiLstm: nn.LSTM(bidirectional=True) over T steps (gates i, f, g, o), bias_hh zero.
- StackLstm, pytorch variant: nn.LSTM(num_layers=L) over the consecutive forwards, bias_hh zero.
- StackGru: nn.GRU(num_layers=L) over the consecutive forwards; the operator's gate rows are z, r, n,
  PyTorch's r, z, n.
"""
import json
import os
import sys

import torch


def recurrent_values(n, seed):
    """float32(k) * 0.04f, rounded to float32 as the tests compute it."""
    k = torch.tensor([(i * 37 + seed * 11) % 45 - 22 for i in range(n)], dtype=torch.float32)
    return k * torch.tensor(0.04, dtype=torch.float32)


def tensor(values, rows, cols):
    return values.double().reshape(rows, cols)


def set_layer(module, suffix, w_ih, w_hh, b_ih, b_hh):
    getattr(module, "weight_ih_" + suffix).copy_(w_ih)
    getattr(module, "weight_hh_" + suffix).copy_(w_hh)
    getattr(module, "bias_ih_" + suffix).copy_(b_ih)
    getattr(module, "bias_hh_" + suffix).copy_(b_hh)


def bilstm(steps, inputs, hidden):
    lstm = torch.nn.LSTM(inputs, hidden, bidirectional=True).double()
    for d, suffix in enumerate(["l0", "l0_reverse"]):
        set_layer(lstm, suffix, tensor(recurrent_values(4 * hidden * inputs, 1 + d), 4 * hidden, inputs),
                  tensor(recurrent_values(4 * hidden * hidden, 3 + d), 4 * hidden, hidden),
                  tensor(recurrent_values(4 * hidden, 5 + d), 4 * hidden, 1).flatten(),
                  torch.zeros(4 * hidden, dtype=torch.float64))
    x = tensor(recurrent_values(steps * inputs, 9), steps, inputs).reshape(steps, 1, inputs)
    return lstm(x)[0].flatten().tolist()


def stack_lstm(inputs, hidden, layers, forwards):
    lstm = torch.nn.LSTM(inputs, hidden, num_layers=layers).double()
    for l in range(layers):
        width = inputs if l == 0 else hidden
        set_layer(lstm, "l%d" % l, tensor(recurrent_values(4 * hidden * width, 1 + 3 * l), 4 * hidden, width),
                  tensor(recurrent_values(4 * hidden * hidden, 2 + 3 * l), 4 * hidden, hidden),
                  tensor(recurrent_values(4 * hidden, 3 + 3 * l), 4 * hidden, 1).flatten(),
                  torch.zeros(4 * hidden, dtype=torch.float64))
    x = torch.stack([tensor(recurrent_values(inputs, 7 + f), 1, inputs) for f in range(forwards)])
    return lstm(x)[0].flatten().tolist()


def stack_gru(inputs, hidden, layers, forwards):
    gru = torch.nn.GRU(inputs, hidden, num_layers=layers).double()
    torch_order = lambda m: torch.cat([m[hidden:2 * hidden], m[:hidden], m[2 * hidden:]])  # z, r, n -> r, z, n
    for l in range(layers):
        width = inputs if l == 0 else hidden
        set_layer(gru, "l%d" % l,
                  torch_order(tensor(recurrent_values(3 * hidden * width, 1 + 4 * l), 3 * hidden, width)),
                  torch_order(tensor(recurrent_values(3 * hidden * hidden, 2 + 4 * l), 3 * hidden, hidden)),
                  torch_order(tensor(recurrent_values(3 * hidden, 3 + 4 * l), 3 * hidden, 1)).flatten(),
                  torch_order(tensor(recurrent_values(3 * hidden, 4 + 4 * l), 3 * hidden, 1)).flatten())
    x = torch.stack([tensor(recurrent_values(inputs, 9 + f), 1, inputs) for f in range(forwards)])
    return gru(x)[0].flatten().tolist()


def write(root, relative, sizes_name, cases):
    head = {"made_by": "tools/recurrent_golden/make_recurrent_golden.py, torch " + torch.__version__,
            "sizes": sizes_name}
    lines = [json.dumps({"sizes": list(sizes), "output": output}) for sizes, output in cases]
    with open(os.path.join(root, relative), "w") as f:
        f.write(json.dumps(head)[:-1] + ', "cases": [\n' + ",\n".join(lines) + "\n]}\n")


def main():
    root = sys.argv[1]
    torch.set_grad_enabled(False)
    op = "tests/inference/runtime/cpu/op/"
    write(root, op + "bilstm/data/bilstm_torch.json", "steps, inputs, hidden; output T rows of 2H",
          [((t, i, h), bilstm(t, i, h)) for t, i, h in [(3, 5, 4), (1, 3, 8), (5, 8, 12)]])
    write(root, op + "stacklstm/data/stacklstm_torch.json",
          "inputs, hidden, layers, forwards; output the last layer's H values per forward",
          [((i, h, l, f), stack_lstm(i, h, l, f)) for i, h, l, f in [(8, 8, 2, 3), (12, 12, 1, 2)]])
    write(root, op + "stackgru/data/stackgru_torch.json",
          "inputs, hidden, layers, forwards; output the last layer's H values per forward",
          [((i, h, l, 3), stack_gru(i, h, l, 3)) for i, h, l in [(8, 8, 2), (4, 12, 1), (12, 4, 1), (4, 4, 3)]])


if __name__ == "__main__":
    main()
