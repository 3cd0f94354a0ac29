/*
 * Reads a graph file laid out as an 8-byte magic, a 4-byte length, then that many bytes of JSON
 * parsed with a nesting limit. Keys are read into a local GraphDesc inside a try block, so a
 * missing key or a wrong type becomes an error string. All fields are then range-checked together.
 * *out is written only after every check passes, so a failed parse leaves it untouched.
 */
#include "core/graph_desc.h"

#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "base/utils/json_teardown.h"
#include "npu_sim/formats.h"

namespace npu_sim {
namespace {

// Geometry limits keep every buffer size well inside 32-bit offsets.
constexpr int kMaxDim = 1 << 16;

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

}  // namespace

bool parse_graph(const uint8_t* bytes, uint64_t size, GraphDesc* out, std::string* error) {
  if (size < 12 || std::memcmp(bytes, kGraphMagic, 8) != 0) {
    *error = "bad graph magic";
    return false;
  }
  uint32_t len = 0;
  std::memcpy(&len, bytes + 8, 4);
  // Comparing against size - 12 avoids overflowing 12 + len, and is safe because size >= 12 was
  // checked first; for example size 20 and len 9 fails, since 9 > 8.
  if (len > size - 12) {
    *error = "graph descriptor length " + std::to_string(len) + " exceeds the file";
    return false;
  }
  nlohmann::json j;
  const nolkjson::Teardown teardown{j};
  const nolkjson::Parsed parsed = nolkjson::parse(bytes + 12, bytes + 12 + len, &j);
  if (parsed == nolkjson::Parsed::kTooDeep) {
    *error = "graph descriptor nests deeper than " + std::to_string(nolkjson::kMaxDepth) + " levels";
    return false;
  }
  if (parsed != nolkjson::Parsed::kOk || !j.is_object()) {
    *error = "graph descriptor is not a JSON object";
    return false;
  }
  GraphDesc d;
  try {
    // A missing "mode" means decoder, and any string other than the two known ones throws. The
    // throw is caught below as a descriptor error.
    std::string mode = j.value("mode", std::string("decoder"));
    if (mode == "scripted") d.mode = GraphDesc::Mode::kScripted;
    else if (mode != "decoder") throw std::runtime_error("unknown mode " + mode);
    // j.value supplies defaults for optional keys, while j.at throws for the required ones:
    // "layers", "rows", "E", "H", "hd", "ML", "V" and "weights_crc".
    d.part = j.value("part", 0);
    d.parts = j.value("parts", 1);
    const nlohmann::json& layers = j.at("layers");
    d.first_layer = layers.at(0).get<int>();
    d.layers = layers.at(1).get<int>();
    d.rows = j.at("rows").get<int>();
    d.E = j.at("E").get<int>();
    d.H = j.at("H").get<int>();
    d.hd = j.at("hd").get<int>();
    d.ML = j.at("ML").get<int>();
    d.V = j.at("V").get<int>();
    d.data_type = j.value("data_type", 2);
    d.rope_inputs = j.value("rope_inputs", 1);
    d.embedding_scale = j.value("embedding_scale", 1.0f);
    d.hidden_scale = j.value("hidden_scale", 1.0f);
    d.kv_scale = j.value("kv_scale", 1.0f);
    d.output_scale = j.value("output_scale", 1.0f);
    d.adapter_bytes = j.value("adapter_bytes", std::vector<uint64_t>{});
    d.mask_bytes = j.value("mask_bytes", uint64_t{0});
    d.weights_crc = j.at("weights_crc").get<uint32_t>();
    d.strict = j.value("strict", true);
    std::string io = j.value("io", std::string("decoder"));
    if (io == "logits_only") d.logits_only = true;
    else if (io != "decoder") throw std::runtime_error("unknown io " + io);
    d.script = j.value("script", std::vector<int>{});
    d.script_base = j.value("script_base", 0);
    d.eos_id = j.value("eos_id", 2);
  } catch (const std::bad_alloc&) {
    throw;  // memory running out is the entry's to report, not a fault of the file
  } catch (const std::exception& e) {
    *error = std::string("graph descriptor: ") + e.what();
    return false;
  }
  // hd must be even so that RoPE can rotate its two halves. The cache size (H + 1) x ML x hd x 2
  // must stay below 2^31. mask_bytes is either 0 or at least two bytes per mask element; for
  // example, rows 4 and ML 60 give 256 elements, so the value must be 0 or at least 512.
  bool ok = in_range(d.parts, 1, 64) && in_range(d.part, 0, d.parts - 1) &&
            in_range(d.first_layer, 0, 1024) && in_range(d.layers, 1, 256) &&
            in_range(d.rows, 1, 4096) && in_range(d.E, 1, kMaxDim) && in_range(d.H, 1, 256) &&
            in_range(d.hd, 2, 1024) && d.hd % 2 == 0 && in_range(d.ML, 1, kMaxDim) &&
            in_range(d.V, 1, 1 << 20) && (d.data_type == 1 || d.data_type == 2) &&
            (d.rope_inputs == 1 || d.rope_inputs == 2) && d.embedding_scale > 0 &&
            d.hidden_scale > 0 && d.kv_scale > 0 && d.output_scale > 0 &&
            d.adapter_bytes.size() <= 1024 && d.cache_bytes() < (1ull << 31) &&
            (d.mask_bytes == 0 || d.mask_bytes >= d.mask_elems() * 2);
  // Folding into ok keeps an earlier failure. Each adapter size must be at least 2 bytes and below
  // 2^31.
  for (uint64_t b : d.adapter_bytes) ok = ok && b >= 2 && b < (1ull << 31);
  if (!ok) {
    *error = "graph descriptor values out of range";
    return false;
  }
  *out = std::move(d);
  return true;
}

}  // namespace npu_sim
