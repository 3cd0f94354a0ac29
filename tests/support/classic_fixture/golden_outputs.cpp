/*
 * Reads a committed golden JSON file and indexes each case's output by its sizes, so a test can
 * look up the expected values for the shape it ran.
 */
#include "tests/support/classic_fixture/golden_outputs.h"

#include <nlohmann/json.hpp>

#include "tests/support/test_paths.h"

namespace nolktest {

std::map<std::vector<int>, std::vector<double>> goldenOutputs(const std::string& source_relative_path) {
  std::map<std::vector<int>, std::vector<double>> outputs;
  const nlohmann::json doc = nlohmann::json::parse(readSourceFile(source_relative_path), nullptr, false);
  // An unreadable or unparsable file, or one without cases, yields an empty map instead of
  // throwing.
  if (doc.is_discarded() || !doc.contains("cases")) return outputs;
  for (const nlohmann::json& c : doc["cases"]) {
    outputs[c.at("sizes").get<std::vector<int>>()] = c.at("output").get<std::vector<double>>();
  }
  return outputs;
}

}  // namespace nolktest
