// Logits of the last pass as floats for the samplers.
#include "llm_backend/htp/htp_trace.h"
#include "llm_backend/htp/llama_model_context.h"
#include "llm_backend/htp/quantized_io.h"

namespace qel {

namespace {

const graph_tensor* logits_tensor(const io_tensor_roles& roles, unsigned index, const char* op) {
  if (index >= roles.logits_tensors.size() || roles.logits_tensors[index].buffer == nullptr) {
    QEL_LOGE("%s: no logits tensor %u", op, index);
    return nullptr;
  }
  return &roles.logits_tensors[index];
}

const uint16_t* values(const graph_tensor& t) {
  return reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(t.buffer->getPtr()) + t.buffer_offset);
}

}  // namespace

int llama_model_context::get_dequant_logits(unsigned index, float* out, int n_tokens, size_t capacity) {
  static const char* kOp = "get_dequant_logits";
  if (!valid_) {
    QEL_LOGE("%s: llama_model_context is not valid", kOp);
    return 0;
  }
  const graph_tensor* t = logits_tensor(roles, index, kOp);
  if (t == nullptr || out == nullptr) return 0;
  const size_t width = size_t{t->dims[2]} * t->dims[3];
  const int32_t patch = cfg.bert_patch_size;
  if (patch != 0) n_tokens %= patch;
  int64_t row;
  if (!cfg.left_padding || patch != 0) {
    row = int64_t{n_tokens != 0 ? n_tokens : patch} - 1;
  } else {
    row = int64_t{t->dims[1]} - 1;
  }
  if (row < 0 || row >= int64_t{t->dims[1]} || width > capacity) {
    QEL_LOGE("%s: logits row %d of %u rows, %u values per row for room of %u", kOp, static_cast<int>(row), t->dims[1],
             static_cast<unsigned>(width), static_cast<unsigned>(capacity));
    return 0;
  }
  dequantize_u16_n(values(*t) + row * width, out, width, t->scale, t->offset);
  return 1;
}

int llama_model_context::get_dequant_all_logits(unsigned index, float* out, size_t capacity) {
  static const char* kOp = "get_dequant_all_logits";
  if (!valid_) {
    QEL_LOGE("%s: llama_model_context is not valid", kOp);
    return 0;
  }
  if (cfg.left_padding) {
    QEL_LOGE("%s: all_logits does not support left_padding", kOp);
    return 0;
  }
  const graph_tensor* t = logits_tensor(roles, index, kOp);
  if (t == nullptr || out == nullptr) return 0;
  const size_t count = size_t{t->dims[1]} * t->dims[2] * t->dims[3];
  if (count > capacity) {
    QEL_LOGE("%s: %u logits for room of %u", kOp, static_cast<unsigned>(count), static_cast<unsigned>(capacity));
    return 0;
  }
  dequantize_u16_n(values(*t), out, count, t->scale, t->offset);
  return 1;
}

}  // namespace qel
