/*
 * Sizes and allocates the KV cache's shared buffers and hands them out in (K, V) or (V, K) pairs.
 * prepare copies the geometry, destroys any buffers held and computes the window length and
 * per-layer element counts. init_compact then allocates one buffer per role covering every layer;
 * init_hex allocates one per layer and role. The getters return only the first buffer of each
 * list.
 */
#include "llm_backend/htp/kv_cache.h"

#include "llm_backend/htp/htp_trace.h"

namespace qel {

kv_cache::lengths kv_cache::prepare(const char* op, const kv_geometry& geometry, int32_t base_override,
                                    int32_t pad_override) {
  QEL_LOGD("%s: begin", op);
  QEL_LOGT("%s: k_cache_.size(): %d, v_cache_.size(): %d", op, static_cast<int>(k_cache_.size()),
           static_cast<int>(v_cache_.size()));
  // max_sqlen takes the geometry's window length, not its max_sqlen. So with base_override 0 the
  // window is geometry.max_cache_len plus padding.
  max_sqlen = geometry.max_cache_len;
  max_cache_len = geometry.max_cache_len;
  short_len = geometry.short_len;
  zero_copy = geometry.zero_copy != 0;
  // Clearing destroys the IonBuffers, which frees their memory.
  for (auto* list : {&k_cache_, &v_cache_, &k_short_, &v_short_, &k_prefix_out_, &v_prefix_out_}) list->clear();

  const int32_t pad = pad_override != 0 ? pad_override : padding;
  const int32_t base = base_override != 0 ? base_override : max_sqlen;
  max_cache_len = base + pad;
  // 64-bit element counts: a large window times a wide layer must not wrap into a small buffer.
  const int64_t window = max_cache_len;
  // Per-layer counts: tot = width * L, k adds one slack row of L, v adds one head block of d * L,
  // and shrt = short_len * width. Example: width 4096, 32 heads and L 1024 give tot 4,194,304, k
  // 4,195,328 and v 4,325,376.
  const lengths len{int64_t{width} * window, (int64_t{width} + 1) * window, (int64_t{width} + head_dim()) * window,
                    int64_t{short_len} * width};
  QEL_LOGD("kv_cache padding: %d max_sqlen: %d max_cache_len: %d, tot_len: %d, shrt_len: %d", pad_override,
           max_sqlen, max_cache_len, static_cast<int>(len.tot), static_cast<int>(len.shrt));
  QEL_LOGD("%s: kv_cache k_len: %d, v_len: %d, zero_copy: %d", op, static_cast<int>(len.k),
           static_cast<int>(len.v), zero_copy ? 1 : 0);
  return len;
}

namespace {

// Alloc refuses nothing it could wrap, but a negative size from a bad geometry must not reach it.
bool alloc(IonBuffer& b, int64_t bytes) { return bytes >= 0 && b.Alloc(static_cast<uint64_t>(bytes)) == 0; }

}  // namespace

bool kv_cache::init_compact(const kv_geometry& geometry, int32_t base_override, int32_t pad_override) {
  const lengths len = prepare("init_compact", geometry, base_override, pad_override);
  IonBuffer k, v, sk, sv;
  // All four are attempted so the log shows every refused size.
  bool ok = alloc(k, n_layer * elem_size * (zero_copy ? len.k : len.tot));
  ok = alloc(v, n_layer * elem_size * (zero_copy ? len.v : len.tot)) && ok;
  ok = alloc(sk, n_layer * elem_size * len.shrt) && ok;
  ok = alloc(sv, n_layer * elem_size * len.shrt) && ok;
  if (!ok) {
    QEL_LOGE("%s: not enough memory space for ion buffer", "init_compact");
    return false;
  }
  k_cache_.push_back(std::move(k));
  v_cache_.push_back(std::move(v));
  k_short_.push_back(std::move(sk));
  v_short_.push_back(std::move(sv));
  return true;
}

bool kv_cache::init_hex(const kv_geometry& geometry, int32_t base_override, int32_t pad_override) {
  const lengths len = prepare("init_hex", geometry, base_override, pad_override);
  for (int32_t layer = 0; layer < n_layer; ++layer) {
    IonBuffer k, v, sk, sv, pk, pv;
    bool ok = alloc(k, elem_size * (zero_copy ? len.k : len.tot));
    ok = alloc(v, elem_size * (zero_copy ? len.v : len.tot)) && ok;
    ok = alloc(sk, elem_size * len.shrt) && ok;
    ok = alloc(sv, elem_size * len.shrt) && ok;
    // Without prefix_in_place each layer also gets a full-length prefix-out pair.
    if (!prefix_in_place) {
      ok = alloc(pk, elem_size * len.tot) && ok;
      ok = alloc(pv, elem_size * len.tot) && ok;
    }
    if (!ok) {
      // The logged size is len.tot whichever allocation failed.
      QEL_LOGE("%s: layer[%d], cannot alloc %d bytes ion buffer", "init_hex", layer, static_cast<int>(len.tot));
      return false;
    }
    k_cache_.push_back(std::move(k));
    v_cache_.push_back(std::move(v));
    k_short_.push_back(std::move(sk));
    v_short_.push_back(std::move(sv));
    if (!prefix_in_place) {
      k_prefix_out_.push_back(std::move(pk));
      v_prefix_out_.push_back(std::move(pv));
    }
  }
  return true;
}

std::vector<IonBuffer*> kv_cache::pair(const char* op, std::vector<IonBuffer>& k, std::vector<IonBuffer>& v,
                                       int32_t begin, int32_t end, bool swap) {
  // Only the range's emptiness is checked; the layers it names do not change the result.
  if (begin >= end) {
    QEL_LOGE("%s: input begin(%d) >= end(%d)", op, begin, end);
    return {};
  }
  if (k.empty() || v.empty()) return {};
  return swap ? std::vector<IonBuffer*>{&v[0], &k[0]} : std::vector<IonBuffer*>{&k[0], &v[0]};
}

std::vector<IonBuffer*> kv_cache::get_full_length_ion_compact(int32_t begin, int32_t end, bool swap) {
  return pair("get_full_length_ion_compact", k_cache_, v_cache_, begin, end, swap);
}

std::vector<IonBuffer*> kv_cache::get_short_length_ion_compact(int32_t begin, int32_t end, bool swap) {
  return pair("get_short_length_ion_compact", k_short_, v_short_, begin, end, swap);
}

std::vector<IonBuffer*> kv_cache::get_prefix_out_ion_compact(int32_t begin, int32_t end, bool swap) {
  // Reads k_cache_ and v_cache_, not the prefix-out lists, which init_compact never fills.
  return pair("get_prefix_out_ion_compact", k_cache_, v_cache_, begin, end, swap);
}

}  // namespace qel
