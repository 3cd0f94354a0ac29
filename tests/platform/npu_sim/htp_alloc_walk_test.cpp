// Every C entry of the HTP front that allocates, the flat model functions among them, walked over each
// of its allocations, one failing and then every one from there on: it answers with its code and its
// guard's line, or as a clean run. It lets no exception out, never ends the process, and a refused load
// leaves no model behind.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cdsprpc/rpcmem_record.h"
#include "nolk_npu_network.h"
#include "tests/platform/npu_sim/htp_hand_driver.h"
#include "tests/platform/npu_sim/sim_walks.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace npusimtest {
namespace {

using nolktest::AllocWalk;
using nolktest::walkAllocationsInBothModes;

// First in this program, so the simulator's state is first used inside the walked call: a refusal with
// its own line is still that refusal, whatever allocation fails. Each point runs in a process of its
// own, so that every point meets the state's making, not the first alone.
TEST(HtpFrontWalk, TheFirstCallOfTheProcessRefusesWithItsCode) {
  walkAllocationsInBothModes(first_call_walk("nolk_npu_excute_weights_shared(null)", [] {
    return nolk_npu_excute_weights_shared(nullptr, 0) == npu_sim::kCheckFailed ? 0 : 1;
  }));
}

TEST(HtpFrontWalk, Environment) {
  const char* runtime = "libQnnHtp_simulated_runtime.so";
  const char* dir = "/data/local/tmp/htp_walk_skel";
  AllocWalk w = entry_walk("nolk_npu_env_unsignedinit", [=] { return nolk_npu_env_unsignedinit(3, runtime, dir); });
  w.prepare = [] { npu_sim::reset(); };  // the record of the call before holds no strings
  w.afterwards = [=] {
    EXPECT_EQ(nolk_npu_env_unsignedinit(3, runtime, dir), 0);
    EXPECT_EQ(npu_sim::env_calls().dir, dir);
  };
  walkAllocationsInBothModes(w);

  for (AllocWalk quiet : {entry_walk("nolk_npu_env_deinit", [] { return nolk_npu_env_deinit(); }),
                          entry_walk("nolk_npu_version", [] { return *nolk_npu_version() ? 0 : 1; })}) {
    quiet.allocates_nothing = true;
    walkAllocationsInBothModes(quiet);
  }
}

struct HtpModel {
  npufixture::HtpModelConfig cfg;
  npufixture::HtpModelFiles files;
  std::vector<uint8_t> options = npufixture::htp_load_options(7);
  const char* params[2];
  int ids[2] = {0, 1};
  uint64_t slot = 0;

  explicit HtpModel(const std::string& name) {
    cfg.lora = true;
    files = npufixture::write_htp_model(npufixture::fixture_dir(name), cfg);
    params[0] = files.prefill_params[0].c_str();
    params[1] = files.kv_params[0].c_str();
  }
  int load(void** handle) {
    return nolk_npu_init_weights_shared(handle, files.bins[0].c_str(), 0, params, nullptr, options.data(), ids, 2,
                                        &slot, 25000000);
  }
};

// The load reads the serialized file's JSON and the graphs' descriptions; a LoRA file is JSON too.
TEST(HtpFrontWalk, ModelLoadLoraAndRelease) {
  npu_sim::reset();
  HtpModel model("htp_load_walk");
  void* handle = nullptr;
  {
    AllocWalk w = entry_walk("nolk_npu_init_weights_shared", [&] { return model.load(&handle); });
    w.prepare = [&] { handle = nullptr; };
    w.kept = nolktest::keep([] { return npu_sim::live_handles(); });
    w.on_refusal = [&] { EXPECT_EQ(handle, nullptr); };
    w.on_success = [&] {
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(nolk_npu_deinit_weights_shared(&handle), 0);
    };
    w.afterwards = [&] {
      ASSERT_EQ(model.load(&handle), 0);
      EXPECT_EQ(nolk_npu_deinit_weights_shared(&handle), 0);
    };
    walkAllocationsInBothModes(w);
  }
  ASSERT_EQ(model.load(&handle), 0);
  {
    const char* lora = model.files.loras[0].c_str();
    AllocWalk w = entry_walk("nolk_npu_init_apply_lora", [&] { return nolk_npu_init_apply_lora(handle, 1, lora, 0); });
    w.afterwards = [&] { EXPECT_EQ(nolk_npu_init_apply_lora(handle, 1, lora, 0), 0); };
    walkAllocationsInBothModes(w);
  }
  ASSERT_EQ(nolk_npu_deinit_weights_shared(&handle), 0);
  const int live = npu_sim::live_handles();
  AllocWalk w = entry_walk("nolk_npu_deinit_weights_shared", [&] { return nolk_npu_deinit_weights_shared(&handle); });
  w.prepare = [&] { ASSERT_EQ(model.load(&handle), 0); };
  w.allocates_nothing = true;  // the model's counters were made by its load
  w.on_success = [&] {
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(npu_sim::live_handles(), live);
  };
  walkAllocationsInBothModes(w);
  expect_only_memory_errors();
}

// Registration and execution of a prompt graph that ran cleanly once: running it again gives the same
// outputs.
TEST(HtpFrontWalk, RegistrationAndExecution) {
  npu_sim::reset();
  npufixture::HtpModelConfig cfg;
  const npufixture::HtpModelFiles files = npufixture::write_htp_model(npufixture::fixture_dir("htp_exec_walk"), cfg);
  HtpHandDriver driver(files, cfg);
  std::vector<int> next;
  ASSERT_EQ(driver.prefill({7, 30, 12}, &next), 0);
  void* handle = driver.handle(0);
  const HtpHandDriver::Registration r = driver.registration(0, 0);
  auto outputs = [&] {
    std::map<int, std::string> bytes;
    for (const ion_tensor_entry& e : r.outputs) bytes[e.fd] = npufixture::fd_bytes(e.fd);
    return bytes;
  };
  const std::map<int, std::string> clean = outputs();
  auto execute = [&] { return nolk_npu_excute_weights_shared(handle, 0); };
  auto register_graph = [&] {
    return nolk_npu_register_ion_tensor_fd_shared(handle, 0, r.inputs.data(), static_cast<int>(r.inputs.size()),
                                                  r.outputs.data(), static_cast<int>(r.outputs.size()));
  };
  auto deregister_graph = [&] { return nolk_npu_deregister_ion_tensor_fd_shared_common(handle, 0, 0); };
  {
    AllocWalk w = entry_walk("nolk_npu_excute_weights_shared", execute);
    w.on_success = [&] { EXPECT_EQ(outputs(), clean); };
    w.afterwards = [&] {
      ASSERT_EQ(execute(), 0);
      EXPECT_EQ(outputs(), clean);
    };
    walkAllocationsInBothModes(w);
  }
  {
    AllocWalk w = entry_walk("nolk_npu_register_ion_tensor_fd_shared", register_graph);
    w.prepare = [&] { ASSERT_EQ(deregister_graph(), 0); };
    w.afterwards = [&] {
      ASSERT_EQ(deregister_graph(), 0);
      ASSERT_EQ(register_graph(), 0);
      ASSERT_EQ(execute(), 0);
      EXPECT_EQ(outputs(), clean);
    };
    walkAllocationsInBothModes(w);
  }
  AllocWalk w = entry_walk("nolk_npu_deregister_ion_tensor_fd_shared_common", deregister_graph);
  w.allocates_nothing = true;
  w.afterwards = [&] { ASSERT_EQ(register_graph(), 0); };
  walkAllocationsInBothModes(w);
  expect_only_memory_errors();
}

// The flat model functions record every call; a refused load hands out no handle.
TEST(HtpFrontWalk, FlatModelFunctions) {
  npu_sim::reset();
  void* in = rpcmem_alloc(25, 1, 256);
  void* out = rpcmem_alloc(25, 1, 256);
  ASSERT_TRUE(in && out);
  const std::vector<int32_t> ins{rpcmem_to_fd(in)}, outs{rpcmem_to_fd(out)};
  const char* model = "/data/local/tmp/flat_walk/model_part_1.bin";
  const char* param = "/data/local/tmp/flat_walk/model_part_1.param";
  int32_t options[14] = {1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  void* loaded = nullptr;
  ASSERT_EQ(nolk_npu_init(&loaded, model, 0, param, 0, 0, 3, 0), 0);
  void* handle = nullptr;
  auto init = [&] { return nolk_npu_init(&handle, model, 0, param, 0, 0, 3, 0); };

  std::vector<AllocWalk> walks;
  walks.push_back(entry_walk("nolk_npu_env_init", [] { return nolk_npu_env_init(3, "libQnnHtp.so", nullptr); }));
  for (AllocWalk load : {entry_walk("nolk_npu_init", init), entry_walk("nolk_npu_init_common", [&] {
                           return nolk_npu_init_common(&handle, model, 0, param, 0, options);
                         })}) {
    load.prepare = [&] { handle = nullptr; };
    load.kept = nolktest::keep([] { return npu_sim::live_handles(); });
    load.on_refusal = [&] { EXPECT_EQ(handle, nullptr); };
    load.on_success = [&] { EXPECT_EQ(nolk_npu_deinit_common(&handle), 0); };
    walks.push_back(load);
  }
  const int live = npu_sim::live_handles();
  AllocWalk release = entry_walk("nolk_npu_deinit_common", [&] { return nolk_npu_deinit_common(&handle); });
  release.prepare = [&] { ASSERT_EQ(init(), 0); };
  release.on_success = [&] {
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(npu_sim::live_handles(), live);
  };
  walks.push_back(release);
  walks.push_back(entry_walk("nolk_npu_excute_common_usefd",
                             [&] { return nolk_npu_excute_common_usefd(loaded, 0, &ins, 0, &outs); }));
  walks.push_back(
      entry_walk("nolk_npu_register_ion_tensor", [&] { return nolk_npu_register_ion_tensor(loaded, &ins, &outs); }));
  AllocWalk deregister =
      entry_walk("nolk_npu_deregister_ion_tensor", [&] { return nolk_npu_deregister_ion_tensor(loaded); });
  deregister.prepare = [&] { ASSERT_EQ(nolk_npu_register_ion_tensor(loaded, &ins, &outs), 0); };
  walks.push_back(deregister);
  walks.push_back(entry_walk("nolk_npu_exchange_tensor",
                             [&] { return nolk_npu_exchange_tensor(loaded, ins.data(), outs.data(), 1); }));
  for (const AllocWalk& w : walks) walkAllocationsInBothModes(w);

  EXPECT_EQ(nolk_npu_deinit_common(&loaded), 0);
  rpcmem_free(in);
  rpcmem_free(out);
  expect_only_memory_errors();
}

}  // namespace
}  // namespace npusimtest
