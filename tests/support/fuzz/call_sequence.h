// Seeded random sequences of calls on a built net through the exported instance, as a host app makes
// them: inputs of a few shapes (so that the same call comes back), runs, whole and sliced outputs, shape
// queries, releases and a rebuild. A sequence fails when the engine writes past a host buffer (a canary
// after each output buffer, which the sanitizer cannot see while the engine stays inside its own
// memory), when a refused setInput changes an input or output shape, or when the same setInput, repeated
// with only runs, reads and shape queries between, answers differently. Each failure prints the seed and
// the calls so far; a crash or a sanitizer report prints them before the process ends. A call made with
// a failed allocation must answer without throwing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "inference/nolk/include/nolk_instance.h"

namespace nolktest {

struct SequenceNet {
  std::function<int(NolkLLMInstance&)> build;  // createNeuralNetwork's code
  std::vector<std::string> inputs;
  std::vector<std::array<int, 4>> input_dims;  // declared n, c, h, w of each input of a classic net
  std::vector<std::string> outputs;
  // An LLM net (token ids below `vocab`) takes steps through the LLM setInput, of up to and past its
  // `max_seq_len` tokens, mixed with the classic form given a token count as its width or channels.
  bool llm = false;
  int vocab = 0;
  int max_seq_len = 0;
  // Given by a program that links the allocation-failure seam (alloc_fault.h), for an LLM net: runs
  // `call` with its `n`th heap allocation failing and returns its code. Some steps, runs and rebuilds
  // of the sequences then have an allocation fail; after each, a clean step must give a fresh net's
  // logits.
  std::function<int(long n, const std::function<int()>& call)> fail_allocation = nullptr;
};

// Runs `sequences` sequences of 10 to 40 calls, each on a new instance, sequence i from seed
// `seed` * 1000 + i. A sequence taking longer than `max_seconds` fails too.
void fuzzCallSequences(const SequenceNet& net, int sequences, uint32_t seed, double max_seconds = 5.0);

}  // namespace nolktest
