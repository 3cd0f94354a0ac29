/*
 * Implements the fixture and helpers shared by the flat API tests. SetUp resets the simulator,
 * takes its current live-handle count as the baseline that live() subtracts, and brings up the ION
 * environment. TearDown fails the test if the simulator recorded errors, then closes that
 * environment. The helpers filter the simulator's call record or a captured log, and build a small
 * per-layer cache.
 */
#include "tests/llm_backend/htp_flat/flat_test_support.h"

#include <android/log.h>

namespace qel {

void FlatApi::SetUp() {
  npu_sim::reset();
  live_base_ = npu_sim::live_handles();
  ASSERT_EQ(hvx_ion_env_init(CDSPRPC_LIB), 0);
}

void FlatApi::TearDown() {
  EXPECT_TRUE(npu_sim::errors().empty()) << testing::PrintToString(npu_sim::errors());
  hvx_ion_env_deinit(nullptr);
}

std::vector<npu_sim::FlatCall> calls_of(const std::string& fn) {
  std::vector<npu_sim::FlatCall> out;
  for (const auto& c : npu_sim::flat_calls())
    if (c.fn == fn) out.push_back(c);
  return out;
}

std::vector<std::string> call_names() {
  std::vector<std::string> out;
  for (const auto& c : npu_sim::flat_calls()) out.push_back(c.fn);
  return out;
}

std::vector<std::string> error_lines(const nolktest::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.priority == ANDROID_LOG_ERROR && line.tag == "_Q_llm_util-") out.push_back(line.text);
  return out;
}

// The cache and its geometry are given the same heads, width and layers. The window sets both
// max_sqlen and max_cache_len, and short_len is 1 in both.
kv_cache per_layer_cache(int layers, int heads, int head_dim, int window, int elem_size) {
  kv_cache c;
  c.n_heads = heads;
  c.width = heads * head_dim;
  c.n_layer = layers;
  c.elem_size = elem_size;
  c.short_len = 1;
  c.prefix_in_place = true;
  kv_geometry g;
  g.n_heads = heads;
  g.width = heads * head_dim;
  g.n_layer = layers;
  g.max_sqlen = g.max_cache_len = window;
  g.short_len = 1;
  EXPECT_TRUE(c.init_hex(g, 0, 0));
  return c;
}

}  // namespace qel
