// Deterministic mutation of valid files for the fuzz tests: each input is a seed file changed by a few
// of bit flips, boundary integers written over bytes, truncation and extension, chosen by a seeded
// generator so every run tries the same inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace nolktest {

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}
  // A mutated copy of `seed`.
  std::string mutate(const std::string& seed);
  // A mutated copy of a JSON text: values replaced by boundary numbers, names of the folder itself or
  // other types, keys removed, list elements dropped or repeated; every fourth input is `mutate`d as bytes
  // instead, so the text parsers see broken texts too.
  std::string mutateJson(const std::string& seed);

 private:
  void flipBit(std::string& bytes);
  void writeBoundary(std::string& bytes);
  void truncate(std::string& bytes);
  void extend(std::string& bytes);
  template <typename Json>
  void mutateValue(Json& root);
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  std::mt19937 rng_;
};

enum class Mutation { kBytes, kJson };

// Runs `parse` on `count` mutations of the seeds (round robin), with the seeds themselves first. Fails
// the current test for any input that takes longer than `max_seconds`, naming the input's index; a
// crash or a sanitizer report ends the binary and fails the test on its own.
void fuzz(const std::vector<std::string>& seeds, int count, uint32_t seed,
          const std::function<void(const std::string&)>& parse, Mutation mutation = Mutation::kBytes,
          double max_seconds = 5.0);

}  // namespace nolktest
