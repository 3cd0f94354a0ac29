/*
 * Checks each input and output binding of an APU graph against the sizes and offsets its GraphDesc
 * requires, maps the buffers and passes pointers into them to run_decoder. Inputs come in a fixed
 * order: input 0, the mask, one or two rope inputs, the caches, the adapters, and the weights
 * last. Outputs are output 0, then each layer's new keys, then each layer's new values. Graphs
 * marked logits_only skip the decoder and write one-hot rows instead. Each violation returns
 * fail's code with a message naming the graph and the tensor.
 */
#include "apu/apu_graph.h"

#include <cstring>

#include "core/decoder.h"
#include "core/fd_mapping.h"
#include "core/sim_state.h"
#include "core/weights.h"
#include "npu_sim/formats.h"

namespace npu_sim {
namespace {

// What input i must hold: its view length (bytes read from the offset) and whether it is a cache input.
struct Expect {
  // Bytes that must be readable from the binding's offset; 0 means no size is required.
  uint64_t view = 0;
  bool cache = false;
  const char* what = "";
};

Expect expect_input(const GraphDesc& d, int i) {
  if (i == 0) return {d.input0_bytes(), false, d.first_part() ? "embedding" : "hidden state"};
  // An explicit mask_bytes wins; otherwise each mask element takes 2 bytes.
  if (i == 1) return {d.mask_bytes ? d.mask_bytes : d.mask_elems() * 2, false, "mask"};
  // A single rope input holds cos followed by sin, so it needs twice the bytes. run_apu_graph then
  // finds sin at cos + rope_bytes().
  if (i < 2 + d.rope_inputs) return {d.rope_bytes() * (d.rope_inputs == 1 ? 2 : 1), false, "rope"};
  if (i < d.adapter_input(0)) return {d.cache_bytes(), true, "cache"};
  if (i < d.input_count() - 1) return {d.adapter_bytes[i - d.adapter_input(0)], false, "adapter"};
  return {0, false, "weights"};  // length comes from its header
}

// A "logits_only" graph: checks the inputs it can and writes one fp16 one-hot row per row.
int run_logits_only(const ApuGraph& g, const std::vector<ApuBinding>& inputs, const std::vector<ApuBinding>& outputs) {
  const GraphDesc& d = g.desc;
  const std::string where = g.name + ": ";
  std::vector<FdMapping> maps(inputs.size());
  for (int i = 0; i < d.input_count(); ++i) {
    // Only input 0, the mask and the rope inputs get a size check here. Every input, caches
    // included, must still be a live mapped buffer at offset 0.
    const uint64_t need = i < 2 + d.rope_inputs ? expect_input(d, i).view : 0;
    const std::string name = where + "input " + std::to_string(i);
    if (!heap_buffer(inputs[i].fd, nullptr) || !maps[i].map(inputs[i].fd))
      return fail(name + ": fd " + std::to_string(inputs[i].fd) + " is not a live heap buffer");
    if (inputs[i].offset != 0) return fail(name + ": offset " + std::to_string(inputs[i].offset) + " must be 0");
    if (maps[i].size() < need)
      return fail(name + ": buffer of " + std::to_string(maps[i].size()) + " bytes is smaller than " +
                  std::to_string(need));
  }
  FdMapping out;
  // One fp16 value per vocabulary entry per row; for example, 2 rows with V 32000 need 128000
  // bytes.
  const uint64_t need = static_cast<uint64_t>(d.rows) * d.V * 2;
  if (!heap_buffer(outputs[0].fd, nullptr) || !out.map(outputs[0].fd) || out.size() < need)
    return fail(where + "output 0 is not a live heap buffer of " + std::to_string(need) + " bytes");
  const uint16_t masked = d.data_type == 1 ? kMaskedFp16 : kMaskedInt16;
  // Counted as in run_decoder's scripted mode: visible columns minus script_base picks the script
  // token, and eos_id is used outside the script.
  const int cols = d.ML + d.rows;
  for (int r = 0; r < d.rows; ++r) {
    int visible = 0;
    for (int c = 0; c < cols; ++c) {
      uint16_t m;
      std::memcpy(&m, maps[1].data() + 2 * (static_cast<uint64_t>(r) * cols + c), 2);
      if (m != 0 && m != masked)
        return fail(where + "mask row " + std::to_string(r) + " column " + std::to_string(c) +
                    " is neither visible nor masked");
      visible += m == 0 ? 1 : 0;
    }
    const int k = visible - d.script_base;
    const int token = k >= 0 && k < static_cast<int>(d.script.size()) ? d.script[k] : d.eos_id;
    for (int v = 0; v < d.V; ++v) {
      const uint16_t bits = v == token ? 0x3C00 : 0;  // fp16 1.0 or 0.0
      std::memcpy(out.data() + 2 * (static_cast<uint64_t>(r) * d.V + v), &bits, 2);
    }
  }
  return 0;
}

}  // namespace

int run_apu_graph(const ApuGraph& g, const std::vector<ApuBinding>& inputs,
                  const std::vector<ApuBinding>& outputs) {
  const GraphDesc& d = g.desc;
  // logits_only graphs take none of the checks below.
  if (d.logits_only) return run_logits_only(g, inputs, outputs);
  const std::string where = g.name + ": ";
  std::vector<FdMapping> in_maps(inputs.size()), out_maps(outputs.size());
  int cache_offset = -1;
  for (int i = 0; i < d.input_count(); ++i) {
    const ApuBinding& b = inputs[i];
    Expect e = expect_input(d, i);
    std::string name = where + "input " + std::to_string(i) + " (" + e.what + ")";
    if (!heap_buffer(b.fd, nullptr) || !in_maps[i].map(b.fd))
      return fail(name + ": fd " + std::to_string(b.fd) + " is not a live heap buffer");
    uint64_t size = in_maps[i].size();
    if (e.cache) {
      // With cache_row 256 and ML 4, the allowed offsets are 0, 256, 512, 768 and 1024. The offset
      // may equal ML whole rows.
      if (b.offset < 0 || b.offset % d.cache_row() != 0 ||
          static_cast<uint64_t>(b.offset) > static_cast<uint64_t>(d.ML) * d.cache_row())
        return fail(name + ": offset " + std::to_string(b.offset) + " is not a whole cache row within the spare block");
      // The first cache input fixes the offset, and every later cache must match it.
      if (cache_offset >= 0 && b.offset != cache_offset)
        return fail(name + ": offset " + std::to_string(b.offset) + " differs from the other caches' " +
                    std::to_string(cache_offset));
      cache_offset = b.offset;
      if (size < e.view)
        return fail(name + ": buffer of " + std::to_string(size) + " bytes is smaller than the cache");
      // For example, a 4096-byte view at offset 1024 must be given size 3072. v1 and v2 bindings
      // carry size -1 and skip this check.
      if (b.size >= 0 && static_cast<uint64_t>(b.size) != e.view - b.offset)
        return fail(name + ": size " + std::to_string(b.size) + " is not the cache size less the offset");
      continue;
    }
    if (b.offset != 0) return fail(name + ": offset " + std::to_string(b.offset) + " must be 0");
    if (size < e.view)
      return fail(name + ": buffer of " + std::to_string(size) + " bytes is smaller than " +
                  std::to_string(e.view));
    // A given size must equal the whole mapped buffer, not just the view.
    if (b.size >= 0 && static_cast<uint64_t>(b.size) != size)
      return fail(name + ": size " + std::to_string(b.size) + " is not the buffer size " + std::to_string(size));
  }
  for (int i = 0; i < d.output_count(); ++i) {
    // Output 0 takes hidden states or logits; every other output takes one layer's new keys or
    // values.
    uint64_t need = i == 0 ? d.output0_bytes() : d.new_kv_bytes();
    if (!heap_buffer(outputs[i].fd, nullptr) || !out_maps[i].map(outputs[i].fd))
      return fail(where + "output " + std::to_string(i) + ": fd " + std::to_string(outputs[i].fd) +
                  " is not a live heap buffer");
    if (out_maps[i].size() < need)
      return fail(where + "output " + std::to_string(i) + " holds " + std::to_string(out_maps[i].size()) +
                  " bytes, needs " + std::to_string(need));
  }

  DecoderIo io;
  std::string error;
  // The weights are always the last input; open_weights checks their length against their own
  // header and fills io.weights.
  const FdMapping& w = in_maps[d.input_count() - 1];
  if (!open_weights(d, w.data(), w.size(), &io.weights, &error)) return fail(where + error);
  io.input0 = in_maps[0].data();
  io.mask = in_maps[1].data();
  io.cos = in_maps[2].data();
  io.sin = d.rope_inputs == 2 ? in_maps[3].data() : io.cos + d.rope_bytes();
  for (int l = 0; l < d.layers; ++l) {
    // Each cache pointer is advanced by the shared offset, so the decoder reads the view and not
    // the buffer start.
    io.k_cache.push_back(in_maps[d.cache_input(l, false)].data() + inputs[d.cache_input(l, false)].offset);
    io.v_cache.push_back(in_maps[d.cache_input(l, true)].data() + inputs[d.cache_input(l, true)].offset);
    io.k_new.push_back(out_maps[1 + l].data());
    io.v_new.push_back(out_maps[1 + d.layers + l].data());
  }
  for (size_t j = 0; j < d.adapter_bytes.size(); ++j)
    io.adapters.emplace_back(in_maps[d.adapter_input(static_cast<int>(j))].data(), d.adapter_bytes[j]);
  io.output0 = out_maps[0].data();
  // in_maps and out_maps stay in scope while run_decoder runs, which the pointers held in io rely
  // on.
  return run_decoder(d, io, g.name);
}

}  // namespace npu_sim
