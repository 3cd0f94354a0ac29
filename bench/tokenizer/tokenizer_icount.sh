#!/usr/bin/env bash
# Instructions the llama tokenizer executes per input byte and per output token, counted under qemu on
# the benchmarks' mixed text with a 32,000-entry llama vocabulary made from the GPT-2 test data.
# Two runs (SMALL and LARGE bytes) are counted; set-up, vocabulary loading and start-up cancel out of the
# difference, which is divided by the extra bytes and by the extra tokens.
#
# usage: tokenizer_icount.sh BUILD_DIR ICOUNT_PLUGIN.so [SMALL_BYTES LARGE_BYTES]
#   BUILD_DIR holds bench/tokenizer/zelk_tokenizer_count; the plugin is built by the icount tool's
#   build.sh. Defaults: 128 KiB and 384 KiB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
build=$1
plugin=$2
small=${3:-131072}
large=${4:-393216}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The vocabulary's single characters come from the test model's training corpus, as training gives them.
python3 "$root/tools/tokenizer/make_llama_corpus.py" "$work/corpus.txt"
data=$root/tests/tokenizer/data/gpt2
python3 "$root/tools/tokenizer/make_llama_bench_vocab.py" "$data/vocab.json" "$data/merges.txt" "$work/vocab.bin" \
  "$work/corpus.txt"

count() {  # prints "bytes tokens instructions"; the counter reports on stderr
  qemu-aarch64 -plugin "$plugin" -d plugin "$build/bench/tokenizer/zelk_tokenizer_count" "$work/vocab.bin" "$1" \
    >"$work/out" 2>"$work/err"
  echo "$(cat "$work/out") $(awk '/^icount:/ {print $2}' "$work/err")"
}
read -r b1 t1 i1 <<<"$(count "$small")"
read -r b2 t2 i2 <<<"$(count "$large")"
awk -v b1="$b1" -v t1="$t1" -v i1="$i1" -v b2="$b2" -v t2="$t2" -v i2="$i2" 'BEGIN {
  printf "llama tokenizer, 32000-entry vocabulary: %d bytes -> %d tokens, %d bytes -> %d tokens\n", b1, t1, b2, t2
  printf "instructions per byte:  %.1f\n", (i2 - i1) / (b2 - b1)
  printf "instructions per token: %.1f\n", (i2 - i1) / (t2 - t1)
}'
