// The JSON reading helper over a table of texts: what it reads (as the JSON library reads it, a repeated
// key's last value included), what it refuses, and the depth limit at its edge, in each input form the
// readers use.
#include "base/utils/json_teardown.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using nolkjson::Parsed;

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonTeardown, ReadsOneValueAndRefusesTheRest) {
  const struct {
    const char* name;
    std::string text;
    Parsed want;
  } cases[] = {
      {"object", R"({"a": [1, -2, 2.5, "three", null, true], "b": {"c": {}, "d": []}})", Parsed::kOk},
      {"scalar", "18446744073709551615", Parsed::kOk},
      {"repeated key", R"({"a": {"x": [1, [2]]}, "a": 3, "b": [4]})", Parsed::kOk},
      {"the deepest read", nested(static_cast<int>(nolkjson::kMaxDepth)), Parsed::kOk},
      {"one level too deep", nested(static_cast<int>(nolkjson::kMaxDepth) + 1), Parsed::kTooDeep},
      {"too deep and cut", std::string(nolkjson::kMaxDepth + 1, '['), Parsed::kTooDeep},
      {"far too deep", nested(100000), Parsed::kTooDeep},
      {"empty", "", Parsed::kMalformed},
      {"cut", R"({"a": [1, 2)", Parsed::kMalformed},
      {"second value", "{} {}", Parsed::kMalformed},
      {"comment", "{} // a comment", Parsed::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json from_string, from_stream, from_range;
    const nolkjson::Teardown a{from_string}, b{from_stream}, d{from_range};
    std::istringstream stream(c.text);
    EXPECT_EQ(nolkjson::parse(c.text, &from_string), c.want);
    EXPECT_EQ(nolkjson::parse(stream, &from_stream), c.want);
    EXPECT_EQ(nolkjson::parse(c.text.begin(), c.text.end(), &from_range), c.want);
    const nlohmann::json want = c.want == Parsed::kOk ? nlohmann::json::parse(c.text) : nlohmann::json();
    EXPECT_EQ(from_string, want);
    EXPECT_EQ(from_stream, want);
    EXPECT_EQ(from_range, want);
  }
}

}  // namespace
