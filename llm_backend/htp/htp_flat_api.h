// The flat model API of the HTP library: QNN models driven one by one through the NPU wrapper, a
// four-part prompt model (head, decoder0, decoder1, tail) and single-model sets over ION buffers, their
// evaluation, and queries and re-ordering of a per-layer key/value cache. The live backends use the
// weight-shared model context instead; nothing here is exported. Functions return 1 on success and 0
// on failure unless stated.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/htp/ion_buffer.h"
#include "llm_backend/htp/kv_cache.h"

namespace qel {

// One loaded model: its wrapper handle, the descriptors registered as its inputs and outputs, the
// descriptor pairs swapped after a step, and its model file path.
class qnn_model {
 public:
  qnn_model() = default;
  qnn_model(void* handle, std::string name) : handle(handle), name(std::move(name)) {}
  // Deregisters the tensors and releases the model in the wrapper.
  ~qnn_model();
  qnn_model(qnn_model&& other) noexcept;
  // Acts only when `other` holds a model; this object's own model is released first.
  qnn_model& operator=(qnn_model&& other) noexcept;
  qnn_model(const qnn_model&) = delete;
  qnn_model& operator=(const qnn_model&) = delete;

  int register_tensors(const std::vector<int32_t>& inputs, const std::vector<int32_t>& outputs);
  // Deregisters when tensors are registered (1 also when there is nothing to do); the lists are emptied.
  int deregister_tensors();
  // Taken only when both lists are non-empty and of equal length.
  void set_exchange(const std::vector<int32_t>& sources, const std::vector<int32_t>& targets);
  int run();
  int exchange();
  bool registered() const { return handle && !input_fds.empty() && !output_fds.empty(); }

  void* handle = nullptr;
  std::vector<int32_t> input_fds, output_fds, exchange_sources, exchange_targets;
  std::string name;

 private:
  void release();
  void take(qnn_model& other);
};

struct qnn_model_list {
  int32_t count = 0;
  std::vector<qnn_model> models;
};

// A model list over ION buffers in fixed roles. Members are destroyed from the last: the models are
// deregistered and released before their buffers are freed.
template <size_t Slots>
struct htp_model_set {
  std::string model_dir;
  int level = 0;  // performance level the set's models are loaded with
  std::array<IonBuffer, Slots> buffers;
  std::unique_ptr<qnn_model_list> list;
};

// The four-part prompt model's buffers.
enum prompt_slot : size_t {
  kPromptIds = 2,         // 1304 int32, input of head
  kPromptMask = 3,        // 1304 x 1304 16-bit, input of decoder0
  kPromptMaskCopy = 4,    // input of decoder1
  kHeadOut = 5,           // 16-bit activations of the caller's shape; later input of tail
  kDecoder0In = 6,
  kDecoder0Out = 7,
  kDecoder1In = 8,
  kDecoder1Out = 9,
  kPromptLogits = 10,     // n_logits x 1304 16-bit, output of tail
};
using prompt_model_set = htp_model_set<11>;

// The single-model sets' buffers (the rotary inputs only in the eval model's set).
enum single_slot : size_t { kSingleIds = 0, kSingleMask = 1, kSingleLogits = 2, kSingleCos = 3, kSingleSin = 4 };
using single_model_set = htp_model_set<5>;

constexpr int kFlatMaxSqlen = 1024;    // window of the eval model and bound of every re-ordering
constexpr int kFlatPromptRows = 1304;  // rows of the prompt models

// Environment and single models.
int bloom_load_model_internal(void** handle, const char* model_path, const char* param_path, int level);
int bloom_eval_internal(void* handle, const std::vector<int32_t>* inputs, const std::vector<int32_t>* outputs);
int bloom_deinit_internal(void** handle);
int nolk_htp_load_model(void** handle, const char* model_path, const char* param_path, int level);
int nolk_htp_release_model(void** handle);
int nolk_htp_exe_single(void** handle, const std::vector<int32_t>* inputs, const std::vector<int32_t>* outputs);

// Model lists.
int nolk_htp_load_multi_model(qnn_model_list* list, const std::vector<std::string>& model_paths,
                              const std::vector<std::string>& param_paths, int level);
int nolk_htp_release_multi_model(qnn_model_list* list);

// Key/value cache descriptors of layers begin .. end - 1, key then value of each layer (value first with
// `value_first`): the full-length buffers for the outputs, the short ones for the inputs.
std::vector<int32_t> get_output_cache_fd(kv_cache* cache, int begin, int end, bool value_first);
std::vector<int32_t> get_input_cache_fd(kv_cache* cache, int begin, int end, bool value_first);

// Sets. `shape` is the 16-bit activations' shape between the prompt parts.
int nolk_htp_load_prompt_multi_model(prompt_model_set* set, kv_cache* cache, const char* model_dir,
                                     const std::vector<int>& shape, int level);
int nolk_htp_load_tail_model(prompt_model_set* set, kv_cache* cache, const char* model_dir,
                             const std::vector<int>& shape, int n_logits);
int nolk_htp_load_prompt_single_model(single_model_set* set, kv_cache* cache, const char* model_dir, int n_logits,
                                      int level);
// `n`: positions per step.
int nolk_htp_load_eval_model(single_model_set* set, kv_cache* cache, const char* model_dir, int n, int n_logits,
                             int level);
int nolk_htp_load_7b_multi_model(prompt_model_set* set, kv_cache* cache, const char* model_dir,
                                 const std::vector<int>& shape, int level);
int nolk_htp_release_prompt_multi_model(prompt_model_set* set);
int nolk_htp_release_eval_model(single_model_set* set);

// Evaluation. `logits` must hold at least n_logits values.
int nolk_htp_multi_model_eval_prompt(prompt_model_set* set, kv_cache* cache, const int32_t* ids,
                                     std::vector<float>* logits, const std::vector<int>& shape, int N, int n_past,
                                     int n_logits);
int nolk_htp_single_model_prompt_eval(single_model_set* set, kv_cache* cache, const int32_t* ids,
                                      std::vector<float>* logits, int sqlen, int n_logits);
int nolk_htp_single_model_eval(single_model_set* set, const int32_t* id, std::vector<float>* logits, int N,
                               int n_past, int n_logits);

// Moves `shift` positions of every layer's keys and values from `src_offset` in layout `from` to
// `dst_offset` in layout `to` (both {heads, positions, head size}), in place in the full-length buffers.
int reorder(kv_cache* cache, int dst_offset, int src_offset, const std::vector<int>& from,
            const std::vector<int>& to, int shift);

}  // namespace qel
