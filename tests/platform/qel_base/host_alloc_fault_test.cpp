// The host's entries when memory runs out, each walked over every allocation point, once and from then
// on: creating a backend, listing the ids and one whole generation. The echo backend guards nothing,
// so what it raises reaches the host's own guard. A refusal gives null, an empty list or 1 with an
// error line, and the same call works afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "echo_backend.h"
#include "qel_base.h"
#include "tests/support/alloc_walk.h"

namespace {

using nolktest::AllocWalk;

const qeltest::EchoBackendCreator kEchoCreator;
const bool kRegistered = (qel::insertLLMBackendCreator(7, &kEchoCreator), true);

TEST(HostAllocFault, CreateRefusesWithNullAndCreatesAfterwards) {
  ASSERT_TRUE(kRegistered);
  std::unique_ptr<qel::LLMBackend> backend;
  AllocWalk walk;
  walk.call = "createLLMBackend";
  walk.prepare = [&] { backend.reset(); };
  walk.run = [&] {
    backend.reset(qel::createLLMBackend(7));
    return backend != nullptr ? 0 : 1;
  };
  walk.refusal_lines = {"createLLMBackend: out of memory"};
  walk.afterwards = [&] {
    std::unique_ptr<qel::LLMBackend> again(qel::createLLMBackend(7));
    EXPECT_NE(dynamic_cast<qeltest::EchoBackend*>(again.get()), nullptr);
  };
  nolktest::walkAllocationsInBothModes(walk);
}

TEST(HostAllocFault, IdListRefusesEmptyAndListsAfterwards) {
  std::vector<int> ids;
  AllocWalk walk;
  walk.call = "registeredLLMBackendIds";
  walk.prepare = [&] { ids = {-1}; };
  walk.run = [&] {
    ids = qel::registeredLLMBackendIds();
    return ids.empty() ? 1 : 0;
  };
  walk.refusal_lines = {"registeredLLMBackendIds: out of memory"};
  walk.on_success = [&] { EXPECT_EQ(ids, std::vector<int>{7}); };
  walk.afterwards = [&] { EXPECT_EQ(qel::registeredLLMBackendIds(), std::vector<int>{7}); };
  nolktest::walkAllocationsInBothModes(walk);
}

// One generation of the echo backend, its text written to memory by the C library's stream functions
// (whose own allocations the seam leaves alone). Only the host's call runs under the walk.
class Generation {
 public:
  Generation() { params_.model_dir = "/models/echo"; }
  ~Generation() { close(); }
  void open() {
    close();
    out_ = open_memstream(&buffer_, &size_);
  }
  int run() { return qel::run_llm_backend(7, params_, prompt_, out_); }
  // What the generation wrote; closes the stream.
  std::string text() {
    close();
    return text_;
  }

 private:
  void close() {
    if (out_ == nullptr) return;
    std::fclose(out_);
    out_ = nullptr;
    text_.assign(buffer_, size_);
    std::free(buffer_);
    buffer_ = nullptr;
  }

  qel::llm_params params_;
  const std::string prompt_ = "three words here";
  std::FILE* out_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::string text_;
};

TEST(HostAllocFault, GenerationRefusesWithOneAndRunsAfterwards) {
  const std::string answer = "three words here [end of text]\n";
  Generation generation;
  AllocWalk walk;
  walk.call = "run_llm_backend";
  walk.prepare = [&] { generation.open(); };
  walk.run = [&] { return generation.run(); };
  walk.refusal_codes = {qel::LLM_FAILURE};
  // The host's guard, or its creation's when the backend is what could not be made.
  walk.refusal_lines = {"run_llm_backend: out of memory", "createLLMBackend: out of memory"};
  walk.on_success = [&] { EXPECT_EQ(generation.text(), answer); };
  walk.afterwards = [&] {
    generation.open();
    EXPECT_EQ(generation.run(), 0);
    EXPECT_EQ(generation.text(), answer);
  };
  nolktest::walkAllocationsInBothModes(walk);
}

}  // namespace
