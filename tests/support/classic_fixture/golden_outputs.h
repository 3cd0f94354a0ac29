// Outputs an outside framework computed for a test's own weights and inputs, committed as JSON
// ({"cases": [{"sizes": [...], "output": [...]}]}) by a hand-run script under tools/; CI only reads them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nolktest {

// The outputs of a committed golden file by the sizes of their case; empty when the file cannot be
// read or parsed.
std::map<std::vector<int>, std::vector<double>> goldenOutputs(const std::string& source_relative_path);

}  // namespace nolktest
