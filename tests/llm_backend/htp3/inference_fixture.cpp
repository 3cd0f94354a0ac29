/*
 * Test helpers for inference over the simulator's records model. `reference` works out the
 * expected tokens by hashing every visible (token, position) pair at each step.
 * `write_patch_graphs` overwrites the prefill descriptions that `write_htp_model` wrote, so it
 * must run after that call. `InferenceFixture::load` builds the cache and config, writes the model
 * files (patch graphs and suffixed copies are optional) and loads the context. `generate` runs one
 * prompt pass and then one decode pass per step, reading logits tensor 0 and then tensor 1.
 */
#include "tests/llm_backend/htp3/inference_fixture.h"

#include <algorithm>
#include <cstdio>

#include "core/records.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace qel {

// Yields steps + 1 tokens, one for the prompt pass and one per decode step, which is the length
// `generate` returns; a 3-token prompt with 2 steps gives 3 tokens.
std::vector<int> reference(const npufixture::HtpModelConfig& f, const std::vector<int>& prompt, int steps) {
  std::vector<npu_sim::Visible> seen;
  for (size_t i = 0; i < prompt.size(); ++i) seen.push_back({prompt[i], static_cast<int>(i)});
  std::vector<int> out;
  for (int s = 0; s <= steps; ++s) {
    const int next = npu_sim::records_next_token(f.seed, 0, npu_sim::visible_hash(seen), f.V);
    out.push_back(next);
    // The new token takes the next position, so after a 3-token prompt the positions run 3, 4 and
    // onward.
    seen.push_back({next, static_cast<int>(seen.size())});
  }
  return out;
}

// The fixture kit writes prefill graphs of K rows; a patch graph takes S rows and reads the window of
// K - S positions that earlier patches filled. Rewrites each part's prefill description that way.
void write_patch_graphs(const npufixture::HtpModelConfig& f, const npufixture::HtpModelFiles& files, int S) {
  struct T {
    std::string name;
    int dtype, dims[4];
    npufixture::Quant q;
  };
  const npufixture::Quant raw{1.0f, 0};
  for (int p = 0; p < f.parts; ++p) {
    // Part index p is named part p + 2, so part 1 reads h2_Add_output_0, the hidden output that
    // part 0 writes.
    const int k = p + 2;
    std::vector<T> in, out;
    // Only the first part takes the prompt: S token ids when the fixture uses input ids, otherwise
    // S embedded rows.
    if (p == 0 && f.input_ids)
      in.push_back({"input_ids", 3, {1, 1, 1, S}, raw});
    else
      in.push_back({p == 0 ? "embd_layernorm" : "h" + std::to_string(k - 1) + "_Add_output_0", 1, {1, S, f.E, 1}, raw});
    in.push_back({"attention_mask", 1, {1, 1, S, f.K}, npufixture::htp_mask_quant()});
    in.push_back({"position_ids_cos", 1, {1, 1, S, 64}, npufixture::htp_rope_quant()});
    in.push_back({"position_ids_sin", 1, {1, 1, S, 64}, npufixture::htp_rope_quant()});
    // Part p owns layers p*part_layers up to but not including (p+1)*part_layers.
    for (int l = p * f.part_layers(); l < (p + 1) * f.part_layers(); ++l) {
      const std::string tag = std::to_string(l);
      // Past windows hold K - S positions and outputs hold S new rows; with K = 48 and S = 16 the
      // window is 32.
      in.push_back({"past_key_" + tag + "_in", 0, {f.H, 1, f.d, f.K - S}, raw});
      in.push_back({"past_value_" + tag + "_in", 0, {f.H, 1, f.K - S, f.d}, raw});
      out.push_back({"past_key_" + tag + "_out", 0, {f.H, 1, f.d, S}, raw});
      out.push_back({"past_value_" + tag + "_out", 0, {f.H, 1, S, f.d}, raw});
    }
    // The last part emits S logits rows over V; every earlier part passes its hidden state on to
    // the next part.
    if (p == f.parts - 1)
      out.push_back({"logits", 1, {1, S, 1, f.V}, npufixture::htp_logits_quant()});
    else
      out.push_back({"h" + std::to_string(k) + "_Add_output_0", 1, {1, S, f.E, 1}, raw});
    std::string text = "npu_type:5\nversion:1\ngraph_name:" + files.prefill_names[p] +
                       "\ngraph_type:0\ninput_output_num:" + std::to_string(in.size()) + "-" +
                       std::to_string(out.size()) + "\ntensors:\n";
    int id = 0;
    // Ids count on from the inputs into the outputs, so the first output's id equals the number of
    // inputs.
    for (int dir = 0; dir < 2; ++dir)
      for (const T& t : dir == 0 ? in : out) {
        char block[512];
        std::snprintf(
            block, sizeof block,
            "***%s tensor dtype=%d config %s***\ndims=%d-%d-%d-%d\nlayout:0\nid=%d\nscale=%.9g\noffset=%d\nend\n",
            dir == 0 ? "input" : "output", t.dtype, t.name.c_str(), t.dims[0], t.dims[1], t.dims[2], t.dims[3], id++,
            static_cast<double>(t.q.scale), t.q.offset);
        text += block;
      }
    npufixture::write_file(files.prefill_params[p], text);
  }
}

std::unique_ptr<llama_model_context> InferenceFixture::load(const std::string& name) {
  cache = std::make_unique<kv_cache>();
  cache->n_heads = fixture.H;
  cache->width = fixture.H * fixture.d;
  cache->n_layer = fixture.layers;
  cache->elem_size = 1;
  cache->short_len = 1;
  cache->prefix_in_place = true;
  cfg.sort_kv_outputs = 1;
  cfg.sort_kv_inputs = 1;
  cfg.context_suffix = suffix.c_str();
  cfg.embedding_table = fixture.input_ids ? nullptr : "embedding.bin";
  dir = npufixture::fixture_dir(name);
  files = npufixture::write_htp_model(dir, fixture);
  // Must follow `write_htp_model`, since it replaces that call's prefill descriptions.
  if (patch != 0) write_patch_graphs(fixture, files, patch);
  // A suffix names the descriptions base-<suffix>.param; the 2048c/1024c/512c set is not all there.
  if (!suffix.empty()) {
    for (const auto* list : {&files.prefill_params, &files.kv_params})
      for (const std::string& path : *list)
        npufixture::write_file(path.substr(0, path.size() - 6) + "-" + suffix + ".param", npufixture::read_file(path));
  }
  cfg.model_dir = dir.c_str();
  // tlm_3 is bound first and runs last.
  cfg.param_files = "tlm_3_of_3, tlm_kv_3_of_3, tlm_2_of_3, tlm_kv_2_of_3";
  cfg.bin_files = "part_3.bin, part_2.bin";
  auto ctx = std::make_unique<llama_model_context>(cfg, cache.get());
  EXPECT_TRUE(ctx->valid());
  EXPECT_TRUE(cache->init_compact(*ctx->kv_geometry_block(), 0, 0));
  EXPECT_EQ(ctx->init_context(), 1) << testing::PrintToString(npu_sim::errors());
  return ctx;
}

int InferenceFixture::argmax(llama_model_context& ctx, unsigned index, int n_tokens) {
  std::vector<float> row(ctx.roles.logits_tensors[index].dims[3]);
  // Gives -1 when `get_dequant_logits` refuses the row, for example when n_tokens is 0.
  if (ctx.get_dequant_logits(index, row.data(), n_tokens, row.size()) != 1) return -1;
  return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
}

std::vector<int> InferenceFixture::generate(llama_model_context& ctx, const std::vector<int>& prompt,
                                          int steps) {
  std::vector<int> out;
  ctx.set_status(kPromptPass);
  if (ctx.run(prompt.data(), 0, static_cast<int>(prompt.size())) != 1) return out;
  // After the prompt pass the row is chosen by the prompt length; decode passes read tensor 1 for
  // a single token.
  out.push_back(argmax(ctx, 0, static_cast<int>(prompt.size())));
  ctx.set_status(kDecodePass);
  int n_past = static_cast<int>(prompt.size());
  for (int s = 0; s < steps; ++s) {
    // Feeds the last generated token at position n_past. On a failed pass it returns the tokens
    // gathered so far, which then fall short of `reference`.
    if (ctx.run(&out.back(), n_past, 1) != 1) return out;
    out.push_back(argmax(ctx, 1, 1));
    ++n_past;
  }
  return out;
}

}  // namespace qel
