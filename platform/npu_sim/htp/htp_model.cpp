/*
 * Simulates running the graphs of an HTP model file on shared buffers. load_htp_model reads the
 * tagged JSON model and one param file per graph id, and register_tensors checks and stores each
 * graph's buffer entries. apply_lora sets a salt that a graph's execution can fold in.
 * execute_graph maps the registered buffers and recovers each current row's token and position. It
 * checks what the attention mask lets each row see against the past key/value cache records. It
 * then writes present cache records, hidden-state rows for the next part, and one-hot logits.
 * Registration must come before execution, and deregistration before registering again.
 */
#include "htp/htp_model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <nlohmann/json.hpp>

#include "base/utils/json_teardown.h"
#include "core/fd_mapping.h"
#include "core/records.h"
#include "core/sim_state.h"

namespace npu_sim {
namespace {

// Reads the JSON after `magic` into `*out`, which the caller guards with a nolkjson::Teardown.
bool read_tagged_json(const std::string& path, const char* magic, nlohmann::json* out, std::string* error) {
  std::ifstream f;
  if (!open_regular_file(f, path)) {
    *error = "cannot open " + path;
    return false;
  }
  // Reads the whole file into memory.
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  uint32_t len = 0;
  // Layout: 8 magic bytes, a 4-byte length in host byte order, then that many bytes of JSON.
  // Anything after the JSON is ignored.
  if (bytes.size() < 12 || bytes.compare(0, 8, magic) != 0) {
    *error = path + ": bad magic";
    return false;
  }
  std::memcpy(&len, bytes.data() + 8, 4);
  // The file holds at least 12 bytes here, so the subtraction cannot wrap. For example, a 112-byte
  // file allows len up to 100.
  if (len > bytes.size() - 12) {
    *error = path + ": length exceeds the file";
    return false;
  }
  const nolkjson::Parsed parsed = nolkjson::parse(bytes.begin() + 12, bytes.begin() + 12 + len, out);
  if (parsed == nolkjson::Parsed::kTooDeep) {
    *error = path + ": nests deeper than " + std::to_string(nolkjson::kMaxDepth) + " levels";
    return false;
  }
  if (parsed != nolkjson::Parsed::kOk || !out->is_object()) {
    *error = path + ": not a JSON object";
    return false;
  }
  return true;
}

bool has(const std::string& name, const char* word) { return name.find(word) != std::string::npos; }

// The cache tensors of one layer, as one block per head: keys [d][width], values [width][d].
struct LayerKv {
  // Indexed by head. A null entry is a head not filled yet, which collect_kv rejects at its end.
  std::vector<uint8_t*> key, value;
  // Shared by a layer's keys and values. It stays 0 until the layer's first tensor sets it.
  int width = 0;
};

// Reads "past_<key|value>_<l><suffix>" (all heads in one tensor) or "past_<key|value>_<l>_h<h><suffix>"
// (one head); kind is 0 for keys, 1 for values, -1 for any other name.
int kv_name(const std::string& name, const char* suffix, int* layer, int* head) {
  for (int kind = 0; kind < 2; ++kind) {
    const std::string prefix = kind == 0 ? "past_key_" : "past_value_";
    size_t s = std::strlen(suffix);
    // The name must be longer than prefix plus suffix, so the middle is never empty. Example:
    // "past_key_3_h1_in" with suffix "_in" leaves "3_h1".
    if (name.size() <= prefix.size() + s || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - s, s, suffix) != 0)
      continue;
    std::string mid = name.substr(prefix.size(), name.size() - prefix.size() - s);
    int l = -1, h = -1, used = 0;
    // A layer number has at most nine digits, so it always fits an int.
    if (mid.size() <= 9 && mid.find_first_not_of("0123456789") == std::string::npos) {
      *layer = std::atoi(mid.c_str());
      *head = -1;
      return kind;
    }
    // %n records how many characters were consumed, so any trailing text after the head number
    // rejects the name. Example: "3_h1" gives layer 3, head 1, while "3_h1x" matches nothing.
    if (std::sscanf(mid.c_str(), "%d_h%d%n", &l, &h, &used) == 2 && used == static_cast<int>(mid.size()) && l >= 0 &&
        h >= 0) {
      *layer = l;
      *head = h;
      return kind;
    }
  }
  return -1;
}

// Collects the cache tensors of a list into per-layer, per-head blocks; false with `error` when a layer
// lacks a head, keys and values disagree in shape, or a tensor is not the d-byte record layout.
bool collect_kv(const std::vector<ParamTensor>& list, const std::vector<uint8_t*>& data, const char* suffix,
                std::map<int, LayerKv>* out, int* H, int* d, std::string* error) {
  // One matched tensor: its kind, its layer, its head (-1 when it holds all heads) and its index
  // in list.
  struct Slot {
    int kind, layer, head;
    size_t index;
  };
  std::vector<Slot> slots;
  for (size_t i = 0; i < list.size(); ++i) {
    int l, h, kind = kv_name(list[i].name, suffix, &l, &h);
    if (kind >= 0) slots.push_back({kind, l, h, i});
  }
  // With no cache tensors, out, H and d are left untouched and the call succeeds.
  if (slots.empty()) return true;
  // d comes from the first match: keys carry d in dims[2] and width in dims[3], values the
  // reverse. An all-heads tensor also gives the starting H from dims[0].
  const ParamTensor& first = list[slots[0].index];
  *d = static_cast<int>(slots[0].kind == 0 ? first.dims[2] : first.dims[3]);
  *H = slots[0].head < 0 ? static_cast<int>(first.dims[0]) : 0;
  // Per-head names raise H to one past the highest head seen. Heads 0 and 3 give H=4, and the
  // missing heads 1 and 2 are caught by the final check.
  for (const Slot& s : slots)
    if (s.head >= *H) *H = s.head + 1;
  for (const Slot& s : slots) {
    const ParamTensor& t = list[s.index];
    int heads = s.head < 0 ? *H : 1;
    int width = static_cast<int>(s.kind == 0 ? t.dims[3] : t.dims[2]);
    int depth = static_cast<int>(s.kind == 0 ? t.dims[2] : t.dims[3]);
    LayerKv& kv = (*out)[s.layer];
    // Every tensor must have dtype 0, hold as many heads as its name says, share d, and match the
    // width its layer already has.
    if (t.dtype != 0 || static_cast<int>(t.dims[0]) != heads || depth != *d || (kv.width && kv.width != width)) {
      *error = "cache tensor " + t.name + " does not have the shape of its family";
      return false;
    }
    kv.width = width;
    auto& blocks = s.kind == 0 ? kv.key : kv.value;
    // resize keeps the pointers set earlier and pads new heads with null.
    blocks.resize(*H, nullptr);
    // Head h of an all-heads tensor starts h*width*d bytes in, one byte per element.
    for (int h = 0; h < heads; ++h)
      blocks[s.head < 0 ? h : s.head] = data[s.index] + static_cast<uint64_t>(h) * width * *d;
  }
  // Each layer seen must have a non-null key block and value block for every one of the H heads. A
  // layer with only keys fails here.
  for (auto& [l, kv] : *out)
    for (auto* blocks : {&kv.key, &kv.value})
      for (size_t h = 0; h < static_cast<size_t>(*H); ++h)
        if (h >= blocks->size() || !(*blocks)[h]) {
          *error = "layer " + std::to_string(l) + " lacks the key or value of head " + std::to_string(h);
          return false;
        }
  return true;
}

// Reads 16-bit element i with memcpy, so p need not be aligned. The value is in host byte order.
uint16_t word(const uint8_t* p, uint64_t i) {
  uint16_t v;
  std::memcpy(&v, p + 2 * i, 2);
  return v;
}

void set_word(uint8_t* p, uint64_t i, uint16_t v) { std::memcpy(p + 2 * i, &v, 2); }

// The fd must be in the heap registry with its original file, and its size must be known. The
// registered size must be positive and no larger than the buffer. The offset plus the tensor's
// bytes must fit within the registered size. Example: size 4096 with a 1024-byte tensor passes at
// offset 3072 and fails at 3073.
int check_entry(const HtpGraph& g, const ParamTensor& t, const ion_tensor_entry& e) {
  std::string where = g.param.name + ": tensor " + t.name;
  int64_t real = fd_size(e.fd);
  if (!heap_buffer(e.fd, nullptr) || real < 0)
    return fail(where + ": fd " + std::to_string(e.fd) + " is not a live shared buffer");
  if (e.size <= 0 || e.size > real)
    return fail(where + ": registered size " + std::to_string(e.size) + " is not the buffer's (" +
                std::to_string(real) + ")");
  if (e.buffer_offset < 0 || static_cast<uint64_t>(e.buffer_offset) + t.bytes() > static_cast<uint64_t>(e.size))
    return fail(where + ": offset " + std::to_string(e.buffer_offset) + " plus " + std::to_string(t.bytes()) +
                " bytes exceeds the buffer");
  return 0;
}

// A current row of a run: what it is and where it sits.
struct Row {
  // Set only once both the token and the rotary position check out. Invalid rows are written as
  // padding.
  bool valid = false;
  Visible self{kPaddingToken, 0};
  // Hash and salt carried in from the previous part's hidden-state row. Both are 0 when there is
  // none.
  uint64_t hash_in = 0, salt_in = 0;
  bool has_hidden = false;
};

// in and out point into the mappings' data at each tensor's registered offset, in tensor order.
struct Io {
  std::vector<FdMapping> maps;
  std::vector<uint8_t*> in, out;
};

// Returns the first tensor whose name contains word, so names are matched by substring.
int find(const std::vector<ParamTensor>& list, const char* word) {
  for (size_t i = 0; i < list.size(); ++i)
    if (has(list[i].name, word)) return static_cast<int>(i);
  return -1;
}

// Position whose rotary row matches the dequantised row within two quantisation steps; -1 if none.
int match_position(const float* cos_row, const float* sin_row, float tol) {
  // Scans positions in order and returns the first whose cos and sin entries all lie within tol.
  for (int p = 0; p < kRopeRows; ++p) {
    bool ok = true;
    for (int i = 0; i < kRopeWidth && ok; ++i)
      ok = std::fabs(cos_row[i] - rope_cos(p, i)) <= tol && std::fabs(sin_row[i] - rope_sin(p, i)) <= tol;
    if (ok) return p;
  }
  return -1;
}

}  // namespace

bool load_htp_model(const std::string& path, const char** param_paths, const int* ids, int count,
                    HtpModel* out, std::string* error) {
  nlohmann::json j;
  const nolkjson::Teardown teardown{j};
  if (!read_tagged_json(path, "SIMQNNB1", &j, error)) return false;
  // Built locally and moved into out only after every graph has loaded, so a failed load leaves
  // out unchanged.
  HtpModel m;
  m.path = path;
  try {
    m.seed = j.at("seed").get<uint64_t>();
    m.vocab_limit = j.at("vocab_limit").get<int>();
    // Optional fields fall back to eos_id 2, strict true, an empty script and script_base 0.
    m.eos_id = j.value("eos_id", 2);
    m.strict = j.value("strict", true);
    m.script = j.value("script", std::vector<int>{});
    m.script_base = j.value("script_base", 0);
    // Thrown here so that the catch below turns the limit into a load error.
    if (m.vocab_limit < 4 || m.vocab_limit > (1 << 20)) throw std::runtime_error("vocab_limit out of range");
    for (int k = 0; k < count; ++k) {
      HtpGraph g;
      // param_paths and ids must each hold count entries. A later id equal to an earlier one
      // replaces that graph.
      if (!parse_param_file(param_paths[k], &g.param, error)) return false;
      // at throws when the JSON has no "graphs" key, and the catch turns that into the error
      // message.
      auto it = j.at("graphs").find(g.param.name);
      if (it == j.at("graphs").end()) {
        *error = path + ": holds no graph " + g.param.name;
        return false;
      }
      // A graph without "part" is part 0.
      g.part = it->value("part", 0);
      m.graphs[ids[k]] = std::move(g);
    }
  } catch (const std::bad_alloc&) {
    throw;  // memory running out is the entry's to report, not a fault of the file
  } catch (const std::exception& e) {
    *error = path + ": " + e.what();
    return false;
  }
  *out = std::move(m);
  return true;
}

int register_tensors(HtpModel& m, int id, const ion_tensor_entry* in, int n_in, const ion_tensor_entry* out,
                     int n_out) {
  auto it = m.graphs.find(id);
  if (it == m.graphs.end()) return fail(m.path + ": no graph id " + std::to_string(id));
  HtpGraph& g = it->second;
  // out may be null: then only the inputs must be unregistered. This lets inputs be registered
  // alone again after deregister_tensors(..., true).
  if (g.inputs_registered || (out && g.outputs_registered))
    return fail(g.param.name + ": registered again without deregistration");
  if (!in || n_in != static_cast<int>(g.param.inputs.size()) ||
      (out && n_out != static_cast<int>(g.param.outputs.size())))
    return fail(g.param.name + ": registration counts " + std::to_string(n_in) + "/" + std::to_string(n_out) +
                " do not match the graph's " + std::to_string(g.param.inputs.size()) + "/" +
                std::to_string(g.param.outputs.size()));
  // Every entry is checked before any state changes.
  for (int i = 0; i < n_in; ++i)
    if (int rc = check_entry(g, g.param.inputs[i], in[i])) return rc;
  for (int i = 0; out && i < n_out; ++i)
    if (int rc = check_entry(g, g.param.outputs[i], out[i])) return rc;
  // Copied before anything changes: a registration that fails leaves the graph as it was.
  std::vector<ion_tensor_entry> inputs(in, in + n_in), outputs;
  if (out) outputs.assign(out, out + n_out);
  // Swapping in the copies replaces earlier entries in one step once all checks have passed.
  g.inputs.swap(inputs);
  g.inputs_registered = true;
  if (out) {
    g.outputs.swap(outputs);
    g.outputs_registered = true;
  }
  return 0;
}

// Succeeds even when nothing is registered. With inputs_only, the outputs stay registered for a
// later inputs-only registration.
int deregister_tensors(HtpModel& m, int id, bool inputs_only) {
  auto it = m.graphs.find(id);
  if (it == m.graphs.end()) return fail(m.path + ": no graph id " + std::to_string(id));
  it->second.inputs_registered = false;
  it->second.inputs.clear();
  if (!inputs_only) {
    it->second.outputs_registered = false;
    it->second.outputs.clear();
  }
  return 0;
}

int apply_lora(HtpModel& m, int id, const std::string& path) {
  auto it = m.graphs.find(id);
  if (it == m.graphs.end()) return fail(m.path + ": no graph id " + std::to_string(id));
  nlohmann::json j;
  const nolkjson::Teardown teardown{j};
  std::string error;
  if (!read_tagged_json(path, "SIMLORA1", &j, &error)) return fail(error);
  // A file without "part" reads as -1 and is refused unless the graph's part is also -1.
  int part = j.value("part", -1);
  if (part != it->second.part)
    return fail("LoRA for part " + std::to_string(part) + " applied to part " + std::to_string(it->second.part));
  // The salt takes effect only when, at execution, the graph's lora_alpha input starts with the
  // word 2. A salt of 0 means none.
  it->second.lora_salt = j.value("salt", uint64_t{0});
  return 0;
}

int execute_graph(HtpModel& m, int id) {
  auto git = m.graphs.find(id);
  if (git == m.graphs.end()) return fail(m.path + ": no graph id " + std::to_string(id));
  HtpGraph& g = git->second;
  const std::string& name = g.param.name;
  // Counted before any check, so executions that fail are counted too.
  count_execution(name);
  if (!g.inputs_registered || !g.outputs_registered) return fail(name + ": executed without registered tensors");
  const auto& ins = g.param.inputs;
  const auto& outs = g.param.outputs;
  // Map every tensor at its registered offset, as the registration recorded it.
  Io io;
  io.maps.resize(ins.size() + outs.size());
  // Index i runs over the inputs first, then the outputs. Each entry is checked again at execution
  // time before it is mapped.
  for (size_t i = 0; i < ins.size() + outs.size(); ++i) {
    bool is_in = i < ins.size();
    const ion_tensor_entry& e = is_in ? g.inputs[i] : g.outputs[i - ins.size()];
    if (int rc = check_entry(g, is_in ? ins[i] : outs[i - ins.size()], e)) return rc;
    if (!io.maps[i].map(e.fd)) return fail(name + ": cannot map fd " + std::to_string(e.fd));
    (is_in ? io.in : io.out).push_back(io.maps[i].data() + e.buffer_offset);
  }

  // The mask and both rotary inputs are required. The embedding, ids, hidden-state, alpha and
  // logits tensors are optional.
  int mask_i = find(ins, "attention_mask"), cos_i = find(ins, "position_ids_cos"), sin_i = find(ins, "position_ids_sin");
  int emb_i = find(ins, "layernorm"), ids_i = find(ins, "input_ids"), hid_i = find(ins, "Add_output_0");
  int alpha_i = find(ins, "lora_alpha"), hout_i = find(outs, "Add_output_0"), logit_i = find(outs, "logits");
  if (mask_i < 0 || cos_i < 0 || sin_i < 0) return fail(name + ": lacks a mask or rotary input");
  const ParamTensor& mask = ins[mask_i];
  // The mask has R current rows and K columns. The first W columns address the past window, and
  // the rest address the R current rows.
  const int R = static_cast<int>(mask.dims[2]), K = static_cast<int>(mask.dims[3]);
  std::map<int, LayerKv> past, present;
  int H = 0, d = 0, Hin = 0, din = 0;
  std::string error;
  // Outputs are collected first, so H and d come from the present cache. A past cache, if there is
  // one, must match them.
  if (!collect_kv(outs, io.out, "_out", &present, &H, &d, &error) ||
      !collect_kv(ins, io.in, "_in", &past, &Hin, &din, &error))
    return fail(name + ": " + error);
  if (present.empty()) return fail(name + ": has no cache outputs");
  const int W = past.empty() ? 0 : past.begin()->second.width;
  // Example: a window of W=64 with R=8 rows needs K=72 mask columns, a present cache of width 8
  // and 8 rotary rows. A d below 8 is refused.
  if ((!past.empty() && (Hin != H || din != d)) || K - W != R || present.begin()->second.width != R || d < 8 ||
      static_cast<int>(ins[cos_i].dims[2]) != R)
    return fail(name + ": window " + std::to_string(W) + ", rows " + std::to_string(R) + " and mask width " +
                std::to_string(K) + " do not fit together");

  // Current rows: token from the embedding row, the ids or the incoming hidden state; position from RoPE.
  std::vector<Row> rows(R);
  for (int r = 0; r < R; ++r) {
    Row& row = rows[r];
    int token = -1;
    // The first word of the embedding row is the token guess. Every word must then equal
    // embedding_word for that token, and any mismatch leaves the row invalid.
    if (emb_i >= 0) {
      const int E = static_cast<int>(ins[emb_i].dims[2]);
      const uint8_t* w = io.in[emb_i] + static_cast<uint64_t>(r) * E * 2;
      token = word(w, 0);
      for (int i = 0; i < E && token >= 0; ++i)
        if (word(w, i) != embedding_word(token, i)) token = -1;
    } else if (ids_i >= 0) {
      // The ids tensor holds one 32-bit token per row.
      int32_t t;
      std::memcpy(&t, io.in[ids_i] + 4 * static_cast<uint64_t>(r), 4);
      token = t;
    } else if (hid_i >= 0) {
      // A hidden-state row holds the token, the position, four hash words, four salt words, and in
      // word 11 a checksum over words 0 to 10, each weighted by its index plus one.
      const uint8_t* w = io.in[hid_i] + static_cast<uint64_t>(r) * ins[hid_i].dims[2] * 2;
      uint16_t sum = 0x5A5A;
      for (int i = 0; i < 11; ++i) sum = static_cast<uint16_t>(sum + word(w, i) * (i + 1));
      if (sum != word(w, 11)) return fail(name + ": hidden state row " + std::to_string(r) + " is corrupt");
      token = word(w, 0) == kPaddingToken ? -1 : word(w, 0);
      row.self.position = word(w, 1);
      row.has_hidden = true;
      for (int i = 0; i < 4; ++i) {
        row.hash_in |= static_cast<uint64_t>(word(w, 2 + i)) << (16 * i);
        row.salt_in |= static_cast<uint64_t>(word(w, 6 + i)) << (16 * i);
      }
    }
    // A row without a token in [0, vocab_limit) stays invalid, as does a row with no token source
    // at all.
    if (token < 0 || token >= m.vocab_limit) continue;
    float c[kRopeWidth], s[kRopeWidth];
    bool zero = true;
    for (int i = 0; i < kRopeWidth; ++i) {
      uint16_t qc = word(io.in[cos_i], static_cast<uint64_t>(r) * kRopeWidth + i);
      uint16_t qs = word(io.in[sin_i], static_cast<uint64_t>(r) * kRopeWidth + i);
      zero = zero && qc == 0 && qs == 0;
      c[i] = dequantize_u16(qc, ins[cos_i].scale, ins[cos_i].offset);
      s[i] = dequantize_u16(qs, ins[sin_i].scale, ins[sin_i].offset);
    }
    // An all-zero rotary row marks padding, not a position.
    if (zero) continue;
    // The tolerance is two quantisation steps of the coarser of the two rotary inputs.
    int p = match_position(c, s, 2.0f * std::max(ins[cos_i].scale, ins[sin_i].scale) + 1e-6f);
    if (p < 0) return fail(name + ": row " + std::to_string(r) + " RoPE matches no position");
    if (row.has_hidden && p != row.self.position)
      return fail(name + ": row " + std::to_string(r) + " hidden state position " + std::to_string(row.self.position) +
                  " differs from its RoPE position " + std::to_string(p));
    row.self = {token, p};
    row.valid = true;
  }

  uint64_t salt = 0;
  if (alpha_i >= 0 && g.lora_salt && word(io.in[alpha_i], 0) == 2) salt = g.lora_salt;
  std::vector<uint8_t> kbuf(d), vbuf(d);
  std::vector<int> next(R, -1);
  std::vector<uint64_t> hashes(R);
  for (int r = 0; r < R; ++r) {
    if (!rows[r].valid) continue;
    std::vector<Visible> visible;
    // Each mask value must dequantise to about -100 (masked) or 0 (visible), within two steps plus
    // a margin. Any other value fails.
    for (int c = 0; c < K; ++c) {
      float v = dequantize_u16(word(io.in[mask_i], static_cast<uint64_t>(r) * K + c), mask.scale, mask.offset);
      float tol = 2.0f * mask.scale + 1e-3f;
      if (std::fabs(v + 100.0f) <= tol) continue;
      if (std::fabs(v) > tol)
        return fail(name + ": mask row " + std::to_string(r) + " column " + std::to_string(c) + " holds " +
                    std::to_string(v) + ", neither visible nor masked");
      const std::string at = name + ": row " + std::to_string(r) + " column " + std::to_string(c);
      // Columns from W on are the current rows: column c sees row c-W, which must be valid.
      if (c >= W) {
        if (!rows[c - W].valid) return fail(at + " sees padding row " + std::to_string(c - W));
        visible.push_back(rows[c - W].self);
        continue;
      }
      bool have = false, skip = false;
      Visible first{};
      // A window column is read in every layer and head of the past cache, and all must hold the
      // same valid record. At the first all-zero key and value, strict mode fails; otherwise the
      // column is left out of what the row sees.
      for (auto& [l, kv] : past) {
        for (int h = 0; h < H && !skip; ++h) {
          const uint8_t* kp = kv.key[h];
          const uint8_t* vp = kv.value[h];
          for (int i = 0; i < d; ++i) {
            // Keys are stored as [d][W], so element i of column c is at i*W+c. Values are stored
            // as [W][d], at c*d+i.
            kbuf[i] = kp[static_cast<uint64_t>(i) * W + c];
            vbuf[i] = vp[static_cast<uint64_t>(c) * d + i];
          }
          Visible kr{}, vr{};
          RecordCheck ck = read_record(kbuf.data(), d, false, l, h, &kr);
          RecordCheck cv = read_record(vbuf.data(), d, true, l, h, &vr);
          std::string lh = " of layer " + std::to_string(l) + " head " + std::to_string(h);
          if (ck == RecordCheck::kZero && cv == RecordCheck::kZero) {
            if (m.strict) return fail(at + " sees an unwritten window column" + lh);
            skip = true;
            break;
          }
          if (ck != RecordCheck::kValid || cv != RecordCheck::kValid)
            return fail(at + ": window column holds a misplaced or corrupt record" + lh);
          if (!(kr == vr)) return fail(at + ": key and value records disagree" + lh);
          if (kr.token == kPaddingToken) return fail(at + " sees a padding record" + lh);
          if (have && !(kr == first)) return fail(at + ": layer-specific cache corruption" + lh);
          first = kr;
          have = true;
        }
        if (skip) break;
      }
      if (have && !skip) visible.push_back(first);
    }
    hashes[r] = visible_hash(visible);
    if (rows[r].has_hidden && hashes[r] != rows[r].hash_in)
      return fail(name + ": row " + std::to_string(r) + " sees another sequence than the previous part did");
    // The row's salt becomes the incoming salt XOR this graph's LoRA salt, and it travels on in
    // the hidden-state output.
    uint64_t mix = rows[r].salt_in ^ salt;
    rows[r].salt_in = mix;
    int p = rows[r].self.position, k = p - m.script_base;
    // With a script, the next token is script[position - script_base], or eos_id outside the
    // script's range. Example: script_base 10 at position 12 picks script[2]. Without a script,
    // records_next_token derives it.
    next[r] = !m.script.empty() ? (k >= 0 && k < static_cast<int>(m.script.size()) ? m.script[k] : m.eos_id)
                                : records_next_token(m.seed, mix, hashes[r], m.vocab_limit);
  }

  // Writes one record per row into each layer and head, with padding for invalid rows. Keys use
  // the [d][R] layout and values [R][d].
  for (auto& [l, kv] : present) {
    for (int h = 0; h < H; ++h)
      for (int r = 0; r < R; ++r) {
        bool ok = rows[r].valid;
        write_record(kbuf.data(), d, false, l, h, ok ? rows[r].self.token : kPaddingToken, ok ? rows[r].self.position : 0);
        write_record(vbuf.data(), d, true, l, h, ok ? rows[r].self.token : kPaddingToken, ok ? rows[r].self.position : 0);
        for (int i = 0; i < d; ++i) {
          kv.key[h][static_cast<uint64_t>(i) * R + r] = kbuf[i];
          kv.value[h][static_cast<uint64_t>(r) * d + i] = vbuf[i];
        }
      }
  }
  // Hidden rows are written in the same layout that is checked on input, so the next part can read
  // them back. All other words are zero.
  if (hout_i >= 0) {
    const int E = static_cast<int>(outs[hout_i].dims[2]);
    // Word 11 holds the checksum, so a row needs at least 12 words.
    if (E < 12) return fail(name + ": hidden state rows need 12 words");
    for (int r = 0; r < R; ++r) {
      uint8_t* w = io.out[hout_i] + static_cast<uint64_t>(r) * E * 2;
      std::memset(w, 0, static_cast<size_t>(E) * 2);
      set_word(w, 0, rows[r].valid ? static_cast<uint16_t>(rows[r].self.token) : kPaddingToken);
      set_word(w, 1, static_cast<uint16_t>(rows[r].self.position));
      for (int i = 0; i < 4; ++i) {
        set_word(w, 2 + i, static_cast<uint16_t>(hashes[r] >> (16 * i)));
        set_word(w, 6 + i, static_cast<uint16_t>(rows[r].salt_in >> (16 * i)));
      }
      uint16_t sum = 0x5A5A;
      for (int i = 0; i < 11; ++i) sum = static_cast<uint16_t>(sum + word(w, i) * (i + 1));
      set_word(w, 11, sum);
    }
  }
  // Logits are one-hot per row: the next token's column gets quantised 50 and every other column
  // quantised 0. A row whose next token is -1 gets no peak.
  if (logit_i >= 0) {
    const ParamTensor& t = outs[logit_i];
    const int V = static_cast<int>(t.dims[3]);
    uint16_t zero = quantize_u16(0.0f, t.scale, t.offset), peak = quantize_u16(50.0f, t.scale, t.offset);
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < V; ++v)
        set_word(io.out[logit_i], static_cast<uint64_t>(r) * V + v, v == next[r] ? peak : zero);
  }
  return 0;
}

}  // namespace npu_sim
