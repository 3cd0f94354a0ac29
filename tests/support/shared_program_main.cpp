// Main of a test executable that holds several test programs (see nolk_add_gtest's PROGRAM). Each
// program's CTest entry names its source files with --nolk_sources=a.cpp,b.cpp (paths from the repository
// root) and runs the tests written in those files only, in a process of its own (in registration order,
// which for files in different unity batches follows the batches).
// Without the flag every test of the executable runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

constexpr char kSourcesFlag[] = "--nolk_sources=";

std::set<std::string> splitList(const std::string& list) {
  std::set<std::string> items;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) items.insert(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// A test's file as the compiler named it: relative to the repository root when the build maps the
// prefix, absolute otherwise.
bool isOneOf(const std::string& file, const std::set<std::string>& sources) {
  for (const std::string& source : sources) {
    if (file == source) return true;
    if (file.size() > source.size() && file.compare(file.size() - source.size(), source.size(), source) == 0 &&
        file[file.size() - source.size() - 1] == '/') {
      return true;
    }
  }
  return false;
}

// Sets the filter to the tests written in the files of `list`. Fails when there are none (a misspelt file would
// otherwise pass by running nothing) or when a selected test's full name is also written in a file of
// another program (the filter would run both).
bool selectTests(const char* list) {
  const std::set<std::string> sources = splitList(list);
  std::map<std::string, std::set<std::string>> filesByName;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& test = *suite.GetTestInfo(t);
      filesByName[std::string(suite.name()) + "." + test.name()].insert(test.file());
    }
  }
  std::string filter;
  for (const auto& [name, files] : filesByName) {
    size_t own = 0;
    for (const std::string& file : files) own += isOneOf(file, sources) ? 1 : 0;
    if (own == 0) continue;
    if (own != files.size()) {
      std::fprintf(stderr, "test %s is written in this program's sources and in another's\n", name.c_str());
      return false;
    }
    if (!filter.empty()) filter += ':';
    filter += name;
  }
  if (filter.empty()) {
    std::fprintf(stderr, "no test is written in %s\n", list);
    return false;
  }
  GTEST_FLAG_SET(filter, filter);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* sources = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kSourcesFlag, sizeof(kSourcesFlag) - 1) != 0) {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
    sources = argv[i] + sizeof(kSourcesFlag) - 1;
  }
  if (sources != nullptr) {
    if (GTEST_FLAG_GET(filter) != "*") {
      std::fprintf(stderr, "give either %s or --gtest_filter, not both\n", kSourcesFlag);
      return 2;
    }
    if (!selectTests(sources)) return 2;
  }
  return RUN_ALL_TESTS();
}
