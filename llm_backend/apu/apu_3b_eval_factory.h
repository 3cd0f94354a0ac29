// Which evaluation strategy runs a 3B model, and the one place where the strategy objects are made.
#pragma once

#include <cstdint>

#include "llm_backend/apu/apu_base_eval.h"

namespace qel {

struct apu_model_config;

enum class APUEvalKind {
  Chunk2Json,   // APUEvalChunk2JSON
  Chunk2Bin,    // APUEvalChunk2
  Speculative,  // APUEvalSpeculative
  Lookahead,    // APUEvalLookahead
  Sliding,      // APUEvalSliding
  Plain,        // APUEval
};

// The first matching rule: two graph halves (JSON or binary configuration), speculative decoding,
// lookahead decoding, the sliding-window variant, else the plain evaluation.
APUEvalKind choose_apu_eval_kind(const apu_model_config& config, bool json, int32_t eval_variant);

// The debug line logged when an evaluation of `kind` is created.
const char* apu_eval_kind_message(APUEvalKind kind);

// A new evaluation object of `kind`, owned by the caller.
APUBaseEval* new_apu_eval(APUEvalKind kind);

}  // namespace qel
