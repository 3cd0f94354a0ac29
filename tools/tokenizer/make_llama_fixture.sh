#!/usr/bin/env bash
# Regenerates the llama-vocabulary test fixture (run once by hand; CI uses the committed files).
# Needs Debian's `sentencepiece` tools. Writes into tests/tokenizer/data/:
#   llama_test.model  the trained SentencePiece BPE model
#   llama_test.bin    its binary llama vocabulary
#   llama_golden.json expected ids of llama_golden_texts.txt as spm_encode gives them
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/../../tests/tokenizer/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/make_llama_corpus.py" "$work/corpus.txt"
spm_train --input="$work/corpus.txt" --model_prefix="$work/llama_test" --model_type=bpe --vocab_size=1400 \
  --byte_fallback=true --normalization_rule_name=identity --add_dummy_prefix=false \
  --remove_extra_whitespaces=false --split_digits=true --allow_whitespace_only_pieces=true \
  --user_defined_symbols="[|Human|]:,[|AI|]:,[SEH],[SEA],[|Function|]:,[|SYSTEM|]:" \
  --unk_id=0 --bos_id=1 --eos_id=2 --pad_id=3 --num_threads=1 --character_coverage=1.0 \
  --minloglevel=1
spm_export_vocab --model="$work/llama_test.model" --output_format=vocab > "$work/vocab.txt"
mkdir -p "$out"
cp "$work/llama_test.model" "$out/llama_test.model"
python3 "$here/spm_vocab_to_llama_bin.py" "$work/vocab.txt" "$out/llama_test.bin"
spm_encode --model="$work/llama_test.model" --output_format=id < "$here/llama_golden_texts.txt" > "$work/ids.txt"
python3 - "$here/llama_golden_texts.txt" "$work/ids.txt" "$out/llama_golden.json" <<'PY'
import json, sys
texts = open(sys.argv[1], encoding="utf-8").read().split("\n")[:-1]
ids = open(sys.argv[2]).read().split("\n")[:-1]
assert len(texts) == len(ids)
cases = [{"text": t, "ids": [int(x) for x in i.split()]} for t, i in zip(texts, ids)]
json.dump(cases, open(sys.argv[3], "w", encoding="utf-8"), ensure_ascii=False, indent=1)
PY
