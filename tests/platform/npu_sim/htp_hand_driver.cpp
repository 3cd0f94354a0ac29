/*
 * Loads each model part with its prefill and kv graphs sharing weights, then runs them by hand
 * through rpcmem buffers. All buffers live in one map keyed by name: each is made zeroed on its
 * first request and returned as it is on every later one, so registration, input filling and
 * output reading meet in the same memory. prefill registers the prefill graphs, runs a left-padded
 * prompt and copies each layer's new keys and values into per-layer cache buffers. decode
 * registers the kv graphs on its first call; afterwards it re-registers only their inputs, at
 * offsets advanced one position per step.
 */
#include "tests/platform/npu_sim/htp_hand_driver.h"

#include <cstring>
#include <stdexcept>

#include "cdsprpc/rpcmem_record.h"
#include "core/records.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace npusimtest {
namespace {

// Keys advance one byte and values d bytes per step, and the cache buffers are made with room for
// kSlack such steps.
constexpr int kSlack = 64;  // positions the windows may advance

void set16(void* base, size_t i, uint16_t v) { std::memcpy(static_cast<uint8_t*>(base) + 2 * i, &v, 2); }

}  // namespace

// The token depends only on the (token, position) pairs hashed here, so a row matches only if it
// saw exactly this history; plain runs use salt 0.
int expected_next(const npufixture::HtpModelConfig& cfg, const std::vector<int>& history, uint64_t salt) {
  std::vector<npu_sim::Visible> v;
  for (size_t p = 0; p < history.size(); ++p) v.push_back({history[p], static_cast<int>(p)});
  return npu_sim::records_next_token(cfg.seed, salt, npu_sim::visible_hash(v), cfg.V);
}

HtpHandDriver::HtpHandDriver(const npufixture::HtpModelFiles& files, const npufixture::HtpModelConfig& cfg,
                             HtpFault fault)
    : cfg_(cfg), files_(files), fault_(fault) {
  std::vector<uint8_t> options = npufixture::htp_load_options(7);
  // One load per part holds the prefill graph as id 0 and the kv graph as id 1; kind follows these
  // ids throughout.
  for (int p = 0; p < cfg.parts; ++p) {
    const char* params[2] = {files.prefill_params[p].c_str(), files.kv_params[p].c_str()};
    int ids[2] = {0, 1};
    uint64_t slot = 0;
    void* h = nullptr;
    if (nolk_npu_init_weights_shared(&h, files.bins[p].c_str(), 0, params, nullptr, options.data(), ids, 2, &slot,
                                     25000000) != 0)
      throw std::runtime_error("weights-shared load failed");
    handles_.push_back(h);
    for (int kind = 0; kind < 2; ++kind) {
      npu_sim::ParamGraph g;
      std::string error;
      if (!npu_sim::parse_param_file(params[kind], &g, &error)) throw std::runtime_error(error);
      graphs_[kind].push_back(g);
    }
  }
}

HtpHandDriver::~HtpHandDriver() {
  for (void*& h : handles_) nolk_npu_deinit_weights_shared(&h);
  for (auto& [key, b] : bufs_) rpcmem_free(b.ptr);
}

// bytes only counts on first use: a later request under the same key gets the first buffer,
// whatever size it asks for.
HtpHandDriver::Buf& HtpHandDriver::buffer(const std::string& key, uint64_t bytes) {
  Buf& b = bufs_[key];
  if (!b.ptr) {
    b.size = static_cast<int>(bytes);
    b.ptr = rpcmem_alloc(25, 1, b.size);
    if (!b.ptr) throw std::runtime_error("rpcmem_alloc failed");
    std::memset(b.ptr, 0, bytes);
    b.fd = rpcmem_to_fd(b.ptr);
  }
  return b;
}

HtpHandDriver::Registration HtpHandDriver::registration(int part, int kind) {
  const npu_sim::ParamGraph& g = graphs_[kind][part];
  // Window width: K - kv_rows columns for the kv graph, 0 for the prefill graph.
  const int W = cfg_.K - (kind == 0 ? cfg_.K : cfg_.kv_rows);
  const std::string k = std::to_string(kind) + ":";
  auto entry = [&](const npu_sim::ParamTensor& t) -> ion_tensor_entry {
    int layer = -1, head = 0;
    bool window = t.name.size() > 3 && t.name.compare(t.name.size() - 3, 3, "_in") == 0;
    bool per_head = t.name.find("_h") != std::string::npos;
    // sscanf gives at least 1 once the layer is read, so a value name fails this pattern and falls
    // to the next; head stays 0 unless the name is per head.
    if (window && std::sscanf(t.name.c_str(), per_head ? "past_key_%d_h%d" : "past_key_%d", &layer, &head) >= 1) {
      // Keys keep one W-wide row per head and dimension, so one position of advance is one byte of
      // key_off_.
      Buf& b = buffer("key" + std::to_string(layer), static_cast<uint64_t>(cfg_.H) * cfg_.d * W + kSlack);
      return {b.fd, key_off_ + head * cfg_.d * W, b.size};
    }
    if (window && std::sscanf(t.name.c_str(), per_head ? "past_value_%d_h%d" : "past_value_%d", &layer, &head) >= 1) {
      // Values keep one d-wide record per column, so one position of advance is d bytes of
      // value_off_.
      Buf& b = buffer("value" + std::to_string(layer), static_cast<uint64_t>(cfg_.H) * cfg_.d * (W + kSlack));
      return {b.fd, value_off_ + head * W * cfg_.d, b.size};
    }
    // Names are unique per graph kind, except the roles every part shares (mask, rotary rows) and the
    // hidden state, which is one part's output and the next part's input.
    Buf& b = buffer(k + t.name, t.bytes());
    return {b.fd, 0, b.size};
  };
  Registration r;
  for (const auto& t : g.inputs) r.inputs.push_back(entry(t));
  for (const auto& t : g.outputs) r.outputs.push_back(entry(t));
  return r;
}

// With inputs_only the output list goes as null, which decode uses while the outputs stay
// registered.
int HtpHandDriver::register_graph(int part, int kind, bool inputs_only) {
  Registration r = registration(part, kind);
  return nolk_npu_register_ion_tensor_fd_shared(handles_[part], kind, r.inputs.data(), static_cast<int>(r.inputs.size()),
                                                inputs_only ? nullptr : r.outputs.data(),
                                                static_cast<int>(r.outputs.size()));
}

// Bundled outputs stack the heads, head h at h·rows·d; bufs_.at throws if the graph was not
// registered yet.
uint8_t* HtpHandDriver::new_records(int kind, bool value, int layer, int head) {
  const int rows = kind == 0 ? cfg_.K : cfg_.kv_rows;
  std::string family = std::string(value ? "past_value_" : "past_key_") + std::to_string(layer);
  std::string k = std::to_string(kind) + ":";
  if (cfg_.per_head) return static_cast<uint8_t*>(bufs_.at(k + family + "_h" + std::to_string(head) + "_out").ptr);
  return static_cast<uint8_t*>(bufs_.at(k + family + "_out").ptr) + static_cast<size_t>(head) * rows * cfg_.d;
}

// Argmax over the row's V raw 16-bit logits; ties keep the lowest index and an all-zero row gives
// 0.
int HtpHandDriver::read_greedy(int kind, int row) {
  const Buf& b = bufs_.at(std::to_string(kind) + ":logits");
  int best = 0;
  uint16_t top = 0;
  for (int v = 0; v < cfg_.V; ++v) {
    uint16_t q;
    std::memcpy(&q, static_cast<uint8_t*>(b.ptr) + 2 * (static_cast<size_t>(row) * cfg_.V + v), 2);
    if (q > top) top = q, best = v;
  }
  return best;
}

int HtpHandDriver::apply_lora(int part_shift) {
  // Sets the raw value 2 in both alpha buffers; registering a tensor of that name reuses these
  // buffers with their value.
  for (const char* key : {"0:lora_alpha", "1:lora_alpha"}) set16(buffer(key, 2).ptr, 0, 2);
  for (int p = 0; p < cfg_.parts; ++p) {
    // With 3 parts and part_shift 1, part 0 gets file 1, part 1 file 2 and part 2 file 0; the
    // first failure is returned.
    int from = (p + part_shift) % cfg_.parts;
    if (int rc = nolk_npu_init_apply_lora(handles_[p], 1, files_.loras[from].c_str(), 0)) return rc;
  }
  return 0;
}

int HtpHandDriver::prefill(const std::vector<int>& tokens, std::vector<int>* next) {
  const int K = cfg_.K, N = static_cast<int>(tokens.size()), E = cfg_.E;
  for (int p = 0; p < cfg_.parts; ++p)
    if (int rc = register_graph(p, 0, false)) return rc;
  const npufixture::Quant mq = npufixture::htp_mask_quant(), rq = npufixture::htp_rope_quant();
  void* emb = cfg_.input_ids ? nullptr : bufs_.at("0:embd_layernorm").ptr;
  void* ids = cfg_.input_ids ? bufs_.at("0:input_ids").ptr : nullptr;
  void* mask = bufs_.at("0:attention_mask").ptr;
  void* cos = bufs_.at("0:position_ids_cos").ptr;
  void* sin = bufs_.at("0:position_ids_sin").ptr;
  // Left padding: the prompt fills the last N rows; row r sees the prompt's columns up to itself.
  for (int r = 0; r < K; ++r) {
    // j is row r's prompt index, negative on padding: with K = 8 and N = 5, rows 0 to 2 pad and
    // row 3 holds prompt token 0.
    int j = r - (K - N);
    if (ids) {
      int32_t id = j >= 0 ? tokens[j] : -1;
      std::memcpy(static_cast<uint8_t*>(ids) + 4 * r, &id, 4);
    }
    for (int i = 0; emb && i < E; ++i)
      set16(emb, static_cast<size_t>(r) * E + i, j >= 0 ? npu_sim::embedding_word(tokens[j], i) : 0);
    // In that example row 4 sees columns 3 and 4, and padding rows see nothing.
    for (int c = 0; c < K; ++c)
      set16(mask, static_cast<size_t>(r) * K + c,
            npu_sim::quantize_u16(j >= 0 && c >= K - N && c <= r ? 0.0f : -100.0f, mq.scale, mq.offset));
    for (int i = 0; i < 64; ++i) {
      set16(cos, static_cast<size_t>(r) * 64 + i, j >= 0 ? npu_sim::quantize_u16(npu_sim::rope_cos(j, i), rq.scale, rq.offset) : 0);
      set16(sin, static_cast<size_t>(r) * 64 + i, j >= 0 ? npu_sim::quantize_u16(npu_sim::rope_sin(j, i), rq.scale, rq.offset) : 0);
    }
  }
  for (int p = 0; p < cfg_.parts; ++p)
    if (int rc = nolk_npu_excute_weights_shared(handles_[p], 0)) return rc;
  // next[j] is then the token after prompt[0..j].
  for (int r = K - N; r < K; ++r) next->push_back(read_greedy(0, r));
  // Move the prompt's records into the last N window columns.
  const int W = K - cfg_.kv_rows, H = cfg_.H, d = cfg_.d;
  for (int l = 0; l < cfg_.layers; ++l) {
    auto* kc = static_cast<uint8_t*>(buffer("key" + std::to_string(l), static_cast<uint64_t>(H) * d * W + kSlack).ptr);
    auto* vc = static_cast<uint8_t*>(buffer("value" + std::to_string(l), static_cast<uint64_t>(H) * d * (W + kSlack)).ptr);
    for (int h = 0; h < H; ++h) {
      const uint8_t* ko = new_records(0, false, l, h);
      const uint8_t* vo = new_records(0, true, l, h);
      for (int j = 0; j < N; ++j)
        for (int i = 0; i < d; ++i) {
          // Prefill keys come out dimension-major over all K rows, values row-major; token j lands
          // in window column W - N + j, so the prompt takes the last N columns and needs N ≤ W.
          kc[key_off_ + (h * d + i) * W + W - N + j] = ko[i * K + K - N + j];
          vc[value_off_ + (h * W + W - N + j) * d + i] = vo[(K - N + j) * d + i];
        }
    }
  }
  n_past_ = N;
  return 0;
}

int HtpHandDriver::decode(int token, std::vector<int>* next) {
  const int K = cfg_.K, W = K - cfg_.kv_rows, H = cfg_.H, d = cfg_.d;
  for (int p = 0; p < cfg_.parts; ++p) {
    // From the second step on, this fault keeps the first step's registration, so the graph reads
    // the old window.
    bool stale = fault_ == HtpFault::kStaleOffset && steps_ >= 1;
    if (!kv_registered_) {
      if (int rc = register_graph(p, 1, false)) return rc;
    } else if (!stale) {
      // Inputs only: the outputs stay registered.
      if (int rc = nolk_npu_deregister_ion_tensor_fd_shared_common(handles_[p], 1, 1)) return rc;
      if (int rc = register_graph(p, 1, true)) return rc;
    }
  }
  kv_registered_ = true;
  const npufixture::Quant mq = npufixture::htp_mask_quant(), rq = npufixture::htp_rope_quant();
  void* mask = bufs_.at("1:attention_mask").ptr;
  if (cfg_.input_ids) {
    int32_t id = token;
    std::memcpy(bufs_.at("1:input_ids").ptr, &id, 4);
  } else {
    for (int i = 0; i < cfg_.E; ++i) set16(bufs_.at("1:embd_layernorm").ptr, i, npu_sim::embedding_word(token, i));
  }
  // The decode row sees the last n_past_ + 1 columns: with K = 8 and n_past_ = 5, columns 2 to 7.
  for (int c = 0; c < K; ++c)
    set16(mask, c, npu_sim::quantize_u16(c >= K - 1 - n_past_ ? 0.0f : -100.0f, mq.scale, mq.offset));
  // -50 is neither the visible 0 nor the masked -100.
  if (fault_ == HtpFault::kMaskValue) set16(mask, K - 1, npu_sim::quantize_u16(-50.0f, mq.scale, mq.offset));
  for (int i = 0; i < 64; ++i) {
    set16(bufs_.at("1:position_ids_cos").ptr, i, npu_sim::quantize_u16(npu_sim::rope_cos(n_past_, i), rq.scale, rq.offset));
    set16(bufs_.at("1:position_ids_sin").ptr, i, npu_sim::quantize_u16(npu_sim::rope_sin(n_past_, i), rq.scale, rq.offset));
  }
  for (int p = 0; p < cfg_.parts; ++p)
    if (int rc = nolk_npu_excute_weights_shared(handles_[p], 1)) return rc;
  next->push_back(read_greedy(1, 0));
  // Zero-copy append: the new position goes where the window's last column lands once the offsets
  // advance by one position.
  for (int l = 0; l < cfg_.layers; ++l) {
    auto* kc = static_cast<uint8_t*>(bufs_.at("key" + std::to_string(l)).ptr);
    auto* vc = static_cast<uint8_t*>(bufs_.at("value" + std::to_string(l)).ptr);
    for (int h = 0; h < H; ++h)
      for (int i = 0; i < d; ++i) {
        // The index under the old offset is the window's last column once key_off_ grows by one:
        // with W = 7, head 0 and i = 0 it writes key_off_ + 7, the end of the row that then spans
        // key_off_ + 1 to key_off_ + 7.
        kc[key_off_ + (h * d + i + 1) * W] = new_records(1, false, l, h)[i];
        vc[value_off_ + (h + 1) * W * d + i] = new_records(1, true, l, h)[i];
      }
  }
  // Advancing the offsets drops the oldest column; the next decode's registration picks them up.
  key_off_ += 1;
  value_off_ += d;
  ++n_past_;
  ++steps_;
  return 0;
}

}  // namespace npusimtest
