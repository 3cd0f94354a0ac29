/*
 * Pins down the binary interface the host relies on: the byte offsets of llm_params fields and the
 * vtable slot of each LLMBackend operation and of BackendCreator::create. It also checks the order
 * in which init_base calls into a backend. A subclass that records its calls shows init_base
 * calling config with the given params, then init, and returning init's value.
 */
#include "llm_backend/common/llm_backend.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Byte distance from the start of p to one of its members; the member must belong to p for the
// value to mean anything.
template <typename Member>
ptrdiff_t offset_in(const qel::llm_params& p, const Member& member) {
  return reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&p);
}

// The host writes these fields at fixed offsets.
TEST(LlmParams, FieldsSitAtTheHostsOffsets) {
  const qel::llm_params p;
  EXPECT_EQ(offset_in(p, p.model_dir), 0);
  EXPECT_EQ(offset_in(p, p.model_variant), 16);
  EXPECT_EQ(offset_in(p, p.seed), 44);
  EXPECT_EQ(offset_in(p, p.thread_count), 48);
  EXPECT_EQ(offset_in(p, p.max_output_tokens), 52);
  EXPECT_EQ(offset_in(p, p.int_56), 56);
  EXPECT_EQ(offset_in(p, p.n_ctx), 60);
  EXPECT_EQ(offset_in(p, p.power_level), 64);
  EXPECT_EQ(offset_in(p, p.flag_68), 68);
  EXPECT_EQ(offset_in(p, p.flag_69), 69);
  EXPECT_EQ(offset_in(p, p.top_k), 136);
  EXPECT_EQ(offset_in(p, p.top_p), 140);
  EXPECT_EQ(offset_in(p, p.temperature), 144);
  EXPECT_EQ(offset_in(p, p.repeat_penalty), 148);
  EXPECT_EQ(offset_in(p, p.config_option), 152);
  EXPECT_EQ(offset_in(p, p.eval_variant), 156);
  EXPECT_EQ(offset_in(p, p.platform), 160);
}

// The vtable slot a pointer to a virtual member designates. On AArch64 the pointer holds the slot's byte
// offset and the adjustment's low bit marks it virtual.
template <typename F>
int slot_of(F f) {
  // The Itanium C++ ABI represents a pointer to member function as two words, a pointer-sized
  // value and an adjustment; any other size stops the build.
  static_assert(sizeof(F) == 2 * sizeof(uintptr_t), "pointer to member function layout");
  uintptr_t rep[2];
  std::memcpy(rep, &f, sizeof(rep));
  EXPECT_EQ(rep[1] & 1u, 1u) << "not virtual";
  // The stored byte offset divided by the pointer size gives the slot: offset 16 with 8-byte
  // pointers is slot 2.
  return static_cast<int>(rep[0] / sizeof(void*));
}

// The host calls backends by slot, so the order of the operations is part of the interface; slots 0 and
// 1 are the two destructors.
TEST(LLMBackend, OperationsOccupyTheHostsSlots) {
  using B = qel::LLMBackend;
  EXPECT_EQ(slot_of(&B::config), 2);
  EXPECT_EQ(slot_of(&B::init), 3);
  EXPECT_EQ(slot_of(&B::llm_inquery), 4);
  EXPECT_EQ(slot_of(&B::llm_interrupt), 5);
  EXPECT_EQ(slot_of(&B::llm_continue), 6);
  EXPECT_EQ(slot_of(&B::init_base), 7);
  EXPECT_EQ(slot_of(&B::start_lora), 8);
  EXPECT_EQ(slot_of(&B::release_lora), 9);
  EXPECT_EQ(slot_of(&B::eval), 10);
  EXPECT_EQ(slot_of(&B::forward), 11);
  EXPECT_EQ(slot_of(&B::reserved_operation), 12);
  EXPECT_EQ(slot_of(&B::release), 13);
  EXPECT_EQ(slot_of(&B::config_default), 14);
  EXPECT_EQ(slot_of(&B::print_timing), 15);
  // llm_reset is overloaded, so each cast names which overload is meant; the one without
  // parameters sits just before the one taking params.
  EXPECT_EQ(slot_of(static_cast<int (B::*)()>(&B::llm_reset)), 16);
  EXPECT_EQ(slot_of(static_cast<int (B::*)(const qel::llm_params&)>(&B::llm_reset)), 17);
  EXPECT_EQ(slot_of(&B::input_tokens_per_second), 18);
  EXPECT_EQ(slot_of(&B::output_tokens_per_second), 19);
  EXPECT_EQ(slot_of(&B::first_token_cost_time), 20);
  EXPECT_EQ(slot_of(&B::is_llm_env_meet), 21);
  // create occupies BackendCreator's first slot after its two destructors.
  EXPECT_EQ(slot_of(&qel::BackendCreator::create), 2);
}

// Records the order of the calls init_base makes through the interface.
class CallOrderBackend : public qel::LLMBackend {
 public:
  std::string calls;
  int seed_seen = 0;
  void config(const qel::llm_params& p) override {
    calls += "config;";
    seed_seen = p.seed;
  }
  int init() override {
    calls += "init;";
    // init returns 4, a value init_base must pass back unchanged.
    return 4;
  }
  int llm_inquery() override { return 0; }
  void llm_interrupt() override {}
  void llm_continue() override {}
  int start_lora(const qel::LoRA_config&) override { return 0; }
  int release_lora(const qel::LoRA_config&) override { return 0; }
  int eval(std::string, std::string&, bool, bool) override { return 0; }
  int forward(std::string, bool, Callback, void*) override { return 0; }
  int release() override { return 0; }
  int config_default(const char*) override { return 0; }
  int print_timing() override { return 0; }
  int llm_reset() override { return 0; }
  int llm_reset(const qel::llm_params&) override { return 0; }
  double input_tokens_per_second() override { return 0; }
  double output_tokens_per_second() override { return 0; }
  double first_token_cost_time() override { return 0; }
  int is_llm_env_meet() override { return 0; }
};

TEST(LLMBackend, InitBaseConfiguresThenReturnsInit) {
  CallOrderBackend backend;
  qel::llm_params params;
  params.seed = 99;
  qel::LLMBackend& base = backend;
  EXPECT_EQ(base.init_base(params), 4);
  EXPECT_EQ(backend.calls, "config;init;");
  EXPECT_EQ(backend.seed_seen, 99);
  // reserved_operation is not overridden here, so this checks that the base class returns 0.
  EXPECT_EQ(base.reserved_operation(), 0);
}

}  // namespace
