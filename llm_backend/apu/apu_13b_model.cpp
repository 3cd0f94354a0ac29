/*
 * Loads and runs the speculative pair's NPU models, with preset_spec_model setting constants and
 * names before anything else. load_spec_model reads the int4 embedding, builds a rope table, and
 * allocates uncached DMA buffers for inputs, masks, logits and per-layer key/value caches. It then
 * reads each part's shared weights and loads the prompt graphs. eval_spec_model either prefills a
 * token list chunk by chunk through the prompt graphs or decodes it one token at a time through
 * the decode graphs. Each pass runs the graph parts in order and appends new key/value rows to the
 * caches, tracked by prefill_pending, cached and kv_offset, which rewind and restore reset.
 */
#include "llm_backend/apu/apu_13b_model.h"

#include <cstring>
#include <fstream>
#include <new>

#include "base/file/open_file.h"
#include "llm_backend/apu/apu_int4_embedding.h"
#include "llm_backend/apu/apu_kv_cache_ops.h"
#include "llm_backend/apu/apu_tensor_utils.h"
#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/apu/npu_calls.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/timing.h"

namespace qel {
namespace {

// Byte sizes of the buffers.
struct SpecSizes {
  uint64_t prompt_input, prompt_rope, prompt_mask, cache, new_rows, prompt_hidden, prompt_logits;
  uint64_t decode_input, decode_rope, decode_mask, decode_logits, decode_hidden;
  // Sizes in bytes from the model constants, where most factors of 2 are the bytes of a 16-bit
  // value and the prompt rope holds two blocks of T * W values. For the target constants,
  // prompt_input = 32 * 4096 * 2 = 262144 bytes, and the prompt mask covers T rows over L + T
  // columns.
  explicit SpecSizes(const apu_spec_model_constants& c) {
    const uint64_t T = c.chunk, E = c.hidden, W = c.head_dim, L = c.cache_len, H = c.kv_heads,
                   V = c.vocab_size, e = c.elem_size;
    prompt_input = T * E * 2;
    prompt_rope = T * W * 4;
    prompt_mask = T * (T + L) * 2;
    cache = (H + 1) * W * L * e;
    new_rows = H * T * W * e;
    prompt_hidden = E * T * 2;
    prompt_logits = T * V * 2;
    decode_input = E * 2;
    decode_rope = W * 2 * 2;
    decode_mask = 2064;
    decode_logits = V * 2;
    decode_hidden = E * 2;
  }
};

// Releases every buffer of the list and empties it, so a later release finds nothing to free.
void release_list(std::vector<SpecBufferPtr>* list) {
  for (SpecBufferPtr& b : *list) release_dma_buffer(&b);
  list->clear();
}

// Dequantises the token's int4 row into hidden 16-bit values at out; eval_spec_model range-checks
// the token before any call gets here.
void embed(const apu_spec_model_context* m, int token, uint16_t* out) {
  const Int4EmbeddingRow row = int4_embedding_row(m->embedding, m->c.vocab_size, m->c.hidden, token);
  dequant_int4_embedding_row(kInt16Type, row.packed, row.scales, out, m->c.hidden, m->c.embedding_factor);
}

// Loads only slots that are still null, so resident graphs stay and slots emptied by
// release_graphs are reloaded. It stops at the first failure, leaving earlier slots loaded.
bool load_graphs(apu_spec_model_context* m, std::vector<void*>* slots, const std::vector<std::string>& names,
                 const char* routine) {
  for (size_t p = 0; p < slots->size(); ++p) {
    if ((*slots)[p] != nullptr) continue;
    const std::string path = m->model_dir + names[p];
    if (!nolk_load_model_internal(&(*slots)[p], path.c_str(), m->power_level)) {
      QEL_LOGE("%s: nolk_load_model_internal failed", routine);
      return false;
    }
  }
  return true;
}

// Runs part p of a pass: `first` is its first input, `out` its first output.
bool run_part(apu_spec_model_context* m, void* graph, int p, const SpecBufferPtr& first, const SpecBufferPtr& mask,
              const SpecBufferPtr& rope, const SpecBufferPtr& out) {
  std::vector<void*> in_addrs, out_addrs;
  std::vector<int> in_fds, in_offsets, out_fds;
  auto add = [&](const DmaBuffer& b, int offset) {
    in_addrs.push_back(b.data());
    in_fds.push_back(b.fd());
    in_offsets.push_back(offset);
  };
  // Input order is first, mask, rope, every key cache, every value cache, then the part's shared
  // weights; the caches are passed at kv_offset and the rest at 0. Outputs are out, then the new
  // key rows, then the new value rows.
  for (const SpecBufferPtr* b : {&first, &mask, &rope}) add(**b, 0);
  const apu_spec_part_buffers& pb = m->part[p];
  for (const auto& k : pb.k_cache) add(*k, m->kv_offset);
  for (const auto& v : pb.v_cache) add(*v, m->kv_offset);
  add(*pb.shared_weights, 0);
  auto put = [&](const DmaBuffer& b) {
    out_addrs.push_back(b.data());
    out_fds.push_back(b.fd());
  };
  put(*out);
  for (const auto& k : pb.k_new) put(*k);
  for (const auto& v : pb.v_new) put(*v);
  if (nolk_model_eval_usefd_v2_internal(graph, in_addrs.data(), in_fds.data(), in_offsets.data(), out_addrs.data(),
                                        out_fds.data()))
    return true;
  QEL_LOGE("%s: nolk_model_32t0_eval_internal failed", m->eval_name);
  return false;
}

// Runs every part in order, the hidden state passing from one to the next.
bool run_parts(apu_spec_model_context* m, const std::vector<void*>& graphs, const SpecBufferPtr& input,
               const SpecBufferPtr& mask, const SpecBufferPtr& rope, const SpecBufferPtr& hidden,
               const SpecBufferPtr& logits) {
  // Part 0 reads input and every later part reads hidden, and only the last part writes logits.
  // With two parts this runs input, then hidden, then logits; with one part it runs input straight
  // to logits.
  const int parts = static_cast<int>(graphs.size());
  for (int p = 0; p < parts; ++p)
    if (!run_part(m, graphs[p], p, p == 0 ? input : hidden, mask, rope, p == parts - 1 ? logits : hidden))
      return false;
  return true;
}

// Moves n new positions of every layer into the caches (source rows of src_positions each).
void append_rows(apu_spec_model_context* m, int n, int use_offset, int src_positions) {
  const apu_spec_model_constants& c = m->c;
  // Every part and every layer is appended, keys and values alike, so all caches grow by n
  // positions together.
  for (apu_spec_part_buffers& pb : m->part)
    for (size_t l = 0; l < pb.k_cache.size(); ++l) {
      append_kv_cache_rows_strided(pb.k_cache[l]->data(), pb.k_new[l]->data(), m->kv_offset, n, use_offset,
                                   c.cache_len, c.elem_size, src_positions, c.head_dim, c.kv_heads, false);
      append_kv_cache_rows_strided(pb.v_cache[l]->data(), pb.v_new[l]->data(), m->kv_offset, n, use_offset,
                                   c.cache_len, c.elem_size, src_positions, c.head_dim, c.kv_heads, false);
    }
}

// Logits are 16-bit integers, one vocabulary row per position; row picks which one, and each value
// is scaled by logit_scale into half.
void convert_row(const apu_spec_model_context* m, const SpecBufferPtr& logits, int row, half* out) {
  const int V = m->c.vocab_size;
  convert_logits_13b(static_cast<const int16_t*>(logits->data()) + static_cast<size_t>(row) * V, V,
                     m->c.logit_scale, out);
}

int prefill(apu_spec_model_context* m, const std::vector<int>& tokens, int N, half* out, bool last_row_only) {
  const apu_spec_model_constants& c = m->c;
  const int T = c.chunk, L = c.cache_len, W = c.head_dim;
  const int position_bytes = W * c.elem_size;
  // Masks are rebuilt and every cache is cleared on each prefill, so a prefill always starts from
  // empty caches whatever ran before.
  init_causal_mask(kInt16Type, u16(m->prompt_mask), T * (L + T), L, T);
  fill_mask(kInt16Type, u16(m->decode_mask), L + 1);
  for (apu_spec_part_buffers& pb : m->part)
    for (auto* list : {&pb.k_cache, &pb.v_cache})
      for (auto& b : *list) clear_kv_cache(b->data(), L, c.elem_size, W, c.kv_heads);
  // The prompt graphs are released at the end of every prefill, so they are reloaded here.
  if (!load_graphs(m, &m->prompt_graph, c.prompt_graphs, m->eval_name)) return 1;

  const size_t E = c.hidden;
  // For example, N = 70 with T = 32 gives full = 2 and r = 6, so there are three passes of 32, 32
  // and 6 rows.
  const int full = N / T, r = N % T;
  const int passes = full + (r > 0 ? 1 : 0);
  for (int i = 0; i < passes; ++i) {
    const int rows = i < full ? T : r;
    // A partial chunk zeroes the whole input first, so the rows past the real ones hold no stale
    // embeddings.
    if (rows < T) std::memset(m->prompt_input->data(), 0, m->prompt_input->length());
    for (int j = 0; j < rows; ++j) embed(m, tokens[i * T + j], u16(m->prompt_input) + j * E);
    // Cos blocks of the pass's rows, then their sin blocks after room for a whole chunk.
    std::memset(m->prompt_rope->data(), 0, m->prompt_rope->length());
    gather_rope_rows_split(kInt16Type, W, m->rope_table.data(), u16(m->prompt_rope), u16(m->prompt_rope) + T * W,
                           static_cast<size_t>(i) * T, rows);
    unmask_cached_positions(kInt16Type, u16(m->prompt_mask), i * T, rows, L, T);
    if (!run_parts(m, m->prompt_graph, m->prompt_input, m->prompt_mask, m->prompt_rope, m->prompt_hidden,
                   m->prompt_logits))
      return 4;
    append_rows(m, rows, i, T);
    // kv_offset grows only from the second pass on: for N = 70 with P = W * elem_size, it ends at
    // (32 + 6) * P.
    if (i > 0) m->kv_offset += rows * position_bytes;
  }
  // Logits of the last pass: its last real row, or all of its real rows in order.
  const int last_rows = r > 0 ? r : T;
  if (last_row_only) {
    convert_row(m, m->prompt_logits, last_rows - 1, out);
  } else {
    for (int j = 0; j < last_rows; ++j)
      convert_row(m, m->prompt_logits, j, out + static_cast<size_t>(j) * c.vocab_size);
  }
  // Freed so that the prompt graphs, the decode graphs and both models' weights are never all resident.
  release_graphs(&m->prompt_graph);
  return 0;
}

// One decode step of `token`, which becomes cached position `total` - 1.
int decode_step(apu_spec_model_context* m, int token, int total, half* out) {
  const apu_spec_model_constants& c = m->c;
  // Decode graphs load on the first step after a release and then stay until a rewind with
  // release_decode or release_spec_model.
  if (!load_graphs(m, &m->decode_graph, c.decode_graphs, m->eval_name)) return 1;
  embed(m, token, u16(m->decode_input));
  gather_rope_rows(kInt16Type, c.head_dim, m->rope_table.data(), u16(m->decode_rope), total - 1, 1);
  unmask_cached_positions_row(kInt16Type, u16(m->decode_mask), total, c.cache_len);
  if (!run_parts(m, m->decode_graph, m->decode_input, m->decode_mask, m->decode_rope, m->decode_hidden,
                 m->decode_logits))
    return 4;
  convert_row(m, m->decode_logits, 0, out);
  // One new position is appended and kv_offset moves by one position's bytes, W * elem_size, the
  // same step the prefill uses.
  append_rows(m, 1, 1, 1);
  m->kv_offset += c.head_dim * c.elem_size;
  return 0;
}

// All buffers come from one allocator kept in the context. A failed allocation returns false with
// the earlier buffers still held until release_spec_model frees them.
bool create_buffers(apu_spec_model_context* m) {
  const apu_spec_model_constants& c = m->c;
  const SpecSizes s(c);
  m->allocator.reset(new DmaBufAllocator);
  DmaBufAllocator* a = m->allocator.get();
  const std::pair<SpecBufferPtr*, uint64_t> fixed[] = {
      {&m->prompt_input, s.prompt_input},   {&m->prompt_rope, s.prompt_rope},
      {&m->prompt_mask, s.prompt_mask},     {&m->prompt_hidden, s.prompt_hidden},
      {&m->prompt_logits, s.prompt_logits}, {&m->decode_input, s.decode_input},
      {&m->decode_rope, s.decode_rope},     {&m->decode_mask, s.decode_mask},
      {&m->decode_logits, s.decode_logits}, {&m->decode_hidden, s.decode_hidden},
  };
  for (const auto& f : fixed)
    if (!(*f.first = new_uncached_buffer(a, f.second))) return false;
  m->part.resize(c.parts());
  // Layers are split evenly over the parts, so the target's 32 layers over two parts give 16 per
  // part. Each layer gets a key cache, a value cache, a new key rows buffer and a new value rows
  // buffer.
  const int per_part = c.layers / c.parts();
  for (apu_spec_part_buffers& pb : m->part)
    for (int l = 0; l < per_part; ++l) {
      for (auto* list : {&pb.k_cache, &pb.v_cache}) {
        list->push_back(new_uncached_buffer(a, s.cache));
        if (!list->back()) return false;
      }
      for (auto* list : {&pb.k_new, &pb.v_new}) {
        list->push_back(new_uncached_buffer(a, s.new_rows));
        if (!list->back()) return false;
      }
    }
  return true;
}

// Each part's weights file is read whole into one uncached buffer sized to the file. A missing
// file is logged here, other refusals go to the log_refused callback handed to open_regular, and
// an empty file fails.
bool read_shared_weights(apu_spec_model_context* m) {
  for (int p = 0; p < m->c.parts(); ++p) {
    const std::string path = m->model_dir + m->c.shared_weights[p];
    std::ifstream f;
    const nolkfile::Opened opened = nolkfile::open_regular("read_shared_weights", log_refused, f, path);
    if (opened != nolkfile::Opened::kYes) {
      if (opened == nolkfile::Opened::kMissing) QEL_LOGE("open weights file [%s] file failed.", path.c_str());
      return false;
    }
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    f.seekg(0, std::ios::beg);
    if (size <= 0) {
      QEL_LOGE("read weights file [%s] failed.", path.c_str());
      return false;
    }
    SpecBufferPtr& b = m->part[p].shared_weights;
    if (!(b = new_uncached_buffer(m->allocator.get(), static_cast<uint64_t>(size)))) return false;
    if (!f.read(static_cast<char*>(b->data()), size)) {
      QEL_LOGE("read weights file [%s] failed.", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

// Binds a new buffer to the allocator, then allocates size bytes of uncached heap and maps them;
// either failure returns null.
SpecBufferPtr new_uncached_buffer(DmaBufAllocator* allocator, uint64_t size) {
  SpecBufferPtr b(new DmaBuffer);
  b->bind(allocator->handle());
  if (b->alloc(kDmaHeapUncached, size) != 0 || b->map(size) != 0) return nullptr;
  return b;
}

// Unmaps before closing, then drops the pointer; a null pointer is left alone, so releasing twice
// does nothing the second time.
void release_dma_buffer(SpecBufferPtr* b) {
  if (!*b) return;
  (*b)->unmap();
  (*b)->close();
  b->reset();
}

// The slot is nulled in every case, so load_graphs will load it again.
void release_graph(void** slot) {
  if (*slot != nullptr) nolk_npu_deinit_common(slot);
  *slot = nullptr;
}

void release_graphs(std::vector<void*>* slots) {
  for (void*& g : *slots) release_graph(&g);
}

apu_spec_model_constants target_model_constants() {
  apu_spec_model_constants c;
  c.vocab_size = 50004;
  c.hidden = 4096;
  c.cache_len = 1024;
  c.heads = 32;
  c.kv_heads = 32;
  c.head_dim = 128;
  c.layers = 32;
  c.chunk = 32;
  c.logit_scale = 0.0012030441f;
  c.embedding_factor = 84307.62f;
  c.prompt_graphs = {"/llama_7b_decoder_32t_dma_small_0.dla", "/llama_7b_decoder_32t_dma_small_1.dla"};
  c.decode_graphs = {"/llama_7b_decoder_dma_small_0.dla", "/llama_7b_decoder_dma_small_1.dla"};
  c.shared_weights = {"/shared_weights_7b_0.bin", "/shared_weights_7b_1.bin"};
  return c;
}

apu_spec_model_constants draft_model_constants() {
  apu_spec_model_constants c;
  c.vocab_size = 50048;
  c.hidden = 1536;
  c.cache_len = 1024;
  c.heads = 16;
  c.kv_heads = 16;
  c.head_dim = 96;
  c.layers = 24;
  c.chunk = 32;
  c.logit_scale = 0.0014282279f;
  c.embedding_factor = 61679.06f;
  c.prompt_graphs = {"/llama_1b_decoder_32t_dma_small.dla"};
  c.decode_graphs = {"/llama_1b_decoder_dma_small.dla"};
  c.shared_weights = {"/shared_weights_1b.bin"};
  return c;
}

apu_spec_model_context::~apu_spec_model_context() { release_spec_model(this); }

// Frees the host tables, every DMA buffer and every graph, with the allocator last because the
// buffers were bound to it. The context is left empty, so the destructor's call after an explicit
// release finds nothing more to free.
void release_spec_model(apu_spec_model_context* m) {
  std::vector<uint8_t>().swap(m->embedding);
  std::vector<uint16_t>().swap(m->rope_table);
  for (SpecBufferPtr* b : {&m->prompt_input, &m->prompt_rope, &m->prompt_mask, &m->prompt_hidden, &m->prompt_logits,
                           &m->decode_input, &m->decode_rope, &m->decode_mask, &m->decode_logits, &m->decode_hidden})
    release_dma_buffer(b);
  for (apu_spec_part_buffers& pb : m->part) {
    for (auto* list : {&pb.k_cache, &pb.v_cache, &pb.k_new, &pb.v_new}) release_list(list);
    release_dma_buffer(&pb.shared_weights);
  }
  m->part.clear();
  release_graphs(&m->prompt_graph);
  release_graphs(&m->decode_graph);
  m->allocator.reset();  // after its buffers
}

void preset_spec_model(apu_spec_model_context* m, const apu_spec_model_constants& c, const char* load_name,
                       const char* eval_name, int32_t power_level, const std::string& model_dir) {
  m->c = c;
  m->load_name = load_name;
  m->eval_name = eval_name;
  m->power_level = power_level;
  m->model_dir = model_dir;
  // Positions at the start, so the first evaluation prefills.
  m->prefill_pending = 1;
  m->cached = 0;
  m->rope_positions = kRopePositions13b;
  m->kv_offset = 0;
}

int load_spec_model(apu_spec_model_context* m, const std::string& npu_library_path, const char* embedding_path) {
  const uint32_t start = timing_clock_us();
  const apu_spec_model_constants& c = m->c;
  // One null slot per part, so load_graphs loads every part.
  m->prompt_graph.assign(c.parts(), nullptr);
  m->decode_graph.assign(c.parts(), nullptr);
  m->prefill_pending = 1;
  m->cached = 0;
  m->rope_positions = kRopePositions13b;
  m->kv_offset = 0;
  if (!read_int4_embedding(embedding_path, m->c.vocab_size, m->c.hidden, &m->embedding)) return 1;
  try {
    // Two head_dim blocks per rope position; an allocation failure is caught, logged and returned
    // as 1.
    m->rope_table.assign(static_cast<size_t>(m->rope_positions) * c.head_dim * 2, 0);
  } catch (const std::bad_alloc&) {
    log_refused("load_spec_model", "out of memory");
    QEL_LOGE("alloc rope masklut failed.");
    return 1;
  }
  build_rope_table(kInt16Type, m->rope_table.data(), m->rope_positions, c.head_dim, 1.0f);
  // The allocator comes from the wrapper library, which is bound from this path on first use.
  npu_set_library_name(npu_library_path);
  if (!create_buffers(m)) return 1;
  if (!read_shared_weights(m)) return 1;
  QEL_LOGD("load shared weights time = %0.3f ms", static_cast<uint32_t>(timing_clock_us() - start) / 1000.0);
  if (!nolk_env_init(npu_library_path)) {
    QEL_LOGE("%s: nolk_env_init failed.", m->load_name);
    return 1;
  }
  // Only the prompt graphs load here; the decode graphs wait for the first decode step.
  if (!load_graphs(m, &m->prompt_graph, c.prompt_graphs, m->load_name)) return 1;
  m->load_us = static_cast<uint32_t>(timing_clock_us() - start);
  return 0;
}

int eval_spec_model(apu_spec_model_context* m, const std::vector<int>& tokens, const std::vector<int>& shape,
                    half* logits_out, bool last_row_only) {
  const uint32_t start = timing_clock_us();
  // N is shape[1]; it must be positive and no larger than the number of tokens supplied, and
  // cached + N must fit cache_len. For example, cached 1000 with N = 30 exceeds 1024 and returns
  // 4.
  const int N = shape.size() >= 2 ? shape[1] : 0;
  if (N <= 0 || static_cast<size_t>(N) > tokens.size()) {
    QEL_LOGE("%s: bad token count %d", m->eval_name, N);
    return 4;
  }
  const int before = m->cached;
  m->cached += N;
  QEL_LOGD("total token num = %d, N = %d", m->cached, N);
  if (m->cached > m->c.cache_len) {
    QEL_LOGE("promot token num: %d is larger than max cache size: %d, ", m->cached, m->c.cache_len);
    return 4;
  }
  // A token outside the vocabulary puts cached back and refuses the whole list before any graph
  // runs.
  for (int i = 0; i < N; ++i) {
    if (tokens[i] < 0 || tokens[i] >= m->c.vocab_size) {
      QEL_LOGE("%s: token %d is outside the model's %d", m->eval_name, tokens[i], m->c.vocab_size);
      m->cached = before;
      return 4;
    }
  }
  int rc = 0;
  if (m->prefill_pending) {
    m->prefill_pending = 0;
    rc = prefill(m, tokens, N, logits_out, last_row_only);
    // A failed prefill leaves nothing usable in the caches: the next evaluation starts over.
    if (rc != 0) {
      m->prefill_pending = 1;
      m->cached = 0;
      m->kv_offset = 0;
    }
  } else {
    // Every token of the list is fed, one decode step each, so positions and caches stay in step.
    for (int i = 0; i < N && rc == 0; ++i) {
      // With last_row_only every step writes the same row, so the last token's logits remain;
      // otherwise step i writes row i. A failed step leaves cached at the positions already fed:
      // failing at i = 2 from before = 10 leaves 12.
      half* row = last_row_only ? logits_out : logits_out + static_cast<size_t>(i) * m->c.vocab_size;
      rc = decode_step(m, tokens[i], before + i + 1, row);
      if (rc != 0) m->cached = before + i;
    }
  }
  if (rc != 0) return rc;
  const uint32_t spent = static_cast<uint32_t>(timing_clock_us() - start);
  // Calls with one token count as decode steps and longer ones as prompt tokens, whichever path
  // ran, so a one-token prefill counts as a decode step.
  if (N == 1) {
    m->decode_us += spent;
    ++m->decode_steps;
  } else {
    m->prompt_us += spent;
    m->prompt_tokens += N;
  }
  return 0;
}

// Positions go back to the start so the next evaluation prefills; the caches are cleared by that
// prefill, not here.
void rewind_spec_model(apu_spec_model_context* m, bool release_decode) {
  m->prefill_pending = 1;
  m->cached = 0;
  m->kv_offset = 0;
  if (release_decode) release_graphs(&m->decode_graph);
}

// Besides the positions, the decode mask is refilled as prefill does, over cache_len + 1 entries;
// this is skipped before the mask buffer exists.
void restore_spec_model_position(apu_spec_model_context* m, int prefill_pending, int32_t cached,
                                 int32_t kv_offset) {
  m->prefill_pending = prefill_pending;
  m->cached = cached;
  m->kv_offset = kv_offset;
  if (m->decode_mask) fill_mask(kInt16Type, u16(m->decode_mask), m->c.cache_len + 1);
}

// Each 16-bit logit times scale, stored as half.
void convert_logits_13b(const int16_t* q, int n, float scale, half* out) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<half>(static_cast<float>(q[i]) * scale);
}

}  // namespace qel
