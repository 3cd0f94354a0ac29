// The model context's cache update batches: which layers a graph's pass wrote, the jobs that move
// them into the decode windows, and the gate that keeps the decode graph waiting until they are done.
#include <algorithm>
#include <chrono>

#include "llm_backend/common/guarded_call.h"
#include "llm_backend/htp/elapsed_ms.h"
#include "llm_backend/htp/htp_trace.h"
#include "llm_backend/htp/kv_update_jobs.h"
#include "llm_backend/htp/llama_model_context.h"
#include "llm_backend/htp/tensor_name.h"

namespace qel {

namespace {

// Wraps a job so that the last one of its batch opens the gate. A job that fails or throws marks the
// gate for the step that waits on it; the gate opens all the same, so no wait outlives the batch.
std::function<void()> gated(std::function<bool()> body, BinaryGate* gate, std::atomic<int>* pending) {
  return [body = std::move(body), gate, pending] {
    if (!guard_entry("kvcache_update_job", false, body)) gate->mark_failed();
    if (pending->fetch_sub(1, std::memory_order_acq_rel) <= 1) gate->open();
  };
}

}  // namespace

bool llama_model_context::zero_copy_room(int32_t t) const {
  for (const std::string& graph : graphs.kv_graphs) {
    const auto in = kv.kv_key_inputs.find(graph);
    if (in == kv.kv_key_inputs.end() || in->second.empty()) continue;
    if (shift_total + t > static_cast<int32_t>(in->second[0].dims[3])) return false;
  }
  return true;
}

int32_t llama_model_context::construct_kvcache_update_tasks_compact(Status st, const std::string& graph, int32_t t,
                                                                    int32_t& cursor,
                                                                    std::vector<std::function<void()>>& jobs, bool,
                                                                    bool z, int32_t) {
  static const char* kOp = "construct_kvcache_update_tasks_compact";
  // Without a cache, or for a graph that writes no cache rows, there is nothing to update: no jobs, and
  // the pass goes on.
  if (cache_ == nullptr) {
    QEL_LOGE("%s: kvcache is nullptr", kOp);
    return 0;
  }
  if (st != kPromptPass && st != kDecodePass) return static_cast<int32_t>(jobs.size());
  const auto outputs = kv.kv_key_outputs.find(graph);
  const auto range = kv.layer_ranges.find(graph);
  if (outputs == kv.kv_key_outputs.end() || outputs->second.empty() ||
      (range != kv.layer_ranges.end() && range->second.out_layers == 0)) {
    QEL_LOGE("%s: graph %s not output kvcache data", kOp, graph.c_str());
    return 0;
  }
  // Cache rows whose layers or windows are unknown cannot be placed: skipping them would leave the
  // windows stale, so the pass fails.
  const auto model = model_by_graph.find(graph);
  if (model == model_by_graph.end() || range == kv.layer_ranges.end()) {
    QEL_LOGE("%s: graph %s's kvcache outputs have no bound layers", kOp, graph.c_str());
    return -1;
  }
  // The graph's own bound layers: graphs are bound in load order, which need not be the run order.
  const int32_t first = range->second.out_start;
  const int32_t n = range->second.out_layers;
  const std::string& decode_graph = st == kPromptPass ? model->second->graph_name(1) : graph;
  const auto inputs = kv.kv_key_inputs.find(decode_graph);
  const std::vector<IonBuffer*> src = st == kPromptPass ? cache_->get_prefix_out_ion_compact(first, first + n, true)
                                                        : cache_->get_short_length_ion_compact(first, first + n, true);
  if (src.size() != 2) {
    QEL_LOGE("%s: graph %s not output kvcache data", kOp, graph.c_str());
    return 0;
  }
  const std::vector<IonBuffer*> dst = cache_->get_full_length_ion_compact(first, first + n, true);
  if (dst.size() != 2 || inputs == kv.kv_key_inputs.end() || inputs->second.empty()) {
    QEL_LOGE("%s: graph %s's kvcache windows are not bound", kOp, graph.c_str());
    return -1;
  }
  kv_job_shape s;
  s.H = cache_->n_heads;
  s.d = static_cast<int32_t>(outputs->second[0].dims[2]);
  s.P = static_cast<int32_t>(outputs->second[0].dims[3]);
  s.L = static_cast<int32_t>(inputs->second[0].dims[3]);
  s.elem = cache_->elem_size > 0 ? cache_->elem_size : 1;
  QEL_LOGT("%s: n_heads: %d, head_dim: %d, prefix_out_len: %d, kv_in_len: %d", kOp, s.H, s.d, s.P, s.L);
  const int64_t zc = z ? 1 : 0;
  // Layer strides: outputs packed, windows with the zero-copy slack (keys one row, values one head).
  const int64_t out_stride = int64_t{s.d} * s.P * s.H * s.elem;
  const int64_t k_stride = int64_t{s.L} * (int64_t{s.d} * s.H + zc) * s.elem;
  const int64_t v_stride = int64_t{s.L} * s.d * (s.H + zc) * s.elem;
  uint8_t* src_v = static_cast<uint8_t*>(src[0]->getPtr());
  uint8_t* src_k = static_cast<uint8_t*>(src[1]->getPtr());
  uint8_t* dst_v = static_cast<uint8_t*>(dst[0]->getPtr());
  uint8_t* dst_k = static_cast<uint8_t*>(dst[1]->getPtr());
  const int64_t last = int64_t{first + n};
  if (static_cast<uint64_t>(last * v_stride) > dst[0]->size() ||
      static_cast<uint64_t>(last * k_stride) > dst[1]->size() ||
      static_cast<uint64_t>(last * out_stride) > src[0]->size() || t < 0 || t > s.P || t > s.L ||
      (st == kDecodePass && s.P > s.L)) {
    QEL_LOGE("%s: graph %s's kvcache layers exceed the cache", kOp, graph.c_str());
    return -1;
  }
  BinaryGate* gate = m_lock.at(decode_graph).get();
  std::atomic<int>* pending = pending_jobs.at(decode_graph).get();

  if (st == kPromptPass) {
    if (v_stride != out_stride || k_stride != out_stride) {
      // Outputs and windows of different strides share the buffers: only a pass over the whole cache
      // after the last graph can move them without overwriting unread outputs.
      QEL_LOGD("%s: graph %s's windows are relaid after the pass", kOp, graph.c_str());
      return 0;
    }
    const int32_t skip = cfg.left_padding ? s.P - t : 0;
    for (int32_t l = first; l < first + n; ++l) {
      jobs.push_back(gated(
          [=] {
            prefill_values_to_window(src_v + l * out_stride, dst_v + l * v_stride, s, t, skip);
            return true;
          },
          gate, pending));
      jobs.push_back(gated(
          [=] {
            prefill_keys_to_window(src_k + l * out_stride, dst_k + l * k_stride, s, t, skip);
            return true;
          },
          gate, pending));
    }
  } else {
    const int32_t pos = shift_total + t;
    if (z && pos > s.L) {
      QEL_LOGE("%s: graph %s's zero-copy window is exhausted (shift %d of %d)", kOp, graph.c_str(), pos, s.L);
      return -1;
    }
    for (int32_t l = first; l < first + n; ++l) {
      jobs.push_back(gated(
          [=] {
            decode_values_to_window(src_v + l * out_stride, dst_v + l * v_stride, s, z, pos);
            return true;
          },
          gate, pending));
      jobs.push_back(gated(
          [=] {
            decode_keys_to_window(src_k + l * out_stride, dst_k + l * k_stride, s, z, pos);
            return true;
          },
          gate, pending));
    }
    if (z) {
      const std::string* name = &m_lock.find(graph)->first;
      // A shift that fails leaves the graph's inputs unregistered or at the old offset.
      jobs.push_back(gated([this, name] { return shift_offset_compact(*name) == 0; }, gate, pending));
    }
  }
  cursor = first + n;
  return static_cast<int32_t>(jobs.size());
}

bool llama_model_context::prompt_windows_relaid(int32_t t, bool z) {
  if (cache_ == nullptr || graphs.prefill_graphs.empty() || cache_->k_cache_.empty() || cache_->v_cache_.empty())
    return false;
  const std::string& first_graph = graphs.prefill_graphs[0];
  const auto outputs = kv.kv_key_outputs.find(first_graph);
  const auto model = model_by_graph.find(first_graph);
  if (outputs == kv.kv_key_outputs.end() || outputs->second.empty() || model == model_by_graph.end()) return false;
  const auto inputs = kv.kv_key_inputs.find(model->second->graph_name(1));
  if (inputs == kv.kv_key_inputs.end() || inputs->second.empty()) return false;
  kv_job_shape s;
  s.H = cache_->n_heads;
  s.d = static_cast<int32_t>(outputs->second[0].dims[2]);
  s.P = static_cast<int32_t>(outputs->second[0].dims[3]);
  s.L = static_cast<int32_t>(inputs->second[0].dims[3]);
  s.elem = cache_->elem_size > 0 ? cache_->elem_size : 1;
  const int64_t zc = z ? 1 : 0;
  const int64_t out_stride = int64_t{s.d} * s.P * s.H * s.elem;
  const int64_t k_stride = int64_t{s.L} * (int64_t{s.d} * s.H + zc) * s.elem;
  const int64_t v_stride = int64_t{s.L} * s.d * (s.H + zc) * s.elem;
  if (k_stride == out_stride && v_stride == out_stride) return true;  // the graphs' jobs moved the rows
  int32_t layers = 0;
  for (const std::string& graph : graphs.prefill_graphs) {
    const auto range = kv.layer_ranges.find(graph);
    if (range != kv.layer_ranges.end()) layers = std::max(layers, range->second.out_start + range->second.out_layers);
  }
  IonBuffer& kb = cache_->k_cache_[0];
  IonBuffer& vb = cache_->v_cache_[0];
  if (static_cast<uint64_t>(layers) * std::max(k_stride, out_stride) > kb.size() ||
      static_cast<uint64_t>(layers) * std::max(v_stride, out_stride) > vb.size() || t < 0 || t > s.P || t > s.L) {
    QEL_LOGE("%s: prompt of %d rows does not fit the cache windows", "prompt_windows_relaid", t);
    return false;
  }
  const int32_t skip = cfg.left_padding ? s.P - t : 0;
  auto* k = static_cast<uint8_t*>(kb.getPtr());
  auto* v = static_cast<uint8_t*>(vb.getPtr());
  // Windows larger than the outputs are written last layer first, smaller ones first layer first, so
  // no layer's outputs are overwritten before they are read.
  for (int32_t i = 0; i < layers; ++i) {
    const int32_t lv = v_stride > out_stride ? layers - 1 - i : i;
    const int32_t lk = k_stride > out_stride ? layers - 1 - i : i;
    prefill_values_to_window(v + lv * out_stride, v + lv * v_stride, s, t, skip);
    prefill_keys_to_window(k + lk * out_stride, k + lk * k_stride, s, t, skip);
  }
  return true;
}

bool llama_model_context::submit_update_tasks(Status, const std::string& graph, int32_t t, int32_t& cursor, bool patch,
                                              bool z) {
  std::vector<std::function<void()>> jobs;
  if (construct_kvcache_update_tasks_compact(status, graph, t, cursor, jobs, false, z, 0) < 0) return false;
  if (jobs.empty()) return true;
  return queue_update_tasks({{&graph, jobs.size(), cursor}}, jobs, patch);
}

bool llama_model_context::queue_update_tasks(const std::vector<update_batch>& batches,
                                             const std::vector<std::function<void()>>& jobs, bool patch) {
  if (jobs.empty()) return true;
  const auto start = clock_type::now();
  const bool own = status == kDecodePass || (status == kPatchPass && !patch);
  // Every gate is found before any is closed: a lookup that throws leaves them all as they were.
  std::vector<std::pair<BinaryGate*, std::atomic<int>*>> gates;
  gates.reserve(batches.size());
  for (const update_batch& b : batches) {
    const std::string& gated_graph = own ? *b.graph : model_by_graph.at(*b.graph)->graph_name(1);
    gates.emplace_back(m_lock.at(gated_graph).get(), pending_jobs.at(gated_graph).get());
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    if (batches[i].count == 0) continue;
    BinaryGate* gate = gates[i].first;
    // Two batches on one gate close it once: the second would otherwise wait for the first's jobs,
    // which are not queued yet.
    bool closed = false;
    for (size_t j = 0; j < i; ++j) closed = closed || (batches[j].count != 0 && gates[j].first == gate);
    if (!closed) {
      gate->pass();
      gate->close();
    }
    gates[i].second->fetch_add(static_cast<int>(batches[i].count), std::memory_order_acq_rel);
    QEL_LOGT("%s: end-layer: %d submitting %d kv-update-tasks for graph %s", "submit_update_tasks", batches[i].cursor,
             static_cast<int>(batches[i].count), batches[i].graph->c_str());
  }
  if (!pool->EnqueueBatch(jobs)) {
    // None of the jobs will run: every gate and count goes back to how it was.
    for (size_t i = 0; i < batches.size(); ++i) {
      if (batches[i].count == 0) continue;
      gates[i].second->fetch_sub(static_cast<int>(batches[i].count), std::memory_order_acq_rel);
      gates[i].first->open();
      QEL_LOGE("%s: graph %s's kv-update-tasks were not queued", "submit_update_tasks", batches[i].graph->c_str());
    }
    return false;
  }
  QEL_LOGD("%s: success", "submit_update_tasks");
  QEL_LOGT("%s: total time: %f ms", "submit_update_tasks", ms_since(start));
  return true;
}

int32_t llama_model_context::shift_offset_compact(const std::string& graph) {
  static const char* kOp = "shift_offset_compact";
  const auto model = model_by_graph.find(graph);
  if (model == model_by_graph.end() || model->second == nullptr) {
    QEL_LOGE("%s: input model is nullptr", kOp);
    return -1;
  }
  const auto start = clock_type::now();
  if (model->second->deregister_inputs(1) != 1) {
    QEL_LOGE("%s: model deregister tensor failed", kOp);
    return -1;
  }
  const int64_t elem = cache_ != nullptr && cache_->elem_size > 0 ? cache_->elem_size : 1;
  const int32_t head_dim = cache_ != nullptr ? cache_->head_dim() : 0;
  for (graph_tensor& tensor : graphs.graphs.input_tensors[graph]) {
    if (contains(tensor.name, "past_key")) {
      tensor.buffer_offset += static_cast<int32_t>(elem);
    } else if (contains(tensor.name, "past_value")) {
      tensor.buffer_offset += static_cast<int32_t>(head_dim * elem);
    }
  }
  if (model->second->register_inputs(1) != 1) {
    QEL_LOGE("%s: model register tensor failed", kOp);
    return -1;
  }
  QEL_LOGD("%s: success", kOp);
  QEL_LOGT("%s: total time: %f ms", kOp, ms_since(start));
  return 0;
}

}  // namespace qel
