// Times one classic network built through the exported instance: whole forward passes, and each layer
// as the CPU runtime's profiler times it (read from the engine's log by a ProfileCapture).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/classic_model/classic_nets.h"
#include "tools/host_run/profile_capture.h"

class NolkLLMInstance;

namespace nolkbench {

// An input's values: over [-1, 1], or token ids below its vocabulary (as floats), from a fixed seed.
struct InputData {
  const NetInput* input;
  std::vector<float> values;
};
std::vector<InputData> makeInputs(const std::vector<NetInput>& inputs);

// Hands every input to the instance; false with `error` naming the input it refused.
bool setInputs(NolkLLMInstance& instance, const std::vector<InputData>& inputs, std::string& error);

struct NetTimes {
  double forward_ms = 0;                     // median over the timed runs
  std::map<std::string, double> layer_ms;  // mean per pass, by layer name
};

// Builds the lite model at `model_path` on `threads` threads and runs it: `warmup_runs` passes (at least
// one), `runs` timed passes with the log silent, and one more pass whose profile gives the layer times
// (mean over it and the timed passes). `capture` must be the log's sink. False with `error` set when the
// build or a pass fails.
bool timeNet(const std::string& model_path, const std::vector<NetInput>& inputs, int threads, int warmup_runs,
             int runs, const nolktools::ProfileCapture& capture, NetTimes& times, std::string& error);

// Layer names of a lite model file in net order; empty when the file cannot be read as a lite model.
std::vector<std::string> layerOrder(const std::string& model_path);

}  // namespace nolkbench
