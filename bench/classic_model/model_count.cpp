// Runs one classic network of the benchmark's list a given number of times on one thread, for counting its
// instructions under qemu (count_instructions.sh): the model is built from memory, the inputs (those of the
// timing benchmark) are set once, and the direct multiply-adds of one forward are printed so that the
// script can divide by them.
//
//   nolk_classic_model_count NETWORK/VARIANT FORWARDS
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/classic_model/classic_nets.h"
#include "bench/classic_model/direct_macs.h"
#include "bench/classic_model/net_timing.h"
#include "nolk_instance.h"

int main(int argc, char** argv) {
  using nolkbench::ClassicNet;
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const ClassicNet& net : nolkbench::classicNets()) std::printf("%s/%s\n", net.name, net.variant);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NETWORK/VARIANT FORWARDS | --list\n", argv[0]);
    return 2;
  }
  const ClassicNet* net = nullptr;
  for (const ClassicNet& n : nolkbench::classicNets()) {
    if (std::string(n.name) + "/" + n.variant == argv[1]) net = &n;
  }
  const int forwards = std::atoi(argv[2]);
  if (net == nullptr || forwards < 0) {
    std::fprintf(stderr, "unknown network %s or bad count %s (--list names the networks)\n", argv[1], argv[2]);
    return 2;
  }
  const nolktest::ClassicModel model = net->model();
  const std::vector<uint8_t> bytes = model.finish();
  NolkLLMInstance instance;
  nolkllm::NolkBuildConfig config;
  config.model = bytes.data();
  config.model_size = static_cast<int>(bytes.size());
  config.output_format = "NCHW";
  config.power_mode = -1;
  config.num_threads = 1;
  config.log_level = 5;  // silent: the per-layer profile is not written (and not counted)
  if (const int built = instance.createNeuralNetwork(config); built != 0) {
    std::fprintf(stderr, "%s: createNeuralNetwork failed (code %d)\n", argv[1], built);
    return 1;
  }
  const std::vector<nolkbench::InputData> inputs = nolkbench::makeInputs(net->inputs);
  std::string error;
  if (!nolkbench::setInputs(instance, inputs, error)) {
    std::fprintf(stderr, "%s: %s failed\n", argv[1], error.c_str());
    return 1;
  }
  for (int i = 0; i < forwards; ++i) {
    if (instance.forward() != 0) {
      std::fprintf(stderr, "%s: forward failed\n", argv[1]);
      return 1;
    }
  }
  std::printf("direct_macs %lld\n", static_cast<long long>(nolkbench::directMacs(model)));
  return 0;
}
