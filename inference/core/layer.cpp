/*
 * Builds layers and the operator base from a runtime. An operator copies the runtime's framework,
 * data format, data type, dot-product flag and scratch buffer when it is constructed. A classic
 * layer asks the runtime to create its single operator, and hands resize and forward on to that
 * operator.
 */
#include "inference/core/layer.h"

#include "base/log/nolk_log.h"
#include "inference/core/runtime.h"

namespace nolkllm {

namespace {
constexpr int kNoOperator = -2;
}

int getFrameworkId(const std::string& name) {
  // Switching on the length first leaves one exact comparison per name; "ONNX" has length 4 but
  // fails the comparison and gives -1.
  switch (name.size()) {
    case 4:
      return name == "onnx" ? 3 : -1;
    case 5:
      return name == "caffe" ? 1 : -1;
    case 6:
      return name == "tflite" ? 4 : -1;
    case 7:
      return name == "pytorch" ? 2 : -1;
    case 10:
      return name == "tensorflow" ? 0 : -1;
    default:
      return -1;
  }
}

Operator::Operator(Runtime* runtime) : runtime_(runtime) {
  if (runtime == nullptr) return;
  framework_id_ = runtime->framework_id_;
  data_format_ = runtime->data_format_;
  data_type_ = runtime->data_type_;
  neon_dotprod_ = runtime->neon_dotprod_;
  intermediate_buffer_ = runtime->intermediateBuffer();
}

LayerObject::LayerObject(Runtime* runtime, const LayerInfo& info)
    : runtime_(runtime),
      weights_(info.weights),
      inputs_(info.inputs),
      outputs_(info.outputs),
      name_(info.name),
      id_(info.id) {}

Layer::Layer(Runtime* runtime, const LayerInfo& info) : LayerObject(runtime, info) {
  // Without a runtime there is no operator: valid stays false, and resize and forward return -2.
  if (runtime == nullptr) return;
  // The runtime reads the description but does not keep it.
  op_.reset(runtime->create(inputs_, outputs_, weights_, const_cast<LayerInfo*>(&info)));
  if (!op_) {
    NOLK_LOGE("Create layer %d failed.", id_);
    return;
  }
  valid_ = op_->valid();
}

int Layer::resize() { return op_ ? op_->resize() : kNoOperator; }

int Layer::forward() { return op_ ? op_->forward() : kNoOperator; }

}  // namespace nolkllm
