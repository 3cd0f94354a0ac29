// One model of the 13B backend's pair (the target or the draft): its constants, graphs, tables and
// dma-bufs, loading, and the evaluation of a token list, either as a prefill in 32-token chunks or as
// one-token decode steps. Each model keeps its own position; callers pass none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/apu/dmabuf.h"
#include "llm_backend/common/half.h"

namespace qel {

constexpr int kRopePositions13b = 2048;

// Everything fixed about one model. The graph and weights names are appended to the model folder.
struct apu_spec_model_constants {
  int32_t vocab_size = 0;
  int32_t hidden = 0;
  int32_t cache_len = 0;
  int32_t heads = 0;
  int32_t kv_heads = 0;
  int32_t head_dim = 0;
  int32_t layers = 0;
  int32_t chunk = 0;
  int32_t elem_size = 2;
  float logit_scale = 0.0f;       // int16 graph output to value
  float embedding_factor = 0.0f;  // dequantised embedding value to int16 graph input
  std::vector<std::string> prompt_graphs, decode_graphs, shared_weights;  // one per part

  int parts() const { return static_cast<int>(prompt_graphs.size()); }
};

apu_spec_model_constants target_model_constants();
apu_spec_model_constants draft_model_constants();

using SpecBufferPtr = std::unique_ptr<DmaBuffer>;

// The caches and new rows of the layers of one graph part.
struct apu_spec_part_buffers {
  std::vector<SpecBufferPtr> k_cache, v_cache, k_new, v_new;
  SpecBufferPtr shared_weights;
};

struct apu_spec_model_context {
  // State.
  int prefill_pending = 1;
  int32_t cached = 0;  // tokens counted into the KV cache
  int32_t rope_positions = kRopePositions13b;
  int32_t kv_offset = 0;  // bytes every cache view starts at

  apu_spec_model_constants c;
  const char* load_name = "";  // the routine names its messages carry
  const char* eval_name = "";
  int32_t power_level = 100;
  std::string model_dir;
  std::vector<void*> prompt_graph, decode_graph;  // null while not loaded

  std::vector<uint8_t> embedding;  // packed int4 rows, then the fp16 block scales
  std::vector<uint16_t> rope_table;
  std::unique_ptr<DmaBufAllocator> allocator;
  SpecBufferPtr prompt_input, prompt_rope, prompt_mask, prompt_hidden, prompt_logits;
  SpecBufferPtr decode_input, decode_rope, decode_mask, decode_logits, decode_hidden;
  std::vector<apu_spec_part_buffers> part;

  // Counters (microseconds), kept but reported by nobody.
  int64_t load_us = 0, prompt_us = 0, decode_us = 0;
  int32_t prompt_tokens = 0, decode_steps = 0;

  apu_spec_model_context() = default;
  apu_spec_model_context(const apu_spec_model_context&) = delete;
  apu_spec_model_context& operator=(const apu_spec_model_context&) = delete;
  ~apu_spec_model_context();
};

// Tables, dma-bufs, graphs, then the allocator; the record may be loaded again afterwards.
void release_spec_model(apu_spec_model_context* m);

// Presets a record: constants, routine names, APU power, model folder, prefill pending.
void preset_spec_model(apu_spec_model_context* m, const apu_spec_model_constants& c, const char* load_name,
                       const char* eval_name, int32_t power_level, const std::string& model_dir);

// Loads tables, buffers, shared weights and the prompt graphs: 0, or 1 on failure.
int load_spec_model(apu_spec_model_context* m, const std::string& npu_library_path, const char* embedding_path);

// Runs shape[1] tokens. With prefill pending they are prefilled in chunks; otherwise each is one decode
// step. With `last_row_only` the output receives the last token's row, else every row of the last
// prefill pass (or of every decode step) in order. 0, 1 when a graph cannot be loaded, 4 when the
// cache would overflow (the count stays raised), a token is outside the model or a run fails.
int eval_spec_model(apu_spec_model_context* m, const std::vector<int>& tokens, const std::vector<int>& shape,
                    half* logits_out, bool last_row_only);

// Back to an empty sequence: prefill pending, nothing cached, offset 0; with `release_decode` the decode
// graphs are released as well.
void rewind_spec_model(apu_spec_model_context* m, bool release_decode);

// Puts the model back at an earlier position (state saved before some steps): the rows appended since
// lie past the restored cache views and are overwritten by the next steps, and the decode mask is
// masked again so the next step opens exactly its own positions.
void restore_spec_model_position(apu_spec_model_context* m, int prefill_pending, int32_t cached,
                                 int32_t kv_offset);

// Buffer helpers shared with the 1B context: a mapped buffer on "mtk_mm-uncached" (null on failure),
// its release (unmap, close, delete), and the release of loaded graphs (slots become null; empty
// slots are left alone).
SpecBufferPtr new_uncached_buffer(DmaBufAllocator* allocator, uint64_t size);
void release_dma_buffer(SpecBufferPtr* buffer);
void release_graph(void** slot);
void release_graphs(std::vector<void*>* slots);

// The int16 logits row as half: each value times the scale in float, then rounded once to half.
void convert_logits_13b(const int16_t* q, int n, float scale, half* out);

}  // namespace qel
