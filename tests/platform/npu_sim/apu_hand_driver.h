// Drives the APU front by hand the way a backend does: dma-buf heap buffers, a running cache offset,
// chunk masks, RoPE rows, strided cache appends and v3 executions. A fault can be planted to check
// that the simulator notices it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/npu_fixture/apu_reference.h"

namespace npusimtest {

enum class Fault {
  kNone,
  kOffByOneRow,      // the second prompt chunk is appended one cache row too far
  kWrongHeadStride,  // appends place head h at h * (row + one position)
  kPaddingVisible,   // the partial chunk's padding rows are appended and counted as cached
  kWrongMaskValue,   // one visible mask element holds 1 instead of 0
  kWrongWeights,     // one payload byte of the shared weights is changed
  kRopeFromZero,     // decode steps take their RoPE row from position 0
  kAdaptersSwapped,  // two adapter inputs of the same size are passed in each other's place
};

struct HeapBuffer {
  int fd = -1;
  uint8_t* data = nullptr;
  size_t size = 0;
};

class ApuHandDriver {
 public:
  ApuHandDriver(const npufixture::ApuModelFiles& files, const npufixture::ApuModelConfig& cfg,
                const npufixture::ApuReference& reference, Fault fault = Fault::kNone);
  ~ApuHandDriver();

  // Prefills `tokens` in chunks of the prompt graph's rows. Appends the logits row of every real row.
  // Returns the first non-zero execution result, or 0.
  int prefill(const std::vector<int>& tokens, std::vector<std::vector<int16_t>>* logits);
  // One decode step of `token`; appends its logits row.
  int decode(int token, std::vector<std::vector<int16_t>>* logits);

  // The arguments of one v3 execution, kept so a test can call the front with them again.
  struct Execution {
    void* handle = nullptr;
    std::vector<int> fds, offsets, sizes, out_fds;
    std::vector<void*> in_addrs, out_addrs;
    int call();  // the front's call alone: allocates nothing itself
  };
  const Execution& last_execution() const { return last_; }

 private:
  HeapBuffer alloc(size_t size, const char* heap = "mtk_mm-uncached");
  struct Graphs {
    void* handle = nullptr;
    int rows = 0;
    HeapBuffer x, mask, cos, sin, out0;
    std::vector<HeapBuffer> k_new, v_new;
  };
  int run(Graphs* g, int part, int n_valid);
  void append(const Graphs& g, int part, int n, int src_rows, int extra_offset);

  npufixture::ApuModelConfig cfg_;
  const npufixture::ApuReference& ref_;
  Fault fault_;
  void* allocator_ = nullptr;
  std::vector<HeapBuffer> buffers_;
  std::vector<Graphs> prompt_, decode_;      // per part
  std::vector<HeapBuffer> weights_;          // per part
  std::vector<std::vector<HeapBuffer>> k_cache_, v_cache_;  // per part, per local layer
  std::vector<HeapBuffer> adapters_;
  int offset_ = 0;  // running cache byte offset
  int cached_ = 0;  // positions in the cache
  int chunks_ = 0;
  bool decode_mask_ready_ = false;
  Execution last_;
};

// Index of the largest logit (first on ties): the greedy token.
int greedy(const std::vector<int16_t>& logits);

}  // namespace npusimtest
