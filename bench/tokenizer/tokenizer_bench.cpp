// Tokenizer throughput (bytes/s) on 1 MB of mixed text: English, digits, accents, CJK, emoji, role tags.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zelk_tokenizer.h"

namespace {

const std::string kDataDir = std::string(ZELK_SOURCE_DIR) + "/tests/tokenizer/data/";

std::string mixedText(size_t bytes) {
  static const char* kLines[] = {
      "[|Human|]:What time is it?  [|AI|]:It is a quarter past nine in the morning.\n",
      "The little cat watches the wooden table again and again. Order 12345 costs 67.89 euros.\n",
      "Grüße aus Zürich, naïve façade déjà vu. Café au lait, s'il vous plaît.\n",
      "你好，世界。今天天气很好。こんにちは、元気ですか。안녕하세요\n",
      "Emoji time 🙂 🚀 👍 🎉 and   runs   of    spaces\tand tabs.\n",
      "[|SYSTEM|]:Be brief.[SEH]Can you help me?[SEA] Sure, here is the map of the town.\n",
  };
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) text += kLines[i % 6];
  text.resize(bytes);
  return text;
}

void run(benchmark::State& state, int type, const tokenizer_param& param, Prompt_Handing flags) {
  void* handle = nullptr;
  if (tokenizer_init(&handle, type, param) != 0) {
    state.SkipWithError("tokenizer_init failed");
    return;
  }
  const std::string text = mixedText(1 << 20);
  size_t tokens = 0;
  for (auto _ : state) {
    std::vector<int> ids = tokenize(handle, text, true, flags);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  tokenizer_release(&handle);
}

void BM_LlamaTokenize1MB(benchmark::State& state) {
  tokenizer_param p;
  p.vocab_file = kDataDir + "llama_test.bin";
  p.unk_token = "<unk>";
  p.bos_token = "<s>";
  p.eos_token = "</s>";
  p.pad_token = "<pad>";
  p.special_tokens = {"[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:", "[|SYSTEM|]:"};
  run(state, 1, p, static_cast<Prompt_Handing>(7));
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
