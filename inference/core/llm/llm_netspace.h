// The LLM graph: several sub-graphs sharing common memory blocks. Its sub-graphs are built by init,
// which comes with the LLM net description; until then it stays in its constructed state and refuses
// to run.
#pragma once

#include "inference/core/netspace.h"

namespace nolkllm {

class MultiNetSpace : public NetSpaceObject {
 public:
  bool forward() override;
  bool resizeMemBlock(FeatureMap* input, const std::vector<int>& dims, bool realloc) override;
  void releaseFeatureMap() override;
};

}  // namespace nolkllm
