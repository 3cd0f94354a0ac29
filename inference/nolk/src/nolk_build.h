// Model-reading stages of NolkLLMInstance::createNeuralNetwork, kept apart so the build record they
// leave behind can be checked on its own.
#pragma once

#include "base/config/build_record.h"
#include "inference/core/net.h"
#include "inference/core/netspace.h"

namespace nolkllm {

// The LLM road's two files as the net space's reader holds them.
struct LLMModelFiles {
  const char* model = nullptr;
  const char* weights = nullptr;
};

// Classic road: brings the model bytes into the record (reading a path through the net space's reader,
// or unwrapping the integrity-checked container into a buffer the reader keeps). 0, or 200 when there
// is no usable model.
int readClassicModel(NetSpaceObject& net_space, BuildRecord& record);

// LLM road: reads the model description and the one weights file through the net space's reader and
// records their lengths. 0, 301 for an unsupported weights-file count, or 200 when a file yields no data.
int readLLMModels(NetSpaceObject& net_space, BuildRecord& record, LLMModelFiles& files);

// LLM road: the complete net description (model settings, usable device, weight tensors, memory plan,
// sub-graph descriptions) from the two files. 0, or 300 when the description cannot be built.
int createLLMNetInfo(const LLMModelFiles& files, NetInfo& info, BuildRecord& record);

}  // namespace nolkllm
