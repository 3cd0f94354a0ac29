// Single models, the qnn_model record and model lists against the recording HTP front.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/llm_backend/htp_flat/flat_test_support.h"

namespace qel {
namespace {

using Strings = std::vector<std::string>;
using Values = std::vector<int64_t>;

// A model file path and a registered pair of buffers to hand to the wrapper.
struct Buffers {
  IonBuffer in, out;
  std::vector<int32_t> ins, outs;
  // The constructor allocates both 64-byte buffers and stores each descriptor as a one-element
  // list. A failed allocation is reported as a non-fatal expectation, so the test keeps running.
  Buffers() {
    EXPECT_EQ(in.Alloc(64), 0);
    EXPECT_EQ(out.Alloc(64), 0);
    ins = {in.getFd()};
    outs = {out.getFd()};
  }
};

TEST_F(FlatApi, BloomLoadStartsTheEnvironmentThenLoads) {
  nolktest::LogCapture log;
  void* handle = nullptr;
  // Across this API a return of 1 means success and 0 means refusal. The captured log is printed
  // only if the assertion fails.
  ASSERT_EQ(bloom_load_model_internal(&handle, "/m/a.bin", "/m/a.param", 3), 1) << log.dump();
  EXPECT_NE(handle, nullptr);
  auto calls = npu_sim::flat_calls();
  // Exactly two calls must be recorded, in this order: the environment is initialised before the
  // model is loaded.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].fn, "nolk_npu_env_init");
  EXPECT_EQ(calls[0].texts, (Strings{"libQnnHtp.so", "<null>"}));
  EXPECT_EQ(calls[0].values, (Values{3}));
  EXPECT_EQ(calls[1].fn, "nolk_npu_init");
  EXPECT_EQ(calls[1].texts, (Strings{"/m/a.bin", "/m/a.param"}));
  // The level of 3 passed to the load appears at index 3 of the five recorded values, and the
  // other four values are zero.
  EXPECT_EQ(calls[1].values, (Values{0, 0, 0, 3, 0}));
  EXPECT_TRUE(log.contains("bloom_load_model_internal: model_path: /m/a.bin, param_path: /m/a.param"));
  EXPECT_TRUE(log.contains("bloom_load_model_internal: total time: "));

  // Tear-down releases the model and the environment, and clears the handle.
  ASSERT_EQ(bloom_deinit_internal(&handle), 1);
  EXPECT_EQ(handle, nullptr);
  // live() counts models loaded since SetUp, so 0 shows that tear-down released the one model it
  // loaded.
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(npu_sim::env_calls().deinits, 1);
  EXPECT_TRUE(log.contains("bloom_deinit_internal: nolk_npu_deinit success"));
}

// Each case may arm one simulator step to fail with errno 7. It then calls one entry point, which
// must return 0, must write exactly the listed error lines and must leave no model loaded.
TEST_F(FlatApi, SingleModelFailuresAreNamed) {
  const struct {
    const char* name;
    const char* fault;
    // Only lambdas without captures convert to this plain function pointer, so every case builds
    // its own handle and descriptor vectors inside the lambda.
    int (*call)();
    Strings errors;
  } cases[] = {
      {"environment refused", "env_init",
       [] {
         void* h = nullptr;
         return bloom_load_model_internal(&h, "/m/a.bin", "/m/a.param", 0);
       },
       {"bloom_load_model_internal: nolk_npu_env_init failed, errno: 7"}},
      {"bloom load refused", "init",
       [] {
         void* h = nullptr;
         return bloom_load_model_internal(&h, "/m/a.bin", "/m/a.param", 0);
       },
       {"bloom_load_model_internal: nolk_npu_init failed, errno: 7"}},
      {"load refused", "init_common",
       [] {
         void* h = nullptr;
         return nolk_htp_load_model(&h, "/m/a.bin", "/m/a.param", 2);
       },
       {"nolk_htp_load_model: nolk_npu_init failed, errno: 7"}},
      {"release without handle", nullptr, [] { return nolk_htp_release_model(nullptr); },
       {"nolk_htp_release_model: input handle is nullptr"}},
      {"bloom deinit without handle", nullptr, [] { return bloom_deinit_internal(nullptr); },
       {"bloom_deinit_internal: input handle is nullptr"}},
      {"eval without handle", nullptr,
       [] {
         std::vector<int32_t> fds{3};
         return bloom_eval_internal(nullptr, &fds, &fds);
       },
       {"bloom_eval_internal: input argument is nullptr"}},
      {"eval without inputs", nullptr,
       [] {
         std::vector<int32_t> fds{3};
         // The address of a local int gives a non-null handle, so the refusal can come only from
         // the missing input list.
         int x = 0;
         return bloom_eval_internal(&x, nullptr, &fds);
       },
       {"bloom_eval_internal: input argument is nullptr"}},
      {"eval without outputs", nullptr,
       [] {
         std::vector<int32_t> fds{3};
         int x = 0;
         return bloom_eval_internal(&x, &fds, nullptr);
       },
       {"bloom_eval_internal: input argument is nullptr"}},
      {"exe_single without handle address", nullptr,
       [] {
         std::vector<int32_t> fds{3};
         return nolk_htp_exe_single(nullptr, &fds, &fds);
       },
       {"nolk_htp_exe_single: input argument is nullptr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator is reset for each case, so a fault armed or a call recorded in one case cannot
    // carry over into the next.
    npu_sim::reset();
    // The named step is armed with 1 and 7; 7 is the errno that the expected lines quote.
    if (c.fault) npu_sim::fail_next(c.fault, 1, 7);
    nolktest::LogCapture log;
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(error_lines(log), c.errors);
    EXPECT_EQ(live(), 0);
  }
}

TEST_F(FlatApi, LoadModelPassesTheWeightSharedOptionBlock) {
  nolktest::LogCapture log;
  void* handle = nullptr;
  ASSERT_EQ(nolk_htp_load_model(&handle, "/m/a.bin", "/m/a.param", 5), 1);
  auto loads = calls_of("nolk_npu_init_common");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].texts, (Strings{"/m/a.bin", "/m/a.param"}));
  // The two fixed zeros, then the 14 words: 1, the level, and 1 at word 10.
  EXPECT_EQ(loads[0].values, (Values{0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_TRUE(log.contains("nolk_htp_load_model: nolk_npu_init time: "));

  Buffers b;
  // exe_single takes the handle's address and passes both descriptor lists unchanged to
  // excute_common_usefd, which is recorded under the model's path.
  ASSERT_EQ(nolk_htp_exe_single(&handle, &b.ins, &b.outs), 1);
  auto runs = calls_of("nolk_npu_excute_common_usefd");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].model, "/m/a.bin");
  EXPECT_EQ(runs[0].values, (Values{0, 0}));
  EXPECT_EQ(runs[0].fds, (std::vector<std::vector<int32_t>>{b.ins, b.outs}));
  // This success line is written by bloom_eval_internal, which shows that exe_single runs through
  // it.
  EXPECT_TRUE(log.contains("bloom_eval_internal: nolk_npu_excute_common success"));

  // A refused run is logged twice: first by the inner eval, with errno 6, and then by exe_single.
  npu_sim::fail_next("excute_common", 1, 6);
  // The log is cleared so that error_lines sees only the next call.
  log.clear();
  EXPECT_EQ(nolk_htp_exe_single(&handle, &b.ins, &b.outs), 0);
  EXPECT_EQ(error_lines(log), (Strings{"bloom_eval_internal: nolk_npu_excute_common failed, errno: 6",
                                       "nolk_htp_exe_single: bloom_eval_internal failed"}));

  // A refused release keeps the handle; the next one clears it.
  npu_sim::fail_next("deinit_common", 1, 4);
  log.clear();
  EXPECT_EQ(nolk_htp_release_model(&handle), 0);
  EXPECT_EQ(error_lines(log), (Strings{"nolk_htp_release_model: nolk_npu_deinit_common failed, errno: 4"}));
  // The handle is kept after the refused release, which is what allows the second release to
  // succeed.
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(nolk_htp_release_model(&handle), 1);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(log.contains("nolk_htp_release_model: nolk_npu_deinit success"));
  // live() is back to 0 only after the second release.
  EXPECT_EQ(live(), 0);
}

// Loads the model at level 0 with a shared param path, then wraps the handle in a qnn_model named
// by the model path. From that point the record releases the model.
qnn_model loaded(const char* path) {
  void* handle = nullptr;
  EXPECT_EQ(nolk_htp_load_model(&handle, path, "/m/x.param", 0), 1);
  return qnn_model(handle, path);
}

TEST_F(FlatApi, QnnModelRegistersRunsExchangesAndReleases) {
  Buffers b;
  {
    qnn_model m = loaded("/m/a.bin");
    // Before register_tensors, run refuses with 0.
    EXPECT_EQ(m.run(), 0);  // nothing registered yet
    ASSERT_EQ(m.register_tensors(b.ins, b.outs), 1);
    // register_tensors keeps the input list in the record's input_fds.
    EXPECT_EQ(m.input_fds, b.ins);
    EXPECT_EQ(m.run(), 1);

    // Exchange lists are taken only non-empty and of equal length.
    m.set_exchange({b.in.getFd()}, {});
    EXPECT_EQ(m.exchange(), 0);
    m.set_exchange({b.in.getFd()}, {b.out.getFd()});
    EXPECT_EQ(m.exchange(), 1);
    auto ex = calls_of("nolk_npu_exchange_tensor");
    ASSERT_EQ(ex.size(), 1u);
    // Only the equal, non-empty pair reached the simulator. Its one recorded call carries both
    // one-element lists.
    EXPECT_EQ(ex[0].values, (Values{1}));
    EXPECT_EQ(ex[0].fds, (std::vector<std::vector<int32_t>>{b.ins, b.outs}));
    // The same lists give 0 when the simulator refuses the exchange.
    npu_sim::fail_next("exchange", 1, 2);
    EXPECT_EQ(m.exchange(), 0);
  }
  // The destructor deregisters before it releases.
  Strings names = call_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(Strings(names.end() - 2, names.end()),
            (Strings{"nolk_npu_deregister_ion_tensor", "nolk_npu_deinit_common"}));
  // Leaving the scope released the model, so nothing loaded since SetUp remains.
  EXPECT_EQ(live(), 0);

  // A refused release is logged with the model's name.
  nolktest::LogCapture log;
  {
    qnn_model m = loaded("/m/b.bin");
    // The fault is armed after loading, so the call refused is the deinit made by the destructor,
    // and that refusal appears only as the error line below.
    npu_sim::fail_next("deinit_common", 1, 9);
  }
  EXPECT_EQ(error_lines(log), (Strings{"~qnn_model: model /m/b.bin deinit failed"}));
}

TEST_F(FlatApi, QnnModelMoves) {
  Buffers b;
  qnn_model a = loaded("/m/a.bin");
  ASSERT_EQ(a.register_tensors(b.ins, b.outs), 1);
  qnn_model moved(std::move(a));
  // The moved-from record is emptied: its handle is null and its lists and name are empty. Its
  // destructor therefore has nothing to release.
  EXPECT_EQ(a.handle, nullptr);
  EXPECT_TRUE(a.input_fds.empty() && a.output_fds.empty() && a.name.empty());
  EXPECT_EQ(moved.name, "/m/a.bin");
  EXPECT_EQ(moved.input_fds, b.ins);

  // Assigning an empty model changes nothing.
  qnn_model empty;
  moved = std::move(empty);
  EXPECT_EQ(moved.name, "/m/a.bin");
  // One model is still loaded, so the move did not release the model or load it twice.
  EXPECT_EQ(live(), 1);

  // Assigning over a loaded model releases it first.
  qnn_model other = loaded("/m/c.bin");
  EXPECT_EQ(live(), 2);
  moved = std::move(other);
  EXPECT_EQ(moved.name, "/m/c.bin");
  // The descriptor lists come from other, which never registered any, so the lists of the released
  // model are gone.
  EXPECT_TRUE(moved.input_fds.empty());
  EXPECT_EQ(live(), 1);
  // The model that was overwritten is deinitialised exactly once.
  EXPECT_EQ(npu_sim::counters("/m/a.bin").deinits, 1);
}

TEST_F(FlatApi, ModelLists) {
  nolktest::LogCapture log;
  qnn_model_list list;
  const struct {
    const char* name;
    qnn_model_list* list;
    Strings models, params;
  } illegal[] = {
      {"no list", nullptr, {"/m/a.bin"}, {"/m/a.param"}},
      {"no paths", &list, {}, {}},
      {"unequal lengths", &list, {"/m/a.bin", "/m/b.bin"}, {"/m/a.param"}},
  };
  // All three malformed calls are refused with the same line. The check at the end of the loop
  // shows that none of them reached the simulator.
  for (const auto& c : illegal) {
    SCOPED_TRACE(c.name);
    log.clear();
    EXPECT_EQ(nolk_htp_load_multi_model(c.list, c.models, c.params, 0), 0);
    EXPECT_EQ(error_lines(log), (Strings{"nolk_htp_load_multi_model: illegal argument"}));
  }
  EXPECT_TRUE(npu_sim::flat_calls().empty());

  // A list of three paths and three params at level 4 loads in order. Both count and models.size()
  // become 3, and each record is named by its path.
  ASSERT_EQ(nolk_htp_load_multi_model(&list, {"/m/a.bin", "/m/b.bin", "/m/c.bin"},
                                      {"/m/a.param", "/m/b.param", "/m/c.param"}, 4),
            1);
  EXPECT_EQ(list.count, 3);
  ASSERT_EQ(list.models.size(), 3u);
  EXPECT_EQ(list.models[1].name, "/m/b.bin");
  auto loads = calls_of("nolk_npu_init_common");
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[2].texts, (Strings{"/m/c.bin", "/m/c.param"}));
  // The level again sits at value index 3 of each init_common call.
  EXPECT_EQ(loads[2].values[3], 4);

  // Released from the back.
  ASSERT_EQ(nolk_htp_release_multi_model(&list), 1);
  EXPECT_EQ(list.count, 0);
  EXPECT_TRUE(list.models.empty());
  Strings released;
  // The model names of the deinit_common calls are collected in the order they were recorded. This
  // shows that release runs from c back to a.
  for (const auto& c : calls_of("nolk_npu_deinit_common")) released.push_back(c.model);
  EXPECT_EQ(released, (Strings{"/m/c.bin", "/m/b.bin", "/m/a.bin"}));
  log.clear();
  // A null list is refused with its own error line.
  EXPECT_EQ(nolk_htp_release_multi_model(nullptr), 0);
  EXPECT_EQ(error_lines(log), (Strings{"nolk_htp_release_multi_model: input model is nullptr"}));

  // A failure keeps the models loaded before it.
  npu_sim::set_flat_call_hook([](const npu_sim::FlatCall& call) {
    if (call.fn == "nolk_npu_init_common" && call.model == "/m/a.bin") npu_sim::fail_next("init_common", 1, 5);
  });
  log.clear();
  EXPECT_EQ(nolk_htp_load_multi_model(&list, {"/m/a.bin", "/m/b.bin", "/m/c.bin"},
                                      {"/m/a.param", "/m/b.param", "/m/c.param"}, 4),
            0);
  EXPECT_EQ(error_lines(log), (Strings{"nolk_htp_load_model: nolk_npu_init failed, errno: 5",
                                       "nolk_htp_load_multi_model: nolk_htp_load_model: load /m/b.bin model failed"}));
  // Only a.bin stays in the list, and it stays loaded, so live() is 1.
  ASSERT_EQ(list.models.size(), 1u);
  EXPECT_EQ(list.models[0].name, "/m/a.bin");
  EXPECT_EQ(live(), 1);
  // The hook is removed so that it cannot affect later tests.
  npu_sim::set_flat_call_hook(nullptr);
}

}  // namespace
}  // namespace qel
