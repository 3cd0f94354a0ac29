// Call contracts of the HTP front: loading a weight-shared set, registration rules and the checks an
// execution makes before it reads anything.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "cdsprpc/rpcmem_record.h"
#include "core/param_file.h"
#include "nolk_npu_network.h"
#include "npu_sim/sim_control.h"
#include "tests/support/npu_fixture/fixture_files.h"
#include "tests/support/npu_fixture/htp_model_writer.h"

namespace {

using npufixture::HtpModelFiles;
using npufixture::HtpModelConfig;

// The tests compare the recorded last_load_options with a fresh call, so equal perf must give
// equal bytes.
std::vector<uint8_t> options(uint32_t perf) { return npufixture::htp_load_options(perf); }

// The first model part of the default fixture loaded, with one rpcmem buffer per tensor of its prefill
// graph.
struct Loaded {
  HtpModelConfig cfg;
  HtpModelFiles files;
  void* handle = nullptr;
  // The parsed prefill graph description; it supplies each tensor's byte size for the buffers.
  npu_sim::ParamGraph prefill;
  // Owns every rpcmem buffer; in and out hold the same buffers' fds in graph order.
  std::vector<void*> mem;
  std::vector<ion_tensor_entry> in, out;

  // EXPECT rather than ASSERT, because a constructor cannot abort the test; a failed load leaves
  // handle null.
  Loaded() {
    files = npufixture::write_htp_model(npufixture::fixture_dir("htp_contract"), cfg);
    EXPECT_EQ(load(options(7)), 0);
    std::string error;
    EXPECT_TRUE(npu_sim::parse_param_file(files.prefill_params[0], &prefill, &error)) << error;
    for (auto* list : {&prefill.inputs, &prefill.outputs})
      for (const auto& t : *list) {
        // Each buffer is exactly the tensor's size, with offset 0, so the unmodified entries pass
        // the offset and size rules the registration cases break.
        void* p = rpcmem_alloc(25, 1, static_cast<int>(t.bytes()));
        mem.push_back(p);
        (list == &prefill.inputs ? in : out).push_back({rpcmem_to_fd(p), 0, static_cast<int32_t>(t.bytes())});
      }
  }
  // Released only while handle is set, so a test that deinitialized the model itself does not
  // release it twice.
  ~Loaded() {
    if (handle) nolk_npu_deinit_weights_shared(&handle);
    for (void* p : mem) rpcmem_free(p);
  }
  // zero=0 and ids {0, 1} are the accepted values; the refusal cases change one argument at a
  // time.
  int load(const std::vector<uint8_t>& opts, int zero = 0, std::vector<int> ids = {0, 1}) {
    const char* params[2] = {files.prefill_params[0].c_str(), files.kv_params[0].c_str()};
    uint64_t slot = 0;
    return nolk_npu_init_weights_shared(&handle, files.bins[0].c_str(), zero, params, nullptr, opts.data(),
                                        ids.data(), 2, &slot, 25000000);
  }
  int reg() { return nolk_npu_register_ion_tensor_fd_shared(handle, 0, in.data(), in.size(), out.data(), out.size()); }
};

TEST(HtpLoad, ChecksTheFixedArgumentsAndCountsTheLoad) {
  npu_sim::reset();
  Loaded m;
  ASSERT_NE(m.handle, nullptr);
  EXPECT_EQ(npu_sim::counters(m.files.bins[0]).loads, 1);
  EXPECT_EQ(npu_sim::last_power(), 7);
  EXPECT_EQ(npu_sim::last_load_options(), options(7));
  struct Case {
    const char* name;
    std::vector<uint8_t> opts;
    int zero;
    std::vector<int> ids;
  } cases[] = {{"first option word", [] { auto o = options(7); o[0] = 2; return o; }(), 0, {0, 1}},
               {"option word 40", [] { auto o = options(7); o[40] = 0; return o; }(), 0, {0, 1}},
               {"stray option byte", [] { auto o = options(7); o[20] = 1; return o; }(), 0, {0, 1}},
               {"zero argument", options(7), 1, {0, 1}},
               {"graph ids", options(7), 0, {1, 0}}};
  for (const Case& c : cases) {
    // The loaded model's handle is kept aside so a refused load cannot replace it and it is still
    // released at the end.
    void* before = m.handle;
    m.handle = nullptr;
    EXPECT_NE(m.load(c.opts, c.zero, c.ids), 0) << c.name;
    EXPECT_EQ(m.handle, nullptr) << c.name;
    m.handle = before;
  }
  // The armed failure's code 3 must reach the caller unchanged.
  npu_sim::fail_next("init_weights_shared", 1, 3);
  void* keep = m.handle;
  EXPECT_EQ(m.load(options(7)), 3) << "an injected failure code reaches the caller";
  // Restored because the refused load writes through m.handle.
  m.handle = keep;
  EXPECT_EQ(nolk_npu_deinit_weights_shared(&m.handle), 0);
  EXPECT_EQ(m.handle, nullptr);
  EXPECT_EQ(npu_sim::counters(m.files.bins[0]).deinits, 1);
}

TEST(HtpLoad, EnvironmentCallsAreRecorded) {
  npu_sim::reset();
  EXPECT_EQ(nolk_npu_env_unsignedinit(3, "/odm/lib64/npuhw/qnnv3/libQnnHtp.so", "/odm/lib64/npuhw/qnnv3"), 0);
  npu_sim::fail_next("env", 1, 5);
  // Even the failed call is recorded: runtime becomes "x" and calls counts 2.
  EXPECT_EQ(nolk_npu_env_unsignedinit(3, "x", "y"), 5);
  EXPECT_EQ(nolk_npu_env_deinit(), 0);
  npu_sim::EnvCall env = npu_sim::env_calls();
  EXPECT_EQ(env.backend, 3);
  EXPECT_EQ(env.runtime, "x");
  EXPECT_EQ(env.calls, 2);
  EXPECT_EQ(env.deinits, 1);
}

TEST(HtpLoad, VersionStringIsSettable) {
  npu_sim::reset();
  EXPECT_STREQ(nolk_npu_version(), "1.0.2.2");
  npu_sim::set_htp_version("1.0.1.5");
  EXPECT_STREQ(nolk_npu_version(), "1.0.1.5");
  // Reset again so later tests in the process see the default version string.
  npu_sim::reset();
}

struct RegCase {
  const char* name;
  std::function<int(Loaded&)> call;
  const char* error;
};

// Makes gtest print a case by its name rather than by its bytes.
void PrintTo(const RegCase& c, std::ostream* os) { *os << c.name; }

class HtpRegistration : public ::testing::TestWithParam<RegCase> {};

TEST_P(HtpRegistration, RefusesAndSaysWhy) {
  npu_sim::reset();
  Loaded m;
  EXPECT_NE(GetParam().call(m), 0);
  // Each case must fail and leave an error containing the given substring; the first recorded
  // error is printed when none matches.
  EXPECT_TRUE(npu_sim::has_error(GetParam().error)) << (npu_sim::errors().empty() ? "no error" : npu_sim::errors()[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HtpRegistration,
    ::testing::Values(
        RegCase{"count_mismatch",
                [](Loaded& m) {
                  // One input fewer than the graph declares.
                  return nolk_npu_register_ion_tensor_fd_shared(m.handle, 0, m.in.data(), m.in.size() - 1, m.out.data(),
                                                                m.out.size());
                },
                "do not match the graph's"},
        RegCase{"registered_twice", [](Loaded& m) { return m.reg() ? 0 : m.reg(); }, "registered again"},
        RegCase{"offset_past_the_buffer",
                [](Loaded& m) {
                  // With the size still the whole buffer, offset 2 runs past its end.
                  m.in[1].buffer_offset = 2;
                  return m.reg();
                },
                "exceeds the buffer"},
        RegCase{"size_not_the_buffers",
                [](Loaded& m) {
                  m.in[0].size += 4096;
                  return m.reg();
                },
                "is not the buffer's"},
        RegCase{"not_a_shared_buffer",
                [](Loaded& m) {
                  // Fd 0 is not an rpcmem buffer.
                  m.in[0].fd = 0;
                  return m.reg();
                },
                "is not a live shared buffer"},
        RegCase{"executed_unregistered", [](Loaded& m) { return nolk_npu_excute_weights_shared(m.handle, 1); },
                "executed without registered tensors"},
        RegCase{"executed_after_inputs_dropped",
                [](Loaded& m) {
                  // Mode 1 drops only the inputs; a failed setup returns 0 so the case fails.
                  if (m.reg() || nolk_npu_deregister_ion_tensor_fd_shared_common(m.handle, 0, 1)) return 0;
                  return nolk_npu_excute_weights_shared(m.handle, 0);
                },
                "executed without registered tensors"},
        RegCase{"freed_buffer",
                [](Loaded& m) {
                  if (m.reg()) return 0;
                  // The buffer is freed after registration, so the liveness check happens at
                  // execution; nulling it keeps the destructor from freeing it again.
                  rpcmem_free(m.mem[0]);
                  m.mem[0] = nullptr;
                  return nolk_npu_excute_weights_shared(m.handle, 0);
                },
                "is not a live shared buffer"}),
    [](const ::testing::TestParamInfo<RegCase>& info) { return std::string(info.param.name); });

TEST(HtpRegistration, InputsOnlyDeregistrationKeepsOutputs) {
  npu_sim::reset();
  Loaded m;
  ASSERT_EQ(m.reg(), 0);
  // Mode 1 drops the inputs only.
  ASSERT_EQ(nolk_npu_deregister_ion_tensor_fd_shared_common(m.handle, 0, 1), 0);
  // Inputs again with no outputs: the earlier outputs stay, so the graph runs (an empty prompt).
  ASSERT_EQ(nolk_npu_register_ion_tensor_fd_shared(m.handle, 0, m.in.data(), m.in.size(), nullptr, 0), 0);
  // Fresh buffers are zero: every row is padding and every mask value (raw 0) is -100, masked.
  EXPECT_EQ(nolk_npu_excute_weights_shared(m.handle, 0), 0) << (npu_sim::errors().empty() ? "" : npu_sim::errors()[0]);
  // Mode 0 drops inputs and outputs, so a later inputs-only registration has no outputs.
  ASSERT_EQ(nolk_npu_deregister_ion_tensor_fd_shared_common(m.handle, 0, 0), 0);
  ASSERT_EQ(nolk_npu_register_ion_tensor_fd_shared(m.handle, 0, m.in.data(), m.in.size(), nullptr, 0), 0);
  EXPECT_NE(nolk_npu_excute_weights_shared(m.handle, 0), 0) << "a full deregistration drops the outputs";
}

}  // namespace

namespace {

// A graph description cut short lists fewer tensors than its header declares: the load is refused,
// whether the cut falls between tensor blocks or inside one.
TEST(HtpLoad, RefusesATruncatedGraphDescription) {
  npu_sim::reset();
  const HtpModelConfig cfg;
  const HtpModelFiles files = npufixture::write_htp_model(npufixture::fixture_dir("htp_truncated"), cfg);
  const std::string whole = npufixture::read_file(files.prefill_params[0]);
  npu_sim::ParamGraph graph;
  std::string error;
  ASSERT_TRUE(npu_sim::parse_param_file(files.prefill_params[0], &graph, &error)) << error;
  // The last "***" starts the final tensor block; the cuts fall at it, inside it, and before the
  // closing "end" line.
  const size_t last_block = whole.rfind("***");
  const struct {
    const char* name;
    size_t length;
  } cuts[] = {{"before the last tensor", last_block},
              {"inside the last tensor", last_block + 40},
              {"without the last end line", whole.rfind("end\n")}};
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    // Written to a separate file so the fixture's own description stays whole for other loads.
    const std::string path = files.prefill_params[0] + ".cut";
    npufixture::write_file(path, whole.substr(0, c.length));
    // The parser refuses each cut file, and the load using it must also fail and leave handle
    // null.
    EXPECT_FALSE(npu_sim::parse_param_file(path, &graph, &error));
    const char* params[2] = {path.c_str(), files.kv_params[0].c_str()};
    const std::vector<uint8_t> opts = options(7);
    const int ids[2] = {0, 1};
    void* handle = nullptr;
    uint64_t slot = 0;
    EXPECT_NE(nolk_npu_init_weights_shared(&handle, files.bins[0].c_str(), 0, params, nullptr, opts.data(), ids, 2,
                                           &slot, 25000000),
              0);
    EXPECT_EQ(handle, nullptr);
  }
}

}  // namespace
