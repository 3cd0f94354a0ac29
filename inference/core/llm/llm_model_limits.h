// Limits a parsed LLM model description must keep before anything is created or allocated for it: a
// sub-graph repeats no more often than its layers' weights describe repetitions, and no memory block
// beyond 16 M elements asks for more than the feature maps bound to it can grow to.
#pragma once

#include "model/llm_nolk_model.pb.h"

namespace nolkllm {

// False (logged) when the description breaks a limit. `max_seq_len` is the build's longest sequence
// (0 when unset); the declared shapes are those of a single token.
bool checkModelLimits(const LLMNolkModel::NetMirn& model, int max_seq_len, int data_format);

}  // namespace nolkllm
