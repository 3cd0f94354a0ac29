/*
 * Keeps one attention layer's keys or values in a buffer of max_sqlen_ positions, allocated once
 * by the constructor and registered with the runtime under the output and op index. resize checks
 * the bottom against the layout fixed at construction and shapes the output as n_past_ plus the
 * step's positions. append, run by the leaves' forward, copies the step's positions in at n_past_
 * and writes the buffer's address into the output's data. The destructor unregisters the buffer
 * before freeing it.
 */
#include "inference/runtime/cpu/llm_op/cache_llm_cpu.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "inference/core/mem_block.h"

namespace nolkllm {

CacheLLMCPUCreator::CacheLLMCPUCreator() : LLMCPUCreator(__FILE__, "CacheLLMCPUCreator") {}

namespace {

// Bytes per cached element for a data type code; any code not listed takes 4.
size_t cacheElementSize(int data_type) {
  if (data_type == 2 || data_type == 7) return 2;
  if (data_type == 3 || data_type == 6) return 1;
  return 4;
}

}  // namespace

// Wall clock in 64-bit microseconds, so the product of seconds does not wrap.
long long CacheLLMCPU::nowMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int CacheLLMCPU::rowOf(const std::vector<int>& dims, int cache_dim) {
  // The row is the product of the non-position dimensions, never derived through the declared S, which
  // is 0 for a dynamic sequence length.
  int64_t row = 0;
  // Example: a rank 4 bottom [1, S, 32, 128] with cache_dim 1 gives a row of 32 x 128 = 4096.
  if (dims.size() == 4 && cache_dim == 1) row = int64_t{dims[2]} * dims[3];
  if (dims.size() == 3 && cache_dim == 1) row = int64_t{dims[0]} * dims[2];
  if (dims.size() == 3 && cache_dim == 2) row = int64_t{dims[0]} * dims[1];
  // Any other rank or cache_dim, a non-positive product or one above INT32_MAX gives 0.
  return row > 0 && row <= INT32_MAX ? static_cast<int>(row) : 0;
}

CacheLLMCPU::CacheLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>&,
                         AttrMap& attrs, Runtime* runtime, int op_index)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  bottom_ = inputs.empty() ? nullptr : inputs[0];
  top_ = outputs.empty() ? nullptr : outputs[0];
  cache_dim_ = readIntAttr(attrs, "cache_dim");
  // Without a runtime max_sqlen_ is 0, and the check below leaves the operator invalid.
  const int data_type = runtime != nullptr ? runtime->data_type_ : 0;
  max_sqlen_ = runtime != nullptr ? runtime->max_sqlen_ : 0;
  num_of_threads_ = operatorThreadCount(runtime);
  channel_block_ = operatorChannelBlock(data_type);
  elem_size_ = cacheElementSize(data_type);
  if (bottom_ == nullptr || top_ == nullptr || !outputsApartFromInputs(inputs, outputs)) return;
  rank_ = static_cast<int>(bottom_->dims_.size());
  row_ = rowOf(bottom_->dims_, cache_dim_);
  if (row_ == 0 || max_sqlen_ <= 0) {
    NOLK_LOGE_F("CacheLLMCPU", "unsupported cache of dimSize %d, cache_dim %d, row %d, max_sqlen_ %d", rank_,
                cache_dim_, row_, max_sqlen_);
    return;
  }
  // Example: 2048 positions of 4096 two-byte elements need 16 MiB, sized once so appends never
  // reallocate.
  const size_t bytes = static_cast<size_t>(max_sqlen_) * static_cast<size_t>(row_) * elem_size_;
  cache_ = std::malloc(bytes);
  if (cache_ == nullptr) {
    NOLK_LOGE_F("CacheLLMCPU", "insuffient memory for cache of size(%lu) bytes", static_cast<unsigned long>(bytes));
    return;
  }
  // The consumers of the address in the output accept only this buffer, and read no more than it holds.
  runtime->kv_caches_.add(top_, op_index, cache_, bytes);
  valid_ = true;
}

CacheLLMCPU::~CacheLLMCPU() {
  if (cache_ == nullptr) return;
  // Unregistered before the free, so the registry never holds a freed address.
  runtime_->kv_caches_.remove(top_, llm_op_index_, cache_);
  NOLK_LOGD("cache buffer released");
  std::free(cache_);
}

int CacheLLMCPU::resize() {
  num_of_threads_ = operatorThreadCount(runtime_);
  n_past_ = runtime_->n_past_;
  const std::vector<int> dims = bottom_->dims_;
  const int rank = static_cast<int>(dims.size());
  if (rank != 3 && rank != 4) {
    NOLK_LOGE("invalid cache bottom dimSize of %d", rank);
    return -2;
  }
  // A bottom of another layout or row would be appended with the wrong stride.
  if (rank != rank_ || rowOf(dims, cache_dim_) != row_) {
    NOLK_LOGE("cache row of the bottom (%d) differs from the cache row (%d)", rowOf(dims, cache_dim_), row_);
    return -2;
  }
  const int sql = dims[cache_dim_];
  if (n_past_ < 0 || sql < 0) {
    NOLK_LOGE("invalid n_past_ of %d or sequence length of %d", n_past_, sql);
    return -2;
  }
  if (sql > max_sqlen_) {
    NOLK_LOGE("cache-llm-cpu::resize: input sequence length(%d) exceeds max-sequence-length(%d)", sql, max_sqlen_);
    return -2;
  }
  // In 64 bits: n_past_ comes from the host and may be near INT_MAX.
  if (int64_t{n_past_} + sql > max_sqlen_) {
    NOLK_LOGE("cache-llm-cpu::resize: sql + n_past_(%d) exceeds max_sqlen_(%d), not supported yet", n_past_,
              max_sqlen_);
    return -2;
  }
  std::vector<int> top_shape = dims;
  // Example: rank 4 bottom [1, 3, 32, 128] with n_past_ 10 gives [1, 13, 32, 128].
  top_shape[cache_dim_] = n_past_ + sql;
  if (rank == 4) {
    top_shape = {dims[0], top_shape[1], dims[2], row_ / dims[2]};
    NOLK_LOGD("cache-llm::resize: bottom.shape: [%d, %d, %d, %d], n_past_: %d, top.shape: [%d, %d, %d, %d]", dims[0],
              dims[1], dims[2], dims[3], n_past_, top_shape[0], top_shape[1], top_shape[2], top_shape[3]);
  }
  return writeOutputShape(top_, top_shape, data_format_);
}

int CacheLLMCPU::append(const char* file) {
  n_past_ = runtime_->n_past_;
  const std::vector<int> dims = bottom_->dims_;
  const int rank = static_cast<int>(dims.size());
  // Ranks other than 3 or 4 take 1 here and are refused by the rank check below.
  const int sql = rank == 3 || rank == 4 ? bottom_->dim(cache_dim_) : 1;
  auto fail = [file](const char* fmt, auto... args) {
    logWrite(kLogError, NOLK_TAG, fmt, file, "forward", args...);
    return -2;
  };
  // These checks repeat resize's because n_past_ is read again and the bottom may have changed
  // since.
  if (sql > max_sqlen_)
    return fail(NOLK_PREFIX "input sequence length(%d) exceeds max-sequence-length(%d)", sql, max_sqlen_);
  if (int64_t{n_past_} + sql > max_sqlen_)
    return fail(NOLK_PREFIX "sql + n_past_(%d) exceeds max_sqlen_(%d), not supported yet", n_past_, max_sqlen_);
  if (cache_ == nullptr) return fail(NOLK_PREFIX "cache buffer is null");
  if (n_past_ < 0 || sql < 0 || rank != rank_ || rowOf(dims, cache_dim_) != row_)
    return fail(NOLK_PREFIX "bottom does not fit the cache: n_past_ %d, sql %d, row %d", n_past_, sql,
                rowOf(dims, cache_dim_));
  // The top must have been shaped by a resize with this same n_past_ and sequence length.
  if (top_->dim(cache_dim_) != n_past_ + sql)
    return fail(NOLK_PREFIX "invalid top shape dim(%d): %d != %d", cache_dim_, top_->dim(cache_dim_), n_past_ + sql);
  MemBlock* top_block = top_->memBlock();
  if (top_block == nullptr || top_block->data_ == nullptr ||
      static_cast<size_t>(top_block->size_) * top_block->elem_size_ < sizeof(void*))
    return fail(NOLK_PREFIX "top cannot hold the cache address");

  const char* src = static_cast<const char*>(bottom_->memBlock()->data_);
  char* cache = static_cast<char*>(cache_);
  const size_t e = elem_size_;
  const size_t max = static_cast<size_t>(max_sqlen_), past = static_cast<size_t>(n_past_), s = sql;
  if (rank == 4) {
    // Rank 4 keeps whole positions contiguous: position p starts at p x row_ elements.
    std::memcpy(cache + past * row_ * e, src, s * row_ * e);
  } else if (cache_dim_ == 1) {  // [H, S, D] into [H][max_sqlen_][D]
    const size_t heads = dims[0], d = row_ / dims[0];
    // Example: max 2048, n_past_ 10, d 128: head 1's new positions start at element (2048 + 10) x
    // 128.
    for (size_t h = 0; h < heads; ++h) std::memcpy(cache + (h * max + past) * d * e, src + h * s * d * e, s * d * e);
  } else {  // [H, D, S] into [H][D][max_sqlen_]
    const size_t rows = row_;
    // Each of the row_ rows keeps max_sqlen_ positions, so the step's s values of row r go to r x
    // max_sqlen_ + n_past_.
    for (size_t r = 0; r < rows; ++r) std::memcpy(cache + (r * max + past) * e, src + r * s * e, s * e);
  }
  void* address = cache_;
  // Only the address is written, in the top's first pointer-sized bytes checked above.
  std::memcpy(top_block->data_, &address, sizeof(address));
  return 0;
}

}  // namespace nolkllm
