// The host-facing side of the registered backends built on the shared frame (7B, 13B): the in-query
// state and the interrupt flag under the context's mutex, and the streaming loop over eval. The two
// loops differ in two rules, given as data by each backend.
#pragma once

#include <string>

#include "llm_backend/apu/apu_backend_flags.h"
#include "llm_backend/apu/apu_backend_frame.h"

namespace qel {

struct StreamingRules {
  // An interrupted generation goes on at the next forward without reading its prompt again (13B);
  // otherwise every forward starts a new one (7B).
  bool resume_after_interrupt;
  // The first piece loses its leading spaces (7B).
  bool trim_first_piece;
};

template <class Context>
class APUStreamingBackend : public APUBackendFrame<Context> {
 public:
  int llm_inquery() override { return read_backend_flag(this->ctx_.get(), this->inquery_, 0); }
  void llm_interrupt() override { write_backend_flag(this->ctx_.get(), this->interrupt_, true); }
  void llm_continue() override { write_backend_flag(this->ctx_.get(), this->interrupt_, false); }
  int forward(std::string prompt, bool add_bos, LLMBackend::Callback callback, void* user) override;

  void set_inquery(int value) { write_backend_flag(this->ctx_.get(), this->inquery_, value); }
  bool is_interrupt() { return read_backend_flag(this->ctx_.get(), this->interrupt_, false); }

 protected:
  APUStreamingBackend(unsigned record_fields, StreamingRules rules)
      : APUBackendFrame<Context>(record_fields), rules_(rules) {}

  // The start of every eval: LLM_SUCCESS to go on with an empty `out`, else the code to return.
  int begin_eval(std::string& out);
  // release_text, and the answer so far is out of the query.
  void hand_out_text(std::string& out, bool (*ready)(const std::string&));
  // Forgets the conversation and the running generation, and lifts an interrupt.
  void reset_conversation();

 private:
  StreamingRules rules_;
};

}  // namespace qel
