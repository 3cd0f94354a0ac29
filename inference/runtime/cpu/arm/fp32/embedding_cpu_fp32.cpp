/*
 * Forward passes of Embedding and PosEncode. Embedding reads float token ids through IdReader,
 * which truncates and range-checks each id and logs only the first bad one per forward. It then
 * copies table rows into one of two layouts chosen by data_format_. PosEncode fills each row with
 * the sine and cosine of position times per-index frequencies.
 */
#include "inference/runtime/cpu/arm/fp32/embedding_cpu_fp32.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "inference/runtime/cpu/op/classic_weight.h"

namespace nolkllm {

namespace {

// Token ids of one forward: each truncated toward zero and checked against the vocabulary; the first
// bad one is logged.
class IdReader {
 public:
  IdReader(const float* ids, int64_t vocabulary) : ids_(ids), vocabulary_(vocabulary) {}
  // The id at position i, or -1 when it is outside [0, V).
  int64_t operator()(int64_t i) {
    const float value = ids_[i];
    // Truncation toward zero makes -0.5 read as id 0, so only values above -1 pass. A NaN fails
    // both comparisons. For example, 2.7 gives 2.
    if (value > -1.0f && value < static_cast<float>(vocabulary_)) {
      const auto id = static_cast<int64_t>(value);
      // This integer recheck catches ids that pass only because the vocabulary was rounded when
      // converted to float.
      if (id < vocabulary_) return id;
    }
    if (!logged_) {
      NOLK_LOGE_F("forward", "EmbeddingCPUFP32: token id %f at position %lld is outside the table of %lld rows.",
                  static_cast<double>(value), static_cast<long long>(i), static_cast<long long>(vocabulary_));
      logged_ = true;
    }
    return -1;
  }

 private:
  const float* ids_;
  int64_t vocabulary_;
  bool logged_ = false;
};

}  // namespace

int EmbeddingCPUFP32::forward() {
  NOLK_LOGD("EmbeddingCPUFP32::forward\n");
  const int rank = static_cast<int>(table_->dims_.size());
  const int64_t vocabulary = table_->dim(0);
  const int64_t width = table_->dim(1);  // E
  if (vocabulary < 0 || width < 0) {
    NOLK_LOGE_F("forward", "EmbeddingCPUFP32: table [%s] of shape [%lld, %lld].", table_->name_.c_str(),
                static_cast<long long>(vocabulary), static_cast<long long>(width));
    return -1;
  }
  if (data_format_ == 1) {
    if (rank != 4 && rank != 2) {
      NOLK_LOGD("Embedding dim %d is not support \n", rank);
      return 0;
    }
    const int64_t positions = bottom_->dim(1);  // T
    // Positions are grouped 4 to a block, one lane each, for the 2-D table layout.
    const int64_t blocks = (positions + 3) / 4;
    // The 4-D table gives output [T, E, 1, 1]: one row per position, each in whole channel blocks.
    const int64_t row = (width + 3) / 4 * 4;
    const auto* ids = static_cast<const float*>(blockData(bottom_, positions, sizeof(float), "forward"));
    // A 4-D table holds the vocabulary as NC4HW4 channels, so its extent rounds V up to 4. For
    // example, V = 10 and E = 3 give 12 * 3 = 36 floats.
    const float* table = floatWeight(weights_, 0, rank == 4 ? (vocabulary + 3) / 4 * 4 * width : vocabulary * width,
                                     op_name_, "forward");
    auto* out = static_cast<float*>(
        blockData(top_, rank == 4 ? positions * row : blocks * 4 * width, sizeof(float), "forward"));
    if (ids == nullptr || table == nullptr || out == nullptr) return -1;
    IdReader read(ids, vocabulary);
    for (int64_t i = 0; i < positions; ++i) {
      const int64_t id = read(i);
      for (int64_t j = 0; j < (rank == 4 ? row : width); ++j) {
        if (rank == 4) {
          // Id 0 is the padding token of these tables: always a zero row. Spare lanes are cleared too.
          out[i * row + j] = id <= 0 || j >= width ? 0.0f : table[4 * width * (id / 4) + 4 * j + id % 4];
        } else {
          // Position i is channel i, so it lands in block i / 4, lane i % 4, pixel j. For example,
          // i = 5, E = 3, j = 1 writes index 12 + 4 + 1 = 17.
          out[(i / 4) * 4 * width + 4 * j + i % 4] = id < 0 ? 0.0f : table[id * width + j];
        }
      }
    }
    return 0;
  }
  if (framework_id_ != 0) {
    NOLK_LOGE_F("forward", "EmbeddingCPUFP32: the plain layout is only defined for tensorflow models, not framework %d.",
                framework_id_);
    return -1;
  }
  // The batch dimension is taken by absolute value.
  const int64_t images = std::llabs(static_cast<int64_t>(top_->dim(0)));
  const int64_t channels = top_->dim(1);  // D1, at most E
  const int64_t positions = top_->dim(3);  // D3
  const auto* ids = static_cast<const float*>(blockData(bottom_, positions, sizeof(float), "forward"));
  const float* table = floatWeight(weights_, 0, vocabulary * width, op_name_, "forward");
  auto* out = static_cast<float*>(blockData(top_, images * channels * positions, sizeof(float), "forward"));
  if (ids == nullptr || table == nullptr || out == nullptr) return -1;
  // Each output channel k reads table column k, so more channels than E would read past a row.
  if (channels > width) {
    NOLK_LOGE_F("forward", "EmbeddingCPUFP32: %lld channels from table rows of %lld values.",
                static_cast<long long>(channels), static_cast<long long>(width));
    return -1;
  }
  IdReader read(ids, vocabulary);
  // Ids are read outside the parallel region, so the first-bad-id log and its flag stay on one
  // thread. Threads split only channels, and each writes its own element.
  for (int64_t j = 0; j < positions; ++j) {
    const int64_t id = read(j);
    for (int64_t n = 0; n < images; ++n) {
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
      for (int64_t k = 0; k < channels; ++k) out[(n * channels + k) * positions + j] = id < 0 ? 0.0f : table[id * width + k];
    }
  }
  return 0;
}

int PosEncodeCPUFP32::forward() {
  NOLK_LOGD("PosEncodeCPUFP32::forward\n");
  const int64_t positions = std::llabs(static_cast<int64_t>(top_->dim(0)));  // P
  const int64_t depth = top_->dim(1);                                         // D
  const int64_t half = depth / 2;                                             // H
  const float* freq = floatWeight(weights_, 0, half, op_name_, "forward");
  auto* out = static_cast<float*>(blockData(top_, positions * depth, sizeof(float), "forward"));
  if (freq == nullptr || out == nullptr || depth < 0) return -1;
#pragma omp parallel for num_threads(num_of_threads_) schedule(static)
  for (int64_t p = 0; p < positions; ++p) {
    float* row = out + p * depth;
    for (int64_t i = 0; i < half; ++i) {
      // Position 0 is written as constants, so it does not depend on the frequency values. For
      // example, an infinite frequency times 0 would give NaN.
      if (p == 0) {
        row[i] = 0.0f;
        row[half + i] = 1.0f;
      } else {
        // For example, p = 3 and frequency 0.5 give x = 1.5, sin about 0.997 and cos about 0.071.
        const float x = static_cast<float>(p) * freq[i];
        row[i] = std::sin(x);
        row[half + i] = std::cos(x);
      }
    }
  }
  return 0;
}

}  // namespace nolkllm
