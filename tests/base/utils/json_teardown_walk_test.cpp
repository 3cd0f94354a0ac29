// The JSON reading helper walked over each allocation of a parse, one failing and then every one from
// there on: it reads the whole document or lets std::bad_alloc out with nothing held, never ending the
// process (the JSON library's own parse frees its half-built document with a teardown that allocates).
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "base/utils/json_teardown.h"
#include "tests/support/alloc_walk.h"

namespace {

TEST(JsonTeardownWalk, ParseReadsAllOrHoldsNothing) {
  // Containers in containers, strings longer than a string holds in place, and a repeated key whose
  // earlier value is a filled container.
  const std::string text = R"({"name": "a string longer than a string holds in place",
      "list": [[1, 2], {"k": "another string longer than a string holds in place"}],
      "list": [[3], {"k": "the value that replaces the earlier list of this key"}],
      "deep": [[[[{"x": [1, 2, 3], "y": {"z": "the innermost string of the document"}}]]]]})";
  const nlohmann::json want = nlohmann::json::parse(text);
  nlohmann::json result;
  nolktest::AllocWalk w;
  w.call = "nolkjson::parse";
  w.prepare = [&] { result = nullptr; };
  w.run = [&] {
    nlohmann::json doc;
    const nolkjson::Teardown teardown{doc};
    try {
      if (nolkjson::parse(text, &doc) != nolkjson::Parsed::kOk) return 1;
    } catch (const std::bad_alloc&) {
      return 2;
    }
    result = std::move(doc);
    return 0;
  };
  w.refusal_codes = {2};
  w.kept = nolktest::keep([] { return nolktest::heldBytes(); });
  w.on_success = [&] { EXPECT_EQ(result, want); };
  nolktest::walkAllocationsInBothModes(w);
}

}  // namespace
