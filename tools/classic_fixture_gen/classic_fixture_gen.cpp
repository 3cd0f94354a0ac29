// Writes the tiny classifier's fp32 lite model and its natural weights to a directory:
//   classic_fixture_gen <dir>  ->  <dir>/tiny_cnn.lite, <dir>/tiny_cnn_weights.bin
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/classic_fixture_gen/ssd_head.h"
#include "tools/classic_fixture_gen/tiny_cnn.h"
#include "tools/classic_fixture_gen/unet.h"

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
  const nolkfixture::Unet unet = nolkfixture::unetWeights();
  const nolkfixture::SsdHead ssd = nolkfixture::ssdHeadWeights();
  if (!writeFile(dir + "/unet.lite", nolkfixture::unetFp32Model(unet).finish()) ||
      !writeFile(dir + "/unet_weights.bin", nolkfixture::unetWeightsDump(unet)) ||
      !writeFile(dir + "/ssd_head.lite", nolkfixture::ssdHeadFp32Model(ssd).finish()) ||
      !writeFile(dir + "/ssd_head_weights.bin", nolkfixture::ssdHeadWeightsDump(ssd))) {
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  const nolkfixture::TinyCnn net = nolkfixture::tinyCnnWeights();
  if (!writeFile(dir + "/tiny_cnn.lite", nolkfixture::tinyCnnFp32Model(net).finish()) ||
      !writeFile(dir + "/tiny_cnn_weights.bin", nolkfixture::naturalWeightsDump(net))) {
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::printf("wrote %s/tiny_cnn.lite and %s/tiny_cnn_weights.bin\n", dir.c_str(), dir.c_str());
  return 0;
}
