// Shared set-up of the flat model API tests: a fresh simulator and ION environment per test, and
// views of the calls the HTP front recorded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm_backend/htp/htp_flat_api.h"
#include "npu_sim/sim_control.h"
#include "tests/support/log_capture.h"

namespace qel {

class FlatApi : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Models loaded in the simulator since this test began (models a refused release left loaded in an
  // earlier test stay counted by the simulator).
  int live() const { return npu_sim::live_handles() - live_base_; }

 private:
  int live_base_ = 0;
};

// The folder the tests' flat model sets are loaded from.
inline const std::string kFlatModelDir = "/models/flat";

// The recorded calls of function `fn`, in order.
std::vector<npu_sim::FlatCall> calls_of(const std::string& fn);
// The function names of every recorded call, in order.
std::vector<std::string> call_names();
// Error lines written under the backend tag.
std::vector<std::string> error_lines(const nolktest::LogCapture& log);

// A per-layer cache of `layers` layers of `heads` x `head_dim` over `window` positions, one byte per
// element.
kv_cache per_layer_cache(int layers, int heads, int head_dim, int window, int elem_size = 1);

}  // namespace qel
