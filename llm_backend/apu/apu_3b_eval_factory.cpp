/*
 * Chooses and constructs the evaluation strategy of a 3B model. choose_apu_eval_kind maps the
 * configuration to a kind, apu_eval_kind_message gives the line logged for that kind, and
 * new_apu_eval returns a new object of the matching class for the caller to own.
 */
#include "llm_backend/apu/apu_3b_eval_factory.h"

#include "llm_backend/apu/apu_eval.h"
#include "llm_backend/apu/apu_eval_chunk2.h"
#include "llm_backend/apu/apu_eval_chunk2_json.h"
#include "llm_backend/apu/apu_eval_lookahead.h"
#include "llm_backend/apu/apu_eval_sliding.h"
#include "llm_backend/apu/apu_eval_speculative.h"
#include "llm_backend/apu/apu_model_config.h"

namespace qel {

APUEvalKind choose_apu_eval_kind(const apu_model_config& config, bool json, int32_t eval_variant) {
  // Two halves win over every other setting: chunk_num 2 with parallel_decode_type 3 still gives a
  // Chunk2 kind.
  if (config.chunk_num == 2) return json ? APUEvalKind::Chunk2Json : APUEvalKind::Chunk2Bin;
  if (config.parallel_decode_type == 3) return APUEvalKind::Speculative;
  if (config.parallel_decode_type == 1) return APUEvalKind::Lookahead;
  // The record's eval_variant counts only when neither the halves nor the parallel decode type
  // chose first.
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
    // Plain breaks out to the return after the switch, which also answers any value outside the
    // listed kinds.
    case APUEvalKind::Plain: break;
  }
  return "create eval ------ new APUEval";
}

APUBaseEval* new_apu_eval(APUEvalKind kind) {
  switch (kind) {
    case APUEvalKind::Chunk2Json: return new APUEvalChunk2JSON;
    case APUEvalKind::Chunk2Bin: return new APUEvalChunk2;
    case APUEvalKind::Speculative: return new APUEvalSpeculative;
    case APUEvalKind::Lookahead: return new APUEvalLookahead;
    case APUEvalKind::Sliding: return new APUEvalSliding;
    // As in the message, Plain and any unlisted value fall through to a plain APUEval.
    case APUEvalKind::Plain: break;
  }
  return new APUEval;
}

}  // namespace qel
