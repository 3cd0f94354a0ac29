// The fp32 leaves of Embedding and PosEncode.
#pragma once

#include "inference/runtime/cpu/op/embedding_cpu.h"

namespace nolkllm {

class EmbeddingCPUFP32 : public EmbeddingCPU {
 public:
  using EmbeddingCPU::EmbeddingCPU;
  // NC4HW4: a 4-D table is read as an NC4HW4 tensor whose channels are the vocabulary (id 0 gives a zero
  // row); a 2-D table [V, E] writes the ids as the channels of an NC4HW4 block of spatial extent E.
  // NCHW (tensorflow models only): out[n][k][j] = table[id_j][k]. An id outside [0, V) gives a zero
  // row and a message instead of a read outside the table.
  int forward() override;
};

class PosEncodeCPUFP32 : public PosEncodeCPU {
 public:
  using PosEncodeCPU::PosEncodeCPU;
  // Row p of D values: position 0 is H zeros then H ones, others sin and cos of p times each of the H
  // = D / 2 frequencies; an odd D leaves the last value of each row as it was.
  int forward() override;
};

}  // namespace nolkllm
