// The small decoders from crafted files through the exported instance: tensors at odd addresses run as
// aligned ones do, and files whose records, tensors or wiring cannot be trusted are refused with a code
// and a log line instead of being read past their bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "model/llm_nolk_model.pb.h"
#include "nolk_instance.h"
#include "tests/support/llm_fixture/weights_file_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"
#include "tools/llm_fixture_gen/decoder_fixture.h"

namespace {

using nolkfixture::Architecture;
using nolkfixture::DecoderConfig;

struct Net {
  const char* name;
  Architecture architecture;
  int data_type, compute_type;
  bool q4;
  DecoderConfig config() const {
    DecoderConfig c;
    c.architecture = architecture;
    c.data_type = data_type;
    c.compute_type = compute_type;
    c.q4_linears = q4;
    c.layers = 1;
    c.vocab = 64;
    if (architecture == Architecture::kBloom) c.heads = 2;
    return c;
  }
};

// Every form of weights the engine reads in place: float and 4-bit linears of both nets, and the fp16
// net's two linear paths.
const Net kNets[] = {
    {"LlamaFp32", Architecture::kLlama, 1, 0, false},
    {"LlamaFp32FourBit", Architecture::kLlama, 1, 6, true},
    {"LlamaFp16Int8Activations", Architecture::kLlama, 2, 6, true},
    {"LlamaFp16Rows", Architecture::kLlama, 2, 2, false},
    {"LlamaFp16QuadFourBit", Architecture::kLlama, 2, 2, true},
    {"BloomFp32", Architecture::kBloom, 1, 0, false},
    {"BloomFp16Rows", Architecture::kBloom, 2, 2, false},
};

struct Files {
  std::string model, weights;
};

Files filesOf(const DecoderConfig& c) {
  return {nolkfixture::decoderModel(c), nolkfixture::decoderWeightsFile(c, nolkfixture::makeDecoderWeights(c))};
}

// createNeuralNetwork's code for the files, written to disk.
int build(NolkLLMInstance& instance, const Net& net, const Files& files) {
  static int serial = 0;
  const std::string tag = "crafted" + std::to_string(serial++);
  const std::string model = nolktest::writeScratchFile(tag + ".pb", files.model);
  const std::string weights = nolktest::writeScratchFile(tag + ".bin", files.weights);
  const char* weights_files[] = {weights.c_str()};
  nolkllm::NolkBuildConfig config;
  config.netspace_type = 1;
  config.power_mode = -1;
  config.num_threads = 2;
  config.data_type = net.data_type;
  config.llm_compute_type = net.compute_type;
  config.max_seq_len = net.config().max_seq_len;
  config.llm_model_file = model.c_str();
  config.llm_weights_files = weights_files;
  config.llm_weights_num = 1;
  return instance.createNeuralNetwork(config);
}

// One step's logits as the bytes the instance hands out; the first failing call's code otherwise.
int step(NolkLLMInstance& instance, const std::vector<int>& ids, int n_past, std::string* logits) {
  int shape[] = {1, static_cast<int>(ids.size())};
  int code = instance.setInput("input_ids", ids.data(), shape, 2, static_cast<int>(4 * ids.size()), 0, 0, false,
                               false, n_past);
  if (code == 0) code = instance.forward();
  logits->assign(ids.size() * 64 * 4, '\0');
  if (code == 0) code = instance.getOutput("logits", &(*logits)[0]);
  return code;
}

// A prefill of five tokens and one decode step.
std::vector<std::string> run(const Net& net, const Files& files) {
  NolkLLMInstance instance;
  EXPECT_EQ(build(instance, net, files), 0);
  std::vector<std::string> logits(2);
  EXPECT_EQ(step(instance, {3, 1, 4, 1, 5}, 0, &logits[0]), 0);
  EXPECT_EQ(step(instance, {9}, 5, &logits[1]), 0);
  return logits;
}

void editModel(Files* files, const std::function<void(LLMNolkModel::NetMirn&)>& edit) {
  LLMNolkModel::NetMirn model;
  ASSERT_TRUE(model.ParseFromString(files->model));
  edit(model);
  files->model = model.SerializeAsString();
}

// Edits the weights file's records; `edit` gets the size of the region the records point into.
void editWeights(Files* files, const std::function<void(nolktest::WeightsFileWriter&, int64_t)>& edit) {
  nolktest::WeightsFileWriter weights = nolktest::WeightsFileWriter::parse(files->weights);
  edit(weights, weights.appendData("", 0));
  files->weights = weights.bytes();
}

// Edits the one record named `name`.
void editRecord(Files* files, const std::string& name,
                const std::function<void(nolktest::WeightsRecordFields&, int64_t)>& edit) {
  editWeights(files, [&](nolktest::WeightsFileWriter& weights, int64_t region) {
    int found = 0;
    for (auto& record : weights.records()) {
      if (record.name != name) continue;
      edit(record, region);
      ++found;
    }
    EXPECT_EQ(found, 1) << name;
  });
}

void renameTensor(Files* files, const std::string& from, const std::string& to) {
  editModel(files, [&](LLMNolkModel::NetMirn& model) {
    for (auto& graph : *model.mutable_sub_graph()) {
      for (auto& layer : *graph.mutable_layer()) {
        for (auto& tensor : *layer.mutable_tensor()) {
          if (tensor.name() == from) tensor.set_name(to);
        }
      }
    }
  });
  editRecord(files, from, [&](nolktest::WeightsRecordFields& record, int64_t) { record.name = to; });
}

// Weights are used in place, so a tensor's address is wherever the file puts it: one byte past a 64-byte
// boundary (the generator's odd offsets), or a whole region shifted by a record name one byte longer.
// Loads must not assume alignment (the sanitizer build checks), and the logits are those of aligned files.
TEST(DecoderCraftedFiles, TensorsAtOddAddressesGiveTheLogitsOfAlignedOnes) {
  for (const Net& net : kNets) {
    SCOPED_TRACE(net.name);
    if (net.data_type == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    DecoderConfig config = net.config();
    const std::vector<std::string> aligned = run(net, filesOf(config));
    Files shifted = filesOf(config);
    renameTensor(&shifted, "wq.0", "wq.0x");
    EXPECT_EQ(run(net, shifted), aligned) << "region at an odd offset";
    config.tensor_misalignment = 1;
    EXPECT_EQ(run(net, filesOf(config)), aligned) << "tensors at odd offsets";
  }
}

void setRecordType(Files* files, const std::string& name, int data_type) {
  editRecord(files, name, [&](nolktest::WeightsRecordFields& record, int64_t) { record.data_type = data_type; });
}

int64_t elementCount(const nolktest::WeightsRecordFields& record) {
  int64_t count = 1;
  for (int d : record.dims) count *= d;
  return count;
}

// Moves a 4-bit tensor to the end of the file: its data and a plane of one fp16 scale per 32 values end
// `past_end` bytes after the file does, and the record claims one scale per `group_size` values.
void moveFourBitToTheEnd(Files* files, const std::string& name, int past_end, int group_size) {
  editRecord(files, name, [&](nolktest::WeightsRecordFields& record, int64_t region) {
    const int64_t count = elementCount(record);
    record.data_offset = region - (count / 2 + count / 32 * 2) + past_end;
    record.group_size = group_size;
  });
}

LLMNolkModel::LayerParam* layerNamed(LLMNolkModel::NetMirn& model, const std::string& name) {
  for (auto& graph : *model.mutable_sub_graph()) {
    for (auto& layer : *graph.mutable_layer()) {
      if (layer.name() == name) return &layer;
    }
  }
  return nullptr;
}

// The batched matmul's inputs swapped: the queries would be read as the address of a cache.
void swapScoreInputs(Files* files) {
  editModel(files, [](LLMNolkModel::NetMirn& model) {
    LLMNolkModel::LayerParam* scores = layerNamed(model, "scores");
    ASSERT_NE(scores, nullptr);
    scores->mutable_bottom_name()->SwapElements(0, 1);
    scores->mutable_bottom_id()->SwapElements(0, 1);
    scores->mutable_bottom_index()->SwapElements(0, 1);
  });
}

// A trailing dim of 0 leaves the record no data; placed at the very end of the region it fits the file,
// while its operator takes its first two dims as the matrix to read.
void emptyRecordAtTheEnd(Files* files, const std::string& name) {
  editRecord(files, name, [](nolktest::WeightsRecordFields& record, int64_t region) {
    record.dims.push_back(0);
    record.data_offset = region;
  });
}

struct Refusal {
  const char* name;
  const Net& net;
  std::function<void(Files*)> craft;
  const char* message;
};

// An fp16 tensor in an fp32 net holds half the bytes its count reads as floats.
TEST(DecoderCraftedFiles, FilesAnOperatorCannotTrustAreRefusedWithACodeAndALogLine) {
  const Net& llama = kNets[0];
  const Net& bloom = kNets[5];
  std::vector<Refusal> refusals = {
      {"batched matmul without a cache input", llama, swapScoreInputs,
       "layer [scores] of graph [decoder]: its second input [q_rope] is not the output of a cache layer."},
      {"fp16 RMS gain in an fp32 net", llama, [](Files* f) { setRecordType(f, "attn_norm.0", 2); },
       "gamma [attn_norm.0] has data type 2, not the net's 1."},
      {"fp16 rotary table in an fp32 net", llama, [](Files* f) { setRecordType(f, "rope_sin", 2); },
       "sine table [rope_sin] has data type 2, not the net's 1."},
      {"fp16 layer-norm shift in an fp32 net", bloom, [](Files* f) { setRecordType(f, "ffn_norm_bias.0", 2); },
       "beta [ffn_norm_bias.0] has data type 2, not the net's 1."},
      {"a sub-graph without a block of its own", llama,
       [](Files* f) {
         editModel(f, [](LLMNolkModel::NetMirn& model) { model.mutable_sub_graph(2)->clear_mem_block(); });
       },
       "graph [head] has no memory block of its own."},
      // Weights files whose records claim more bytes than the file holds are refused while loading.
      {"4-bit scale plane cut short by the end of the file", kNets[1],
       [](Files* f) { moveFourBitToTheEnd(f, "w_lm", 2, 32); }, "is out of file_length, load weights failed."},
      {"a group of 16 over a scale plane written for groups of 32", kNets[1],
       [](Files* f) { moveFourBitToTheEnd(f, "w_lm", 0, 16); }, "is out of file_length, load weights failed."},
      {"a gain that starts 4 bytes before the end of the file", llama,
       [](Files* f) {
         editRecord(f, "ffn_norm.0",
                    [](nolktest::WeightsRecordFields& r, int64_t region) { r.data_offset = region - 4; });
       },
       "is out of file_length, load weights failed."},
      {"an fp32 gain in an fp16 net", kNets[3], [](Files* f) { setRecordType(f, "output_norm", 1); },
       "gamma [output_norm] has data type 1, not the net's 2."},
      {"an embedding table of negative width", llama,
       [](Files* f) {
         editRecord(f, "tok_embd", [](nolktest::WeightsRecordFields& r, int64_t) { r.dims[0] = -r.dims[0]; });
       },
       "embedding table [tok_embd] has 64 rows of -256 values."},
  };
  // Every form of the output head: float, 4-bit on int8 activations, fp16 rows and 4-bit quad rows.
  for (int i : {0, 1, 2, 3, 4}) {
    refusals.push_back({"w_lm of dims [256, 64, 0] at the end of the region", kNets[i],
                        [](Files* f) { emptyRecordAtTheEnd(f, "w_lm"); },
                        "tensor [w_lm] has a dim of 0 and holds no values, load weights failed."});
  }
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.name) + ", " + r.net.name);
    if (r.net.data_type == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    Files files = filesOf(r.net.config());
    r.craft(&files);
    nolktest::LogCapture log;
    NolkLLMInstance instance;
    int code = build(instance, r.net, files);
    std::string logits;
    if (code == 0) code = step(instance, {1, 2, 3}, 0, &logits);
    EXPECT_NE(code, 0);
    EXPECT_EQ(log.count(r.message), 1) << log.dump();
    EXPECT_EQ(log.count("Cannot find device type"), 0) << log.dump();
  }
}

}  // namespace
