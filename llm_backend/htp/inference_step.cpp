// One forward pass of the model on the NPU: inputs of the pass, the graphs in run order with their
// hidden states handed on, and the cache update after each graph (a batch of jobs, or between patches
// the patch shift).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "llm_backend/htp/attention_mask.h"
#include "llm_backend/htp/elapsed_ms.h"
#include "llm_backend/htp/htp_trace.h"
#include "llm_backend/htp/kv_patch_shift.h"
#include "llm_backend/htp/llama_model_context.h"
#include "llm_backend/htp/quantized_io.h"
#include "llm_backend/htp/rope_table.h"

namespace qel {

namespace {

// Handed to both mask builders in prep_ios. The float mask they return is quantised afterwards
// with each mask tensor's own scale and offset, so this value is never written to a tensor as is.
constexpr float kMaskedValue = 100.0f;

// Address of the tensor's first byte: the buffer base plus buffer_offset. It reads through buffer,
// so callers check room first, which is 0 when there is no buffer.
uint8_t* data_of(const graph_tensor& t) { return static_cast<uint8_t*>(t.buffer->getPtr()) + t.buffer_offset; }

// Elements of `elem` bytes the tensor's buffer holds from its offset on.
uint64_t room(const graph_tensor& t, uint64_t elem) {
  // A missing buffer, or an offset past the end, gives 0 instead of a wrapped unsigned difference.
  if (t.buffer == nullptr || t.buffer->size() < static_cast<uint64_t>(t.buffer_offset)) return 0;
  // Only whole elements count, rounded down: a 100-byte buffer at offset 10 holds 45 two-byte
  // elements.
  return (t.buffer->size() - static_cast<uint64_t>(t.buffer_offset)) / elem;
}

// Quantises `n` values into the 16-bit tensor from element `at`; false when the tensor is too small.
bool put(const graph_tensor& t, const float* values, uint64_t at, uint64_t n) {
  // The bound counts from the tensor's offset. With room 45, at 40 and n 6 ask for element 46 and
  // fail before anything is written.
  if (at + n > room(t, 2)) return false;
  // Each value is quantised with this tensor's own scale and offset, so the same floats can give
  // different words in two tensors.
  quantize_u16_n(values, reinterpret_cast<uint16_t*>(data_of(t)) + at, n, t.scale, t.offset);
  return true;
}

// Raw zero words: a rotary row that carries no position, for rows of the pass that hold no token.
void clear_rows(const graph_tensor& t, uint64_t from, uint64_t to, uint64_t width) {
  // This covers rows [from, to) of `width` words, with the end clipped to the buffer. From 0, to 3
  // and width 4 zero words 0 to 11 when they fit, and fewer otherwise.
  const uint64_t end = std::min(to * width, room(t, 2));
  // Nothing happens when the range is empty or starts past the buffer, and that includes a missing
  // buffer, whose room is 0.
  if (from * width >= end) return;
  uint16_t* words = reinterpret_cast<uint16_t*>(data_of(t));
  std::fill(words + from * width, words + end, uint16_t{0});
}

// Hands graph k's output hidden state to graph k + 1; false (logged) when the pass has no such pair.
bool copy_hidden_states(const std::vector<hs_pair>& pairs, size_t k) {
  // Graph k hands on through pair k. sort_pass matches pairs by position, one for each
  // neighbouring pair of graphs.
  if (k >= pairs.size()) {
    QEL_LOGE("%s: no hidden state to hand on after graph %d", "run_inference", static_cast<int>(k));
    return false;
  }
  const graph_tensor& out = pairs[k].first;
  const graph_tensor& in = pairs[k].second;
  QEL_LOGT("%s: copying %s (fd: %d) to %s (fd: %d)", "run_inference", out.name.c_str(), out.buffer->getFd(),
           in.name.c_str(), in.buffer->getFd());
  QEL_LOGT("%s: hs1.dims = [%d, %d, %d, %d], hs2.dims = [%d, %d, %d, %d]", "run_inference", out.dims[0], out.dims[1],
           out.dims[2], out.dims[3], in.dims[0], in.dims[1], in.dims[2], in.dims[3]);
  // The size comes from the output tensor, and both sides must hold it in raw bytes. The copy
  // below moves bytes without requantising between the two tensors' scales.
  const uint64_t bytes = tensor_bytes(out);
  if (bytes > room(out, 1) || bytes > room(in, 1)) {
    QEL_LOGE("%s: hidden state %s does not fit %s", "run_inference", out.name.c_str(), in.name.c_str());
    return false;
  }
  const auto start = clock_type::now();
  std::memcpy(data_of(in), data_of(out), static_cast<size_t>(bytes));
  QEL_LOGT("memcpy: total time: %f ms", ms_since(start));
  return true;
}

}  // namespace

// Only logs the old and new status before storing the new one.
void llama_model_context::set_status(Status st) {
  QEL_LOGD("%s: current Status::%d", "set_status", static_cast<int>(status));
  QEL_LOGD("%s: setup to Status::%d", "set_status", static_cast<int>(st));
  status = st;
}

// Returns 1 on success and 0 on failure. The first prompt call with a patch size set goes to
// bert_patch. The status is set before bert_patch runs, so a failed patch pass still leaves
// kPatchPass, and later calls go to run_inference.
int llama_model_context::run(const int* ids, int n_past, int n_tokens) {
  if (!valid_) {
    QEL_LOGE("%s: llama_model_context is not valid", "run");
    return 0;
  }
  if (status == kPromptPass && cfg.bert_patch_size != 0) {
    set_status(kPatchPass);
    return bert_patch(ids, n_past, n_tokens);
  }
  QEL_LOGD("%s: status: %d", "run", static_cast<int>(status));
  return run_inference(ids, n_past, n_tokens);
}

// Runs every graph of the pass in order and returns 1, or 0 at the first failure. The status picks
// the graph list: prefill graphs only for kPromptPass, kv graphs otherwise. It also picks the
// registration index and the forward argument, 0 for the prompt and 1 otherwise, so these choices
// always agree.
int llama_model_context::run_inference(const int* ids, int n_past, int n_tokens) {
  static const char* kOp = "run_inference";
  const auto start = clock_type::now();
  if (ids == nullptr) {
    QEL_LOGE("%s: input embds is nullptr", kOp);
    return 0;
  }
  // z is true only when zero_copy and bundle_mode are both set. It selects the zero-copy room
  // check, the zero-copy form of update building and window layout, and the shift count.
  const bool z = cfg.zero_copy && cfg.bundle_mode;
  // A zero-copy window advances into its slack; beyond it the jobs would write past their layer block.
  if (status == kDecodePass && z && !zero_copy_room(n_tokens)) {
    QEL_LOGE("%s: zero-copy kvcache window is exhausted after %d shifts", kOp, shift_total);
    return 0;
  }
  // All inputs of the pass are written before any graph runs.
  if (prep_ios(status, ids, n_tokens, n_past) != 1) {
    QEL_LOGE("%s: preping up context io failed", kOp);
    return 0;
  }
  // A prompt pass without patches leaves the registration where it was: the pass's own graphs take it.
  if (use_pair(status == kPromptPass ? 0 : 1, kOp) != 1) return 0;
  const std::vector<std::string>& list = status == kPromptPass ? graphs.prefill_graphs : graphs.kv_graphs;
  const std::vector<hs_pair>& pairs = roles.hs_pairs[status];
  double model_ms = 0.0;
  int32_t cursor = 0;
  // Each graph's cache update is built after its run, into one list for the whole pass, and queued only
  // once every graph has run, all together: a pass that fails leaves every window and zero-copy offset
  // as it was, for a retry or a reset.
  std::vector<std::function<void()>> jobs;
  std::vector<update_batch> batches;
  batches.reserve(list.size());
  for (size_t k = 0; k < list.size(); ++k) {
    const std::string& graph = list[k];
    const auto wait = clock_type::now();
    // Waits at the graph's gate, so its earlier cache update ends before the graph runs. The time
    // spent here is logged as the lock wait.
    if (!pass_gate(graph, kOp)) return 0;
    QEL_LOGT("m_lock[%s].lock(): total time: %f ms", graph.c_str(), ms_since(wait));
    if (status == kDecodePass) QEL_LOGT("%s: graph %s's input-kv data preperation finished", kOp, graph.c_str());
    const auto model = model_by_graph.find(graph);
    const auto run_start = clock_type::now();
    // A graph with no model counts as a failed forward. Its argument is the same pair index
    // registered above.
    if (model == model_by_graph.end() || model->second->forward(status == kPromptPass ? 0 : 1) != 1) {
      QEL_LOGE("%s: graph %s forward inference failed", kOp, graph.c_str());
      return 0;
    }
    model_ms += ms_since(run_start);
    QEL_LOGD("%s: graph %s forward finished", kOp, graph.c_str());
    const size_t before = jobs.size();
    // Appends this graph's jobs to the list for the whole pass. A negative result refuses the pass
    // before anything is queued.
    if (construct_kvcache_update_tasks_compact(status, graph, n_tokens, cursor, jobs, false, z, 0) < 0) {
      QEL_LOGE("%s: graph %s's kvcache update was refused", kOp, graph.c_str());
      return 0;
    }
    // Each batch records how many jobs in the list are this graph's (the growth since `before`),
    // the cursor at that point, and a pointer to the graph's name inside the graph list. That name
    // must outlive the queued batch.
    batches.push_back({&graph, jobs.size() - before, cursor});
    // The last graph hands on nothing. Each earlier graph k copies its hidden state into graph k +
    // 1 before that graph runs.
    if (k + 1 < list.size() && !copy_hidden_states(pairs, k)) return 0;
  }
  // Only the prompt lays out its windows here: after all graphs ran and before anything is queued.
  if (status == kPromptPass && !prompt_windows_relaid(n_tokens, z)) {
    QEL_LOGE("%s: the prompt's kvcache windows could not be laid out", kOp);
    return 0;
  }
  if (!queue_update_tasks(batches, jobs, false)) return 0;
  // Counted only after queueing succeeded. The next decode call's zero_copy_room check reads this
  // total.
  if (z && status == kDecodePass) shift_total += n_tokens;
  const double total = ms_since(start);
  QEL_LOGT("%s: model inference time: %f ms", kOp, model_ms);
  QEL_LOGT("%s: non-model time: %f ms", kOp, total - model_ms);
  QEL_LOGT("%s: total time: %f ms", kOp, total);
  QEL_LOGD("%s: success", kOp);
  return 1;
}

// Runs the prompt through the prefill graphs in patches of bert_patch_size tokens and returns 1,
// or 0 at the first failure. Each patch is shifted into the cache by a direct call right after its
// graphs run, instead of being queued as jobs.
int llama_model_context::bert_patch(const int* ids, int n_past, int n_tokens) {
  static const char* kOp = "bert_patch";
  const auto start = clock_type::now();
  if (!valid_) {
    QEL_LOGE("%s: llama_model_context is not valid", kOp);
    return 0;
  }
  if (ids == nullptr) {
    QEL_LOGE("%s: input embds is nullptr", kOp);
    return 0;
  }
  // Jobs of an earlier decode step write the windows this pass rewrites: they end first.
  for (const std::string& graph : graphs.kv_graphs) {
    if (!pass_gate(graph, kOp)) return 0;
  }
  const int P = cfg.bert_patch_size;
  // Rounds up: 10 tokens with P 4 give 3 patches and 8 give 2. 0 tokens give none, so nothing runs
  // and the registration stays as it was.
  const int patches = n_tokens / P + (n_tokens % P != 0 ? 1 : 0);
  const std::vector<hs_pair>& pairs = roles.hs_pairs[kPatchPass];
  double model_ms = 0.0;
  for (int g = 0; g < patches; ++g) {
    // Every patch is full except the last, which takes the remainder: 4, 4, 2 in the example
    // above. A remainder of 0 keeps the last patch full.
    const int length = g + 1 < patches || n_tokens % P == 0 ? P : n_tokens % P;
    // Each patch reads its own ids and starts at position n_past + g * P. Patch 2 of the example
    // reads ids 8 and 9 at positions n_past + 8 and n_past + 9.
    if (prep_ios(kPatchPass, ids + g * P, length, n_past + g * P) != 1) {
      QEL_LOGE("%s: preping up context io failed", kOp);
      return 0;
    }
    for (size_t k = 0; k < graphs.prefill_graphs.size(); ++k) {
      const std::string& graph = graphs.prefill_graphs[k];
      const auto model = model_by_graph.find(graph);
      const auto run_start = clock_type::now();
      // Every prefill graph runs with argument 0, and no registration switch happens between
      // patches.
      if (model == model_by_graph.end() || model->second->forward(0) != 1) {
        QEL_LOGE("%s: graph %s forward inference failed", kOp, graph.c_str());
        return 0;
      }
      model_ms += ms_since(run_start);
      if (k + 1 < graphs.prefill_graphs.size() && !copy_hidden_states(pairs, k)) return 0;
    }
    // Each patch goes into the cache before the next one's inputs are written, and the g + 1 ==
    // patches flag marks the last patch. The status passed is the member, which run set to
    // kPatchPass.
    if (cache_ == nullptr || shift_and_concat_compact(*cache_, status, length, cfg.left_padding != 0, g + 1 == patches,
                                                      cfg.bundle_mode && cfg.zero_copy, 0) != 1) {
      QEL_LOGE("%s: kvcache shift and concat failed", kOp);
      return 0;
    }
  }
  // From now on the kv graphs run: their buffers take the registration.
  if (patches > 0 && use_pair(1, kOp) != 1) return 0;
  const double total = ms_since(start);
  QEL_LOGT("%s: model inference time: %f ms", kOp, model_ms);
  QEL_LOGT("%s: non-model time: %f ms", kOp, total - model_ms);
  QEL_LOGT("%s: total time: %f ms", kOp, total);
  QEL_LOGD("%s: success", kOp);
  return 1;
}

// at() throws std::out_of_range for a graph with no gate. The result is false when, after pass(),
// the gate reports a failed update.
bool llama_model_context::pass_gate(const std::string& graph, const char* op) {
  BinaryGate& gate = *m_lock.at(graph);
  gate.pass();
  if (!gate.failed()) return true;
  QEL_LOGE("%s: graph %s's kvcache update failed", op, graph.c_str());
  return false;
}

// Keeps registered_pair in step with the models' registered io tensors: 0 or 1, or -1 when
// unknown. Returns 1 at once when idx is already registered and every model is still valid.
int llama_model_context::use_pair(int idx, const char* op) {
  const bool intact = registered_pair >= 0 && std::all_of(models.begin(), models.end(), [](const auto& m) {
                        return m->valid();
                      });
  if (intact && registered_pair == idx) return 1;
  const int from = registered_pair;
  // Setting -1 first means a failure partway through leaves the pair unknown. The next call then
  // finds it not intact and takes the recover_registration path.
  registered_pair = -1;  // unknown until the switch completes
  // The old pair is deregistered from every model only while it is known and intact.
  if (intact) {
    for (auto& model : models) {
      if (model->deregister_io_tensors(from) != 1) {
        QEL_LOGE("%s: model deregister io tensors failed", op);
        return 0;
      }
    }
  }
  // After a failed switch or registration every model drops both graphs' registrations first.
  for (auto& model : models) {
    if ((intact ? model->register_io_tensors(idx) : model->recover_registration(idx)) != 1) {
      QEL_LOGE("%s: model register io tensors failed", op);
      return 0;
    }
  }
  registered_pair = idx;
  return 1;
}

// Writes one pass's inputs and returns 1 or 0: the ids or embeddings, the lora alpha word, each
// mask tensor of the status, and the rotary cos and sin rows. Any status other than the three
// passes is left untouched and reports success.
int llama_model_context::prep_ios(Status st, const int* ids, int N, int n_past) {
  static const char* kOp = "prep_ios";
  QEL_LOGT("%s: preping up context buffer, input embds = %p, N = %d, n_past = %d", kOp, static_cast<const void*>(ids),
           N, n_past);
  if (st != kPromptPass && st != kDecodePass && st != kPatchPass) return 1;
  const auto masks = roles.attention_masks.find(st);
  const auto cos = roles.rope_cos_tensors.find(st);
  const auto sin = roles.rope_sin_tensors.find(st);
  if (masks == roles.attention_masks.end() || masks->second.empty() || cos == roles.rope_cos_tensors.end() ||
      cos->second.empty() || sin == roles.rope_sin_tensors.end() || sin->second.size() != cos->second.size() ||
      N <= 0 || n_past < 0) {
    QEL_LOGE("%s: status %d has no masks or rotary inputs for %d tokens", kOp, static_cast<int>(st), N);
    return 0;
  }
  // Sizes come from the first tensor of each list: R mask rows by K columns, and H rotary rows of
  // W values. put still bounds every tensor of a list.
  const int R = static_cast<int>(masks->second[0].dims[2]);
  const int K = static_cast<int>(masks->second[0].dims[3]);
  const int W = static_cast<int>(cos->second[0].dims[3]);
  const int H = static_cast<int>(cos->second[0].dims[2]);
  // Every pass, the prompt's too, so an adapter weighs in from the first token and not at all once
  // released.
  for (const graph_tensor& t : roles.lora_alpha_tensors) {
    // Only the first tensor with room gets the word, written raw without quantising.
    if (t.buffer == nullptr || room(t, 2) == 0) continue;
    reinterpret_cast<uint16_t*>(data_of(t))[0] = lora_alpha;
    break;
  }
  if (st == kPatchPass && N > cfg.bert_patch_size) {
    QEL_LOGE("%s: input sqlen(%d) excceds bert-patch's patch size(%d)", kOp, N, cfg.bert_patch_size);
    return 0;
  }
  // The table path needs both a configured name and a mapped address. Otherwise the ids go to the
  // input-id tensor.
  if (name_given(cfg.embedding_table) && embedding.address != nullptr) {
    if (word2vec(st, ids, N) != 1) {
      QEL_LOGE("%s: word2vec failed", kOp);
      return 0;
    }
  } else {
    // Index 0 serves the prompt and patch passes and index 1 the decode pass, in the order
    // setup_ios collected them.
    const size_t which = st == kDecodePass ? 1 : 0;
    // A left-padded prompt is right-aligned: K 128 and N 10 put the ids in elements 118 to 127.
    const int at = st == kPromptPass && cfg.left_padding ? K - N : 0;
    if (which >= roles.input_ids_tensors.size() || at < 0 ||
        static_cast<uint64_t>(at) + N > room(roles.input_ids_tensors[which], 4)) {
      QEL_LOGE("%s: %d input ids do not fit the input-id tensor", kOp, N);
      return 0;
    }
    int32_t* dst = reinterpret_cast<int32_t*>(data_of(roles.input_ids_tensors[which])) + at;
    for (int i = 0; i < N; ++i) {
      QEL_LOGT("%s: input_id[%d]: %d", kOp, i, ids[i]);
      dst[i] = ids[i];
    }
  }

  const bool padded = st == kPromptPass && cfg.left_padding;
  int n_mask_past = st == kPromptPass ? 0 : n_past;
  // Offset per pass: 0 for the prompt, K - N - n_past for decode, and K - n_past - patch size for
  // a patch. For example, K 128, N 1 and n_past 20 give 107; K 128, n_past 32 and patch 16 give
  // 80.
  int offset = st == kPromptPass ? 0 : st == kDecodePass ? K - N - n_past : K - n_past - cfg.bert_patch_size;
  // The builder's array is owned by a unique_ptr<float[]> and freed with delete[]. A null result
  // fails the pass.
  std::unique_ptr<float[]> mask(padded
                                    ? nolk_llm_create_mask_left_padding_fp({R, K}, N, n_mask_past, offset, kMaskedValue)
                                    : nolk_llm_create_mask_fp({R, K}, N, n_mask_past, offset, kMaskedValue));
  if (!mask) return 0;
  for (const graph_tensor& t : masks->second) {
    // Every mask tensor of the status gets the same R x K mask.
    if (!put(t, mask.get(), 0, static_cast<uint64_t>(R) * K)) {
      QEL_LOGE("%s: mask %s is smaller than %d x %d", kOp, t.name.c_str(), R, K);
      return 0;
    }
  }

  // Rotary rows: row p of the tables for position p, W values each.
  const int first = st == kPromptPass ? 0 : n_past;
  const int rows = st == kDecodePass ? H : N;
  // Left-padded prompt rows go at the end: H 64, N 10 and W 32 start at element 1728, which is row
  // 54.
  const int at = padded ? (H - N) * W : 0;
  // Rows and width are checked against the fixed tables before any row is read.
  if (W > kRopeTableCols || first + rows > kRopeTableRows || at < 0) {
    QEL_LOGE("%s: rotary rows %d..%d of width %d exceed the tables", kOp, first, first + rows - 1, W);
    return 0;
  }
  std::vector<float> c(static_cast<size_t>(rows) * W), s(c.size());
  for (int r = 0; r < rows; ++r) {
    std::memcpy(&c[static_cast<size_t>(r) * W], rope_cos_table()[first + r], sizeof(float) * W);
    std::memcpy(&s[static_cast<size_t>(r) * W], rope_sin_table()[first + r], sizeof(float) * W);
  }
  for (size_t i = 0; i < cos->second.size(); ++i) {
    if (!put(cos->second[i], c.data(), at, c.size()) || !put(sin->second[i], s.data(), at, s.size())) {
      QEL_LOGE("%s: rotary input %s is too small", kOp, cos->second[i].name.c_str());
      return 0;
    }
    // Rows an earlier, longer pass filled would otherwise still hold its positions.
    for (const graph_tensor* t : {&cos->second[i], &sin->second[i]}) {
      // Rows before the written block, and after it up to H, are zeroed: rows 0 to 53 in the
      // example. Decode writes all H rows from 0, so it clears nothing.
      clear_rows(*t, 0, static_cast<uint64_t>(at / W), W);
      clear_rows(*t, static_cast<uint64_t>(at / W + rows), static_cast<uint64_t>(H), W);
    }
  }
  return 1;
}

// Copies one 16-bit table row per token into the pass's embedding input: index 1 for decode, 0
// otherwise. When embd_tbl_dec is not empty, its row overwrites the first embd_dec_width values.
// Returns 1, or 0 on bad arguments or an id outside either table.
int llama_model_context::word2vec(Status st, const int* ids, int N) {
  static const char* kOp = "word2vec";
  const auto start = clock_type::now();
  if (roles.embedding_inputs.size() != 2 || ids == nullptr || N <= 0) {
    QEL_LOGE("%s: illegal input arguments input_hidden_states.size() = %d", kOp,
             static_cast<int>(roles.embedding_inputs.size()));
    return 0;
  }
  if (st == kDecodePass && N > 1) {
    QEL_LOGE("%s: too much input token(%d) for KV model", kOp, N);
    return 0;
  }
  const graph_tensor& target = roles.embedding_inputs[st == kDecodePass ? 1 : 0];
  const uint64_t E = target.dims[2];
  const uint64_t rows = target.dims[1];
  // Left-padded rows are right-aligned unless patches are in use: 128 rows and N 10 start at row
  // 118.
  const uint64_t first = cfg.left_padding && cfg.bert_patch_size == 0 && rows >= static_cast<uint64_t>(N)
                             ? rows - static_cast<uint64_t>(N)
                             : 0;
  // Rows of E 16-bit values, so a table of 2 * E * 1000 bytes holds 1000 rows.
  const uint64_t table_rows = E != 0 ? embedding.length / (E * 2) : 0;
  const uint64_t dec_rows = embd_tbl_dec.size() / (static_cast<uint64_t>(embd_dec_width) * 2);
  if (E == 0 || static_cast<uint64_t>(N) > rows || (first + N) * E > room(target, 2) ||
      (!embd_tbl_dec.empty() && static_cast<uint64_t>(embd_dec_width) > E)) {
    QEL_LOGE("%s: %d rows of %u values do not fit %s", kOp, N, static_cast<unsigned>(E), target.name.c_str());
    return 0;
  }
  uint16_t* out = reinterpret_cast<uint16_t*>(data_of(target)) + first * E;
  const uint16_t* table = static_cast<const uint16_t*>(embedding.address);
  const uint16_t* dec = reinterpret_cast<const uint16_t*>(embd_tbl_dec.data());
  for (int k = 0; k < N; ++k) {
    const int id = ids[k];
    QEL_LOGT("%s: input id[%d] = %d", kOp, k, id);
    if (id < 0 || static_cast<uint64_t>(id) >= table_rows ||
        (!embd_tbl_dec.empty() && static_cast<uint64_t>(id) >= dec_rows)) {
      QEL_LOGE("%s: token id %d outside the embedding table", kOp, id);
      return 0;
    }
    std::memcpy(out + k * E, table + id * E, E * 2);
    // Overwrites only the start of the row. With E 4096 and width 1024, values 0 to 1023 come from
    // embd_tbl_dec and the rest from the table.
    if (!embd_tbl_dec.empty()) std::memcpy(out + k * E, dec + id * embd_dec_width, embd_dec_width * 2u);
  }
  QEL_LOGD("%s: success", kOp);
  QEL_LOGT("%s: total time: %f ms", kOp, ms_since(start));
  return 1;
}

}  // namespace qel
