// Drives the HTP front by hand: rpcmem io buffers registered per graph, a left-padded prompt through
// the prefill graphs, then decode steps whose cache windows advance by moving the registered offsets
// (zero-copy) and registering the inputs again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/param_file.h"
#include "nolk_npu_network.h"
#include "tests/support/npu_fixture/htp_model_writer.h"

namespace npusimtest {

enum class HtpFault {
  kNone,
  kStaleOffset,  // from the second decode step on, the moved window offsets are not registered again
  kMaskValue,    // one decode mask element holds -50
};

class HtpHandDriver {
 public:
  HtpHandDriver(const npufixture::HtpModelFiles& files, const npufixture::HtpModelConfig& cfg,
                HtpFault fault = HtpFault::kNone);
  ~HtpHandDriver();

  // Runs the prompt (at most K tokens) through the prefill graphs and moves its rows into the caches.
  // Appends the greedy token of every real row. Returns the first non-zero call result, or 0.
  int prefill(const std::vector<int>& tokens, std::vector<int>* next);
  // One decode step of `token` at position n_past; appends the greedy token.
  int decode(int token, std::vector<int>* next);
  // Applies each part's LoRA file to its kv graph and sets "lora_alpha" to 2; a non-zero `part_shift`
  // gives part p the file of part p + part_shift instead.
  int apply_lora(int part_shift = 0);

  // For tests that call the front themselves: the model of part `part`, and the tensor lists that
  // register graph `kind` of it (its buffers are made on the first call).
  void* handle(int part) const { return handles_[part]; }
  struct Registration {
    std::vector<ion_tensor_entry> inputs, outputs;
  };
  Registration registration(int part, int kind);

 private:
  struct Buf {
    void* ptr = nullptr;
    int fd = -1;
    int size = 0;
  };
  Buf& buffer(const std::string& key, uint64_t bytes);
  int register_graph(int part, int kind, bool inputs_only);
  int read_greedy(int kind, int row);
  // Head h's block of layer l's new keys or values in the outputs of graph kind `kind`.
  uint8_t* new_records(int kind, bool value, int layer, int head);

  npufixture::HtpModelConfig cfg_;
  npufixture::HtpModelFiles files_;
  HtpFault fault_;
  std::vector<void*> handles_;
  std::vector<npu_sim::ParamGraph> graphs_[2];  // [kind][part]
  std::map<std::string, Buf> bufs_;
  int key_off_ = 0, value_off_ = 0, n_past_ = 0, steps_ = 0;
  bool kv_registered_ = false;
};

// The token the records model predicts for a row that sees `history` at positions 0, 1, ...
int expected_next(const npufixture::HtpModelConfig& cfg, const std::vector<int>& history, uint64_t salt = 0);

}  // namespace npusimtest
