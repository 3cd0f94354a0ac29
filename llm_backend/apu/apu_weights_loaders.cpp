/*
 * Splits a whole-file read into two read_file_region threads and gathers their results. Each
 * thread writes its own results_ entry. join() waits for both and reports a failure from either.
 */
#include "llm_backend/apu/apu_weights_loaders.h"

#include "llm_backend/apu/apu_weights_io.h"
#include "llm_backend/common/thread_start.h"

namespace qel {

void WeightsLoaders::start(char* dst, const std::string& path, int size) {
  // For size 7, the first part is bytes 0..2 (3 bytes) and the second is bytes 3..6 (4 bytes).
  const int half_size = size / 2;
  const int offsets[2] = {0, half_size};
  const int lengths[2] = {half_size, size - half_size};
  for (int part = 0; part < 2; ++part) {
    results_.push_back(0);
    // A thread the system refuses counts as a failed read, which join() reports.
    if (!start_thread(threads_, "load weights", read_file_region, dst + offsets[part], path, offsets[part],
                      lengths[part], &results_.back()))
      results_.back() = -1;
  }
}

bool WeightsLoaders::join() {
  for (std::thread& t : threads_) t.join();
  // Emptying the list makes a later join() or the destructor skip these threads; results_ is kept,
  // so a repeated join() gives the same answer.
  threads_.clear();
  for (int rc : results_)
    if (rc < 0) return false;
  return true;
}

}  // namespace qel
