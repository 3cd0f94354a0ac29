#include "llm_backend/apu/apu_weights_loaders.h"

#include "llm_backend/apu/apu_weights_io.h"

namespace qel {

void WeightsLoaders::start(char* dst, const std::string& path, int size) {
  const int half_size = size / 2;
  results_.push_back(0);
  threads_.emplace_back(read_file_region, dst, path, 0, half_size, &results_.back());
  results_.push_back(0);
  threads_.emplace_back(read_file_region, dst + half_size, path, half_size, size - half_size, &results_.back());
}

bool WeightsLoaders::join() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  for (int rc : results_)
    if (rc < 0) return false;
  return true;
}

}  // namespace qel
