#!/usr/bin/env python3
"""Writes the PyTorch outputs the BiLSTM-CRF tagger test compares against (run by hand; CI only reads
the JSON file). Needs Debian's python3-torch.

usage: make_bilstm_crf_tagger_golden.py SOURCE_ROOT WEIGHTS_DUMP

WEIGHTS_DUMP is the natural-weight file `classic_fixture_gen DIR` writes (DIR/bilstm_crf_tagger_weights.bin):
little-endian float32 in the order of PARTS below. The sentences are the test's own: sentence(steps, seed)
of tests/inference/nolk/bilstm_crf_tagger/bilstm_crf_tagger_test.cpp, rebuilt here exactly. PyTorch runs
the embedding (padding id 0), the bidirectional LSTM and the tag layer in double precision; the CRF
decode is a Viterbi search in Python. Each case's output is the T x K emissions followed by the T tags.
"""
import json
import os
import struct
import sys

import torch

V, E, H, K = 24, 10, 8, 5
PARTS = [("embedding", (V, E)),
         ("fwd_w_ih", (4 * H, E)), ("fwd_w_hh", (4 * H, H)), ("fwd_bias", (4 * H,)),
         ("bwd_w_ih", (4 * H, E)), ("bwd_w_hh", (4 * H, H)), ("bwd_bias", (4 * H,)),
         ("fc_weight", (K, 2 * H)), ("fc_bias", (K,)),
         ("transitions", (K, K)), ("start", (K,)), ("end", (K,))]
CASES = [(7, 5), (4, 2), (1, 3)]  # seed 5: padding ids and most tags on the path


def read_weights(path):
    data = open(path, "rb").read()
    floats = struct.unpack("<%df" % (len(data) // 4), data)
    at, weights = 0, {}
    for name, shape in PARTS:
        count = 1
        for d in shape:
            count *= d
        weights[name] = torch.tensor(floats[at:at + count], dtype=torch.float64).reshape(shape)
        at += count
    if at != len(floats):
        raise SystemExit("%s holds %d floats, the tagger needs %d" % (path, len(floats), at))
    return weights


def sentence(steps, seed):
    """The test's token ids: a 32-bit linear congruential generator, id (state >> 8) % V."""
    state = (seed * 747796405 + 7) & 0xFFFFFFFF
    ids = []
    for _ in range(steps):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        ids.append((state >> 8) % V)
    return ids


def build(w):
    embed = torch.nn.Embedding(V, E, padding_idx=0).double()
    lstm = torch.nn.LSTM(E, H, bidirectional=True).double()
    fc = torch.nn.Linear(2 * H, K).double()
    with torch.no_grad():
        embed.weight.copy_(w["embedding"])
        embed.weight[0].zero_()
        for suffix, d in (("", "fwd"), ("_reverse", "bwd")):
            getattr(lstm, "weight_ih_l0" + suffix).copy_(w[d + "_w_ih"])
            getattr(lstm, "weight_hh_l0" + suffix).copy_(w[d + "_w_hh"])
            getattr(lstm, "bias_ih_l0" + suffix).copy_(w[d + "_bias"])
            getattr(lstm, "bias_hh_l0" + suffix).zero_()
        fc.weight.copy_(w["fc_weight"])
        fc.bias.copy_(w["fc_bias"])
    return embed, lstm, fc


def viterbi(em, w):
    """Best path under start + emissions + transitions + end; the first tag wins ties."""
    trans, start, end = w["transitions"].tolist(), w["start"].tolist(), w["end"].tolist()
    score = [start[j] + em[0][j] for j in range(K)]
    back = []
    for t in range(1, len(em)):
        row, nxt = [], []
        for j in range(K):
            cand = [score[k] + trans[k][j] for k in range(K)]
            best = max(range(K), key=lambda k: (cand[k], -k))
            row.append(best)
            nxt.append(cand[best] + em[t][j])
        back.append(row)
        score = nxt
    final = [score[j] + end[j] for j in range(K)]
    tag = max(range(K), key=lambda j: (final[j], -j))
    tags = [tag]
    for row in reversed(back):
        tag = row[tag]
        tags.append(tag)
    return list(reversed(tags))


def tagger(modules, w, ids):
    embed, lstm, fc = modules
    x = embed(torch.tensor(ids)).unsqueeze(1)  # [T, 1, E]
    h, _ = lstm(x)
    em = fc(h.squeeze(1)).tolist()  # [T, K]
    return [v for row in em for v in row] + [float(t) for t in viterbi(em, w)]


def main():
    root, dump = sys.argv[1], sys.argv[2]
    torch.set_grad_enabled(False)
    weights = read_weights(dump)
    modules = build(weights)
    head = {"made_by": "tools/classic_fixture_gen/make_bilstm_crf_tagger_golden.py, torch " + torch.__version__,
            "sizes": "tokens, seed; output T x 5 emissions then T tags"}
    cases = [json.dumps({"sizes": [t, seed], "output": tagger(modules, weights, sentence(t, seed))}) for t, seed in CASES]
    with open(os.path.join(root, "tests/inference/nolk/bilstm_crf_tagger/data/bilstm_crf_tagger_torch.json"), "w") as f:
        f.write(json.dumps(head)[:-1] + ', "cases": [\n' + ",\n".join(cases) + "\n]}\n")


if __name__ == "__main__":
    main()
