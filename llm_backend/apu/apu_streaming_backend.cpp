/*
 * Implements the streaming side of the APU backends. begin_eval and hand_out_text mark the start
 * and end of one eval in the in-query flag, and reset_conversation clears the conversation and the
 * running generation. forward calls the frame's eval in a loop and passes each piece to the
 * callback. The loop ends at end-of-text, at the output limit, on an interrupt or on an error.
 * forward shares counter_ with eval: -1 means the next eval reads the prompt and starts a new
 * generation.
 */
#include "llm_backend/apu/apu_streaming_backend.h"

#include "llm_backend/apu/apu_13b_backend.h"
#include "llm_backend/apu/apu_7b_model_context.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/apu/apu_sampled_token.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

template <class Context>
int APUStreamingBackend<Context>::begin_eval(std::string& out) {
  QEL_LOGD("%s: eval\n", "eval");
  if (!this->ctx_) return LLM_NOT_INITIALISED;
  // The query is marked running before the interrupt test, so a call that returns LLM_INTERRUPTED
  // here still leaves in-query at 1.
  set_inquery(1);
  if (is_interrupt()) return LLM_INTERRUPTED;
  out.clear();
  return LLM_SUCCESS;
}

template <class Context>
void APUStreamingBackend<Context>::hand_out_text(std::string& out, bool (*ready)(const std::string&)) {
  if (this->release_text(out, ready)) set_inquery(0);
}

template <class Context>
void APUStreamingBackend<Context>::reset_conversation() {
  // With -1 the next forward reads its prompt again, even under resume_after_interrupt.
  this->counter_ = -1;
  this->forget_conversation();
  set_inquery(0);
  // Lifts a pending interrupt, so the next query is not stopped at once by an old llm_interrupt.
  llm_continue();
  this->ctx_->pending_text.clear();
}

template <class Context>
int APUStreamingBackend<Context>::forward(std::string prompt, bool add_bos, LLMBackend::Callback callback,
                                          void* user) {
  return guard_entry(
      "forward", LLM_EVAL_FAILED,
      [&]() -> int {
        if (!this->ctx_) return LLM_NOT_INITIALISED;
        set_inquery(1);
        if (is_interrupt()) return LLM_INTERRUPTED;
        int32_t& counter = this->counter_;
        // Under resume_after_interrupt, a counter left at, say, 5 by an interrupt lets the loop go
        // on at token 5 without the prompt.
        if (!rules_.resume_after_interrupt) counter = -1;
        std::string piece;
        bool interrupted = false;
        for (;;) {
          // This tests the piece from the previous pass; on the first pass the piece is empty.
          if (piece.find(kEndOfText) != std::string::npos) break;
          // With max_output_tokens 3 and a fresh start, eval runs with counter -1, 0, 1 and 2, so
          // there are four pieces before counter reaches 3.
          if (counter >= this->params_->max_output_tokens) break;
          const bool first = counter == -1;
          const int rc = this->eval(prompt, piece, first, first && add_bos);
          if (rc == LLM_INTERRUPTED) {
            interrupted = true;
            break;
          }
          if (rc != LLM_SUCCESS) {
            QEL_LOGE("LLM eval failed %d\n", rc);
            counter = -1;  // the failed generation is over; the next forward reads its prompt
            return rc;
          }
          // For example, "  Hi" becomes "Hi", and a piece of only spaces becomes empty.
          if (first && rules_.trim_first_piece) {
            const size_t text = piece.find_first_not_of(' ');
            piece.erase(0, text == std::string::npos ? piece.size() : text);
          }
          // An empty callback is skipped rather than called.
          if (callback) callback(piece, user);
          ++counter;
        }
        // An interrupt leaves in-query at 1; only a finished generation drops it.
        if (piece.find(kEndOfText) != std::string::npos || counter >= this->params_->max_output_tokens)
          set_inquery(0);
        // counter_ is kept here so that a backend that resumes goes on from the same token.
        if (interrupted) return LLM_INTERRUPTED;
        counter = -1;
        return LLM_SUCCESS;
      },
      [&] { this->counter_ = -1; });
}

// Explicit instantiations for the two context types, so the member definitions in this file are
// emitted for both.
template class APUStreamingBackend<apu_llm_context_7b>;
template class APUStreamingBackend<apu_llm_context_13b>;

}  // namespace qel
