// Seeded mutations of valid containers (byte flips, truncations, rewritten length fields): unwrapping
// never reads outside the stored bytes, and an accepted payload goes through the model check safely.
#include "base/file/model_container.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "inference/model/lite_model_verifier.h"
#include "tests/support/lite_model/container_writer.h"
#include "tests/support/lite_model/sample_lite_model.h"

namespace {

constexpr int kMutations = 3000;

bool unwrapExact(const std::string& stored) {
  std::unique_ptr<char[]> exact(new char[stored.size()]);
  std::copy(stored.begin(), stored.end(), exact.get());
  size_t size = 0;
  std::unique_ptr<char[]> payload = nolkllm::container::shift(exact.get(), stored.size(), &size);
  if (!payload) return false;
  nolkllm::LiteModelVerifier verifier(reinterpret_cast<const uint8_t*>(payload.get()), size);
  nolkllm::checkLiteModelBuffer(verifier);
  return true;
}

TEST(ModelContainerMutation, MutatedContainersAreRefusedWithoutStrayReads) {
  const std::vector<uint8_t> model = nolktest::sampleLiteModel();
  const std::string payload(model.begin(), model.end());
  const std::string valid = nolktest::wrapContainer(payload);
  ASSERT_TRUE(unwrapExact(valid));
  std::mt19937 rng(1214u);
  int accepted = 0;
  for (int i = 0; i < kMutations; ++i) {
    std::string stored = valid;
    std::uniform_int_distribution<size_t> position(0, stored.size() - 1);
    switch (rng() % 3) {
      case 0:
        stored[position(rng)] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 1:
        stored.resize(position(rng));
        break;
      default: {  // a header whose length field matches a truncated or extended payload
        const size_t length = rng() % (payload.size() * 2);
        std::string p = payload;
        p.resize(length, '\0');
        nolktest::ContainerFields fields;
        fields.checksum = "1";  // keeps the CRC from passing, so only the length check is exercised
        if (rng() % 2) fields.checksum.clear();
        stored = nolktest::wrapContainer(p, fields);
        if (rng() % 2) stored.resize(stored.size() - 1 - rng() % 8);
        break;
      }
    }
    accepted += unwrapExact(stored);
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, kMutations);
}

TEST(ModelContainerMutation, RandomBytesAreRefused) {
  std::mt19937 rng(42u);
  for (int i = 0; i < 500; ++i) {
    std::string stored(rng() % 200, '\0');
    for (char& c : stored) c = static_cast<char>(rng());
    EXPECT_FALSE(unwrapExact(stored));
  }
}

}  // namespace
