// The DSP stub walked over each of its allocations, one failing and then every one from there on: an
// engine is made or not, and an init keeps its copies of the net's blobs or is refused (-1 and its line)
// with the engine as it was, never with an exception.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nolk_hexagon_stub.h"
#include "tests/support/alloc_walk.h"

namespace {

using nolktest::AllocWalk;
using nolktest::walkAllocationsInBothModes;

TEST(HexagonStubWalk, EngineCreation) {
  void* engine = nullptr;
  AllocWalk w;
  w.call = "create_nolk_dsp_engine";
  w.run = [&] { return (engine = create_nolk_dsp_engine()) ? 0 : 1; };
  w.on_success = [&] { EXPECT_EQ(nolk_dsp_release(engine), 0); };
  walkAllocationsInBothModes(w);
}

TEST(HexagonStubWalk, InitKeepsTheBlobsOrLeavesTheEngineAsItWas) {
  void* engine = create_nolk_dsp_engine();
  ASSERT_NE(engine, nullptr);
  // The parameter blob is longer than a string holds in place, so reading it allocates.
  const std::string before = "forward=0 release=0 # the engine as it was before the walked init";
  const std::string param = "forward=0 release=0 # the blobs of the net under test, copied by init";
  const std::vector<uint8_t> bin(48, 3), input(8, 10);
  auto forward = [&] {
    std::vector<uint8_t> out(8);
    const int rc = nolk_dsp_forward_single_in_single_out(engine, input.data(), 0, 8, out.data(), 0, 8);
    return rc == 0 ? out : std::vector<uint8_t>{};
  };
  const std::vector<uint8_t> bin_before(16, 1);
  AllocWalk w;
  w.call = "nolk_dsp_init";
  w.prepare = [&] {
    ASSERT_EQ(nolk_dsp_init(engine, before.data(), static_cast<int>(before.size()), bin_before.data(), 16), 0);
  };
  w.run = [&] {
    return nolk_dsp_init(engine, param.data(), static_cast<int>(param.size()), bin.data(), static_cast<int>(bin.size()));
  };
  w.refusal_codes = {-1};
  w.refusal_lines = {"nolk_dsp_init: out of memory"};
  w.kept = nolktest::keep(forward);
  w.on_success = [&] { EXPECT_EQ(forward(), std::vector<uint8_t>(8, 13)); };
  walkAllocationsInBothModes(w);
  EXPECT_EQ(nolk_dsp_release(engine), 0);
}

}  // namespace
