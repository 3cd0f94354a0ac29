// Test-only LLM operators, created through the CPU runtime's LLM creation under op types no real
// creator uses, and the three-sub-graph model the net-space tests run:
//   "embed" x1:  input "ids" {1,T} -> "embed" (y = x + e0)
//   "block" xR:  "hidden" -> "add" (y = x + a[i]) -> "scale" (y = 2x), written back into the common block
//   "head"  x1:  "final" -> "logits" (y = x + h0 + n_past)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inference/core/llm/llm_netspace.h"
#include "tests/support/llm_fixture/net_builder.h"

namespace nolktest {

// y = x + weights[op_index][0]; with the bool attribute "n_past", plus the runtime's n_past.
constexpr int kAddWeightOp = 9101;
// y = alpha * x with the int attribute "alpha".
constexpr int kScaleOp = 9102;
// y = x, but forward (resize) fails at the op index of the int attribute "fail_forward_at"
// ("fail_resize_at"), and resize records the op indices it sees in resizeLog().
constexpr int kFailingOp = 9103;

// Registers the creators once per process.
void registerTestOps();

// Block-repetition weights a0..a2, the embed weight and the head weight of the fixture.
constexpr float kEmbedWeight = 1.0f;
constexpr float kBlockWeights[] = {10.0f, 20.0f, 30.0f};
constexpr float kHeadWeight = 0.5f;
constexpr int kPlannedTokens = 4;

// The three-sub-graph model; `block_type` replaces the op of the block's "add" layer.
NetBuilder threeGraphModel(int block_repeat = 3, int block_type = kAddWeightOp);
std::string threeGraphWeights();

// What the model computes for input x at n_past with `block_repeat` repetitions.
std::vector<float> expectedOutput(const std::vector<float>& x, int n_past, int block_repeat = 3);

// A net space initialised from `model` and the fixture weights, which it keeps alive.
struct BuiltMultiNet {
  std::string model;
  std::string weights = threeGraphWeights();
  std::unique_ptr<nolkllm::MultiNetSpace> net{new nolkllm::MultiNetSpace()};
  bool ok = false;

  // `keep_model` false is what a build naming another device asks.
  explicit BuiltMultiNet(const NetBuilder& builder, bool keep_model = true);

  // Sizes the net for `t` tokens.
  bool setTokens(int t);
};

}  // namespace nolktest
