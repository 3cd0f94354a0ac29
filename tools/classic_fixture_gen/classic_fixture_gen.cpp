// Writes the tiny classifier's fp32 lite model and its natural weights to a directory:
//   classic_fixture_gen <dir>  ->  <dir>/tiny_cnn.lite, <dir>/tiny_cnn_weights.bin
//                                  <dir>/bilstm_crf_tagger.lite, <dir>/bilstm_crf_tagger_weights.bin
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/classic_fixture_gen/bilstm_crf_tagger.h"
#include "tools/classic_fixture_gen/tiny_cnn.h"

namespace {

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const nolkfixture::TinyCnn net = nolkfixture::tinyCnnWeights();
  const nolkfixture::BiLstmCrfTagger tagger = nolkfixture::biLstmCrfTaggerWeights();
  if (!writeFile(dir + "/tiny_cnn.lite", nolkfixture::tinyCnnFp32Model(net).finish()) ||
      !writeFile(dir + "/tiny_cnn_weights.bin", nolkfixture::naturalWeightsDump(net)) ||
      !writeFile(dir + "/bilstm_crf_tagger.lite", nolkfixture::biLstmCrfTaggerModel(tagger, 9).finish()) ||
      !writeFile(dir + "/bilstm_crf_tagger_weights.bin", nolkfixture::naturalWeightsDump(tagger))) {
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::printf("wrote the models and natural weights into %s\n", dir.c_str());
  return 0;
}
