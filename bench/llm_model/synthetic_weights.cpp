#include "bench/llm_model/synthetic_weights.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <vector>

#include "inference/core/llm/llm_weights_format.h"
#include "tests/support/llm_fixture/weights_file_writer.h"

namespace nolkbench {
namespace {

using namespace nolkllm::llm_weights;

constexpr int kGroup = 32;
constexpr size_t kChunk = 1 << 20;  // values generated per write

// xorshift64*: fast enough to fill a gigabyte under emulation.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1 << 24); }  // [0, 1)
};

// One tensor: its record and a generator that appends its bytes to a stream, chunk by chunk.
struct Tensor {
  nolktest::WeightsRecordFields record;
  size_t size;
  std::function<void(std::ostream&, Random&)> write;
};

// `count` values of type T from `value(i)`, written in chunks.
template <typename T>
void writeValues(std::ostream& out, size_t count, const std::function<T(size_t)>& value) {
  std::vector<T> chunk;
  for (size_t begin = 0; begin < count; begin += kChunk) {
    chunk.resize(std::min(kChunk, count - begin));
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = value(begin + i);
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * sizeof(T)));
  }
}

// Codes 0..15 stand for -8..7 (standard deviation about 4.6): scales near 1 / (4.6 sqrt(K)) keep each
// output's standard deviation near that of the inputs.
Tensor q4Linear(const std::string& name, int K, int N) {
  const size_t weights = static_cast<size_t>(K) * N;
  const float scale = 1.0f / (4.6f * std::sqrt(static_cast<float>(K)));
  return {{name, {K, N}, kDataTypeInt4Blocks, 0, 0, kGroup, 2}, weights / 2 + weights / kGroup * 2,
          [=](std::ostream& out, Random& rng) {
            writeValues<uint64_t>(out, weights / 16, [&](size_t) { return rng.next(); });
            writeValues<__fp16>(out, weights / kGroup,
                                [&](size_t) { return static_cast<__fp16>(scale * (0.9f + 0.2f * rng.uniform())); });
          }};
}

Tensor fp32Tensor(const std::string& name, std::vector<int> dims, std::function<float(size_t)> value) {
  size_t count = 1;
  for (int d : dims) count *= static_cast<size_t>(d);
  return {{name, std::move(dims), kDataTypeFp32}, count * 4,
          [=](std::ostream& out, Random&) { writeValues<float>(out, count, value); }};
}

std::vector<Tensor> tensorsOf(const nolkfixture::DecoderConfig& c) {
  const int E = c.embed(), F = c.ffn, V = c.vocab, D = c.head_size, P = c.rope_positions;
  std::vector<Tensor> tensors;
  const size_t embedding = static_cast<size_t>(E) * V;
  // Uniform values of standard deviation 1.
  tensors.push_back({{"tok_embd", {E, V}, kDataTypeFp16}, embedding * 2, [=](std::ostream& out, Random& rng) {
                       writeValues<__fp16>(out, embedding, [&](size_t) {
                         return static_cast<__fp16>(std::sqrt(3.0f) * (2.0f * rng.uniform() - 1.0f));
                       });
                     }});
  auto ones = [](size_t) { return 1.0f; };
  for (int l = 0; l < c.layers; ++l) {
    const std::string n = "." + std::to_string(l);
    tensors.push_back(fp32Tensor("attn_norm" + n, {E}, ones));
    for (const char* name : {"wq", "wk", "wv", "wo"}) tensors.push_back(q4Linear(name + n, E, E));
    tensors.push_back(fp32Tensor("ffn_norm" + n, {E}, ones));
    tensors.push_back(q4Linear("wg" + n, E, F));
    tensors.push_back(q4Linear("wu" + n, E, F));
    tensors.push_back(q4Linear("wd" + n, F, E));
  }
  tensors.push_back(fp32Tensor("output_norm", {E}, ones));
  tensors.push_back(q4Linear("w_lm", E, V));
  // Rotate-half tables: pair k of position p turns by p * base^(-2k/D); columns k >= D/2 are unused.
  auto angle = [=](size_t i) {
    const size_t p = i / D, k = i % D;
    return k < static_cast<size_t>(D / 2) ? p * std::pow(c.rope_base, -2.0 * k / D) : 0.0;
  };
  tensors.push_back(fp32Tensor("rope_cos", {P, D}, [=](size_t i) {
    return i % D < static_cast<size_t>(D / 2) ? static_cast<float>(std::cos(angle(i))) : 0.0f;
  }));
  tensors.push_back(fp32Tensor("rope_sin", {P, D}, [=](size_t i) { return static_cast<float>(std::sin(angle(i))); }));
  return tensors;
}

}  // namespace

int64_t writeSyntheticWeights(const nolkfixture::DecoderConfig& config, const std::string& path) {
  std::vector<Tensor> tensors = tensorsOf(config);
  // The records' size does not depend on the offsets: a first pass finds where the region starts, so
  // that every tensor can start on a 64-byte boundary of the file.
  nolktest::WeightsFileWriter probe;
  for (const Tensor& t : tensors) probe.addRecord(t.record);
  const size_t region_start = probe.bytes().size();
  nolktest::WeightsFileWriter header;
  std::vector<size_t> padding;
  size_t end = 0;  // of the region written so far
  for (Tensor& t : tensors) {
    padding.push_back((64 - (region_start + end) % 64) % 64);
    t.record.data_offset = static_cast<int64_t>(end + padding.back());
    end = static_cast<size_t>(t.record.data_offset) + t.size;
    header.addRecord(t.record);
  }

  std::ofstream out(path, std::ios::binary);
  const std::string head = header.bytes();
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  Random rng;
  for (size_t i = 0; i < tensors.size() && out; ++i) {
    out.write(std::string(padding[i], '\0').data(), static_cast<std::streamsize>(padding[i]));
    tensors[i].write(out, rng);
  }
  out.close();
  return out ? static_cast<int64_t>(region_start + end) : -1;
}

}  // namespace nolkbench
