// Writes the lite models and natural weights of each classic test net to a directory:
//   classic_fixture_gen <dir>  ->  <dir>/<net>.lite, <dir>/<net>_weights.bin
// for the nets tiny_cnn, mobilenet_v2, resnet18, bilstm_crf_tagger, unet and ssd_head, plus the 8-bit
// models tiny_cnn_int8.lite, tiny_cnn_uint8.lite, mobilenet_v2_int8.lite and mobilenet_v2_uint8.lite.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/classic_fixture_gen/bilstm_crf_tagger.h"
#include "tools/classic_fixture_gen/mobilenet_v2.h"
#include "tools/classic_fixture_gen/natural_net_quant.h"
#include "tools/classic_fixture_gen/resnet18.h"
#include "tools/classic_fixture_gen/ssd_head.h"
#include "tools/classic_fixture_gen/tiny_cnn.h"
#include "tools/classic_fixture_gen/tiny_cnn_quant.h"
#include "tools/classic_fixture_gen/unet.h"

namespace {

// Creates or truncates the file. The result is the stream state right after the write.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The && skips the weights file once the model file fails.
bool writeNaturalNet(const std::string& dir, const std::string& name, const nolkfixture::NaturalNet& net) {
  return writeFile(dir + "/" + name + ".lite", nolkfixture::naturalNetFp32Model(net).finish()) &&
         writeFile(dir + "/" + name + "_weights.bin", nolkfixture::naturalWeightsDump(net));
}

// <name>_int8.lite and <name>_uint8.lite.
bool writeQuantNet(const std::string& dir, const std::string& name, const nolkfixture::NaturalNet& net) {
  // One calibration feeds both the signed and the unsigned quantisation, so the two models start
  // from the same ranges.
  const auto calibration = nolkfixture::naturalNetCalibration(net);
  // The signed model is written first; if a write fails, the function returns at once and the
  // files written before it stay on disk.
  for (const bool is_signed : {true, false}) {
    const nolkfixture::NaturalNetQuant q = nolkfixture::quantiseNaturalNet(net, calibration, is_signed);
    const std::string path = dir + "/" + name + (is_signed ? "_int8" : "_uint8") + ".lite";
    if (!writeFile(path, nolkfixture::naturalNetQuantModel(q).finish())) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The exit code is 2 for wrong usage, 1 for a failed write and 0 for success.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Every net's weights are built with its default arguments before any file is written.
  const nolkfixture::TinyCnn net = nolkfixture::tinyCnnWeights();
  using nolkfixture::quantiseTinyCnn;
  using nolkfixture::tinyCnnQuantModel;
  const nolkfixture::NaturalNet mobilenet = nolkfixture::mobileNetV2Weights();
  const nolkfixture::BiLstmCrfTagger tagger = nolkfixture::biLstmCrfTaggerWeights();
  const nolkfixture::Unet unet = nolkfixture::unetWeights();
  const nolkfixture::SsdHead ssd = nolkfixture::ssdHeadWeights();
  // The || chain stops at the first failed write, so later files are skipped while earlier ones
  // remain. The message does not name which write failed. The tagger model is declared for
  // sentences of 9 tokens.
  if (!writeFile(dir + "/tiny_cnn.lite", nolkfixture::tinyCnnFp32Model(net).finish()) ||
      !writeFile(dir + "/tiny_cnn_int8.lite", tinyCnnQuantModel(quantiseTinyCnn(net, true)).finish()) ||
      !writeFile(dir + "/tiny_cnn_uint8.lite", tinyCnnQuantModel(quantiseTinyCnn(net, false)).finish()) ||
      !writeFile(dir + "/tiny_cnn_weights.bin", nolkfixture::naturalWeightsDump(net)) ||
      !writeNaturalNet(dir, "mobilenet_v2", mobilenet) || !writeQuantNet(dir, "mobilenet_v2", mobilenet) ||
      !writeNaturalNet(dir, "resnet18", nolkfixture::resnet18Weights()) ||
      !writeFile(dir + "/bilstm_crf_tagger.lite", nolkfixture::biLstmCrfTaggerModel(tagger, 9).finish()) ||
      !writeFile(dir + "/bilstm_crf_tagger_weights.bin", nolkfixture::naturalWeightsDump(tagger)) ||
      !writeFile(dir + "/unet.lite", nolkfixture::unetFp32Model(unet).finish()) ||
      !writeFile(dir + "/unet_weights.bin", nolkfixture::unetWeightsDump(unet)) ||
      !writeFile(dir + "/ssd_head.lite", nolkfixture::ssdHeadFp32Model(ssd).finish()) ||
      !writeFile(dir + "/ssd_head_weights.bin", nolkfixture::ssdHeadWeightsDump(ssd))) {
    // This is the single report for any failure in the chain above.
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::printf("wrote the models and natural weights into %s\n", dir.c_str());
  return 0;
}
