// Greedy generation through the exported instance, as the host programs and the model benchmark run it:
// one prefill step over the prompt, then single-token decode steps, each taking the largest logit of the
// last row.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "nolk_instance.h"
#include "tools/host_run/profile_capture.h"

namespace nolktools {

struct GreedyRun {
  std::vector<int> generated;  // the prefill's token, then one per decode step
  double prefill_seconds = 0;
  double decode_seconds = 0;
  std::map<std::string, double> prefill_profile;  // the engine's profile as the prefill left it
  std::string failure;                            // the step that failed, empty on success
};

// `prompt` ids must lie in 0..vocab-1 and the prompt plus the decode steps fit the model's cache.
GreedyRun runGreedy(NolkLLMInstance& instance, const std::vector<int>& prompt, int decode_steps, int vocab,
                    const ProfileCapture& profile);

}  // namespace nolktools
