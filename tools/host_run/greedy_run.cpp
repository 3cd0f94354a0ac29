/*
 * Runs greedy generation: one step over the whole prompt at n_past 0, then single-token steps that
 * feed back the last token at the position after everything cached so far. Each step reads only
 * the last row of logits and takes its argmax. The profile is copied right after the prefill,
 * before any decode step adds to it.
 */
#include "tools/host_run/greedy_run.h"

#include <algorithm>
#include <chrono>

namespace nolktools {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One forward over `ids` at n_past; returns the greedy next token, or -1.
int step(NolkLLMInstance& instance, const std::vector<int>& ids, int n_past, int vocab) {
  int shape[] = {1, static_cast<int>(ids.size())};
  const int size = static_cast<int>(ids.size());
  if (instance.setInput("input_ids", ids.data(), shape, 2, 4 * size, 0, 0, false, false, n_past) != 0) return -1;
  if (instance.forward() != 0) return -1;
  std::vector<float> last(vocab);
  // Reads vocab floats starting at row size - 1; a 5-id prompt with vocab 100 reads from offset
  // 400.
  if (instance.getOutput("logits", last.data(), (size - 1) * vocab, vocab) != 0) return -1;
  // On ties max_element returns the first maximum, so the lowest token id wins.
  return static_cast<int>(std::max_element(last.begin(), last.end()) - last.begin());
}

}  // namespace

GreedyRun runGreedy(NolkLLMInstance& instance, const std::vector<int>& prompt, int decode_steps, int vocab,
                    const ProfileCapture& profile) {
  GreedyRun run;
  auto start = std::chrono::steady_clock::now();
  int next = step(instance, prompt, 0, vocab);
  run.prefill_seconds = secondsSince(start);
  run.prefill_profile = profile.accumulated();
  if (next < 0) {
    run.failure = "prefill";
    return run;
  }
  run.generated.push_back(next);
  const int n_prompt = static_cast<int>(prompt.size());
  start = std::chrono::steady_clock::now();
  for (int t = 0; t < decode_steps; ++t) {
    // Step t writes position n_prompt + t, so the first decode token follows the prompt directly.
    next = step(instance, {next}, n_prompt + t, vocab);
    if (next < 0) {
      run.failure = "decode step " + std::to_string(t + 1);
      return run;
    }
    run.generated.push_back(next);
  }
  run.decode_seconds = secondsSince(start);
  return run;
}

}  // namespace nolktools
