// One line per operator family: classic creators in op-type order, then the LLM creators in
// alphabetical order of their family, ignoring case.
#include "inference/runtime/cpu/cpu_operators.h"

#include "inference/runtime/cpu/cpu_runtime.h"
#include "inference/runtime/cpu/llm_op/add_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/alibi_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/arithmetic_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/batchmatmul_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/cache_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/conv2d_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/embedding_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/layernorm_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/reshape_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/rmsnorm_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/rope_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/softmax_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/split_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/stridedslice_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/swiglu_llm_cpu.h"
#include "inference/runtime/cpu/llm_op/transpose_llm_cpu.h"
#include "inference/runtime/cpu/op/activation_cpu.h"
#include "inference/runtime/cpu/op/add_cpu.h"
#include "inference/runtime/cpu/op/argmax_cpu.h"
#include "inference/runtime/cpu/op/arithmetic_cpu.h"
#include "inference/runtime/cpu/op/batch_space_cpu.h"
#include "inference/runtime/cpu/op/batchmatmul_cpu.h"
#include "inference/runtime/cpu/op/batchmulticlassnonmaxsuppression_cpu.h"
#include "inference/runtime/cpu/op/batchnorm_cpu.h"
#include "inference/runtime/cpu/op/bilstm_cpu.h"
#include "inference/runtime/cpu/op/concat_cpu.h"
#include "inference/runtime/cpu/op/conv2d_cpu.h"
#include "inference/runtime/cpu/op/crop_cpu.h"
#include "inference/runtime/cpu/op/decode_cpu.h"
#include "inference/runtime/cpu/op/deconv2d_cpu.h"
#include "inference/runtime/cpu/op/depthtospace_cpu.h"
#include "inference/runtime/cpu/op/depthwise_cpu.h"
#include "inference/runtime/cpu/op/embedding_cpu.h"
#include "inference/runtime/cpu/op/equal_cpu.h"
#include "inference/runtime/cpu/op/fullyconnected_cpu.h"
#include "inference/runtime/cpu/op/group_conv2d_cpu.h"
#include "inference/runtime/cpu/op/instancenorm_cpu.h"
#include "inference/runtime/cpu/op/l2norm_cpu.h"
#include "inference/runtime/cpu/op/layernorm_cpu.h"
#include "inference/runtime/cpu/op/linear_chain_crf_cpu.h"
#include "inference/runtime/cpu/op/mean_cpu.h"
#include "inference/runtime/cpu/op/pad_cpu.h"
#include "inference/runtime/cpu/op/pooling_cpu.h"
#include "inference/runtime/cpu/op/prelu_cpu.h"
#include "inference/runtime/cpu/op/reshape_cpu.h"
#include "inference/runtime/cpu/op/resize_cpu.h"
#include "inference/runtime/cpu/op/shuffle_cpu.h"
#include "inference/runtime/cpu/op/softmax_cpu.h"
#include "inference/runtime/cpu/op/spacetodepth_cpu.h"
#include "inference/runtime/cpu/op/splitv_cpu.h"
#include "inference/runtime/cpu/op/stackgru_cpu.h"
#include "inference/runtime/cpu/op/stacklstm_cpu.h"
#include "inference/runtime/cpu/op/stridedslice_cpu.h"
#include "inference/runtime/cpu/op/transpose_cpu.h"
#include "inference/runtime/cpu/op/yolodetectionoutput_cpu.h"
#include "inference/runtime/cpu/op/yolofocus_cpu.h"

namespace nolkllm {

// Fills the two process-wide creator tables that CPURuntime::create consults. The classic table is
// keyed by the lite layer's param_type(), and the LLM table by the op_type given to the LLM
// overload of create. The tables are separate, so one number can name a different creator in each:
// 13 finds AddCPUCreator in one and AddLLMCPUCreator in the other. Each creator is built with new
// and its pointer handed to the table, and every runtime's lookup returns that same object.
void registerCPUOperators() {
  // Types 1, 10, 97 and 102 (Conv2d, FullyConnected, DeConv2D and GroupConv2D here) are the ones
  // weightElementCount counts as convolutions. In the blocked data formats 1 and 3 it blocks
  // weight dimensions 0 and 1 for them, while any other type's full-shape weights are blocked on
  // dimension 1 only.
  insertCPUOperatorCreator(1, new Conv2dCPUCreator());
  insertCPUOperatorCreator(2, new BatchNormCPUCreator());
  insertCPUOperatorCreator(4, new DepthwiseCPUCreator());
  insertCPUOperatorCreator(7, new PoolingCPUCreator());
  insertCPUOperatorCreator(10, new FullyConnectedCPUCreator());
  insertCPUOperatorCreator(11, new SoftmaxCPUCreator());
  insertCPUOperatorCreator(12, new ConcatCPUCreator());
  insertCPUOperatorCreator(13, new AddCPUCreator());
  insertCPUOperatorCreator(14, new ArithmeticCPUCreator());
  insertCPUOperatorCreator(15, new L2NormCPUCreator());
  // Bilinear and nearest-neighbour resizing are separate types, 18 and 77, each with its own
  // creator.
  insertCPUOperatorCreator(18, new ResizeBilinearCPUCreator());
  insertCPUOperatorCreator(20, new ReshapeCPUCreator());
  insertCPUOperatorCreator(22, new SpaceToDepthCPUCreator());
  insertCPUOperatorCreator(25, new PadCPUCreator());
  insertCPUOperatorCreator(26, new EmbeddingCPUCreator());
  // Batch-to-space and space-to-batch are separate types, 27 and 28, each with its own creator.
  insertCPUOperatorCreator(27, new BatchToSpaceNDCPUCreator());
  insertCPUOperatorCreator(28, new SpaceToBatchNDCPUCreator());
  insertCPUOperatorCreator(29, new TransposeCPUCreator());
  insertCPUOperatorCreator(35, new StridedSliceCPUCreator());
  insertCPUOperatorCreator(43, new ArgMaxCPUCreator());
  insertCPUOperatorCreator(56, new EqualCPUCreator());
  insertCPUOperatorCreator(72, new BiLstmCPUCreator());
  insertCPUOperatorCreator(74, new StackLstmCPUCreator());
  insertCPUOperatorCreator(77, new ResizeNearestNeighborCPUCreator());
  insertCPUOperatorCreator(82, new SplitVCPUCreator());
  insertCPUOperatorCreator(95, new LayerNormCPUCreator());
  insertCPUOperatorCreator(96, new BatchMatMulCPUCreator());
  // Plain deconvolution (97) and depthwise deconvolution (103) are registered as separate types.
  insertCPUOperatorCreator(97, new DeConv2DCPUCreator());
  insertCPUOperatorCreator(98, new MeanCPUCreator());
  insertCPUOperatorCreator(99, new ChannelShuffleCPUCreator());
  insertCPUOperatorCreator(100, new ActivationCPUCreator());
  insertCPUOperatorCreator(101, new PixelShuffleCPUCreator());
  insertCPUOperatorCreator(102, new GroupConv2DCPUCreator());
  insertCPUOperatorCreator(103, new DepthDeConv2DCPUCreator());
  insertCPUOperatorCreator(104, new InstanceNormCPUCreator());
  insertCPUOperatorCreator(106, new PosEncodeCPUCreator());
  insertCPUOperatorCreator(107, new StackGruCPUCreator());
  insertCPUOperatorCreator(108, new CropCPUCreator());
  insertCPUOperatorCreator(109, new DecodeCPUCreator());
  insertCPUOperatorCreator(110, new PreluCPUCreator());
  insertCPUOperatorCreator(111, new BatchMultiClassNonMaxSuppressionCPUCreator());
  insertCPUOperatorCreator(112, new YoloDetectionOutputCPUCreator());
  insertCPUOperatorCreator(113, new DepthToSpaceCPUCreator());
  insertCPUOperatorCreator(114, new LinearChainCRFCPUCreator());
  // A type that appears a second time keeps the creator inserted first, and insertOperator gives
  // no message for it, so a new creator needs an unused number. A table that is full logs the
  // insert and does not store the creator.
  insertCPUOperatorCreator(116, new YoloFocusCPUCreator());

  // The 16 LLM lines are ordered by family name rather than by type. Only 118 to 122 are numbers
  // the classic table lacks. Every other LLM type reuses the number of the classic creator of the
  // same family, such as 14 for arithmetic and 96 for batch matmul.
  insertCPULLMOperatorCreator(13, new AddLLMCPUCreator());
  insertCPULLMOperatorCreator(118, new ALiBiLLMCPUCreator());
  insertCPULLMOperatorCreator(14, new ArithmeticLLMCPUCreator());
  insertCPULLMOperatorCreator(96, new BatchMatMulLLMCPUCreator());
  insertCPULLMOperatorCreator(119, new CacheLLMCPUCreator());
  // The LLM overload of create hands the weights to the creator unchanged and never runs
  // setUpWeight on them, unlike the classic path for type 1.
  insertCPULLMOperatorCreator(1, new Conv2dLLMCPUCreator());
  insertCPULLMOperatorCreator(26, new EmbeddingLLMCPUCreator());
  insertCPULLMOperatorCreator(95, new LayerNormLLMCPUCreator());
  insertCPULLMOperatorCreator(20, new ReshapeLLMCPUCreator());
  // RmsNorm, Rope and SwiGlu (120 to 122), like ALiBi and Cache, exist only here, so
  // getCPUOperatorCreator returns null for those numbers.
  insertCPULLMOperatorCreator(120, new RmsNormLLMCPUCreator());
  insertCPULLMOperatorCreator(121, new RopeLLMCPUCreator());
  insertCPULLMOperatorCreator(11, new SoftmaxLLMCPUCreator());
  // The LLM split is registered under 82, the same number as the classic SplitV.
  insertCPULLMOperatorCreator(82, new SplitLLMCPUCreator());
  insertCPULLMOperatorCreator(35, new StridedSliceLLMCPUCreator());
  insertCPULLMOperatorCreator(122, new SwiGluLLMCPUCreator());
  // LLM creators receive the layer's attrs and llm_op_index in place of the lite layer that
  // classic creators get.
  insertCPULLMOperatorCreator(29, new TransposeLLMCPUCreator());
}

}  // namespace nolkllm
