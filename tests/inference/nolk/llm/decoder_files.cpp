/*
 * Builds the small test decoder: build writes the model and weights bytes to scratch files and
 * passes their paths to buildFromFiles, which fills a NolkBuildConfig for createNeuralNetwork;
 * step feeds two fixed tokens and runs forward.
 */
#include "tests/inference/nolk/llm/decoder_files.h"

#include <vector>

#include "tests/support/test_paths.h"

namespace llmfiles {

nolkfixture::DecoderConfig smallDecoder(bool fp16_q4) {
  nolkfixture::DecoderConfig c;
  c.vocab = 64;
  c.heads = 2;
  c.head_size = 32;
  c.ffn = 128;
  c.layers = 1;
  c.max_seq_len = 16;
  if (fp16_q4) {
    c.data_type = nolkllm::DATA_TYPE_FP16;
    c.compute_type = 6;
    c.q4_linears = true;
  }
  return c;
}

int build(NolkLLMInstance& instance, const nolkfixture::DecoderConfig& c, const std::string& model,
          const std::string& weights) {
  return buildFromFiles(instance, c, nolktest::writeScratchFile("model.pb", model),
                        nolktest::writeScratchFile("weights.bin", weights));
}

int buildFromFiles(NolkLLMInstance& instance, const nolkfixture::DecoderConfig& c, const std::string& model_path,
                   const std::string& weights_path) {
  // The config holds raw pointers into the caller's path strings, which must stay alive during the
  // build.
  const char* weights_files[] = {weights_path.c_str()};
  nolkllm::NolkBuildConfig config;
  config.netspace_type = 1;
  config.num_threads = 1;
  config.data_type = c.data_type;
  // The compute type is passed only for fp16 nets; fp32 sends 0.
  config.llm_compute_type = c.data_type == nolkllm::DATA_TYPE_FP16 ? c.compute_type : 0;
  config.max_seq_len = c.max_seq_len;
  config.llm_model_file = model_path.c_str();
  config.llm_weights_files = weights_files;
  config.llm_weights_num = 1;
  return instance.createNeuralNetwork(config);
}

int step(NolkLLMInstance& instance) {
  std::vector<int> ids = {1, 2};
  int shape[] = {1, 2};
  // Two ids of shape [1, 2], 8 bytes, position 0; a nonzero code returns before forward.
  if (int code = instance.setInput("input_ids", ids.data(), shape, 2, 8, 0, 0, false, false, 0)) return code;
  return instance.forward();
}

}  // namespace llmfiles
