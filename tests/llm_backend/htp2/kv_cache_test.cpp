/*
 * Checks how kv_cache sizes and allocates its ion buffers. init_compact makes one buffer each for
 * keys, values and their short rows, spanning all layers. init_hex makes one per layer, plus
 * prefix-out buffers when prefix_in_place is false. Both take a geometry and two overrides that
 * can reset max_cache_len. A re-init frees the previous buffers first and a failed init leaves
 * none, which the tests check through rpcmem_stats' live count.
 */
#include "llm_backend/htp/kv_cache.h"

#include <gtest/gtest.h>

#include "cdsprpc/rpcmem_record.h"
#include "tests/support/log_capture.h"

namespace qel {
namespace {

class KvCache : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hvx_ion_env_init(CDSPRPC_LIB), 0); }
  void TearDown() override { hvx_ion_env_deinit(nullptr); }
};

// The 3B preset: 4 heads of 128 over a 512-wide layer, 32 layers, one byte per element.
kv_cache preset_3b() {
  kv_cache c;
  c.max_sqlen = 1024;
  c.n_heads = 4;
  c.width = 512;
  c.n_layer = 32;
  c.max_cache_len = 1024;
  c.n_threads = 4;
  c.elem_size = 1;
  c.short_len = 1;
  c.prefix_in_place = true;
  return c;
}

// Sets the sequence length and the cache length to the same value.
kv_geometry window(int32_t len, int32_t short_len, uint8_t zero_copy) {
  kv_geometry g;
  g.max_sqlen = g.max_cache_len = len;
  g.short_len = short_len;
  g.zero_copy = zero_copy;
  return g;
}

TEST_F(KvCache, CompactSizes) {
  const struct {
    const char* what;
    int32_t n_heads, width, len, short_len;
    uint8_t zero_copy;
    int32_t base, pad;
    int32_t max_cache_len;
    uint64_t k, v, shrt;
  } cases[] = {
      {"3B zero-copy", 4, 512, 1024, 128, 1, 0, 0, 1024, 32ull * 513 * 1024, 32ull * 640 * 1024, 32ull * 128 * 512},
      {"3B without zero-copy", 4, 512, 1024, 1, 0, 0, 0, 1024, 32ull * 512 * 1024, 32ull * 512 * 1024, 32ull * 512},
      {"no heads: value slack 0", 0, 512, 1024, 1, 1, 0, 0, 1024, 32ull * 513 * 1024, 32ull * 512 * 1024, 32ull * 512},
      {"overrides", 4, 512, 1024, 1, 1, 512, 16, 528, 32ull * 513 * 528, 32ull * 640 * 528, 32ull * 512},
  };
  // Sizes are in bytes at one byte per element. Zero-copy keys take width + 1 = 513 columns per
  // layer, and values take 640 for 4 heads over 512; without zero-copy both take 512. Short
  // buffers hold short_len rows of 512 per layer, 128 x 512 in the first case.
  for (const auto& c : cases) {
    kv_cache cache = preset_3b();
    cache.n_heads = c.n_heads;
    cache.width = c.width;
    ASSERT_TRUE(cache.init_compact(window(c.len, c.short_len, c.zero_copy), c.base, c.pad)) << c.what;
    // In the overrides case, base 512 and pad 16 make max_cache_len 528 and the sizes follow it,
    // while max_sqlen keeps the window's 1024.
    EXPECT_EQ(cache.max_cache_len, c.max_cache_len) << c.what;
    EXPECT_EQ(cache.max_sqlen, c.len) << c.what;
    EXPECT_EQ(cache.short_len, c.short_len) << c.what;
    // Compact mode keeps one buffer per list, covering all 32 layers.
    ASSERT_EQ(cache.k_cache_.size(), 1u);
    ASSERT_EQ(cache.v_short_.size(), 1u);
    EXPECT_EQ(cache.k_cache_[0].size(), c.k) << c.what;
    EXPECT_EQ(cache.v_cache_[0].size(), c.v) << c.what;
    EXPECT_EQ(cache.k_short_[0].size(), c.shrt) << c.what;
    EXPECT_EQ(cache.v_short_[0].size(), c.shrt) << c.what;
    // With prefix_in_place set, the prefix-out lists stay empty.
    EXPECT_TRUE(cache.k_prefix_out_.empty());
    EXPECT_NE(cache.k_cache_[0].getPtr(), nullptr);
  }
}

TEST_F(KvCache, PerLayerSizesAndPrefixOut) {
  for (bool in_place : {true, false}) {
    kv_cache cache = preset_3b();
    cache.n_layer = 3;
    cache.prefix_in_place = in_place;
    // init_hex gives each of the 3 layers its own buffers: key 513 x 64, value 640 x 64, short 4
    // rows x 512.
    ASSERT_TRUE(cache.init_hex(window(64, 4, 1), 0, 0));
    ASSERT_EQ(cache.k_cache_.size(), 3u);
    EXPECT_EQ(cache.k_cache_[2].size(), 513u * 64);
    EXPECT_EQ(cache.v_cache_[2].size(), 640u * 64);
    EXPECT_EQ(cache.k_short_[1].size(), 4u * 512);
    // Prefix-out buffers exist only when prefix_in_place is false, one per layer; the value one is
    // 512 x 64, without slack.
    EXPECT_EQ(cache.k_prefix_out_.size(), in_place ? 0u : 3u);
    if (!in_place) {
      EXPECT_EQ(cache.v_prefix_out_[0].size(), 512u * 64);
    }
  }
  kv_cache none = preset_3b();
  none.n_layer = 0;
  // Zero layers is not an error: init succeeds and makes no buffers.
  EXPECT_TRUE(none.init_hex(window(64, 1, 0), 0, 0));
  EXPECT_TRUE(none.k_cache_.empty());
}

TEST_F(KvCache, SecondInitFreesTheFirst) {
  const int live = rpcmem_stats().live;
  kv_cache cache = preset_3b();
  ASSERT_TRUE(cache.init_compact(window(128, 1, 1), 0, 0));
  // Four live allocations: key, value and the two short buffers.
  EXPECT_EQ(rpcmem_stats().live, live + 4);
  ASSERT_TRUE(cache.init_compact(window(256, 1, 1), 0, 0));
  // Re-initialising frees the first four, so the count stays the same.
  EXPECT_EQ(rpcmem_stats().live, live + 4);
  EXPECT_EQ(cache.k_cache_[0].size(), 32u * 513 * 256);
  ASSERT_TRUE(cache.init_hex(window(16, 1, 0), 0, 0));
  // Per-layer mode over 32 layers makes four buffers per layer, 128 in all, and replaces the
  // compact four.
  EXPECT_EQ(rpcmem_stats().live, live + 4 * 32);
}

TEST_F(KvCache, FailedAllocationLeavesNoBuffers) {
  nolktest::LogCapture log;
  const int live = rpcmem_stats().live;
  kv_cache cache = preset_3b();
  ASSERT_TRUE(cache.init_compact(window(128, 1, 1), 0, 0));
  // A window this long needs more than 4 GiB of keys: refused, and the earlier buffers are gone.
  EXPECT_FALSE(cache.init_compact(window(1 << 20, 1, 1), 0, 0));
  EXPECT_TRUE(log.contains("init_compact: not enough memory space for ion buffer")) << log.dump();
  EXPECT_TRUE(cache.k_cache_.empty() && cache.v_cache_.empty() && cache.k_short_.empty() && cache.v_short_.empty());
  // Failure frees even the buffers of the successful init above, so the live count returns to
  // where it started.
  EXPECT_EQ(rpcmem_stats().live, live);

  cache.elem_size = 4096;
  cache.n_layer = 2;
  // The per-layer init fails at layer 0, logs 536870912 = 512 x 2^20 bytes, and leaves no buffers.
  EXPECT_FALSE(cache.init_hex(window(1 << 20, 1, 0), 0, 0));
  EXPECT_TRUE(log.contains("init_hex: layer[0], cannot alloc 536870912 bytes ion buffer")) << log.dump();
  EXPECT_TRUE(cache.k_cache_.empty());

  hvx_ion_env_deinit(nullptr);
  kv_cache unloaded = preset_3b();
  // With the library unloaded, init_compact fails.
  EXPECT_FALSE(unloaded.init_compact(window(128, 1, 1), 0, 0));
}

TEST_F(KvCache, GettersReturnTheFirstBuffersInOrder) {
  nolktest::LogCapture log;
  kv_cache cache = preset_3b();
  // Before init there are no buffers, so the getter returns an empty list.
  EXPECT_TRUE(cache.get_full_length_ion_compact(0, 1, false).empty());  // before initialisation
  ASSERT_TRUE(cache.init_compact(window(128, 1, 1), 0, 0));
  IonBuffer* k = &cache.k_cache_[0];
  IonBuffer* v = &cache.v_cache_[0];
  // Compact getters return the single key and value buffers for any valid layer range; true swaps
  // the order to value first.
  EXPECT_EQ(cache.get_full_length_ion_compact(4, 8, false), (std::vector<IonBuffer*>{k, v}));
  EXPECT_EQ(cache.get_full_length_ion_compact(4, 8, true), (std::vector<IonBuffer*>{v, k}));
  // With the prefix kept in place, the prefix-out getter returns the cache buffers themselves.
  EXPECT_EQ(cache.get_prefix_out_ion_compact(0, 1, true), (std::vector<IonBuffer*>{v, k}));
  EXPECT_EQ(cache.get_short_length_ion_compact(0, 1, true),
            (std::vector<IonBuffer*>{&cache.v_short_[0], &cache.k_short_[0]}));
  // An empty or reversed range returns an empty list and logs both ends.
  EXPECT_TRUE(cache.get_short_length_ion_compact(3, 3, false).empty());
  EXPECT_TRUE(log.contains("get_short_length_ion_compact: input begin(3) >= end(3)"));
  EXPECT_TRUE(cache.get_full_length_ion_compact(5, 2, false).empty());
  EXPECT_TRUE(log.contains("get_full_length_ion_compact: input begin(5) >= end(2)"));
}

}  // namespace
}  // namespace qel
