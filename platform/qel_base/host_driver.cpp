/*
 * Runs one generation end to end for a host: it checks that a backend is registered under the id,
 * creates it, initialises it, streams its answer to a stdio stream, reports timing and releases
 * it. Each failing step logs one line under the host's tag and returns its own code.
 */
#include <android/log.h>

#include <memory>

#include "guarded_entry.h"
#include "llm_backend/common/llm_backend.h"
#include "qel_base.h"

namespace qel {

namespace {

constexpr char kDriverTag[] = "qel_base";

int run(int id, const llm_params& params, const std::string& prompt, std::FILE* out) {
  // Checked apart from createLLMBackend, which returns null both for an unknown id and for a
  // failed creator, so that an unknown id alone gives -1.
  if (findLLMBackendCreator(id) == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kDriverTag, "no backend registered under id %d", id);
    return -1;
  }
  std::unique_ptr<LLMBackend> backend(createLLMBackend(id));
  if (!backend) {
    __android_log_print(ANDROID_LOG_ERROR, kDriverTag, "backend %d: create failed", id);
    return LLM_FAILURE;
  }
  int rc = backend->init_base(params);
  if (rc != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kDriverTag, "backend %d: init failed, ret = %d", id, rc);
    return rc;
  }
  // Flushes after every piece so a reader of `out` sees the answer as it is generated.
  auto write_piece = [](const std::string& piece, void* user) {
    auto* stream = static_cast<std::FILE*>(user);
    std::fwrite(piece.data(), 1, piece.size(), stream);
    std::fflush(stream);
  };
  rc = backend->forward(prompt, true, write_piece, out);
  // Ends the answer line even when forward fails part way.
  std::fputc('\n', out);
  std::fflush(out);
  if (rc != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kDriverTag, "backend %d: forward failed, ret = %d", id, rc);
  } else {
    backend->print_timing();
  }
  backend->release();
  return rc;
}

}  // namespace

int run_llm_backend(int id, const llm_params& params, const std::string& prompt, std::FILE* out) {
  // Any exception from `run` becomes LLM_FAILURE plus one "run_llm_backend: <what>" error line.
  return guarded_entry("run_llm_backend", static_cast<int>(LLM_FAILURE), [&] { return run(id, params, prompt, out); });
}

}  // namespace qel
