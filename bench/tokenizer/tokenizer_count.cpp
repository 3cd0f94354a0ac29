// Tokenizes the first BYTES bytes of the benchmarks' text once with a llama vocabulary, as the backends
// do (bos, flags 7), and prints "bytes tokens". tokenizer_icount.sh runs it under the instruction
// counter at two sizes, so loading and start-up cancel out of the difference.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/tokenizer/bench_inputs.h"
#include "zelk_tokenizer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LLAMA_VOCAB BYTES\n", argv[0]);
    return 2;
  }
  void* handle = nullptr;
  if (tokenizer_init(&handle, 1, zelkbench::llamaBackendParams(argv[1])) != 0) return 1;
  const std::string text = zelkbench::mixedText(std::strtoul(argv[2], nullptr, 10));
  const std::vector<int> ids = tokenize(handle, text, true, static_cast<Prompt_Handing>(7));
  std::printf("%zu %zu\n", text.size(), ids.size());
  tokenizer_release(&handle);
  return 0;
}
