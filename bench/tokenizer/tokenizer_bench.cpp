// Tokenizer throughput (bytes/s) on 1 MB of mixed text: English, digits, accents, CJK, emoji, role tags.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/tokenizer/bench_inputs.h"
#include "zelk_tokenizer.h"

namespace {

// Times the tokenize call on 1 MiB of mixed text for a llama vocabulary and a byte-level BPE
// vocabulary. Both go through one driver that initialises a handle, tokenizes repeatedly, and
// reports bytes per second plus a token count. Vocabulary files are read from the source tree's
// tokenizer test data.
const std::string kDataDir = std::string(ZELK_SOURCE_DIR) + "/tests/tokenizer/data/";

void run(benchmark::State& state, int type, const tokenizer_param& param, Prompt_Handing flags) {
  void* handle = nullptr;
  // A failed init marks the benchmark as errored and returns before any timing.
  if (tokenizer_init(&handle, type, param) != 0) {
    state.SkipWithError("tokenizer_init failed");
    return;
  }
  const std::string text = zelkbench::mixedText(1 << 20);
  size_t tokens = 0;
  for (auto _ : state) {
    std::vector<int> ids = tokenize(handle, text, true, flags);
    // Overwritten each pass; the last pass's count is reported as the tokens counter after the
    // loop.
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  // Bytes processed are 1048576 times the iteration count, which the library turns into a rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  tokenizer_release(&handle);
}

void BM_LlamaTokenize1MB(benchmark::State& state) {
  run(state, 1, zelkbench::llamaBackendParams(kDataDir + "llama_test.bin"), static_cast<Prompt_Handing>(7));
}
BENCHMARK(BM_LlamaTokenize1MB)->Unit(benchmark::kMillisecond);

void BM_ByteLevelTokenize1MB(benchmark::State& state) {
  tokenizer_param p;
  p.vocab_file = kDataDir + "gpt2/vocab.bin";
  p.bpe_vocab_file = kDataDir + "gpt2/vocab.json";
  p.bpe_merges_file = kDataDir + "gpt2/merges.txt";
  p.eos_token = "<|endoftext|>";
  p.special_tokens = {"[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:", "[|SYSTEM|]:"};
  run(state, 0, p, static_cast<Prompt_Handing>(0));
}
BENCHMARK(BM_ByteLevelTokenize1MB)->Unit(benchmark::kMillisecond);

}  // namespace
