// The prompt and single-model sets: their files, buffer sizes, registrations and release, and the cache
// descriptor queries they register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/llm_backend/htp_flat/flat_test_support.h"

namespace qel {
namespace {

using Strings = std::vector<std::string>;
using Fds = std::vector<int32_t>;
using FdLists = std::vector<Fds>;

TEST_F(FlatApi, CacheDescriptorQueries) {
  // The cache has 3 layers of 2 heads by 4, over a window of 6.
  kv_cache cache = per_layer_cache(3, 2, 4, 6);
  // These lambdas read the descriptor of layer l's full key, full value, short key and short value
  // buffers.
  auto k = [&](int l) { return cache.k_cache_[l].getFd(); };
  auto v = [&](int l) { return cache.v_cache_[l].getFd(); };
  auto ks = [&](int l) { return cache.k_short_[l].getFd(); };
  auto vs = [&](int l) { return cache.v_short_[l].getFd(); };
  // With the flag true, each layer contributes its value descriptor before its key descriptor, for
  // layers 0 up to but not including 3.
  EXPECT_EQ(get_output_cache_fd(&cache, 0, 3, true), (Fds{v(0), k(0), v(1), k(1), v(2), k(2)}));
  // With the flag false, the key comes first. Starting at 1 yields layers 1 and 2 only.
  EXPECT_EQ(get_output_cache_fd(&cache, 1, 3, false), (Fds{k(1), v(1), k(2), v(2)}));
  // The input query returns the short buffers in place of the full ones, in the same per-layer
  // pairs.
  EXPECT_EQ(get_input_cache_fd(&cache, 0, 2, false), (Fds{ks(0), vs(0), ks(1), vs(1)}));
  // The end is bounded by the cache's layers.
  EXPECT_EQ(get_input_cache_fd(&cache, 2, 9, true), (Fds{vs(2), ks(2)}));
  // Once n_layer is lowered to 1, the requested end of 3 is bounded to 1, leaving layer 0's pair.
  cache.n_layer = 1;
  EXPECT_EQ(get_output_cache_fd(&cache, 0, 3, false), (Fds{k(0), v(0)}));

  nolktest::LogCapture log;
  // When begin equals end, the query returns an empty vector and an error line quoting both
  // numbers.
  EXPECT_TRUE(get_output_cache_fd(&cache, 2, 2, true).empty());
  // When begin is past end, the query is also empty. The line quotes the end of 1 exactly as it
  // was passed.
  EXPECT_TRUE(get_input_cache_fd(&cache, 3, 1, true).empty());
  EXPECT_EQ(error_lines(log), (Strings{"get_output_cache_fd: input begin(2) >= end(2)",
                                       "get_input_cache_fd: input begin(3) >= end(1)"}));
}

// Each case must return 0 with exactly one error line, the one naming its loader.
TEST_F(FlatApi, LoadersRefuseMissingArguments) {
  kv_cache cache = per_layer_cache(2, 2, 4, 6);
  prompt_model_set prompt;
  single_model_set single;
  const struct {
    const char* name;
    // The set and cache are passed in as arguments because only lambdas without captures convert
    // to this function pointer.
    int (*call)(prompt_model_set*, single_model_set*, kv_cache*);
    const char* error;
  } cases[] = {
      {"prompt without set", [](prompt_model_set*, single_model_set*, kv_cache* c) {
         return nolk_htp_load_prompt_multi_model(nullptr, c, kFlatModelDir.c_str(), {4, 8}, 0);
       }, "nolk_htp_load_prompt_multi_model: illegal argument"},
      {"prompt without cache", [](prompt_model_set* p, single_model_set*, kv_cache*) {
         return nolk_htp_load_prompt_multi_model(p, nullptr, kFlatModelDir.c_str(), {4, 8}, 0);
       }, "nolk_htp_load_prompt_multi_model: illegal argument"},
      {"prompt without folder", [](prompt_model_set* p, single_model_set*, kv_cache* c) {
         return nolk_htp_load_prompt_multi_model(p, c, nullptr, {4, 8}, 0);
       }, "nolk_htp_load_prompt_multi_model: illegal argument"},
      {"prompt with an empty shape", [](prompt_model_set* p, single_model_set*, kv_cache* c) {
         return nolk_htp_load_prompt_multi_model(p, c, kFlatModelDir.c_str(), {}, 0);
       }, "nolk_htp_load_prompt_multi_model: illegal argument"},
      {"prompt with a zero dimension", [](prompt_model_set* p, single_model_set*, kv_cache* c) {
         // A shape is refused if any of its dimensions is zero, not only if the shape is empty.
         return nolk_htp_load_prompt_multi_model(p, c, kFlatModelDir.c_str(), {4, 0}, 0);
       }, "nolk_htp_load_prompt_multi_model: illegal argument"},
      {"tail before the prompt models", [](prompt_model_set* p, single_model_set*, kv_cache* c) {
         // The set has not been through the prompt loader, so the tail loader refuses it.
         return nolk_htp_load_tail_model(p, c, kFlatModelDir.c_str(), {4, 8}, 16);
       }, "nolk_htp_load_tail_model: illegal argument"},
      {"single prompt without logits", [](prompt_model_set*, single_model_set* s, kv_cache* c) {
         // A logits count of 0 is refused.
         return nolk_htp_load_prompt_single_model(s, c, kFlatModelDir.c_str(), 0, 0);
       }, "nolk_htp_load_prompt_single_model: illegal argument"},
      {"eval with no positions", [](prompt_model_set*, single_model_set* s, kv_cache* c) {
         // A positions count of 0 is refused.
         return nolk_htp_load_eval_model(s, c, kFlatModelDir.c_str(), 0, 16, 0);
       }, "nolk_htp_load_eval_model: illegal argument"},
      {"7b without cache", [](prompt_model_set* p, single_model_set*, kv_cache*) {
         return nolk_htp_load_7b_multi_model(p, nullptr, kFlatModelDir.c_str(), {4, 8}, 0);
       }, "nolk_htp_load_7b_multi_model: illegal argument"},
      {"release without set", [](prompt_model_set*, single_model_set*, kv_cache*) {
         return nolk_htp_release_prompt_multi_model(nullptr);
       }, "nolk_htp_release_prompt_multi_model: illegal argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::LogCapture log;
    EXPECT_EQ(c.call(&prompt, &single, &cache), 0);
    EXPECT_EQ(error_lines(log), (Strings{c.error}));
  }
  // None of the refused calls reached the simulator.
  EXPECT_TRUE(npu_sim::flat_calls().empty());

  // The 7B loader checks and logs only.
  nolktest::LogCapture log;
  // With valid arguments the 7B loader returns 1, but it loads nothing and records nothing.
  EXPECT_EQ(nolk_htp_load_7b_multi_model(&prompt, &cache, kFlatModelDir.c_str(), {4, 8}, 0), 1);
  EXPECT_TRUE(log.contains("nolk_htp_load_7b_multi_model: prepare prompt multi-model finished"));
  EXPECT_TRUE(npu_sim::flat_calls().empty());
}

TEST_F(FlatApi, PromptMultiModelAndTail) {
  kv_cache cache = per_layer_cache(2, 2, 4, 6);
  // These are the full output descriptors for layers 0 and 1, value first: v0, k0, v1, k1.
  const Fds out_cache = get_output_cache_fd(&cache, 0, 2, true);
  nolktest::LogCapture log;
  prompt_model_set set;
  // The shape is {1, 4, 8} and the level is 2.
  ASSERT_EQ(nolk_htp_load_prompt_multi_model(&set, &cache, kFlatModelDir.c_str(), {1, 4, 8}, 2), 1) << log.dump();
  auto& b = set.buffers;
  // These are the byte sizes after the prompt loader alone. Slots 0, 1 and 8 are still empty, and
  // the tail loader fills slot 8 later.
  const struct {
    size_t slot;
    uint64_t bytes;
  } sizes[] = {{0, 0}, {1, 0}, {2, 5216}, {3, 3400832}, {4, 3400832}, {5, 64}, {6, 64}, {7, 64}, {8, 0}};
  for (const auto& s : sizes) EXPECT_EQ(b[s.slot].size(), s.bytes) << "slot " << s.slot;
  ASSERT_NE(set.list, nullptr);
  EXPECT_EQ(set.list->count, 2);
  auto loads = calls_of("nolk_npu_init_common");
  ASSERT_EQ(loads.size(), 2u);
  // The head is loaded before decoder0. Each path joins the folder with a fixed file name.
  EXPECT_EQ(loads[0].texts, (Strings{kFlatModelDir + "/libzelkllama_5w_v4_input_1300_head_sim_int16.serialized.bin",
                                     kFlatModelDir + "/libzelkllama_5w_v4_input_1300_head_sim_int16_htp.param"}));
  EXPECT_EQ(loads[1].texts, (Strings{kFlatModelDir + "/libzelkllama_5w_v4_input_1300_decoder0_sim_int16.serialized.bin",
                                     kFlatModelDir + "/libzelkllama_5w_v4_input_1300_decoder0_sim_int16_htp.param"}));
  // The set's level of 2 reaches init_common at value index 3.
  EXPECT_EQ(loads[1].values[3], 2);
  auto regs = calls_of("nolk_npu_register_ion_tensor");
  ASSERT_EQ(regs.size(), 2u);
  // The head reads slot 2 and writes slot 5. Slot 5 is read again by the tail model.
  EXPECT_EQ(regs[0].fds, (FdLists{{b[2].getFd()}, {b[5].getFd()}}));
  // decoder0 writes the first n_layer cache descriptors: value and key of layer 0.
  EXPECT_EQ(regs[1].fds, (FdLists{{b[3].getFd(), b[6].getFd()}, {out_cache[0], out_cache[1], b[7].getFd()}}));
  // The log reports 4 output cache descriptors: a key and a value for each of 2 layers.
  EXPECT_TRUE(log.contains("nolk_htp_load_prompt_multi_model: output_cache_fds.size(): 4"));
  EXPECT_TRUE(log.contains("nolk_htp_load_prompt_multi_model: prepare prompt multi-model finished"));

  // The tail loader fills slots 8 to 10 and loads decoder1 and the tail, which brings the list to
  // 4 models.
  ASSERT_EQ(nolk_htp_load_tail_model(&set, &cache, kFlatModelDir.c_str(), {1, 4, 8}, 16), 1) << log.dump();
  EXPECT_EQ(b[8].size(), 64u);
  EXPECT_EQ(b[9].size(), 64u);
  // The last argument of 16 sets slot 10's size: 16 × 1304 × 2 = 41728 bytes.
  EXPECT_EQ(b[10].size(), 16u * 1304 * 2);
  EXPECT_EQ(set.list->count, 4);
  loads = calls_of("nolk_npu_init_common");
  ASSERT_EQ(loads.size(), 4u);
  EXPECT_EQ(loads[2].texts[0], kFlatModelDir + "/libzelkllama_5w_v4_input_1300_decoder1_sim_int16.serialized.bin");
  EXPECT_EQ(loads[3].texts[1], kFlatModelDir + "/libzelkllama_5w_v4_input_1300_tail_sim_int16_htp.param");
  EXPECT_EQ(loads[3].values[3], 2);  // the set's level
  regs = calls_of("nolk_npu_register_ion_tensor");
  ASSERT_EQ(regs.size(), 4u);
  // decoder1 reads slot 4 and slot 8. It writes layer 1's value and key descriptors, out_cache[2]
  // and out_cache[3], along with slot 9.
  EXPECT_EQ(regs[2].fds, (FdLists{{b[4].getFd(), b[8].getFd()}, {out_cache[2], out_cache[3], b[9].getFd()}}));
  // The tail turns the head's output in slot 5 into slot 10.
  EXPECT_EQ(regs[3].fds, (FdLists{{b[5].getFd()}, {b[10].getFd()}}));

  // Loading the tail again replaces the earlier one.
  ASSERT_EQ(nolk_htp_load_tail_model(&set, &cache, kFlatModelDir.c_str(), {1, 4, 8}, 16), 1);
  // Both the list size and live() stay at 4, so the decoder1 and tail loaded earlier were released
  // when they were replaced.
  EXPECT_EQ(set.list->models.size(), 4u);
  EXPECT_EQ(live(), 4);

  log.clear();
  ASSERT_EQ(nolk_htp_release_prompt_multi_model(&set), 1);
  EXPECT_EQ(calls_of("nolk_npu_deregister_ion_tensor").size(), 6u);  // 2 replaced tail models + 4
  EXPECT_EQ(live(), 0);
  // Release also frees every buffer slot of the set.
  for (const IonBuffer& buffer : b) EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(log.contains("nolk_htp_release_prompt_multi_model: deregistered prompt-multi-model ion buffers"));
  EXPECT_TRUE(log.contains("nolk_htp_release_prompt_multi_model: nolk_htp_release_multi_model prompt-multi-model "
                           "released"));
  log.clear();
  // A second release still returns 1, but it logs that the inner multi-model release failed.
  EXPECT_EQ(nolk_htp_release_prompt_multi_model(&set), 1);
  EXPECT_TRUE(log.contains("nolk_htp_release_prompt_multi_model: nolk_htp_release_multi_model failed"));
}

TEST_F(FlatApi, PromptLoaderFailures) {
  kv_cache cache = per_layer_cache(2, 2, 4, 6);
  const struct {
    const char* name;
    const char* fault_after;  // model whose registration arms the fault for the next one
    const char* fault;
    bool tail_loaded;          // the tail loader ran
    uint64_t tail_in_bytes;    // slot 8 afterwards
    Strings errors;
  } cases[] = {
      {"loading refused", nullptr, "init_common", false, 0,
       {"nolk_htp_load_model: nolk_npu_init failed, errno: 3",
        "nolk_htp_load_multi_model: nolk_htp_load_model: load " + kFlatModelDir +
            "/libzelkllama_5w_v4_input_1300_head_sim_int16.serialized.bin model failed",
        "nolk_htp_load_prompt_multi_model: nolk_htp_load_multi_model failed"}},
      {"head registration refused", nullptr, "register_ion", false, 0,
       {"nolk_htp_load_prompt_multi_model: head-model nolk_npu_register_ion_tensor failed"}},
      {"decoder0 registration refused", "head", "register_ion", false, 0,
       {"nolk_htp_load_prompt_multi_model: decoder0-model nolk_npu_register_ion_tensor failed"}},
      {"decoder1 registration refused", "decoder0", "register_ion", true, 64,
       {"nolk_htp_load_tail_model: decoder1-model nolk_npu_register_ion_tensor failed"}},
      {"tail registration refused", "decoder1", "register_ion", true, 0,
       {"nolk_htp_load_tail_model: tail-model nolk_npu_register_ion_tensor failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    npu_sim::reset();
    // An empty after-model name means the fault is armed before loading starts.
    const std::string after = c.fault_after ? c.fault_after : "";
    const std::string fault = c.fault;
    // Armed this early, the first call of that step fails: for init_common that is the head's
    // load, and for register_ion it is the head's registration.
    if (after.empty()) npu_sim::fail_next(fault, 1, 3);
    // The hook arms the fault when the named model's registration is recorded, which makes the
    // next registration fail. Matching "_name_" inside the path keeps decoder0 distinct from
    // decoder1.
    npu_sim::set_flat_call_hook([after, fault](const npu_sim::FlatCall& call) {
      if (!after.empty() && call.fn == "nolk_npu_register_ion_tensor" &&
          call.model.find("_" + after + "_") != std::string::npos)
        npu_sim::fail_next(fault, 1, 3);
    });
    nolktest::LogCapture log;
    {
      prompt_model_set set;
      // The tail loader runs only if the prompt loader succeeded, so a case can fail in either
      // loader.
      int ok = nolk_htp_load_prompt_multi_model(&set, &cache, kFlatModelDir.c_str(), {1, 4, 8}, 0);
      if (ok == 1) ok = nolk_htp_load_tail_model(&set, &cache, kFlatModelDir.c_str(), {1, 4, 8}, 16);
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(error_lines(log), c.errors);
      // Buffers stay allocated for the release, except the tail's after a failed tail registration.
      EXPECT_EQ(set.buffers[2].size(), 5216u);
      EXPECT_EQ(set.buffers[8].size(), c.tail_in_bytes);
      // A failed tail load leaves only head and decoder0 loaded.
      if (c.tail_loaded) {
        EXPECT_EQ(set.list->models.size(), 2u);
      }
    }
    // Once the set goes out of scope, nothing remains loaded, even for the cases that failed
    // partway.
    EXPECT_EQ(live(), 0);
  }
  // The hook is cleared so that it cannot affect later tests.
  npu_sim::set_flat_call_hook(nullptr);
}

TEST_F(FlatApi, SinglePromptModel) {
  kv_cache cache = per_layer_cache(2, 2, 4, 6);
  const Fds out_cache = get_output_cache_fd(&cache, 0, 2, true);
  nolktest::LogCapture log;
  single_model_set set;
  // The logits count is 16 and the level is 1.
  ASSERT_EQ(nolk_htp_load_prompt_single_model(&set, &cache, kFlatModelDir.c_str(), 16, 1), 1) << log.dump();
  auto& b = set.buffers;
  // The kSingle constants index the named slots of the single set.
  EXPECT_EQ(b[kSingleIds].size(), 5216u);
  EXPECT_EQ(b[kSingleMask].size(), 3400832u);
  EXPECT_EQ(b[kSingleLogits].size(), 16u * 1304 * 2);
  auto loads = calls_of("nolk_npu_init_common");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].texts, (Strings{kFlatModelDir + "/libzelkllama_5w_v4_input_1304_int16-1008.serialized.bin",
                                     kFlatModelDir + "/libzelkllama_5w_v4_input_1304_int16_htp-1008.param"}));
  auto regs = calls_of("nolk_npu_register_ion_tensor");
  ASSERT_EQ(regs.size(), 1u);
  // The inputs are ids and mask followed by all four output cache descriptors. The outputs are the
  // same cache descriptors followed by logits, so the single model both reads and writes the full
  // cache.
  Fds inputs{b[kSingleIds].getFd(), b[kSingleMask].getFd()};
  inputs.insert(inputs.end(), out_cache.begin(), out_cache.end());
  Fds outputs = out_cache;
  outputs.push_back(b[kSingleLogits].getFd());
  EXPECT_EQ(regs[0].fds, (FdLists{inputs, outputs}));
  EXPECT_TRUE(log.contains("nolk_htp_load_prompt_single_model: preparing single prompt model finished"));
}

TEST_F(FlatApi, EvalModelLoadAndRelease) {
  kv_cache cache = per_layer_cache(2, 2, 4, 6);
  nolktest::LogCapture log;
  single_model_set set;
  // There are 2 positions, a logits count of 16, and level 0.
  ASSERT_EQ(nolk_htp_load_eval_model(&set, &cache, kFlatModelDir.c_str(), 2, 16, 0), 1) << log.dump();
  auto& b = set.buffers;
  // Every expected size is a multiple of the 2 positions. For example, the third is 2 × 16 × 2 =
  // 64 bytes, where 16 is the argument passed to the loader.
  const uint64_t sizes[5] = {2 * 4, 2 * (2 + 1024) * 2, 2 * 16 * 2, 2 * 128 * 2, 2 * 128 * 2};
  for (size_t s = 0; s < 5; ++s) EXPECT_EQ(b[s].size(), sizes[s]) << "slot " << s;
  auto loads = calls_of("nolk_npu_init_common");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].texts,
            (Strings{kFlatModelDir + "/libzelkllama_5w_v4_sha_kt_cache_1600_out_1600-sim_int16-1008.serialized.bin",
                     kFlatModelDir + "/libzelkllama_5w_v4_sha_kt_cache_1600_out_1600-sim_int16_htp-1008.param"}));
  // Key first: the short buffers in, the full ones out.
  Fds inputs{b[kSingleIds].getFd(), b[kSingleMask].getFd(), cache.k_short_[0].getFd(), cache.v_short_[0].getFd(),
             cache.k_short_[1].getFd(), cache.v_short_[1].getFd(), b[kSingleCos].getFd(), b[kSingleSin].getFd()};
  Fds outputs{cache.k_cache_[0].getFd(), cache.v_cache_[0].getFd(), cache.k_cache_[1].getFd(),
              cache.v_cache_[1].getFd(), b[kSingleLogits].getFd()};
  auto regs = calls_of("nolk_npu_register_ion_tensor");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].fds, (FdLists{inputs, outputs}));
  EXPECT_TRUE(log.contains("nolk_htp_load_eval_model: eval-model nolk_npu_register_ion_tensor success"));

  log.clear();
  ASSERT_EQ(nolk_htp_release_eval_model(&set), 1);
  // The last recorded call of the release is the model's deinit_common.
  EXPECT_EQ(call_names().back(), "nolk_npu_deinit_common");
  EXPECT_EQ(live(), 0);
  for (const IonBuffer& buffer : b) EXPECT_EQ(buffer.size(), 0u);
  // A successful release writes no error lines.
  EXPECT_TRUE(error_lines(log).empty()) << log.dump();

  // A refused deregistration still frees the buffers; the model stays loaded until the set goes.
  ASSERT_EQ(nolk_htp_load_eval_model(&set, &cache, kFlatModelDir.c_str(), 1, 16, 0), 1);
  npu_sim::fail_next("deregister_ion", 1, 8);
  log.clear();
  EXPECT_EQ(nolk_htp_release_eval_model(&set), 0);
  EXPECT_EQ(error_lines(log), (Strings{"nolk_htp_release_eval_model: eval-model nolk_npu_register_ion_tensor failed"}));
  for (const IonBuffer& buffer : b) EXPECT_EQ(buffer.size(), 0u);
  // The model stays loaded after the refused release, so live() is 1.
  EXPECT_EQ(live(), 1);
  // Resetting the set's list releases the model, bringing live() back to 0.
  set.list.reset();
  EXPECT_EQ(live(), 0);
}

}  // namespace
}  // namespace qel
