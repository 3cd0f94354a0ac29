/*
 * Produces the fuzz inputs. `mutate` applies one to four byte edits to a copy of a seed.
 * `mutateJson` edits values of the parsed JSON and falls back to byte edits. `fuzz` feeds the
 * seeds, then their mutations, to a parser and times each call. Every choice comes from the one
 * seeded generator inside `Mutator`, so the same seed and seed files give the same inputs in the
 * same order.
 */
#include "tests/support/fuzz/mutator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

namespace nolktest {

namespace {

// Values at the edges of the integer types a file may store: sizes, counts, offsets and their overflows.
const int64_t kBoundaries[] = {0,          1,          -1,       2,         4,         0x7F,        0x80,
                               0xFF,       0x100,      0x7FFF,   0x8000,    0xFFFF,    0x10000,     INT_MAX,
                               INT_MIN,    UINT_MAX,   1 << 20,  1 << 28,   1 << 30,   INT64_MAX,   INT64_MIN};

}  // namespace

// XORs one of the eight bits of one byte, so the length never changes; an empty input is left as
// it was.
void Mutator::flipBit(std::string& bytes) {
  if (bytes.empty()) return;
  bytes[below(bytes.size())] ^= static_cast<char>(1u << below(8));
}

// Writes the value's lowest 1, 2, 4 or 8 bytes at an offset that keeps the write inside the
// string: for 5 bytes and width 4, the offset is 0 or 1. Inputs shorter than the width are left
// unchanged.
void Mutator::writeBoundary(std::string& bytes) {
  const int64_t value = kBoundaries[below(sizeof(kBoundaries) / sizeof(kBoundaries[0]))];
  const size_t widths[] = {1, 2, 4, 8};
  const size_t width = widths[below(4)];
  if (bytes.size() < width) return;
  std::memcpy(&bytes[below(bytes.size() - width + 1)], &value, width);  // little-endian low bytes
}

void Mutator::truncate(std::string& bytes) { bytes.resize(below(bytes.size() + 1)); }

// Half the time, when there are bytes to copy, a run of the input is inserted at any position;
// substr stops at the end, so a run starting near the end is shorter than n. Otherwise n bytes are
// appended, each the low byte of a generator draw.
void Mutator::extend(std::string& bytes) {
  const size_t n = 1 + below(64);
  if (!bytes.empty() && rng_() % 2 == 0) {
    const size_t from = below(bytes.size());
    bytes.insert(below(bytes.size() + 1), bytes.substr(from, n));  // a repeated run of the file itself
    return;
  }
  for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(rng_()));
}

std::string Mutator::mutate(const std::string& seed) {
  std::string bytes = seed;
  const size_t steps = 1 + below(4);
  for (size_t i = 0; i < steps; ++i) {
    // Of the eight outcomes, three flip a bit, three write a boundary, one truncates and one
    // extends.
    switch (below(8)) {
      case 0: case 1: case 2: flipBit(bytes); break;
      case 3: case 4: case 5: writeBoundary(bytes); break;
      case 6: truncate(bytes); break;
      default: extend(bytes); break;
    }
  }
  return bytes;
}

template <typename Json>
void Mutator::mutateValue(Json& root) {
  // Every value of the document, by a walk that lists containers before their elements.
  std::vector<Json*> values{&root};
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i]->is_structured()) {
      for (auto& element : *values[i]) values.push_back(&element);
    }
  }
  Json& target = *values[below(values.size())];
  const Json replacements[] = {0,  -1, 1,     INT_MAX, INT_MIN, INT64_MAX, 1u << 31, 1 << 20, 0.0, -1.5, 1e300,
                               "", ".", "..", "/",     "sub/",  nullptr,   true,     Json::array(), Json::object()};
  // Draws 0 and 1 try the container edits, and 2 and 3 go straight to the value edit. A case that
  // does not fit its target falls through. Case 0 on an array edits the array, and a scalar or an
  // empty container always reaches the value edit.
  switch (below(4)) {
    case 0:
      if (target.is_object() && !target.empty()) {
        auto it = target.begin();
        std::advance(it, below(target.size()));
        target.erase(it);
        return;
      }
      [[fallthrough]];
    case 1:
      if (target.is_array() && !target.empty()) {
        const size_t k = below(target.size());
        if (rng_() % 2 == 0) {
          target.erase(k);
        } else {
          target.push_back(target[k]);
        }
        return;
      }
      [[fallthrough]];
    default:
      if (target.is_number_integer() && rng_() % 2 == 0) {
        // Off by a little, wrapping at the ends of the range.
        target = static_cast<int64_t>(static_cast<uint64_t>(target.template get<int64_t>()) + below(5) - 2);
        return;
      }
      target = replacements[below(sizeof(replacements) / sizeof(replacements[0]))];
  }
}

std::string Mutator::mutateJson(const std::string& seed) {
  if (rng_() % 4 == 0) return mutate(seed);
  // With exceptions off, text that is not valid JSON parses to a discarded value instead of
  // throwing, and is then mutated as bytes.
  nlohmann::json root = nlohmann::json::parse(seed, nullptr, false);
  if (root.is_discarded()) return mutate(seed);
  const size_t steps = 1 + below(3);
  for (size_t i = 0; i < steps; ++i) mutateValue(root);
  return root.dump();
}

void fuzz(const std::vector<std::string>& seeds, int count, uint32_t seed,
          const std::function<void(const std::string&)>& parse, Mutation mutation, double max_seconds) {
  Mutator mutator(seed);
  // The first seeds.size() rounds pass the seeds unchanged, then `count` mutations follow round
  // robin. With 2 seeds and count 3, the inputs are seed 0, seed 1, then mutations of seeds 0, 1
  // and 0.
  for (int i = 0; i < count + static_cast<int>(seeds.size()); ++i) {
    const size_t k = static_cast<size_t>(i) % seeds.size();
    const std::string input = i < static_cast<int>(seeds.size()) ? seeds[k]
                              : mutation == Mutation::kJson     ? mutator.mutateJson(seeds[k])
                                                                : mutator.mutate(seeds[k]);
    const auto start = std::chrono::steady_clock::now();
    parse(input);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(seconds, max_seconds) << "input " << i << " of " << input.size() << " bytes";
  }
}

}  // namespace nolktest
