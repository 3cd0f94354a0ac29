/*
 * Tests the host's backend registry and its driver with the echo backend. Creators are registered
 * by id, looked up and used to create backends, and duplicate and null registrations are ignored
 * with a log line. A full run configures a backend, streams its answer to a FILE and releases it.
 * The registry is process-wide and keeps what every test added, so the tests depend on file order:
 * the id list is {7} only before the table-filling test, which must come last.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "echo_backend.h"
#include "qel_base.h"
#include "tests/support/log_capture.h"

namespace {

// Registered the way a plug-in does, from a static initialiser, before main runs.
const qeltest::EchoBackendCreator kEchoCreator;
const qeltest::EchoBackendCreator kSecondCreator;
// The comma expression calls insertLLMBackendCreator during static initialisation and leaves the
// flag true, which the first test checks.
const bool kRegistered = (qel::insertLLMBackendCreator(7, &kEchoCreator), true);

// The memory stream must be closed before buffer and size hold the full text, and the buffer is
// the caller's to free.
std::string run_to_text(int id, const qel::llm_params& params, const std::string& prompt, int* rc) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  *rc = qel::run_llm_backend(id, params, prompt, out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

TEST(BackendRegistry, CreatesTheBackendRegisteredUnderAnId) {
  ASSERT_TRUE(kRegistered);
  EXPECT_EQ(qel::findLLMBackendCreator(7), &kEchoCreator);
  std::unique_ptr<qel::LLMBackend> backend(qel::createLLMBackend(7));
  ASSERT_NE(backend, nullptr);
  EXPECT_NE(dynamic_cast<qeltest::EchoBackend*>(backend.get()), nullptr);
  EXPECT_EQ(qel::createLLMBackend(8), nullptr);
  EXPECT_EQ(qel::findLLMBackendCreator(8), nullptr);
}

TEST(BackendRegistry, FirstRegistrationOfAnIdWins) {
  nolktest::LogCapture log;
  // Neither call changes the table: id 7 keeps its static creator and id 9 is never added.
  qel::insertLLMBackendCreator(7, &kSecondCreator);
  qel::insertLLMBackendCreator(9, nullptr);
  EXPECT_EQ(qel::findLLMBackendCreator(7), &kEchoCreator);
  EXPECT_EQ(qel::findLLMBackendCreator(9), nullptr);
  EXPECT_EQ(qel::registeredLLMBackendIds(), std::vector<int>{7});
  EXPECT_TRUE(log.contains("backend id 7 is already registered; later creator ignored")) << log.dump();
  EXPECT_TRUE(log.contains("null backend creator for id 9 ignored")) << log.dump();
}

TEST(BackendRegistry, EndOfSequenceIdIsTwo) { EXPECT_EQ(qel::llm_token_eos(), 2); }

TEST(HostDriver, ConfiguresTheBackendAndStreamsItsAnswer) {
  qel::llm_params params;
  params.model_dir = "/models/echo";
  params.seed = 1234;
  params.n_ctx = 256;
  // rc starts at -7 so the check sees the driver set it.
  int rc = -7;
  const std::string text = run_to_text(7, params, "hello there world", &rc);
  EXPECT_EQ(rc, 0);
  // The echo backend yields each word with a trailing space, then [end of text]; its timing line
  // goes to stdout, not into the stream.
  EXPECT_EQ(text, "hello there world [end of text]\n");
  const qeltest::EchoTrace& trace = qeltest::echo_trace();
  EXPECT_TRUE(trace.configured);
  EXPECT_EQ(trace.model_dir, "/models/echo");
  EXPECT_EQ(trace.seed, 1234);
  EXPECT_EQ(trace.n_ctx, 256);
  EXPECT_TRUE(trace.timing_printed);
  EXPECT_TRUE(trace.released);
  EXPECT_TRUE(trace.destroyed);
}

TEST(HostDriver, ReportsAnUnknownIdAndAFailedInit) {
  nolktest::LogCapture log;
  qel::llm_params params;
  int rc = 0;
  EXPECT_EQ(run_to_text(8, params, "hi", &rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log.contains("no backend registered under id 8")) << log.dump();

  // The echo backend fails init for this directory; the host skips timing but still destroys it.
  params.model_dir = "missing";
  EXPECT_EQ(run_to_text(7, params, "hi", &rc), "");
  EXPECT_EQ(rc, qel::LLM_FAILURE);
  EXPECT_TRUE(log.contains("backend 7: init failed, ret = 1")) << log.dump();
  EXPECT_FALSE(qeltest::echo_trace().timing_printed);
  EXPECT_TRUE(qeltest::echo_trace().destroyed);
}

// Last in the program: it fills the host's table. The table holds 32 ids; later ones are refused with
// a line and change nothing.
TEST(BackendRegistry, ATableFullOfIdsRefusesMoreAndKeepsWhatItHolds) {
  // Starts from the ids earlier tests left and adds ids from 100 up until the table holds 32.
  std::vector<int> expected = qel::registeredLLMBackendIds();
  for (int id = 100; expected.size() < 32; ++id) {
    qel::insertLLMBackendCreator(id, &kSecondCreator);
    expected.push_back(id);
  }
  nolktest::LogCapture log;
  qel::insertLLMBackendCreator(500, &kSecondCreator);
  EXPECT_TRUE(log.contains("backend table is full; id 500 not registered")) << log.dump();
  EXPECT_EQ(qel::findLLMBackendCreator(500), nullptr);
  EXPECT_EQ(qel::registeredLLMBackendIds(), expected);
  EXPECT_EQ(qel::findLLMBackendCreator(7), &kEchoCreator);
  EXPECT_EQ(qel::findLLMBackendCreator(expected.back()), &kSecondCreator);
}

}  // namespace
