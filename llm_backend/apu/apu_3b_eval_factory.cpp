#include "llm_backend/apu/apu_3b_eval_factory.h"

#include "llm_backend/apu/apu_eval.h"
#include "llm_backend/apu/apu_model_config.h"

namespace qel {

APUEvalKind choose_apu_eval_kind(const apu_model_config& config, bool json, int32_t eval_variant) {
  if (config.chunk_num == 2) return json ? APUEvalKind::Chunk2Json : APUEvalKind::Chunk2Bin;
  if (config.parallel_decode_type == 3) return APUEvalKind::Speculative;
  if (config.parallel_decode_type == 1) return APUEvalKind::Lookahead;
  if (eval_variant == 2) return APUEvalKind::Sliding;
  return APUEvalKind::Plain;
}

const char* apu_eval_kind_message(APUEvalKind kind) {
  switch (kind) {
    case APUEvalKind::Chunk2Json: return "kx debug ------ new APUEvalChunk2 Json";
    case APUEvalKind::Chunk2Bin: return "kx debug ------ new APUEvalChunk2 Bin";
    case APUEvalKind::Speculative: return "create eval ------ new APUEvalSpeculative";
    case APUEvalKind::Lookahead: return "create eval ------ new APUEvalLookahead";
    case APUEvalKind::Sliding: return "create eval ------ new APUEvalSliding";
    case APUEvalKind::Plain: break;
  }
  return "create eval ------ new APUEval";
}

// Kinds whose strategy this build lacks give null, and the backend's init fails with "failed to create
// eval".
APUBaseEval* new_apu_eval(APUEvalKind kind) {
  switch (kind) {
    case APUEvalKind::Plain: return new APUEval;
    default: return nullptr;
  }
}

}  // namespace qel
