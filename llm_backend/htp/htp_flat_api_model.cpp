// Flat model API: single models, model lists and the qnn_model record.
#include <chrono>
#include <cstdint>

#include "llm_backend/common/qel_log.h"
#include "llm_backend/htp/elapsed_ms.h"
#include "llm_backend/htp/htp_flat_api.h"
#include "llm_backend/htp/htp_flat_api_npu.h"
#include "llm_backend/htp/npu_network_api.h"

namespace qel {

// --- qnn_model ---

void qnn_model::release() {
  // The wrapper is asked to deregister only when both lists are set, the state a successful
  // register_tensors leaves; the handle is deinitialised after that.
  if (!input_fds.empty() && !output_fds.empty() && handle) nolk_npu_deregister_ion_tensor(handle);
  if (handle && nolk_npu_deinit_common(&handle) != 0)
    QEL_LOGE("%s: model %s deinit failed", "~qnn_model", name.c_str());
  // Every field is cleared, so a second release, such as the destructor of a moved-from object,
  // calls nothing.
  handle = nullptr;
  input_fds.clear();
  output_fds.clear();
  exchange_sources.clear();
  exchange_targets.clear();
  name.clear();
}

qnn_model::~qnn_model() { release(); }

// The members start empty and then take `other`'s, leaving `other` with a null handle so its
// destructor releases nothing.
qnn_model::qnn_model(qnn_model&& other) noexcept { take(other); }

qnn_model& qnn_model::operator=(qnn_model&& other) noexcept {
  // Assigning from an empty model leaves this object unchanged, with its own model still loaded.
  if (this != &other && other.handle) {
    // Taking over without releasing would leave this object's model loaded with no owner.
    release();
    take(other);
  }
  return *this;
}

void qnn_model::take(qnn_model& other) {
  handle = other.handle;
  input_fds = std::move(other.input_fds);
  output_fds = std::move(other.output_fds);
  exchange_sources = std::move(other.exchange_sources);
  exchange_targets = std::move(other.exchange_targets);
  name = std::move(other.name);
  // The source's handle is cleared so that only this object deinitialises the model.
  other.handle = nullptr;
  other.input_fds.clear();
  other.output_fds.clear();
  other.exchange_sources.clear();
  other.exchange_targets.clear();
  other.name.clear();
}

int qnn_model::register_tensors(const std::vector<int32_t>& inputs, const std::vector<int32_t>& outputs) {
  // The lists are stored only after the wrapper accepts them, so after a failed registration
  // registered() stays false and run() returns 0.
  if (nolk_npu_register_ion_tensor(handle, &inputs, &outputs) != 0) return 0;
  input_fds = inputs;
  output_fds = outputs;
  return 1;
}

int qnn_model::deregister_tensors() {
  int ok = 1;
  // The lists are cleared even when the wrapper fails, so a retry reports 1 without calling it
  // again.
  if (registered()) ok = nolk_npu_deregister_ion_tensor(handle) == 0 ? 1 : 0;
  input_fds.clear();
  output_fds.clear();
  return ok;
}

void qnn_model::set_exchange(const std::vector<int32_t>& sources, const std::vector<int32_t>& targets) {
  if (sources.empty() || sources.size() != targets.size()) return;
  exchange_sources = sources;
  exchange_targets = targets;
}

int qnn_model::run() {
  // A model that was never registered, or has been deregistered, is not run: 0 comes back without
  // a wrapper call.
  if (!handle || input_fds.empty() || output_fds.empty()) return 0;
  return bloom_eval_internal(handle, &input_fds, &output_fds);
}

int qnn_model::exchange() {
  // set_exchange keeps both lists the same length, and that shared length is the count passed on.
  if (exchange_sources.empty() || exchange_sources.size() != exchange_targets.size()) return 0;
  return nolk_npu_exchange_tensor(handle, exchange_sources.data(), exchange_targets.data(),
                                  static_cast<int>(exchange_sources.size())) == 0
             ? 1
             : 0;
}

// --- environment and single models ---

int bloom_load_model_internal(void** handle, const char* model_path, const char* param_path, int level) {
  QEL_LOGD("%s: model_path: %s, param_path: %s", __func__, model_path ? model_path : "",
           param_path ? param_path : "");
  const auto start = clock_type::now();
  // The wrapper environment is initialised on every load, before the model itself; a failure here
  // returns before any handle is written.
  int r = nolk_npu_env_init(3, "libQnnHtp.so", nullptr);
  if (r != 0) {
    QEL_LOGE("%s: nolk_npu_env_init failed, errno: %d", __func__, r);
    return 0;
  }
  QEL_LOGD("%s: nolk_npu_env_init time: %f ms", __func__, ms_since(start));
  const auto init_start = clock_type::now();
  // On success the wrapper writes the new handle through `handle`.
  r = nolk_npu_init(handle, model_path, 0, param_path, 0, 0, level, 0);
  if (r != 0) {
    QEL_LOGE("%s: nolk_npu_init failed, errno: %d", __func__, r);
    return 0;
  }
  QEL_LOGD("%s: nolk_npu_init time: %f ms", __func__, ms_since(init_start));
  QEL_LOGD("%s: total time: %f ms", __func__, ms_since(start));
  return 1;
}

int bloom_eval_internal(void* handle, const std::vector<int32_t>* inputs, const std::vector<int32_t>* outputs) {
  if (!handle || !inputs || !outputs) {
    QEL_LOGE("%s: input argument is nullptr", __func__);
    return 0;
  }
  const auto start = clock_type::now();
  int r = nolk_npu_excute_common_usefd(handle, 0, inputs, 0, outputs);
  if (r != 0) {
    QEL_LOGE("%s: nolk_npu_excute_common failed, errno: %d", __func__, r);
    return 0;
  }
  QEL_LOGD("%s: nolk_npu_excute_common success", __func__);
  QEL_LOGD("%s: time: %f ms", __func__, ms_since(start));
  return 1;
}

int bloom_deinit_internal(void** handle) {
  if (!handle) {
    QEL_LOGE("%s: input handle is nullptr", __func__);
    return 0;
  }
  // The model deinit's result is not checked: success depends only on the environment deinit, and
  // *handle is cleared only after that succeeds.
  nolk_npu_deinit_common(handle);
  int r = nolk_npu_env_deinit();
  if (r != 0) {
    QEL_LOGE("%s: nolk_npu_deinit_common failed, errno: %d", __func__, r);
    return 0;
  }
  *handle = nullptr;
  QEL_LOGD("%s: nolk_npu_deinit success", __func__);
  return 1;
}

int nolk_htp_load_model(void** handle, const char* model_path, const char* param_path, int level) {
  // The option block of a weight-shared load: word 0 = 1, word 1 = the level, word 10 = 1.
  int32_t options[14] = {};
  options[0] = 1;
  options[1] = level;
  options[10] = 1;
  const auto start = clock_type::now();
  int r = nolk_npu_init_common(handle, model_path, 0, param_path, 0, options);
  if (r != 0) {
    QEL_LOGE("%s: nolk_npu_init failed, errno: %d", __func__, r);
    return 0;
  }
  QEL_LOGD("%s: nolk_npu_init time: %f ms", __func__, ms_since(start));
  return 1;
}

int nolk_htp_release_model(void** handle) {
  if (!handle) {
    QEL_LOGE("%s: input handle is nullptr", __func__);
    return 0;
  }
  // *handle is cleared only when the wrapper reports success, so a failed release leaves the
  // caller's handle as it was.
  int r = nolk_npu_deinit_common(handle);
  if (r != 0) {
    QEL_LOGE("%s: nolk_npu_deinit_common failed, errno: %d", __func__, r);
    return 0;
  }
  *handle = nullptr;
  QEL_LOGD("%s: nolk_npu_deinit success", __func__);
  return 1;
}

int nolk_htp_exe_single(void** handle, const std::vector<int32_t>* inputs, const std::vector<int32_t>* outputs) {
  if (!handle || !inputs || !outputs) {
    QEL_LOGE("%s: input argument is nullptr", __func__);
    return 0;
  }
  // The call goes through the same descriptor-based execute as qnn_model::run, with no
  // registration check.
  if (bloom_eval_internal(*handle, inputs, outputs) != 1) {
    QEL_LOGE("%s: bloom_eval_internal failed", __func__);
    return 0;
  }
  return 1;
}

// --- model lists ---

int nolk_htp_load_multi_model(qnn_model_list* list, const std::vector<std::string>& model_paths,
                              const std::vector<std::string>& param_paths, int level) {
  // Paths pair up by index, so the two lists must have the same non-zero length.
  if (!list || model_paths.empty() || model_paths.size() != param_paths.size()) {
    QEL_LOGE("%s: illegal argument", __func__);
    return 0;
  }
  const auto start = clock_type::now();
  // Models are appended to whatever the list already holds; if a load fails part way, those loaded
  // before it stay in list->models and count keeps its old value.
  for (size_t i = 0; i < model_paths.size(); ++i) {
    void* handle = nullptr;
    if (nolk_htp_load_model(&handle, model_paths[i].c_str(), param_paths[i].c_str(), level) != 1) {
      QEL_LOGE("%s: nolk_htp_load_model: load %s model failed", __func__, model_paths[i].c_str());
      return 0;
    }
    // The model path becomes the qnn_model's name, which later error logs print.
    list->models.emplace_back(handle, model_paths[i]);
  }
  // count is the number loaded by this call, which differs from list->models.size() when the list
  // was not empty beforehand.
  list->count = static_cast<int32_t>(model_paths.size());
  QEL_LOGD("%s: total time: %f ms", __func__, ms_since(start));
  return 1;
}

// Models are released from the last to the first: each pop_back runs ~qnn_model, which deregisters
// the tensors and deinitialises the handle.
int nolk_htp_release_multi_model(qnn_model_list* list) {
  if (!list) {
    QEL_LOGE("%s: input model is nullptr", __func__);
    return 0;
  }
  while (!list->models.empty()) list->models.pop_back();
  list->count = 0;
  return 1;
}

}  // namespace qel
