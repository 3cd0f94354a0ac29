/*
 * Tests how the CPU runtime finds operator creators and prepares what they receive. Probe creators
 * are registered at load time under op types that no real creator uses. A classic lite layer is
 * built as a flatbuffer that carries only its type; an LLM layer carries attributes and an op
 * index. Creation looks up the creator and binds output feature maps to their memory blocks. For
 * fp16 models it also converts weights into a float area and refuses weights whose offsets fall
 * outside the copied buffers or are misaligned.
 */
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/utils/half.h"
#include "inference/core/container.h"
#include "inference/core/layer.h"
#include "inference/core/mem_block.h"
#include "inference/runtime/cpu/cpu_runtime.h"
#include "tests/support/log_capture.h"

namespace {

// Op types no real creator uses: the classic union types above 116 and an LLM type above 122.
constexpr int kProbeType = 118;
// Nothing registers this type, so lookups and creation with it exercise the miss path.
constexpr int kUnregisteredType = 119;
constexpr int kProbeLLMType = 900;

// Minimal operator whose tag_ records which classic creator made it, or the op index an LLM
// creator was given. Its work methods do nothing, and it marks itself valid.
class ProbeOperator : public nolkllm::Operator {
 public:
  ProbeOperator(nolkllm::Runtime* runtime, int tag) : Operator(runtime), tag_(tag) { valid_ = true; }
  int resize() override { return 0; }
  int forward() override { return 0; }
  int reserved() override { return 0; }
  int tag_;
};

// Classic-form creator that keeps the weight list it was handed, so a test can check that create()
// passes the caller's tensors through. It tags its operator with its own number.
class ProbeCreator : public nolkllm::CPURuntime::Creator {
 public:
  explicit ProbeCreator(int tag) : tag_(tag) {}
  using Creator::create;
  // Overriding one create overload would hide the others. The using-declaration above keeps them
  // visible.
  nolkllm::Operator* create(std::vector<nolkllm::FeatureMap*>&, std::vector<nolkllm::FeatureMap*>&,
                            std::vector<nolkllm::Tensor*>& weights, const nolkllm::lite::LiteLayer*,
                            nolkllm::Runtime* runtime) override {
    seen_weights = weights;
    return new ProbeOperator(runtime, tag_);
  }
  std::vector<nolkllm::Tensor*> seen_weights;
  int tag_;
};

class LLMProbeCreator : public nolkllm::CPURuntime::Creator {
 public:
  using Creator::create;
  // Overrides the LLM overload. It keeps a copy of the attributes and tags the operator with
  // op_index, so a test can see that both arrived.
  nolkllm::Operator* create(std::vector<nolkllm::FeatureMap*>&, std::vector<nolkllm::FeatureMap*>&,
                            std::vector<nolkllm::Tensor*>&, nolkllm::AttrMap attrs, nolkllm::Runtime* runtime,
                            int op_index) override {
    seen_attrs = attrs;
    return new ProbeOperator(runtime, op_index);
  }
  nolkllm::AttrMap seen_attrs;
};

// Runs during static initialisation, before any test. The second insertion under the same type
// must be ignored, so the lookup keeps returning the first creator.
ProbeCreator* g_probe = [] {
  auto* first = new ProbeCreator(1);
  nolkllm::insertCPUOperatorCreator(kProbeType, first);
  nolkllm::insertCPUOperatorCreator(kProbeType, new ProbeCreator(2));
  return first;
}();

// Same check for the LLM table. Here a classic-kind creator is the second entry, which must not
// replace the first.
LLMProbeCreator* g_llm_probe = [] {
  auto* first = new LLMProbeCreator();
  nolkllm::insertCPULLMOperatorCreator(kProbeLLMType, first);
  nolkllm::insertCPULLMOperatorCreator(kProbeLLMType, new ProbeCreator(3));
  return first;
}();

// Power mode -1 skips core selection, so these runtimes leave the process's core ranking alone.
// keep_model false makes the runtime copy weights instead of using them in place.
std::unique_ptr<nolkllm::CPURuntime> makeCreationRuntime(int data_format, int quant_type = 0) {
  nolkllm::RuntimeConfig config;
  config.power_mode = -1;
  config.data_format = data_format;
  config.quant_type = quant_type;
  config.keep_model = false;
  return std::unique_ptr<nolkllm::CPURuntime>(static_cast<nolkllm::CPURuntime*>(nolkllm::CPURuntimeCreator().create(config)));
}

// A lite-model layer table carrying only its op-parameter type.
struct LiteLayer {
  // The flatbuffer holds a LiteLayer table with only param_type set, which is all the runtime
  // reads to find the creator.
  explicit LiteLayer(int op_type) {
    nolkllm::lite::LiteLayerBuilder layer(fbb);
    layer.add_param_type(static_cast<nolkllm::lite::OpParam>(op_type));
    fbb.Finish(layer.Finish());
  }
  // Points into fbb's buffer, so the result is usable only while this object lives. Each test
  // keeps it alive across create().
  const void* table() const { return flatbuffers::GetRoot<nolkllm::lite::LiteLayer>(fbb.GetBufferPointer()); }
  flatbuffers::FlatBufferBuilder fbb;
};

// Rank equals shape.size(). A graph_id of -1 makes _setMemBlock look in the layer's own block set;
// any other id makes it use the common set.
nolkllm::FeatureMap feature(const std::string& name, int id, const std::vector<int>& shape, int graph_id = -1) {
  nolkllm::FeatureMap f(nolkllm::FeatureMap::FeatureInfo{name, id, shape, 0}, static_cast<int>(shape.size()));
  f.graph_id_ = graph_id;
  return f;
}

// data_offset is the weight's byte offset in the float weight area, and fp16_offset its byte
// offset among the halves. For example, offsets 16 and 8 both point at element 4.
std::unique_ptr<nolkllm::Tensor> tensor(const std::vector<int>& shape, int role, int64_t data_offset, int64_t fp16_offset) {
  nolkllm::Tensor::TensorInfo info;
  info.name = "w";
  info.shape = shape;
  info.role = role;
  info.has_data = true;
  info.data_offset = data_offset;
  info.fp16_offset = fp16_offset;
  return std::make_unique<nolkllm::Tensor>(info, static_cast<int>(shape.size()));
}

TEST(OperatorCreators, FirstRegistrationWins) {
  EXPECT_EQ(nolkllm::getCPUOperatorCreator(kProbeType), g_probe);
  EXPECT_EQ(nolkllm::getCPULLMOperatorCreator(kProbeLLMType), g_llm_probe);
  // A type with no creator gives null rather than any default.
  EXPECT_EQ(nolkllm::getCPUOperatorCreator(kUnregisteredType), nullptr);
}

TEST(ClassicCreate, FindsTheCreatorOfTheLayerType) {
  auto runtime = makeCreationRuntime(0);
  nolkllm::MemBlockSet set;
  auto* block = new nolkllm::CPUMemBlock(0);
  set.insert(nolkllm::NOLK_ARM_CPU, block);
  // Maps feature id 3 to the block, matching the output feature map's id below.
  set.mapInsert(nolkllm::NOLK_ARM_CPU, 3, block);
  nolkllm::FeatureMap out = feature("out", 3, {1, 2, 3, 4});
  std::vector<nolkllm::FeatureMap*> inputs, outputs = {&out};
  std::vector<nolkllm::Tensor*> weights;

  LiteLayer probe(kProbeType);
  nolkllm::LayerInfo info;
  info.layer_table = probe.table();
  info.block_set = &set;
  std::unique_ptr<nolkllm::Operator> op(runtime->create(inputs, outputs, weights, &info));
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(static_cast<ProbeOperator*>(op.get())->tag_, 1);
  EXPECT_EQ(out.memBlock(), block);
  // Data format 0 pads no channels, so the count is 1 x 2 x 3 x 4 = 24.
  EXPECT_EQ(out.count_, 24);

  LiteLayer unregistered(kUnregisteredType);
  info.layer_table = unregistered.table();
  nolktest::LogCapture log;
  // Type 119 has no creator: create() returns null and logs exactly one line naming the type.
  EXPECT_EQ(runtime->create(inputs, outputs, weights, &info), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text,
            "File: inference/runtime/cpu/cpu_runtime.cpp, Func: create() --- Cannot found operator 119 in cpu operator map.");

  // A layer without its table or its block set gets nothing, silently.
  log.clear();
  info.layer_table = nullptr;
  EXPECT_EQ(runtime->create(inputs, outputs, weights, &info), nullptr);
  info.layer_table = probe.table();
  info.block_set = nullptr;
  EXPECT_EQ(runtime->create(inputs, outputs, weights, &info), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(LLMCreate, PassesAttributesAndOpIndexToTheCreator) {
  auto runtime = makeCreationRuntime(0);
  nolkllm::MemBlockSet set;
  auto* block = new nolkllm::CPUMemBlock(0);
  set.insert(nolkllm::NOLK_ARM_CPU, block);
  set.mapInsert(nolkllm::NOLK_ARM_CPU, 4, block);
  nolkllm::FeatureMap out = feature("out", 4, {1, 8});
  std::vector<nolkllm::FeatureMap*> inputs, outputs = {&out};
  std::vector<nolkllm::Tensor*> weights;
  nolkllm::LLMLayerInfo info;
  info.block_set = &set;
  // Op index 2 must reach the creator, where it becomes the operator's tag.
  info.llm_op_index = 2;
  info.attrs["axis"].set_int_value(3);
  std::unique_ptr<nolkllm::Operator> op(runtime->create(inputs, outputs, weights, &info, kProbeLLMType));
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(static_cast<ProbeOperator*>(op.get())->tag_, 2);
  EXPECT_EQ(g_llm_probe->seen_attrs.at("axis").int_value(), 3);
  EXPECT_EQ(out.memBlock(), block);

  const std::string prefix = "File: inference/runtime/cpu/cpu_runtime.cpp, Func: create() --- ";
  {
    nolktest::LogCapture log;
    // 901 is one past the probe type and unregistered, so the LLM lookup misses.
    EXPECT_EQ(runtime->create(inputs, outputs, weights, &info, kProbeLLMType + 1), nullptr);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains(prefix + "Cannot found operator 901 in cpu operator map.")) << log.dump();
  }
  {
    // A classic layer description given to the LLM form: null and a message, no exception.
    nolkllm::LayerInfo classic;
    classic.block_set = &set;
    nolktest::LogCapture log;
    EXPECT_EQ(runtime->create(inputs, outputs, weights, &classic, kProbeLLMType), nullptr);
    EXPECT_TRUE(log.contains(prefix + "layer description of LLM op 900 is not an LLM layer description.")) << log.dump();
  }
  // Without a block set the LLM form fails as well.
  info.block_set = nullptr;
  EXPECT_EQ(runtime->create(inputs, outputs, weights, &info, kProbeLLMType), nullptr);
}

TEST(SetMemBlock, BindsOwnThenCommonBlocks) {
  const std::string prefix = "File: inference/runtime/cpu/cpu_runtime.cpp, Func: _setMemBlock() --- ";
  const struct {
    const char* name;
    int graph_id;
    bool common_set, common_block;
    int result;
    std::string error;
  } cases[] = {
      {"own block", -1, false, false, 0, ""},
      {"no block outside sub-graphs", -1, true, true, -1, "Cannot found cpu block for output feature_map, create op failed."},
      {"no common set", 2, false, false, -1, "common_set is nullptr, create op failed."},
      {"common block", 2, true, true, 0, ""},
      {"no common block", 2, true, false, -1, "Cannot found cpu common block for output feature_map, create op failed."},
  };
  // Each case gets a fresh runtime in data format 3, which uses blocks of 8 channels. It also gets
  // an own set that maps id 1, and a common set that maps feature 5 of graph 2 only when
  // common_block is true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = makeCreationRuntime(3);
    nolkllm::MemBlockSet own, common;
    auto* own_block = new nolkllm::CPUMemBlock(0);
    auto* common_block = new nolkllm::CPUMemBlock(0);
    own.insert(nolkllm::NOLK_ARM_CPU, own_block);
    own.mapInsert(nolkllm::NOLK_ARM_CPU, 1, own_block);
    common.insert(nolkllm::NOLK_ARM_CPU, common_block);
    // Keyed by graph 2 and feature 5, matching the output's graph_id and id in the sub-graph
    // cases.
    if (c.common_block) common.mapInsertForCommonBlock(nolkllm::NOLK_ARM_CPU, 2, 5, common_block);
    const bool own_case = std::string(c.name) == "own block";
    // Only the own-block case uses id 1. The others use id 5, which the own set lacks, so they
    // succeed only through the common set.
    nolkllm::FeatureMap out = feature("out", own_case ? 1 : 5, {1, 5, 7, 7}, c.graph_id);
    nolkllm::FeatureMap in = feature("in", 1, {1, 9, 2, 2});
    nolkllm::CPUMemBlock already(9);
    // Already bound, to show that binding leaves an existing block alone.
    nolkllm::FeatureMap bound = feature("bound", 42, {1, 1, 1, 1});
    bound.setMemBlock(&already);
    std::vector<nolkllm::FeatureMap*> inputs = {&in, &bound}, outputs = {&out};
    nolkllm::LayerInfo info;
    info.block_set = &own;
    info.common_block_set = c.common_set ? &common : nullptr;
    nolktest::LogCapture log;
    EXPECT_EQ(runtime->_setMemBlock(inputs, outputs, &info), c.result);
    std::vector<std::string> errors;
    for (const auto& l : log.lines()) {  // the block set reports its own misses too
      // Keeps only priority-6 lines carrying this function's prefix; the other lines come from the
      // block set's own lookups.
      if (l.priority == 6 && l.text.rfind(prefix, 0) == 0) errors.push_back(l.text);
    }
    if (c.result == 0) {
      EXPECT_TRUE(errors.empty()) << log.dump();
      EXPECT_EQ(out.memBlock(), own_case ? static_cast<nolkllm::MemBlock*>(own_block) : common_block);
      EXPECT_EQ(out.count_, 392);  // 8 x 1 x 1 x 7 x 7: channels in whole blocks of 8
      EXPECT_EQ(in.memBlock(), own_block);
      // The 9 channels round up to 2 blocks of 8, giving 8 x 2 x 2 x 2 = 64.
      EXPECT_EQ(in.count_, 8 * 1 * 2 * 2 * 2);
      EXPECT_EQ(bound.memBlock(), &already);  // a bound feature map keeps its block
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{prefix + c.error});
      EXPECT_EQ(out.memBlock(), nullptr);
      EXPECT_EQ(in.memBlock(), nullptr);  // outputs are bound first, so nothing after the failure
    }
  }
}

// Worked cases for shape {10,3,3,3}. Op 1 in format 1 pads axis 0 to 12 (3 blocks of 4) and axis 1
// to 4, giving 432. Op 102 in format 3 uses blocks of 8: 2 and 1 blocks, giving 1152. Op 5 in
// format 1 pads only axis 1, giving 4 x 10 x 9 = 360. Format 0 keeps 270. The one-axis {6} with
// role 501 pads to 8 in formats 1 and 3 only.
TEST(WeightElementCount, ChannelBlocksByRoleOpTypeAndFormat) {
  const struct {
    std::vector<int> shape;
    int role, op_type, data_format;
    int64_t count;
  } cases[] = {
      {{6}, 501, 5, 1, 8},   {{6}, 501, 5, 3, 8},   {{6}, 501, 5, 0, 6},   {{6}, 501, 5, 2, 6},
      {{10, 3, 3, 3}, 500, 1, 1, 432},             // 4 x 4 x 3 x 1 x 3 x 3
      {{10, 3, 3, 3}, 500, 102, 3, 8 * 8 * 2 * 1 * 9},
      {{10, 3, 3, 3}, 500, 5, 1, 4 * 10 * 1 * 9},  // other layers block the second axis only
      {{10, 3, 3, 3}, 500, 1, 0, 270},
      {{10, -3, 3, 3}, 500, 1, 0, 270},            // factors as absolute values
      {{10, 3, 3, 3}, 500, 1, 4, 1},               // layouts the processor does not use
      {{10, 3, 3, 3}, 7, 1, 0, -1},                // no count for other roles
  };
  for (const auto& c : cases) {
    auto w = tensor(c.shape, c.role, 0, 0);
    EXPECT_EQ(nolkllm::weightElementCount(*w, c.op_type, c.data_format), c.count)
        << c.role << " " << c.op_type << " " << c.data_format;
  }
}

// Copies the bits instead of comparing floats, so NaN patterns and signed zeros compare exactly.
uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

TEST(ClassicCreate, Fp16WeightsAreConvertedToSinglePrecision) {
  auto runtime = makeCreationRuntime(0, 4);
  // Every half-precision pattern, as the half of a weight area whose single-precision size is 4 x 65536.
  std::vector<uint16_t> halves(65536);
  // Half i holds bit pattern i, so each index is its own pattern.
  for (uint32_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i);
  // The size counts single precision at 4 bytes per value; the halves themselves take 2 bytes
  // each. true marks this as the weight buffer.
  ASSERT_EQ(runtime->copyBufferToDevice(halves.data(), halves.size() * 4, true, nullptr, nullptr, 0), 0);

  nolkllm::MemBlockSet set;
  LiteLayer probe(kProbeType);
  nolkllm::LayerInfo info;
  info.layer_table = probe.table();
  info.block_set = &set;
  std::vector<nolkllm::FeatureMap*> none;
  // With offsets of 0 the tensor covers the whole area: 65536 floats converted from all 65536
  // halves.
  auto all = tensor({65536}, 500, 0, 0);
  auto part = tensor({2, 2}, 500, 16, 8);  // halves 4..7 converted to floats at byte 16
  std::vector<nolkllm::Tensor*> weights = {all.get(), part.get()};
  // There are no feature maps, so only the weight handling runs before the probe creator.
  std::unique_ptr<nolkllm::Operator> op(runtime->create(none, none, weights, &info));
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(g_probe->seen_weights, weights);

  EXPECT_EQ(all->count_, 65536);
  EXPECT_EQ(all->fp16_data_, runtime->weight_base_);
  ASSERT_EQ(all->memory_, runtime->fp32_weights_);
  const auto* converted = static_cast<const float*>(all->memory_);
  int mismatches = 0;
  // Compared bitwise, because the NaN patterns would never compare equal as floats.
  for (uint32_t i = 0; i < halves.size(); ++i) mismatches += bitsOf(converted[i]) != bitsOf(nolkllm::halfToFloat(halves[i]));
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(bitsOf(converted[0x8000]), 0x80000000u);     // -0.0
  EXPECT_EQ(converted[0x0001], 5.9604644775390625e-8f);  // 2^-24
  EXPECT_EQ(bitsOf(converted[0x7C00]), 0x7F800000u);     // +infinity
  // Float byte 16 is element 4, the same element as half byte 8.
  EXPECT_EQ(part->memory_, reinterpret_cast<char*>(runtime->fp32_weights_) + 16);
  EXPECT_EQ(part->fp16_data_, static_cast<char*>(runtime->weight_base_) + 8);
  // Element 4 of the halves holds pattern 4, so its converted value must match.
  EXPECT_EQ(static_cast<const float*>(part->memory_)[0], nolkllm::halfToFloat(4));
}

TEST(ClassicCreate, WeightsOutsideTheBuffersOrMisalignedAreRefused) {
  // Both quant types get the same 64 bytes. Under 0 they are all float weights. Under 4 only the
  // first 32 bytes are copied as halves, and a 64-byte float area holds the converted values.
  for (int quant_type : {0, 4}) {
    SCOPED_TRACE(quant_type);
    auto runtime = makeCreationRuntime(0, quant_type);
    std::vector<uint8_t> bytes(64, 0);
    ASSERT_EQ(runtime->copyBufferToDevice(bytes.data(), bytes.size(), true, nullptr, nullptr, 0), 0);
    nolkllm::MemBlockSet set;
    LiteLayer probe(kProbeType);
    nolkllm::LayerInfo info;
    info.layer_table = probe.table();
    info.block_set = &set;
    std::vector<nolkllm::FeatureMap*> none;
    // Inside: 8 halves from byte 16 of the 32-byte half area, 8 floats from byte 32 of 64.
    auto inside = tensor({8}, 500, quant_type == 4 ? 32 : 16, 16);
    std::vector<nolkllm::Tensor*> fine = {inside.get()};
    std::unique_ptr<nolkllm::Operator> op(runtime->create(none, none, fine, &info));
    EXPECT_NE(op, nullptr);
    // Starting past the end, and starting inside but running past it (16 floats from byte 16 of 64).
    auto starts_outside = tensor({9}, 500, quant_type == 4 ? 32 : 80, 16);
    // 16 floats from byte 16 end at 80 of 64. Under quant 4, 16 halves from byte 16 also end at 48
    // of 32.
    auto ends_outside = tensor({16}, 500, 16, 16);
    // Floats from byte 18: inside, but the kernels would load them misaligned (fp16 weights are
    // converted into the aligned float area, so only their half offset must be even).
    auto misaligned = tensor({2}, 500, quant_type == 4 ? 16 : 18, quant_type == 4 ? 17 : 16);
    const struct {
      nolkllm::Tensor* w;
      const char* message;
    } cases[] = {{starts_outside.get(), "outside the weight buffer"},
                 {ends_outside.get(), "outside the weight buffer"},
                 {misaligned.get(), quant_type == 4 ? "outside the weight buffers" : "not aligned to its 4-byte elements"}};
    for (const auto& c : cases) {
      std::vector<nolkllm::Tensor*> wrong = {c.w};
      nolktest::LogCapture log;
      EXPECT_EQ(runtime->create(none, none, wrong, &info), nullptr);
      // Exactly one log line per refused weight.
      EXPECT_EQ(log.lines().size(), 1u) << log.dump();
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
  }
}

}  // namespace
