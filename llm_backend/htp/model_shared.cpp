/*
 * Maps model data files read-only, loads weight-shared serialized files through the NPU wrapper,
 * and drives the pair of graphs (prefill, kv) of one loaded file. `llama_model_shared` keeps
 * pointers to each graph's tensor lists in the graph descriptions and turns them into
 * `ion_tensor_entry` arrays whenever a graph is registered on the wrapper as `base_graph_id +
 * idx`. A failed registration leaves the object invalid with `registration_failed_` set, and only
 * `recover_registration` clears that, after dropping the registrations of both graphs.
 * `inputs_only_supported` decides whether input (de)registration also touches outputs, and
 * `release` ends the wrapper handle and drops the tensor pointers.
 */
#include "llm_backend/htp/model_shared.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/file/open_file.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/htp/elapsed_ms.h"
#include "llm_backend/htp/htp_trace.h"
#include "llm_backend/htp/ion_buffer.h"
#include "llm_backend/htp/npu_shared_api.h"

namespace qel {

// False by default: `register_inputs` then registers outputs too, and `deregister_inputs` drops
// the whole registration of a graph.
bool inputs_only_supported = false;

namespace {

// Option block of a load: word 0 and word 10 are 1, word 1 the performance level, the rest 0.
struct weight_shared_options {
  // Fourteen zeroed 32-bit words, 56 bytes; the static_assert below keeps that size fixed.
  uint32_t words[14] = {};
};
static_assert(sizeof(weight_shared_options) == 56, "the wrapper reads 56 bytes");

// Graph ids run 0 to count-1, so id k names description path k; the wrapper's code is returned as
// is, 0 for success.
int load_shared(void** handle, uint64_t* shared_slot, const char* file, const char** paths, int count,
                uint64_t init_size, uint32_t perf_level) {
  weight_shared_options options;
  options.words[0] = 1;
  options.words[1] = perf_level;
  options.words[10] = 1;
  std::vector<int> ids(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) ids[k] = k;
  return nolk_npu_init_weights_shared(handle, file, 0, paths, nullptr, &options, ids.data(), count, shared_slot,
                                      init_size);
}

}  // namespace

// The stat comes first, so a missing path or a folder is refused before any open; on success
// `file` holds the descriptor and the mapping until `unmap_model_file`.
int map_model_file(const std::string& path, mapped_file& file) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      QEL_LOGE("Model path %s dose not exist..", path.c_str());
    } else {
      QEL_LOGE("Stat file failed %s error code: %s", path.c_str(), strerror(errno));
    }
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    QEL_LOGE("Model path %s is not a regular file.", path.c_str());
    return 0;
  }
  int fd = -1;
  const nolkfile::Opened opened = nolkfile::open_file("map_model_file", log_refused, [&] {
    fd = open(path.c_str(), O_RDONLY);
    return fd >= 0;
  });
  if (opened != nolkfile::Opened::kYes) {
    // The out-of-memory line may have changed errno.
    const int error = opened == nolkfile::Opened::kNoMemory ? ENOMEM : errno;
    if (error == ENOENT) {
      QEL_LOGE("Model Path %s does not exist", path.c_str());
    } else {
      QEL_LOGE("Open file failed, error code: %s", strerror(error));
    }
    return 0;
  }
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  // The whole file is mapped from offset 0 with the size stat reported; an empty file makes mmap
  // fail, which is logged below.
  void* address = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) {
    QEL_LOGE("Mmap file %s failed, error code %s", path.c_str(), strerror(errno));
    // The descriptor is closed here because `file` is left untouched on failure and would not
    // release it.
    if (close(fd) != 0) QEL_LOGE("Close file %s failed, error code %s", path.c_str(), strerror(errno));
    return 0;
  }
  file.fd = fd;
  file.length = length;
  file.address = address;
  return 1;
}

// Each resource is released only if held, and one failure does not skip the other; `file` is reset
// either way, so a second call returns 1 and does nothing.
int unmap_model_file(const std::string& path, mapped_file& file) {
  int ok = 1;
  if (file.address != nullptr && munmap(file.address, file.length) != 0) {
    QEL_LOGE("Mummap file %s failed, error code:%s", path.c_str(), strerror(errno));
    ok = 0;
  }
  if (file.fd >= 0 && close(file.fd) != 0) {
    QEL_LOGE("Close file %s failed, error code: %s", path.c_str(), strerror(errno));
    ok = 0;
  }
  file = mapped_file{};
  return ok;
}

// Two description paths give graph ids 0 and 1; a nonzero wrapper code is logged and becomes 0.
int nolk_htp_load_model_shared(void** handle, uint64_t* shared_slot, const char* file, const char* param0,
                               const char* param1, uint64_t init_size, uint32_t perf_level) {
  QEL_LOGT("%s: model_path: %s, param_path0: %s, param_path1: %s", __func__, file, param0, param1);
  const auto start = clock_type::now();
  const char* paths[2] = {param0, param1};
  const int r = load_shared(handle, shared_slot, file, paths, 2, init_size, perf_level);
  QEL_LOGT("%s: nolk_npu_init_weights_shared time: %f ms", __func__, ms_since(start));
  if (r != 0) {
    QEL_LOGE("%s: nolk_npu_init_weights_shared failed, errno: %d", __func__, r);
    return 0;
  }
  return 1;
}

int nolk_htp_load_multi_graph_model_shared(void** handle, uint64_t* shared_slot, const char* file,
                                           const char** param_paths, int count, uint64_t init_size,
                                           uint32_t perf_level) {
  QEL_LOGT("%s: model_path: %s, param_path num: %d", __func__, file, count);
  const auto start = clock_type::now();
  const int r = load_shared(handle, shared_slot, file, param_paths, count, init_size, perf_level);
  QEL_LOGT("%s: nolk_npu_init_weights_shared time: %f ms", __func__, ms_since(start));
  if (r != 0) {
    QEL_LOGE("%s: nolk_npu_init_weights_shared init multi-graph failed, errno: %d", __func__, r);
    return 0;
  }
  return 1;
}

// Both graphs must have input lists, else the object stays invalid and later graphs are not looked
// up; missing outputs are only logged and register as none. The descriptions must outlive the
// object, since their lists are kept by pointer.
llama_model_shared::llama_model_shared(void* handle, const std::string& prefill_graph, const std::string& kv_graph,
                                       graph_descriptions& graphs)
    : handle_(handle), graph_names_{prefill_graph, kv_graph} {
  for (const std::string& name : graph_names_) {
    auto in = graphs.input_tensors.find(name);
    if (in == graphs.input_tensors.end()) {
      QEL_LOGE("%s: graph %s not found", "get_input_tensors", name.c_str());
      QEL_LOGE("%s: graph %s is invalid", "llama_model_shared", name.c_str());
      return;
    }
    inputs_[name] = &in->second;
    auto out = graphs.output_tensors.find(name);
    if (out == graphs.output_tensors.end()) {
      QEL_LOGE("%s: graph %s not found", "get_output_tensors", name.c_str());
    } else {
      outputs_[name] = &out->second;
    }
  }
  valid_ = true;
}

// An index other than 0 or 1 is refused without a log line.
bool llama_model_shared::usable(const char* op, int idx) const {
  if (!valid_) {
    QEL_LOGE("%s: shared llama model is not valid", op);
    return false;
  }
  // Only the prefill (0) and kv (1) graph exist.
  return idx == 0 || idx == 1;
}

bool llama_model_shared::entries(const char* op, const std::vector<graph_tensor>* list,
                                 std::vector<ion_tensor_entry>& out) const {
  if (list == nullptr) return true;
  for (const graph_tensor& t : *list) {
    // A tensor the loading left without a buffer (an unknown name, or cache inputs of a prefill
    // graph) cannot be registered.
    if (t.buffer == nullptr || t.buffer->size() > INT32_MAX) {
      QEL_LOGE("%s: tensor %s has no ion-buffer", op, t.name.c_str());
      return false;
    }
    out.push_back({t.buffer->getFd(), t.buffer_offset, static_cast<int32_t>(t.buffer->size())});
  }
  return true;
}

// Input entries are always sent; output entries only with `with_outputs`, otherwise null and count
// 0, which keeps the graph's current output registration.
int llama_model_shared::do_register(const char* op, int idx, bool with_outputs) {
  const std::string& name = graph_names_[idx];
  std::vector<ion_tensor_entry> in, out;
  const auto o = outputs_.find(name);
  // `inputs_.at` finds the name because the constructor sets `valid_` only after both graphs had
  // inputs, and every caller checked validity first.
  bool ok = entries(op, inputs_.at(name), in) &&
            (!with_outputs || entries(op, o == outputs_.end() ? nullptr : o->second, out));
  if (ok) {
    ok = nolk_npu_register_ion_tensor_fd_shared(handle_, base_graph_id + idx, in.data(), static_cast<int>(in.size()),
                                                with_outputs ? out.data() : nullptr,
                                                with_outputs ? static_cast<int>(out.size()) : 0) == 0;
  }
  if (!ok) {
    QEL_LOGE("%s: graph(%s) register ion tensors failed", op, name.c_str());
    // The failure is marked as recoverable only if the object was valid before, so an invalidity
    // from another cause is never turned into one that `recover_registration` mends.
    registration_failed_ = registration_failed_ || valid_;
    valid_ = false;
    return 0;
  }
  QEL_LOGT("%s: graph(%s) register ion tensors success", op, name.c_str());
  return 1;
}

int llama_model_shared::register_io_tensors(int idx) {
  if (!usable(__func__, idx)) return 0;
  return do_register(__func__, idx, true);
}

int llama_model_shared::deregister_io_tensors(int idx) {
  if (!usable(__func__, idx)) return 0;
  if (nolk_npu_deregister_ion_tensor_fd_shared_common(handle_, base_graph_id + idx, 0) != 0) {
    QEL_LOGE("%s: graph(%s) deregister ion tensors failed", __func__, graph_names_[idx].c_str());
    return 0;
  }
  QEL_LOGT("%s: graph(%s) deregister ion tensors finished", __func__, graph_names_[idx].c_str());
  return 1;
}

// Both graphs are deregistered whatever `idx` is, since it is unknown which registrations
// survived; a failed deregistration returns 0 with the flags unchanged.
int llama_model_shared::recover_registration(int idx) {
  // Unloaded or released models stay refused.
  if (!valid_ && !registration_failed_) {
    usable(__func__, idx);  // logs the refusal
    return 0;
  }
  // Out-of-range indices are refused silently here, before anything is dropped.
  if (idx != 0 && idx != 1) return 0;
  for (int pair = 0; pair < 2; ++pair) {
    if (nolk_npu_deregister_ion_tensor_fd_shared_common(handle_, base_graph_id + pair, 0) != 0) {
      QEL_LOGE("%s: graph(%s) deregister ion tensors failed", __func__, graph_names_[pair].c_str());
      return 0;
    }
  }
  valid_ = true;
  registration_failed_ = false;
  return do_register(__func__, idx, true);
}

// `first` 0 registers both graphs, 1 only the kv graph, and above 1 nothing (returns 1); a failure
// stops the loop and leaves earlier graphs registered.
int llama_model_shared::register_inputs(int first) {
  for (int idx = first; idx <= 1; ++idx) {
    if (!usable(__func__, idx) || !do_register(__func__, idx, !inputs_only_supported)) return 0;
  }
  return 1;
}

int llama_model_shared::deregister_inputs(int first) {
  for (int idx = first; idx <= 1; ++idx) {
    if (!usable(__func__, idx)) return 0;
    // The inputs-only flag matches `register_inputs`, which left the outputs registered when it is
    // supported.
    if (nolk_npu_deregister_ion_tensor_fd_shared_common(handle_, base_graph_id + idx, inputs_only_supported ? 1 : 0) !=
        0) {
      QEL_LOGE("%s: graph(%s) deregister ion tensors failed", __func__, graph_names_[idx].c_str());
      return 0;
    }
  }
  return 1;
}

int llama_model_shared::forward(int idx) {
  if (!usable(__func__, idx)) return 0;
  QEL_LOGT("%s: llama_model_shared::handle = %p", __func__, handle_);
  if (nolk_npu_excute_weights_shared(handle_, base_graph_id + idx) != 0) {
    QEL_LOGE("%s: graph(%s) execute weights-shared failed", __func__, graph_names_[idx].c_str());
    return 0;
  }
  QEL_LOGT("%s: nolk_npu_excute_shared_weights success", __func__);
  return 1;
}

int llama_model_shared::init_apply_lora(int idx, const std::vector<std::string>& paths, size_t pos) {
  if (!usable(__func__, idx)) return 0;
  // A position past the path list fails with the same log as a wrapper failure.
  if (pos >= paths.size() ||
      nolk_npu_init_apply_lora(handle_, base_graph_id + idx, paths[pos].c_str(), 0) != 0) {
    QEL_LOGE("%s: graph(%s) execute apply_lora failed", __func__, graph_names_[idx].c_str());
    return 0;
  }
  return 1;
}

int llama_model_shared::release() {
  int ok = 1;
  // On a failed deinit the handle and flags are kept, so a later call can try again; the tensor
  // pointer maps are cleared in every case.
  if (valid_ || handle_ != nullptr) {
    if (nolk_npu_deinit_weights_shared(&handle_) != 0) {
      QEL_LOGE("%s: nolk_npu_deinit_weights_shared failed", __func__);
      ok = 0;
    } else {
      valid_ = false;
      registration_failed_ = false;
      handle_ = nullptr;
    }
  }
  inputs_.clear();
  outputs_.clear();
  return ok;
}

}  // namespace qel
