// Operator state a test reads or sets and nothing else has reason to touch: the thread count some leaves
// lower for good during a forward, and the intermediate buffer (to see a leaf without one). A member
// pointer taken through a derived class reaches the protected members of any operator.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolktest {

struct OperatorAccess : nolkllm::ClassicOperator {
  // The thread count of a classic operator's parallel loops.
  static int& threads(nolkllm::Operator* op) {
    return dynamic_cast<nolkllm::ClassicOperator&>(*op).*(&OperatorAccess::num_of_threads_);
  }
  static nolkllm::IntermediateBuffer*& intermediateBuffer(nolkllm::Operator* op) {
    return op->*(&OperatorAccess::intermediate_buffer_);
  }
};

}  // namespace nolktest
