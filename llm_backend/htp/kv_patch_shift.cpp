/*
 * Reorders the compact KV cache between the patches of a patched prompt. Each patch pass leaves S
 * new rows per layer in the short buffers. While more patches follow, slide shifts every head's
 * window by S and appends those rows. After the last patch, to_decode rewrites each layer from the
 * patch layout (window L - S) into the decode layout (window L - 1, plus the slack slot under zero
 * copy). Only kPatchPass changes anything; other passes return 1 untouched.
 */
#include "llm_backend/htp/kv_patch_shift.h"

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "llm_backend/htp/htp_trace.h"

namespace qel {

namespace {

struct shape {
  // H heads, d head size, W width, L window length, S patch length.
  int64_t H, d, W, L, S;
};

// Between patches: the S oldest positions drop out of every head and the patch's S rows join at the end.
void slide(uint8_t* k, uint8_t* v, const uint8_t* sk, const uint8_t* sv, const shape& g, int64_t layer) {
  // In the patch layout each layer block is W * past bytes for keys and for values. Example: L
  // 1024 and S 128 give past 896, so 768 rows are kept and 128 appended.
  const int64_t past = g.L - g.S;
  for (int64_t h = 0; h < g.H; ++h) {
    uint8_t* vh = v + layer * g.W * past + h * g.d * past;
    const uint8_t* svh = sv + layer * g.W * g.S + h * g.d * g.S;
    std::memmove(vh, vh + g.S * g.d, static_cast<size_t>((past - g.S) * g.d));
    std::memcpy(vh + (past - g.S) * g.d, svh, static_cast<size_t>(g.S * g.d));
    for (int64_t c = 0; c < g.d; ++c) {
      uint8_t* row = k + layer * g.W * past + (h * g.d + c) * past;
      const uint8_t* in = sk + layer * g.W * g.S + (h * g.d + c) * g.S;
      std::memmove(row, row + g.S, static_cast<size_t>(past - g.S));
      std::memcpy(row + (past - g.S), in, static_cast<size_t>(g.S));
    }
  }
}

// After the last patch of n rows: one layer's patch window and new rows into decode windows of L - 1.
void to_decode(uint8_t* k, uint8_t* v, const uint8_t* sk, const uint8_t* sv, const shape& g, int64_t layer, int64_t n,
               int64_t z, std::vector<uint8_t>& ks, std::vector<uint8_t>& vs) {
  const int64_t past = g.L - g.S, win = g.L - 1;
  // a is where the old window lands and b the first old row read. Example: S 128, n 100, L 1024
  // give a 27 and b 0, so the 896 old rows fill 27 to 922 and the 100 new ones 923 to 1022. With n
  // == S, a is 0 and reading starts one row in.
  const int64_t a = n == g.S ? 0 : g.S - n - 1, b = n == g.S ? 1 : 0;
  for (int64_t h = 0; h < g.H; ++h) {
    const uint8_t* vh = v + layer * g.W * past + h * g.d * past;
    std::memcpy(vs.data() + h * g.d * win + a * g.d, vh + b * g.d, static_cast<size_t>(past * g.d));
    std::memcpy(vs.data() + h * g.d * win + (win - n) * g.d, sv + layer * g.W * g.S + h * g.d * g.S,
                static_cast<size_t>(n * g.d));
    for (int64_t c = 0; c < g.d; ++c) {
      const int64_t row = h * g.d + c;
      std::memcpy(ks.data() + row * win + a, k + layer * g.W * past + row * past + b, static_cast<size_t>(past));
      std::memcpy(ks.data() + row * win + (win - n), sk + layer * g.W * g.S + h * g.d * g.S + c * g.S,
                  static_cast<size_t>(n));
    }
  }
  // Staged in ks and vs because a layer's decode block can overlap its own patch block.
  std::memcpy(k + layer * win * (g.W + z), ks.data(), ks.size());
  std::memcpy(v + layer * win * g.d * (g.H + z), vs.data(), vs.size());
}

}  // namespace

int32_t shift_and_concat_compact(kv_cache& cache, Status status, int32_t n, bool, bool last, bool zero_copy, int32_t) {
  static const char* kOp = "shift_and_concat_compact";
  if (n >= kMaxPatchLength) {
    QEL_LOGW("%s: input sequence(len: %d) reaches max-length(%d)", kOp, n, kMaxPatchLength);
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  if (status == kPatchPass) {
    const shape g{cache.n_heads, cache.head_dim(), cache.width, cache.max_cache_len, cache.short_len};
    if (cache.k_cache_.empty() || cache.v_cache_.empty() || cache.k_short_.empty() || cache.v_short_.empty() ||
        g.S < 1 || g.L < 2 * g.S || n < 1 || n > g.S || cache.elem_size != 1) {
      QEL_LOGE("%s: cache of window %d and patch %d cannot take %d rows", kOp, static_cast<int>(g.L),
               static_cast<int>(g.S), n);
      return 0;
    }
    auto* k = static_cast<uint8_t*>(cache.k_cache_[0].getPtr());
    auto* v = static_cast<uint8_t*>(cache.v_cache_[0].getPtr());
    const auto* sk = static_cast<const uint8_t*>(cache.k_short_[0].getPtr());
    const auto* sv = static_cast<const uint8_t*>(cache.v_short_[0].getPtr());
    if (!last) {
      for (int64_t l = 0; l < cache.n_layer; ++l) slide(k, v, sk, sv, g, l);
    } else {
      const int64_t z = zero_copy && cache.zero_copy ? 1 : 0;
      std::vector<uint8_t> ks, vs;
      try {
        ks.resize(static_cast<size_t>((g.L - 1) * g.W));
        vs.resize(ks.size());
      } catch (const std::bad_alloc&) {
        QEL_LOGE("%s: no memory for the cache reorder", kOp);
        return 0;
      }
      // Decode blocks are larger than patch blocks in the same buffers: last layer first.
      for (int64_t l = cache.n_layer - 1; l >= 0; --l) to_decode(k, v, sk, sv, g, l, n, z, ks, vs);
    }
  }
  QEL_LOGD("%s: cache reorder finished", kOp);
  QEL_LOGD("%s: total time: %f ms", kOp,
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return 1;
}

}  // namespace qel
