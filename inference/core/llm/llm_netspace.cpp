#include "inference/core/llm/llm_netspace.h"

namespace nolkllm {

// Nothing runs before init has built the graph.
bool MultiNetSpace::forward() {
  checkInitialized(__func__);
  return false;
}

bool MultiNetSpace::resizeMemBlock(FeatureMap*, const std::vector<int>&, bool) {
  checkInitialized(__func__);
  return false;
}

void MultiNetSpace::releaseFeatureMap() {}

}  // namespace nolkllm
