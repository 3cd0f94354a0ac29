// Bounds on the sizes a model's parameters ask for: products of its numbers computed without overflow,
// and a cap on the key and value caches of all layers together.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace qel {

// The key and value caches of all layers together; parameters asking for more are refused.
constexpr int64_t kMaxCacheBytes = int64_t{4} << 30;

// Product of the factors; INT64_MAX when a factor is negative or the product overflows, so a bound on
// the result refuses both.
int64_t checked_product(std::initializer_list<int64_t> factors);

// True when `bytes` of caches for `layers` layers stay within kMaxCacheBytes; else logs why and is false.
bool cache_bytes_allowed(int64_t layers, int64_t bytes);

}  // namespace qel
