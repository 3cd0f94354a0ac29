// Writes the small decoder's model description and weights file:
//   llm_fixture_gen [--odd-offsets] <model> <weights>
// --odd-offsets starts every tensor one byte past a 64-byte boundary of the weights file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/llm_fixture_gen/decoder_fixture.h"

namespace {

bool writeFile(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  nolkfixture::DecoderConfig config;
  if (argc == 4 && std::strcmp(argv[1], "--odd-offsets") == 0) {
    config.tensor_misalignment = 1;
    ++argv;
    --argc;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: llm_fixture_gen [--odd-offsets] <model file> <weights file>\n");
    return 2;
  }
  const nolkfixture::DecoderWeights weights = nolkfixture::makeDecoderWeights(config);
  if (!writeFile(argv[1], nolkfixture::decoderModel(config)) ||
      !writeFile(argv[2], nolkfixture::decoderWeightsFile(config, weights))) {
    std::fprintf(stderr, "cannot write the fixture files\n");
    return 1;
  }
  std::printf("decoder fixture: %d layers, %d heads of %d, vocab %d -> %s, %s\n", config.layers, config.heads,
              config.head_size, config.vocab, argv[1], argv[2]);
  return 0;
}
