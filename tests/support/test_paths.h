// Paths the tests use: the source tree (committed fixtures) and a fresh scratch folder per test binary.
#pragma once

#include <string>

namespace nolktest {

std::string sourcePath(const std::string& relative);
std::string binaryPath(const std::string& relative);
// A folder that exists and is empty at first use in this process and is removed when the process exits.
std::string scratchDir();
// The bytes of a committed file, by its path in the source tree; empty when it cannot be read.
std::string readSourceFile(const std::string& relative);
// Writes `bytes` to a file in the scratch folder and returns its path.
std::string writeScratchFile(const std::string& name, const std::string& bytes);

}  // namespace nolktest
