/*
 * Lists each classic network and data type that the model benchmark can run, each with a builder
 * that generates the model from the fixture generators and the input shapes it is fed. The
 * builders are stored as callables, so a model's weights are made only when model() is called. The
 * 8-bit variants quantise the same weights as their fp32 twin, signed for int8 and unsigned for
 * uint8.
 */
#include "bench/classic_model/classic_nets.h"

#include "tools/classic_fixture_gen/bilstm_crf_tagger.h"
#include "tools/classic_fixture_gen/mobilenet_v2.h"
#include "tools/classic_fixture_gen/natural_net_quant.h"
#include "tools/classic_fixture_gen/resnet18.h"
#include "tools/classic_fixture_gen/ssd_head.h"
#include "tools/classic_fixture_gen/tiny_cnn.h"
#include "tools/classic_fixture_gen/tiny_cnn_quant.h"
#include "tools/classic_fixture_gen/unet.h"

namespace nolkbench {

namespace {

using nolkfixture::BiLstmCrfTagger;
using nolkfixture::MobileNetV2;
using nolkfixture::ResNet18;
using nolkfixture::SsdHead;
using nolkfixture::Unet;

// The step count is used both to build the tagger and as the first dimension of its input.
constexpr int kTaggerSteps = 32, kTaggerSmokeSteps = 8;  // tokens per sentence

nolktest::ClassicModel tinyCnn8Bit(bool is_signed) {
  return nolkfixture::tinyCnnQuantModel(nolkfixture::quantiseTinyCnn(nolkfixture::tinyCnnWeights(), is_signed), 1);
}

// Calibration runs over the same fp32 net that is then quantised with it.
nolktest::ClassicModel mobileNetV2_8Bit(bool is_signed) {
  const nolkfixture::NaturalNet net = nolkfixture::mobileNetV2Weights();
  return nolkfixture::naturalNetQuantModel(
      nolkfixture::quantiseNaturalNet(net, nolkfixture::naturalNetCalibration(net), is_signed), 1);
}

}  // namespace

const std::vector<ClassicNet>& classicNets() {
  // Only bilstm_crf gives smoke inputs. Every other net leaves them empty, so a smoke run feeds
  // those nets their full inputs.
  static const std::vector<ClassicNet> nets = {
      {"tiny_cnn", "fp32", [] { return nolkfixture::tinyCnnFp32Model(nolkfixture::tinyCnnWeights(), 1); },
       {{"data", 3, 32, 32}}, {}},
      {"tiny_cnn", "int8", [] { return tinyCnn8Bit(true); }, {{"data", 3, 32, 32}}, {}},
      {"tiny_cnn", "uint8", [] { return tinyCnn8Bit(false); }, {{"data", 3, 32, 32}}, {}},
      {"mobilenet_v2", "fp32", [] { return nolkfixture::naturalNetFp32Model(nolkfixture::mobileNetV2Weights(), 1); },
       {{"data", 3, MobileNetV2::kInputSize, MobileNetV2::kInputSize}}, {}},
      {"mobilenet_v2", "int8", [] { return mobileNetV2_8Bit(true); },
       {{"data", 3, MobileNetV2::kInputSize, MobileNetV2::kInputSize}}, {}},
      {"mobilenet_v2", "uint8", [] { return mobileNetV2_8Bit(false); },
       {{"data", 3, MobileNetV2::kInputSize, MobileNetV2::kInputSize}}, {}},
      {"resnet18", "fp32", [] { return nolkfixture::naturalNetFp32Model(nolkfixture::resnet18Weights(), 1); },
       {{"data", 3, ResNet18::kInputSize, ResNet18::kInputSize}}, {}},
      {"unet", "fp32", [] { return nolkfixture::unetFp32Model(nolkfixture::unetWeights(), 1); },
       {{"data", Unet::kInputChannels, Unet::kHeight, Unet::kWidth}}, {}},
      {"ssd_head", "fp32", [] { return nolkfixture::ssdHeadFp32Model(nolkfixture::ssdHeadWeights()); },
       {{"data", SsdHead::kInputChannels, SsdHead::kInputSize, SsdHead::kInputSize}}, {}},
      {"bilstm_crf", "fp32",
       [] { return nolkfixture::biLstmCrfTaggerModel(nolkfixture::biLstmCrfTaggerWeights(), kTaggerSteps); },
       {{"data", kTaggerSteps, 1, 1, BiLstmCrfTagger::kVocabulary}},
       {{"data", kTaggerSmokeSteps, 1, 1, BiLstmCrfTagger::kVocabulary}}},
  };
  return nets;
}

}  // namespace nolkbench
