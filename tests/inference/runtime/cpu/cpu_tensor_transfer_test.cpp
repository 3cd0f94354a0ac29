/*
 * Tests how the CPU runtime moves data between caller buffers and feature-map memory blocks, and
 * how it takes model weights. copyBufferToDevice fills a bound block from floats or bytes,
 * rearranging into the runtime's layout (NCHW, NC4HW4 or NC8HW8) and quantising for 8-bit types.
 * copyBufferToHost reads the block back in NCHW order, whole or as a slice, or dumps it to a text
 * file. Both directions compare the feature map's byte need with the memory its block holds and
 * return -4 for short, unbound or out-of-range requests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/utils/layout.h"
#include "base/utils/quantize.h"
#include "inference/core/container.h"
#include "inference/core/mem_block.h"
#include "inference/runtime/cpu/cpu_runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace {

// Power mode -1 skips core selection, keeping these tests off the process-wide core ranking.
std::unique_ptr<nolkllm::CPURuntime> makeRuntime(int data_format, int quant_type, int data_type = 1) {
  nolkllm::RuntimeConfig config;
  config.power_mode = -1;
  config.num_threads = 3;
  config.data_format = data_format;
  config.quant_type = quant_type;
  config.data_type = data_type;
  config.keep_model = false;
  return std::unique_ptr<nolkllm::CPURuntime>(static_cast<nolkllm::CPURuntime*>(nolkllm::CPURuntimeCreator().create(config)));
}

// One feature map bound to its own zeroed block of `elements` x `elem_size` bytes.
struct BoundFeature {
  // size_ counts elements and elem_size_ bytes per element, and allocMemBlocks gives the block
  // their product in zeroed bytes. Scale 0.5 and zero point 10 are the parameters that 8-bit
  // copies quantise with.
  BoundFeature(nolkllm::CPURuntime& runtime, const std::vector<int>& shape, int64_t elements, int elem_size)
      : runtime_(runtime), feature(nolkllm::FeatureMap::FeatureInfo{"probe", 7, shape, 0}, static_cast<int>(shape.size())) {
    auto* block = new nolkllm::CPUMemBlock(0);
    block->size_ = static_cast<int>(elements);
    block->elem_size_ = elem_size;
    set.insert(nolkllm::NOLK_ARM_CPU, block);
    EXPECT_EQ(runtime.allocMemBlocks(&set), 0);
    feature.setMemBlock(block);
    feature.scale_ = 0.5f;
    feature.zero_point_ = 10;
  }
  // Released through the runtime that allocated them, so this must run while the runtime lives.
  // Each test declares its runtime first, so the runtime is destroyed after this object.
  ~BoundFeature() { runtime_.releaseMemBlocks(&set); }
  template <typename T>
  const T* data() const { return static_cast<const T*>(feature.memBlock()->data_); }
  // Reads the block's whole memory, size_ x elem_size_ bytes, padding lanes included.
  std::vector<uint8_t> bytes() const {
    const auto* p = data<uint8_t>();
    return std::vector<uint8_t>(p, p + static_cast<size_t>(feature.memBlock()->size_) * feature.memBlock()->elem_size_);
  }

  nolkllm::CPURuntime& runtime_;
  nolkllm::MemBlockSet set;
  nolkllm::FeatureMap feature;
};

// The default ramp runs -20, -19.25, ... with no repeated values, so a misplaced value shows.
std::vector<float> ramp(size_t n, float step = 0.75f, float from = -20.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + step * static_cast<float>(i);
  return v;
}

TEST(TensorTransfer, NchwFloatsWholeAndSlices) {
  auto runtime = makeRuntime(0, 0);
  std::vector<int> shape = {2, 3, 4, 5};
  BoundFeature f(*runtime, shape, 120, 4);
  const std::vector<float> input = ramp(120);
  // 2 x 3 x 4 x 5 = 120 floats, or 480 bytes, which fills the block exactly.
  ASSERT_EQ(runtime->copyBufferToDevice(input.data(), input.size() * 4, false, &f.feature, &shape, 0), 0);
  std::vector<float> out(120, -1.0f);
  ASSERT_EQ(runtime->copyBufferToHost(&f.feature, out.data(), 0, 0, 0), 0);
  EXPECT_EQ(out, input);

  const struct {
    int offset, length, result;
    size_t copied;
  } slices[] = {{10, 5, 0, 5}, {115, 5, 0, 5}, {0, 120, 0, 120}, {116, 5, -4, 0}, {-1, 5, -4, 0}, {200, 0, -4, 0}};
  for (const auto& c : slices) {
    // One slot more than the tensor, to catch a write past the copied length.
    std::vector<float> part(121, -1.0f);
    nolktest::LogCapture log;
    EXPECT_EQ(runtime->copyBufferToHost(&f.feature, part.data(), 0, c.offset, c.length), c.result) << c.offset;
    for (size_t i = 0; i < part.size(); ++i) {
      EXPECT_EQ(part[i], i < c.copied ? input[c.offset + i] : -1.0f) << c.offset << "+" << c.length << " at " << i;
    }
    EXPECT_EQ(log.count("is outside the 120 elements of [probe]."), c.result == 0 ? 0 : 1) << log.dump();
  }
}

TEST(TensorTransfer, RefusesShortInputAndOverfullBlocks) {
  auto runtime = makeRuntime(0, 0);
  std::vector<int> shape = {1, 1, 2, 8};
  const std::vector<float> input = ramp(16);
  {
    BoundFeature f(*runtime, shape, 16, 4);
    nolktest::LogCapture log;
    // 60 bytes cannot fill 16 floats (64 bytes), so the copy is refused and the block stays zero.
    EXPECT_EQ(runtime->copyBufferToDevice(input.data(), 15 * 4, false, &f.feature, &shape, 0), -4);
    EXPECT_TRUE(log.contains("input of 60 bytes is shorter than the 64 bytes of feature map [probe]."));
    EXPECT_EQ(f.bytes(), std::vector<uint8_t>(64, 0));
  }
  {
    BoundFeature f(*runtime, shape, 16, 2);  // a half-precision block cannot take 16 floats
    nolktest::LogCapture log;
    // 16 floats need 64 bytes, but 16 elements of 2 bytes hold only 32.
    EXPECT_EQ(runtime->copyBufferToDevice(input.data(), 16 * 4, false, &f.feature, &shape, 0), -4);
    EXPECT_TRUE(log.contains("feature map [probe] needs 64 bytes, its memory block holds 32.")) << log.dump();
    EXPECT_EQ(f.bytes(), std::vector<uint8_t>(32, 0));
  }
  nolkllm::FeatureMap unbound(nolkllm::FeatureMap::FeatureInfo{"unbound", 1, shape, 0}, 4);
  // An unbound feature map, a null source and a null feature map each return -4.
  EXPECT_EQ(runtime->copyBufferToDevice(input.data(), 64, false, &unbound, &shape, 0), -4);
  EXPECT_EQ(runtime->copyBufferToDevice(nullptr, 64, false, &unbound, &shape, 0), -4);
  EXPECT_EQ(runtime->copyBufferToHost(&unbound, nullptr, 0, 0, 0), -4);
  EXPECT_EQ(runtime->copyBufferToHost(nullptr, nullptr, 0, 0, 0), -4);
}

// A block whose planned size grew past the memory it was given (a resize refused after the block grew)
// is never copied past that memory, in either direction, whatever the layout.
TEST(TensorTransfer, CopiesStopAtTheMemoryTheBlockHolds) {
  const struct {
    int data_format, quant_type, data_type;
    std::vector<int> grown;
    int64_t planned;
    int elem_size;
    const char* message;
  } cases[] = {
      {0, 0, 1, {1, 1, 4, 8}, 32, 4, "feature map [probe] needs 128 bytes, its memory block holds 64."},
      {1, 0, 1, {1, 4, 2, 4}, 32, 4, "feature map [probe] needs 128 bytes, its memory block holds 64."},
      {3, 1, 3, {1, 8, 4, 4}, 128, 1, "feature map [probe] needs 128 bytes, its memory block holds 64."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_format);
    auto runtime = makeRuntime(c.data_format, c.quant_type, c.data_type);
    std::vector<int> shape = {1, 1, 1, 1};
    // The block is allocated at 64 bytes. Raising size_ and dims_ afterwards makes the need 128
    // bytes in every case, while the memory stays at 64.
    BoundFeature f(*runtime, shape, 64 / c.elem_size, c.elem_size);
    f.feature.memBlock()->size_ = static_cast<int>(c.planned);
    f.feature.dims_ = c.grown;
    const std::vector<float> input = ramp(static_cast<size_t>(nolkllm::elementCount(c.grown)));
    std::vector<float> out(input.size(), -1.0f);
    nolktest::LogCapture log;
    EXPECT_EQ(runtime->copyBufferToDevice(input.data(), input.size() * 4, false, &f.feature, &f.feature.dims_, 0), -4);
    EXPECT_EQ(runtime->copyBufferToHost(&f.feature, out.data(), 0, 0, 0), -4);
    // One message from each direction.
    EXPECT_EQ(log.count(c.message), 2) << log.dump();
    EXPECT_EQ(out, std::vector<float>(input.size(), -1.0f));
  }
}

// Every layout hands out exactly the slice asked for, in NCHW order, the values of the whole copy; a
// length of 0 or less is the whole tensor, a slice past the end is refused.
TEST(TensorTransfer, SlicesOfEveryLayout) {
  const struct {
    const char* name;
    int data_format, quant_type, data_type;
    std::vector<int> shape;
    int offset, length, result;
  } cases[] = {
      {"NC4HW4, all but the first", 1, 0, 1, {2, 6, 6, 5}, 1, 359, 0},
      {"NC4HW4, inside", 1, 0, 1, {2, 6, 6, 5}, 100, 7, 0},
      {"NC4HW4, whole by length 0", 1, 0, 1, {2, 6, 6, 5}, 0, 0, 0},
      {"NC4HW4, past the end", 1, 0, 1, {2, 6, 6, 5}, 359, 2, -4},
      {"NC8HW8 uint8, one value", 3, 1, 3, {1, 12, 10, 9}, 0, 1, 0},
      {"NC8HW8 uint8, the last values", 3, 1, 3, {1, 12, 10, 9}, 1070, 10, 0},
      {"NC8HW8 int8, inside", 3, 2, 6, {1, 12, 10, 9}, 5, 30, 0},
      {"NC8HW8 int8, whole by negative length", 3, 2, 6, {1, 12, 10, 9}, 0, -3, 0},
      {"NC8HW8 uint8, past the end", 3, 1, 3, {1, 12, 10, 9}, 1080, 1, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = makeRuntime(c.data_format, c.quant_type, c.data_type);
    std::vector<int> shape = c.shape;
    const size_t count = static_cast<size_t>(nolkllm::elementCount(shape));
    const int b = c.data_format == 1 ? 4 : 8;
    const int elem_size = c.data_format == 1 ? 4 : 1;
    // Sized with channels padded to blocks of 4 or 8; for example, 9 channels at block 8 become
    // 16.
    BoundFeature f(*runtime, shape, static_cast<int64_t>(nolkllm::ncxhwxCount(shape[0], shape[1], shape[2], shape[3], b)),
                   elem_size);
    const std::vector<float> input = ramp(count, 0.25f, -30.0f);
    ASSERT_EQ(runtime->copyBufferToDevice(input.data(), count * 4, false, &f.feature, &shape, 0), 0);
    std::vector<float> whole(count);
    // The full copy is the reference: a slice must equal the matching run of it.
    ASSERT_EQ(runtime->copyBufferToHost(&f.feature, whole.data(), 0, 0, 0), 0);
    // A length of 0 or less stands for the whole tensor.
    const size_t n = c.length > 0 ? static_cast<size_t>(c.length) : count;
    // Four extra slots catch any write past n.
    std::vector<float> part(n + 4, -77.0f);
    nolktest::LogCapture log;
    EXPECT_EQ(runtime->copyBufferToHost(&f.feature, part.data(), 0, c.offset, c.length), c.result);
    for (size_t i = 0; i < part.size(); ++i) {
      const bool written = c.result == 0 && i < n;
      EXPECT_EQ(part[i], written ? whole[static_cast<size_t>(c.offset) + i] : -77.0f) << i;
    }
    EXPECT_EQ(log.count("is outside the " + std::to_string(count) + " elements of [probe]."), c.result == 0 ? 0 : 1)
        << log.dump();
  }
}

TEST(TensorTransfer, EightBitNchwInputs) {
  std::vector<int> shape = {1, 1, 1, 5};
  // With scale 0.5 and zero point 10: 1.25 gives round(2.5) = 3, plus 10 = 13, and -1.25 gives -3
  // + 10 = 7. -100 gives -190, clamped to 0 for uint8 or -128 (0x80) for int8. 100 gives 210,
  // clamped to 127 for int8.
  const std::vector<float> floats = {1.25f, -100.0f, 100.0f, 0.0f, -1.25f};
  const std::vector<uint8_t> raw = {1, 2, 3, 4, 5};
  const struct {
    const char* name;
    int quant_type;
    const void* data;
    size_t size;
    std::vector<uint8_t> block;
  } cases[] = {
      {"uint8 bytes copied", 1, raw.data(), 5, {1, 2, 3, 4, 5}},
      {"uint8 floats quantised", 1, floats.data(), 20, {13, 0, 210, 10, 7}},
      {"uint8 other size ignored", 1, floats.data(), 12, {0, 0, 0, 0, 0}},
      {"int8 floats quantised", 2, floats.data(), 20, {13, 0x80, 127, 10, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = makeRuntime(0, c.quant_type, 3);
    BoundFeature f(*runtime, shape, 5, 1);
    // 5 bytes, one per element, are copied as raw uint8. 20 bytes, one float per element, are
    // quantised. 12 bytes match neither, so nothing is written even though the call returns 0.
    EXPECT_EQ(runtime->copyBufferToDevice(c.data, c.size, false, &f.feature, &shape, 0), 0);
    EXPECT_EQ(f.bytes(), c.block);
  }
}

TEST(TensorTransfer, Nc4hw4FloatsRoundTripWithZeroPadding) {
  // Channel counts not divisible by 4 leave padding lanes in the last block.
  for (int channels : {5, 7, 9}) {
    SCOPED_TRACE(channels);
    auto runtime = makeRuntime(1, 0);
    std::vector<int> shape = {2, channels, 3, 3};
    const size_t count = 2u * channels * 9;
    BoundFeature f(*runtime, shape, static_cast<int64_t>(nolkllm::ncxhwxCount(2, channels, 3, 3, 4)), 4);
    const std::vector<float> input = ramp(count, 1.0f, 1.0f);  // no zero among the values
    ASSERT_EQ(runtime->copyBufferToDevice(input.data(), count * 4, false, &f.feature, &shape, 0), 0);
    const float* block = f.data<float>();
    size_t nonzero = 0;
    for (size_t i = 0; i < nolkllm::ncxhwxCount(2, channels, 3, 3, 4); ++i) nonzero += block[i] != 0.0f;
    EXPECT_EQ(nonzero, count);  // padding lanes stay zero
    // Spot-checks the last channel of batch 1, row 2, column 1 at its blocked offset against its
    // NCHW position.
    EXPECT_EQ(block[nolkllm::ncxhwxOffset(1, channels - 1, 2, 1, channels, 3, 3, 4)],
              input[nolkllm::nchwOffset(1, channels - 1, 2, 1, channels, 3, 3)]);
    std::vector<float> out(count);
    ASSERT_EQ(runtime->copyBufferToHost(&f.feature, out.data(), 0, 0, 0), 0);
    EXPECT_EQ(out, input);
  }
}

TEST(TensorTransfer, Nc8hw8QuantisedRoundTrip) {
  for (int quant_type : {1, 2}) {
    for (int channels : {5, 7, 9}) {
      SCOPED_TRACE(testing::Message() << "quant " << quant_type << " channels " << channels);
      auto runtime = makeRuntime(3, quant_type, quant_type == 1 ? 3 : 6);
      std::vector<int> shape = {1, channels, 2, 3};
      const size_t count = static_cast<size_t>(channels) * 6;
      const size_t blocked = nolkllm::ncxhwxCount(1, channels, 2, 3, 8);
      BoundFeature f(*runtime, shape, static_cast<int64_t>(blocked), 1);
      const std::vector<float> input = ramp(count, 0.8f, -15.0f);
      ASSERT_EQ(runtime->copyBufferToDevice(input.data(), count * 4, false, &f.feature, &shape, 0), 0);
      const int qmin = quant_type == 1 ? 0 : -128;
      const int qmax = quant_type == 1 ? 255 : 127;
      std::vector<uint8_t> q(count);
      // The expected bytes are quantised with scale 0.5 and zero point 10 and clamped to the
      // type's range. int8 values keep their two's-complement bits in the uint8 vector.
      for (size_t i = 0; i < count; ++i) q[i] = static_cast<uint8_t>(nolkllm::quantizeValue(input[i], 0.5f, 10, qmin, qmax));
      const uint8_t* block = f.data<uint8_t>();
      for (int c = 0; c < channels; ++c)
        for (int p = 0; p < 6; ++p)
          ASSERT_EQ(block[nolkllm::ncxhwxOffset(0, c, p / 3, p % 3, channels, 2, 3, 8)], q[c * 6 + p]) << c << "," << p;
      std::vector<float> out(count), want(count);
      ASSERT_EQ(runtime->copyBufferToHost(&f.feature, out.data(), 0, 0, 0), 0);
      if (quant_type == 1) {
        // Reading back dequantises the stored bytes, so the expected values are the round trip of
        // q, not the original input.
        nolkllm::dequantize_uint8(q.data(), want.data(), static_cast<int>(count), 0.5f, 10, 1);
      } else {
        nolkllm::dequantize_int8(reinterpret_cast<const int8_t*>(q.data()), want.data(), static_cast<int>(count), 0.5f,
                                 10, 1);
      }
      EXPECT_EQ(out, want);
    }
  }
}

TEST(TensorTransfer, Nc8hw8BytesOfAUint8Model) {
  auto runtime = makeRuntime(3, 1, 3);
  std::vector<int> shape = {1, 9, 1, 2};
  // 9 channels in 2 blocks of 8, times 1 x 2, make 32 bytes, 14 of them padding.
  BoundFeature f(*runtime, shape, 32, 1);
  std::vector<uint8_t> input(18);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(200 + i);
  // 18 bytes equal the element count, so they are taken as raw uint8 and only rearranged.
  ASSERT_EQ(runtime->copyBufferToDevice(input.data(), 18, false, &f.feature, &shape, 0), 0);
  std::vector<uint8_t> want(32, 0);
  for (int c = 0; c < 9; ++c)
    for (int w = 0; w < 2; ++w) want[nolkllm::ncxhwxOffset(0, c, 0, w, 9, 1, 2, 8)] = input[c * 2 + w];
  EXPECT_EQ(f.bytes(), want);
}

TEST(TensorTransfer, UnsupportedFormatCopiesNothing) {
  auto runtime = makeRuntime(2, 0);
  std::vector<int> shape = {1, 1, 1, 4};
  BoundFeature f(*runtime, shape, 4, 4);
  const std::vector<float> input = ramp(4);
  nolktest::LogCapture log;
  // Format 2 returns 0 in both directions, but copies nothing and logs each direction.
  EXPECT_EQ(runtime->copyBufferToDevice(input.data(), 16, false, &f.feature, &shape, 0), 0);
  std::vector<float> out(4, -1.0f);
  EXPECT_EQ(runtime->copyBufferToHost(&f.feature, out.data(), 0, 0, 0), 0);
  EXPECT_EQ(f.bytes(), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(out, std::vector<float>(4, -1.0f));
  EXPECT_TRUE(log.contains("--- CPURuntime::copyBufferToDevice not support dataformat 2 yet."));
  EXPECT_TRUE(log.contains("--- CPURuntime::copyBufferToHost not support dataformat 2 yet."));
}

TEST(TensorTransfer, DumpWritesOneValuePerLine) {
  auto runtime = makeRuntime(0, 0);
  std::vector<int> shape = {1, 1, 1, 3};
  BoundFeature f(*runtime, shape, 3, 4);
  const std::vector<float> input = {0.5f, -2.0f, 1.0f / 3.0f};
  ASSERT_EQ(runtime->copyBufferToDevice(input.data(), 12, false, &f.feature, &shape, 0), 0);
  // The dump goes to sdcard/models under the current directory, so the test moves into a scratch
  // directory. The file name carries the feature id 7.
  const std::string dir = nolktest::scratchDir() + "/dump";
  std::filesystem::create_directories(dir + "/sdcard/models");
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // A third argument of 1 asks for a dump, and a null destination is accepted then.
  EXPECT_EQ(runtime->copyBufferToHost(&f.feature, nullptr, 1, 0, 0), 0);
  EXPECT_EQ(runtime->copyBufferToHost(&f.feature, nullptr, 0, 0, 0), 0);  // nothing to do without a dump
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  std::ifstream file(dir + "/sdcard/models/nolk_output_layer7.txt");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Each float is widened and printed with 16 decimals, which exposes the single-precision error
  // of 1/3.
  EXPECT_EQ(text, "0.5000000000000000\n-2.0000000000000000\n0.3333333432674408\n");
}

TEST(TensorTransfer, WeightsInPlaceOrCopied) {
  std::vector<uint8_t> weights(40);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<uint8_t>(i + 1);
  {
    auto runtime = makeRuntime(0, 0);
    // In place: the runtime keeps the caller's pointer as both buffer and base and copies nothing.
    runtime->weights_in_place_ = true;
    EXPECT_EQ(runtime->copyBufferToDevice(weights.data(), weights.size(), true, nullptr, nullptr, 0), 0);
    EXPECT_EQ(runtime->weight_buffer_, weights.data());
    EXPECT_EQ(runtime->weight_base_, weights.data());
  }
  {
    auto runtime = makeRuntime(0, 0);
    // Otherwise it makes its own copy of the same bytes, and with no fp16 weights there is no
    // float area.
    EXPECT_EQ(runtime->copyBufferToDevice(weights.data(), weights.size(), true, nullptr, nullptr, 0), 0);
    ASSERT_NE(runtime->weight_buffer_, nullptr);
    EXPECT_NE(runtime->weight_buffer_, weights.data());
    EXPECT_EQ(runtime->weight_base_, runtime->weight_buffer_);
    EXPECT_EQ(std::memcmp(runtime->weight_buffer_, weights.data(), weights.size()), 0);
    EXPECT_EQ(runtime->fp32_weights_, nullptr);
  }
  {
    // fp16 weights: the size counts single precision; half of it is copied, and a zeroed area of the
    // full size waits for the converted values.
    auto runtime = makeRuntime(0, 4);
    // The 40 bytes count as floats, so 20 bytes of halves are copied and 10 zero floats wait for
    // conversion.
    EXPECT_EQ(runtime->copyBufferToDevice(weights.data(), weights.size(), true, nullptr, nullptr, 0), 0);
    EXPECT_EQ(std::memcmp(runtime->weight_buffer_, weights.data(), 20), 0);
    ASSERT_NE(runtime->fp32_weights_, nullptr);
    EXPECT_EQ(std::vector<float>(runtime->fp32_weights_, runtime->fp32_weights_ + 10), std::vector<float>(10, 0.0f));
  }
}

}  // namespace
