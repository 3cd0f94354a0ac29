// Flat model API: the prompt and single-model sets (their files, buffers and registrations), their
// release, and the cache descriptor queries they register.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "llm_backend/common/qel_log.h"
#include "llm_backend/htp/elapsed_ms.h"
#include "llm_backend/htp/htp_flat_api.h"

namespace qel {

namespace {

// Each model and param file name is appended to model_dir, so each one starts with a slash.
constexpr const char* kHeadBin = "/libzelkllama_5w_v4_input_1300_head_sim_int16.serialized.bin";
constexpr const char* kHeadParam = "/libzelkllama_5w_v4_input_1300_head_sim_int16_htp.param";
constexpr const char* kDecoder0Bin = "/libzelkllama_5w_v4_input_1300_decoder0_sim_int16.serialized.bin";
constexpr const char* kDecoder0Param = "/libzelkllama_5w_v4_input_1300_decoder0_sim_int16_htp.param";
constexpr const char* kDecoder1Bin = "/libzelkllama_5w_v4_input_1300_decoder1_sim_int16.serialized.bin";
constexpr const char* kDecoder1Param = "/libzelkllama_5w_v4_input_1300_decoder1_sim_int16_htp.param";
constexpr const char* kTailBin = "/libzelkllama_5w_v4_input_1300_tail_sim_int16.serialized.bin";
constexpr const char* kTailParam = "/libzelkllama_5w_v4_input_1300_tail_sim_int16_htp.param";
constexpr const char* kSinglePromptBin = "/libzelkllama_5w_v4_input_1304_int16-1008.serialized.bin";
constexpr const char* kSinglePromptParam = "/libzelkllama_5w_v4_input_1304_int16_htp-1008.param";
constexpr const char* kEvalBin = "/libzelkllama_5w_v4_sha_kt_cache_1600_out_1600-sim_int16-1008.serialized.bin";
constexpr const char* kEvalParam = "/libzelkllama_5w_v4_sha_kt_cache_1600_out_1600-sim_int16_htp-1008.param";

constexpr uint64_t kIdsBytes = kFlatPromptRows * 4;                         // 5216
constexpr uint64_t kMaskBytes = uint64_t{kFlatPromptRows} * kFlatPromptRows * 2;  // 3400832

// Bytes of 16-bit activations of `shape`; 0 when the shape is empty or not positive.
uint64_t activation_bytes(const std::vector<int>& shape) {
  // For {1, 1304, 4096} this gives 5341184 words, which is 10682368 bytes.
  if (shape.empty()) return 0;
  uint64_t n = 1;
  for (int d : shape) {
    // The check before each multiply keeps n at most 2^32 and d stays below 2^31, so the uint64_t
    // product cannot overflow.
    if (d <= 0 || n > UINT32_MAX) return 0;
    n *= static_cast<uint64_t>(d);
  }
  return n * 2;
}

// Always returns false, which the int-returning callers hand back as 0.
bool illegal(const char* fn) {
  QEL_LOGE("%s: illegal argument", fn);
  return false;
}

// Allocates buffers[slot] with the size of each (slot, bytes) pair.
template <size_t N>
bool alloc_all(htp_model_set<N>& set, std::initializer_list<std::pair<size_t, uint64_t>> slots) {
  // Stops at the first failed allocation; slots allocated before it stay allocated.
  for (const auto& s : slots)
    if (set.buffers[s.first].Alloc(s.second) != 0) return false;
  return true;
}

std::vector<int32_t> fds(std::initializer_list<const IonBuffer*> buffers) {
  std::vector<int32_t> out;
  // Descriptors keep the order of the list, which is the tensor order the wrapper registers.
  for (const IonBuffer* b : buffers) out.push_back(b->getFd());
  return out;
}

void append(std::vector<int32_t>& to, std::vector<int32_t>::const_iterator begin,
            std::vector<int32_t>::const_iterator end) {
  to.insert(to.end(), begin, end);
}

std::vector<int32_t> cache_fds(const char* fn, kv_cache* cache, int begin, int end, bool value_first,
                               std::vector<IonBuffer>& keys, std::vector<IonBuffer>& values) {
  std::vector<int32_t> out;
  // An empty range, including begin == end, is logged and yields no descriptors.
  if (begin >= end) {
    QEL_LOGE("%s: input begin(%d) >= end(%d)", fn, begin, end);
    return out;
  }
  // The end is clamped to the layers the cache has, and a negative begin starts at 0; for 32
  // layers with value_first the result is v0, k0, v1, k1 up to v31, k31, which is 64 descriptors.
  const int layers = std::min({end, cache->n_layer, static_cast<int>(keys.size()), static_cast<int>(values.size())});
  for (int l = std::max(begin, 0); l < layers; ++l) {
    out.push_back((value_first ? values : keys)[l].getFd());
    out.push_back((value_first ? keys : values)[l].getFd());
  }
  return out;
}

}  // namespace

std::vector<int32_t> get_output_cache_fd(kv_cache* cache, int begin, int end, bool value_first) {
  if (!cache) return {};
  // These are the full-length buffers, which the prompt models write and reorder rearranges.
  return cache_fds(__func__, cache, begin, end, value_first, cache->k_cache_, cache->v_cache_);
}

std::vector<int32_t> get_input_cache_fd(kv_cache* cache, int begin, int end, bool value_first) {
  if (!cache) return {};
  // These are the short buffers, which the eval loader registers as its cache inputs.
  return cache_fds(__func__, cache, begin, end, value_first, cache->k_short_, cache->v_short_);
}

// The head and decoder0 are loaded and their six buffers allocated; decoder1 and the tail come
// later from nolk_htp_load_tail_model, which needs the two models this leaves in the list.
int nolk_htp_load_prompt_multi_model(prompt_model_set* set, kv_cache* cache, const char* model_dir,
                                     const std::vector<int>& shape, int level) {
  const uint64_t act = activation_bytes(shape);
  if (!set || !cache || !model_dir || act == 0) return illegal(__func__);
  const auto start = clock_type::now();
  QEL_LOGD("%s: prepare prompt multi-model", __func__);
  set->model_dir = model_dir;
  set->level = level;
  // The old models go first: they are registered to the buffers about to be replaced.
  set->list.reset();
  // The decoder1 and logits slots are not allocated here; the tail load allocates them.
  if (!alloc_all(*set, {{kPromptIds, kIdsBytes}, {kPromptMask, kMaskBytes}, {kPromptMaskCopy, kMaskBytes},
                        {kHeadOut, act}, {kDecoder0In, act}, {kDecoder0Out, act}})) {
    QEL_LOGE("%s: Alloc IonBuffers failed", __func__);
    return 0;
  }
  const std::string dir = model_dir;
  set->list = std::make_unique<qnn_model_list>();
  // If a step fails from here on, the models already loaded stay in set->list until the next load
  // or release resets it.
  if (nolk_htp_load_multi_model(set->list.get(), {dir + kHeadBin, dir + kDecoder0Bin},
                                {dir + kHeadParam, dir + kDecoder0Param}, level) != 1) {
    QEL_LOGE("%s: nolk_htp_load_multi_model failed", __func__);
    return 0;
  }
  // Value-first descriptors of every layer, two per layer.
  const std::vector<int32_t> caches = get_output_cache_fd(cache, 0, cache->n_layer, true);
  QEL_LOGD("%s: output_cache_fds.size(): %d", __func__, static_cast<int>(caches.size()));
  auto& b = set->buffers;
  // The head reads the ids and writes the activations that are later requantized into decoder0's
  // input.
  if (set->list->models[0].register_tensors(fds({&b[kPromptIds]}), fds({&b[kHeadOut]})) != 1) {
    QEL_LOGE("%s: head-model nolk_npu_register_ion_tensor failed", __func__);
    return 0;
  }
  // decoder0 writes the first half of the cache descriptors.
  std::vector<int32_t> outputs;
  // For 32 layers the list holds 64 descriptors, so decoder0 gets the first 32: the values and
  // keys of layers 0 to 15.
  append(outputs, caches.begin(), caches.begin() + std::min<size_t>(caches.size(), cache->n_layer));
  outputs.push_back(b[kDecoder0Out].getFd());
  // Decoder0's outputs are the cache descriptors followed by its activations, in that order.
  if (set->list->models[1].register_tensors(fds({&b[kPromptMask], &b[kDecoder0In]}), outputs) != 1) {
    QEL_LOGE("%s: decoder0-model nolk_npu_register_ion_tensor failed", __func__);
    return 0;
  }
  QEL_LOGD("%s: prepare prompt multi-model finished", __func__);
  QEL_LOGD("%s: total time: %f ms", __func__, ms_since(start));
  return 1;
}

// Head and decoder0 must already be loaded; any earlier decoder1 and tail are replaced by a fresh
// pair at indices 2 and 3.
int nolk_htp_load_tail_model(prompt_model_set* set, kv_cache* cache, const char* model_dir,
                             const std::vector<int>& shape, int n_logits) {
  const uint64_t act = activation_bytes(shape);
  if (!set || !cache || !model_dir || act == 0 || n_logits <= 0 || !set->list || set->list->models.size() < 2)
    return illegal(__func__);
  const auto start = clock_type::now();
  QEL_LOGD("%s: preparing tail model", __func__);
  qnn_model_list& list = *set->list;
  // A tail loaded by an earlier step is replaced, not kept loaded beside the new one.
  list.models.resize(2);
  list.count = 2;
  auto& b = set->buffers;
  // The logits span all 1304 rows of n_logits values each, at 16 bits per value.
  if (!alloc_all(*set, {{kDecoder1In, act}, {kDecoder1Out, act},
                        {kPromptLogits, uint64_t(n_logits) * kFlatPromptRows * 2}})) {
    QEL_LOGE("%s: Alloc IonBuffers failed", __func__);
    return 0;
  }
  const std::string dir = model_dir;
  // The new pair is loaded into a local list and moved into the set only when both registrations
  // succeed; on any earlier return, the local list's destructor releases what it holds.
  qnn_model_list tail;
  if (nolk_htp_load_multi_model(&tail, {dir + kDecoder1Bin, dir + kTailBin}, {dir + kDecoder1Param, dir + kTailParam},
                                set->level) != 1) {
    QEL_LOGE("%s: nolk_htp_load_multi_model failed", __func__);
    return 0;
  }
  const std::vector<int32_t> caches = get_output_cache_fd(cache, 0, cache->n_layer, true);
  std::vector<int32_t> outputs;
  // Decoder1 gets the descriptors decoder0 did not: for 32 layers, entries 32 to 63, which are
  // layers 16 to 31.
  append(outputs, caches.begin() + std::min<size_t>(caches.size(), cache->n_layer), caches.end());
  outputs.push_back(b[kDecoder1Out].getFd());
  // Decoder1 reads the mask copy rather than the mask buffer registered to decoder0.
  if (tail.models[0].register_tensors(fds({&b[kPromptMaskCopy], &b[kDecoder1In]}), outputs) != 1) {
    QEL_LOGE("%s: decoder1-model nolk_npu_register_ion_tensor failed", __func__);
    return 0;
  }
  // The tail reads kHeadOut, which evaluation fills from decoder1's output.
  if (tail.models[1].register_tensors(fds({&b[kHeadOut]}), fds({&b[kPromptLogits]})) != 1) {
    QEL_LOGE("%s: tail-model nolk_npu_register_ion_tensor failed", __func__);
    // decoder1 is released with `tail` before the buffers registered to it go.
    tail.models.clear();
    for (size_t slot : {kDecoder1In, kDecoder1Out, kPromptLogits}) b[slot].Free();
    return 0;
  }
  // Moving leaves the local models empty, so `tail`'s destructor releases nothing, and the set's
  // list now holds four models.
  for (qnn_model& m : tail.models) list.models.push_back(std::move(m));
  list.count = static_cast<int32_t>(list.models.size());
  QEL_LOGD("%s: preparing tail model finished", __func__);
  QEL_LOGD("%s: total time: %f ms", __func__, ms_since(start));
  return 1;
}

// One model handles a whole prompt: it reads the ids, the mask and the value-first full-length
// cache, and writes those same cache buffers plus logits for all 1304 rows.
int nolk_htp_load_prompt_single_model(single_model_set* set, kv_cache* cache, const char* model_dir, int n_logits,
                                      int level) {
  if (!set || !cache || !model_dir || n_logits <= 0) return illegal(__func__);
  const auto start = clock_type::now();
  QEL_LOGD("%s: preparing single prompt model", __func__);
  set->model_dir = model_dir;
  set->level = level;
  set->list.reset();
  if (!alloc_all(*set, {{kSingleIds, kIdsBytes}, {kSingleMask, kMaskBytes},
                        {kSingleLogits, uint64_t(n_logits) * kFlatPromptRows * 2}})) {
    QEL_LOGE("%s: Alloc IonBuffers failed", __func__);
    return 0;
  }
  const std::string dir = model_dir;
  set->list = std::make_unique<qnn_model_list>();
  if (nolk_htp_load_multi_model(set->list.get(), {dir + kSinglePromptBin}, {dir + kSinglePromptParam}, level) != 1) {
    QEL_LOGE("%s: nolk_htp_load_multi_model failed", __func__);
    return 0;
  }
  const std::vector<int32_t> caches = get_output_cache_fd(cache, 0, cache->n_layer, true);
  auto& b = set->buffers;
  std::vector<int32_t> inputs = fds({&b[kSingleIds], &b[kSingleMask]});
  append(inputs, caches.begin(), caches.end());
  // The cache descriptors appear among both the inputs and the outputs, in the same order.
  std::vector<int32_t> outputs = caches;
  outputs.push_back(b[kSingleLogits].getFd());
  if (set->list->models[0].register_tensors(inputs, outputs) != 1) {
    QEL_LOGE("%s: head-model nolk_npu_register_ion_tensor failed", __func__);
    return 0;
  }
  QEL_LOGD("%s: preparing single prompt model finished", __func__);
  QEL_LOGD("%s: total time: %f ms", __func__, ms_since(start));
  return 1;
}

int nolk_htp_load_eval_model(single_model_set* set, kv_cache* cache, const char* model_dir, int n, int n_logits,
                             int level) {
  // n is the number of rows per step, bounded by the 1304 prompt rows.
  if (!set || !cache || !model_dir || n <= 0 || n_logits <= 0 || n > kFlatPromptRows) return illegal(__func__);
  const auto start = clock_type::now();
  QEL_LOGD("%s: preparing single eval model", __func__);
  set->model_dir = model_dir;
  set->level = level;
  set->list.reset();
  const uint64_t rows = static_cast<uint64_t>(n);
  // For n = 1 this gives 4 bytes of ids, a 1025-word mask, n_logits logit words, and 128 words
  // each of cos and sin.
  if (!alloc_all(*set, {{kSingleIds, rows * 4},
                        {kSingleMask, rows * (rows + kFlatMaxSqlen) * 2},
                        {kSingleLogits, rows * uint64_t(n_logits) * 2},
                        {kSingleCos, rows * 128 * 2},
                        {kSingleSin, rows * 128 * 2}})) {
    QEL_LOGE("%s: Alloc IonBuffers failed", __func__);
    return 0;
  }
  const std::string dir = model_dir;
  set->list = std::make_unique<qnn_model_list>();
  if (nolk_htp_load_multi_model(set->list.get(), {dir + kEvalBin}, {dir + kEvalParam}, level) != 1) {
    QEL_LOGE("%s: nolk_htp_load_multi_model failed", __func__);
    return 0;
  }
  QEL_LOGD("%s: eval-model loaded", __func__);
  auto& b = set->buffers;
  std::vector<int32_t> inputs = fds({&b[kSingleIds], &b[kSingleMask]});
  // These are key-first, unlike the prompt loaders; the short buffers are the inputs and the
  // full-length ones are the outputs.
  const std::vector<int32_t> in_caches = get_input_cache_fd(cache, 0, cache->n_layer, false);
  append(inputs, in_caches.begin(), in_caches.end());
  // The rotary words follow the cache inputs, so the registration order is ids, mask, caches, cos,
  // sin.
  inputs.push_back(b[kSingleCos].getFd());
  inputs.push_back(b[kSingleSin].getFd());
  std::vector<int32_t> outputs = get_output_cache_fd(cache, 0, cache->n_layer, false);
  outputs.push_back(b[kSingleLogits].getFd());
  if (set->list->models[0].register_tensors(inputs, outputs) != 1) {
    QEL_LOGE("%s: eval-model nolk_npu_register_ion_tensor failed", __func__);
    return 0;
  }
  QEL_LOGD("%s: eval-model nolk_npu_register_ion_tensor success", __func__);
  QEL_LOGD("%s: preparing single eval model finished", __func__);
  QEL_LOGD("%s: total time: %f ms", __func__, ms_since(start));
  return 1;
}

int nolk_htp_load_7b_multi_model(prompt_model_set* set, kv_cache* cache, const char* model_dir,
                                 const std::vector<int>& shape, int /*level*/) {
  // Only the arguments are checked and two lines logged: no model is loaded, no buffer allocated,
  // and the level is ignored.
  if (!set || !cache || !model_dir || activation_bytes(shape) == 0) return illegal(__func__);
  QEL_LOGD("%s: prepare prompt multi-model", __func__);
  QEL_LOGD("%s: prepare prompt multi-model finished", __func__);
  return 1;
}

int nolk_htp_release_prompt_multi_model(prompt_model_set* set) {
  if (!set) return illegal(__func__);
  if (set->list) {
    for (qnn_model& m : set->list->models) {
      // The first failed deregistration returns 0 with the list, the models and the buffers all
      // still held.
      if (m.registered() && m.deregister_tensors() != 1) {
        QEL_LOGE("%s: model deregister failed for %s", __func__, m.name.c_str());
        return 0;
      }
    }
  }
  QEL_LOGD("%s: deregistered prompt-multi-model ion buffers", __func__);
  // With no list held, this call logs and fails, and the release still goes on to free the
  // buffers.
  if (nolk_htp_release_multi_model(set->list.get()) != 1) {
    QEL_LOGE("%s: nolk_htp_release_multi_model failed", __func__);
  } else {
    QEL_LOGD("%s: nolk_htp_release_multi_model prompt-multi-model released", __func__);
  }
  set->list.reset();
  // Only buffers with a non-zero size are freed, so slots the tail never allocated are skipped.
  for (IonBuffer& buffer : set->buffers)
    if (buffer.size() != 0) buffer.Free();
  return 1;
}

int nolk_htp_release_eval_model(single_model_set* set) {
  if (!set) return illegal(__func__);
  bool deregistered = true;
  // deregister_tensors runs before the &&, so every model is tried even after one fails.
  if (set->list)
    for (qnn_model& m : set->list->models) deregistered = m.deregister_tensors() == 1 && deregistered;
  // The models are released only when every deregistration succeeded; otherwise the list stays
  // loaded.
  if (deregistered) {
    nolk_htp_release_multi_model(set->list.get());
    set->list.reset();
  }
  // Every slot is freed whatever happened above, and a failed free only logs a warning.
  for (IonBuffer& buffer : set->buffers)
    if (buffer.Free() != 0) QEL_LOGW("%s: Free IonBuffer failed", __func__);
  if (!deregistered) {
    QEL_LOGE("%s: eval-model nolk_npu_register_ion_tensor failed", __func__);
    return 0;
  }
  return 1;
}

}  // namespace qel
