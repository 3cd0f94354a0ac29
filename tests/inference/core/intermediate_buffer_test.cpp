// Intermediate buffer: offsets within one chunk, reuse, repeated slots, delivery order and release.
#include "inference/core/intermediate_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/log_capture.h"

#ifdef __SANITIZE_ADDRESS__
// The failed-allocation case asks for more than any allocator gives; the sanitizer must answer null
// as the plain allocator does instead of stopping the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using nolkllm::IntermediateBuffer;

// Records the order in which slots receive their memory.
std::vector<void**> g_deliveries;
void recordingStore(void** slot, void* memory) {
  g_deliveries.push_back(slot);
  *slot = memory;
}

// Byte distance from the chunk's start. It is only meaningful after finishRequestMemory has
// delivered the region.
ptrdiff_t offsetOf(const IntermediateBuffer& buffer, void* region) {
  return static_cast<const char*>(region) - static_cast<const char*>(buffer.chunk());
}

// Each size is rounded up to a multiple of 16 and placed at the running cursor. 1 becomes 16 at
// offset 0, 17 becomes 32 at 16, and 16 stays 16 at 48, so the chunk is 64 bytes.
TEST(IntermediateBuffer, RegionsAreRoundedTo16InOneAlignedChunk) {
  IntermediateBuffer buffer;
  void* slots[3] = {};
  buffer.startRequestMemory();
  buffer.requestMemory(&slots[0], 1, nolkllm::storeScratchPointer);
  buffer.requestMemory(&slots[1], 17, nolkllm::storeScratchPointer);
  buffer.requestMemory(&slots[2], 16, nolkllm::storeScratchPointer);
  ASSERT_TRUE(buffer.finishRequestMemory());
  EXPECT_FALSE(buffer.requesting());
  EXPECT_EQ(buffer.chunkSize(), 64u);
  // Besides the sizes, the chunk's own start is 16-byte aligned, so every region starts aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.chunk()) % 16, 0u);
  EXPECT_EQ(offsetOf(buffer, slots[0]), 0);
  EXPECT_EQ(offsetOf(buffer, slots[1]), 16);
  EXPECT_EQ(offsetOf(buffer, slots[2]), 48);
  // Delivered zero-filled.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(static_cast<const char*>(buffer.chunk())[i], 0);
}

// During planning, reuseAllBuffer moves the cursor back to 0, but the chunk keeps the largest end
// reached. 40 takes 48 bytes at 0. After the reset, 20 takes 32 at 0 and the next 20 takes 32 at
// 32, ending at 64, which exceeds 48.
TEST(IntermediateBuffer, ReuseOverlapsEarlierRegionsAndKeepsTheHighWater) {
  IntermediateBuffer buffer;
  void* slots[3] = {};
  // Called before planning starts, it has nothing to reset and must not disturb the next plan.
  buffer.reuseAllBuffer();  // idle: nothing to reset
  buffer.startRequestMemory();
  buffer.requestMemory(&slots[0], 40, nolkllm::storeScratchPointer);
  buffer.reuseAllBuffer();
  buffer.requestMemory(&slots[1], 20, nolkllm::storeScratchPointer);
  buffer.requestMemory(&slots[2], 20, nolkllm::storeScratchPointer);
  ASSERT_TRUE(buffer.finishRequestMemory());
  EXPECT_EQ(offsetOf(buffer, slots[0]), 0);
  EXPECT_EQ(offsetOf(buffer, slots[1]), 0);
  EXPECT_EQ(offsetOf(buffer, slots[2]), 32);
  EXPECT_EQ(buffer.chunkSize(), 64u);
}

// A second request for a slot already planned keeps the slot's first offset and callback but still
// advances the cursor. 16 goes at 0, then 100 is rounded to 112, moving the cursor to 128. next
// (8, rounded to 16) lands at 128, for 144 in all.
TEST(IntermediateBuffer, ARepeatedSlotKeepsItsFirstPlanButTakesRoom) {
  IntermediateBuffer buffer;
  void* first = nullptr;
  void* next = nullptr;
  g_deliveries.clear();
  buffer.startRequestMemory();
  buffer.requestMemory(&first, 16, recordingStore);
  buffer.requestMemory(&first, 100, nolkllm::storeScratchPointer);
  buffer.requestMemory(&next, 8, nolkllm::storeScratchPointer);
  ASSERT_TRUE(buffer.finishRequestMemory());
  EXPECT_EQ(offsetOf(buffer, first), 0);
  EXPECT_EQ(offsetOf(buffer, next), 128);
  EXPECT_EQ(buffer.chunkSize(), 144u);
  // The first callback stays.
  EXPECT_EQ(g_deliveries, std::vector<void**>{&first});
}

// Delivery runs in ascending slot address, which for an array is index order, not request order. A
// slot requested with a null callback is laid out but never written, so it keeps its sentinel.
TEST(IntermediateBuffer, DeliversInAscendingSlotOrderAndOnlyThroughCallbacks) {
  IntermediateBuffer buffer;
  void* slots[4] = {};
  void* sentinel = &slots;
  slots[1] = sentinel;
  g_deliveries.clear();
  buffer.startRequestMemory();
  buffer.requestMemory(&slots[3], 16, recordingStore);
  buffer.requestMemory(&slots[0], 16, recordingStore);
  buffer.requestMemory(&slots[1], 16, nullptr);
  buffer.requestMemory(&slots[2], 16, recordingStore);
  ASSERT_TRUE(buffer.finishRequestMemory());
  EXPECT_EQ(g_deliveries, (std::vector<void**>{&slots[0], &slots[2], &slots[3]}));
  EXPECT_EQ(slots[1], sentinel);
  // Offsets follow the request order.
  EXPECT_EQ(offsetOf(buffer, slots[3]), 0);
  // The slot with no callback still took its 16 bytes at 32, which is why slots[2] sits at 48
  // rather than 32.
  EXPECT_EQ(offsetOf(buffer, slots[0]), 16);
  EXPECT_EQ(offsetOf(buffer, slots[2]), 48);
}

// reallocMemory gives a known slot a fresh region at the cursor. a at 0 and b at 16 fill 32 bytes,
// then a's 33 is rounded to 48 at 32, making 80. An unknown slot is logged and left untouched.
TEST(IntermediateBuffer, ReallocMovesAKnownSlotToTheCursor) {
  IntermediateBuffer buffer;
  void* a = nullptr;
  void* b = nullptr;
  void* unknown = nullptr;
  buffer.startRequestMemory();
  buffer.requestMemory(&a, 16, nolkllm::storeScratchPointer);
  buffer.requestMemory(&b, 16, nolkllm::storeScratchPointer);
  buffer.reallocMemory(&a, 33);
  nolktest::LogCapture log;
  buffer.reallocMemory(&unknown, 8);
  ASSERT_EQ(log.lines().size(), 1u);
  // The message carries the slot's address in hex, so only its fixed parts are matched.
  EXPECT_NE(log.lines()[0].text.find("Func: reallocMemory() --- this ponter 0x"), std::string::npos);
  EXPECT_NE(log.lines()[0].text.find(" is not in maps."), std::string::npos);
  ASSERT_TRUE(buffer.finishRequestMemory());
  EXPECT_EQ(offsetOf(buffer, a), 32);
  EXPECT_EQ(offsetOf(buffer, b), 16);
  EXPECT_EQ(buffer.chunkSize(), 80u);
  EXPECT_EQ(unknown, nullptr);
}

// Each bad argument logs one line even outside planning: a null slot, a zero size, a zero-size
// realloc, and a SIZE_MAX request. The realloc error reuses requestMemory's wording under
// reallocMemory's function name.
TEST(IntermediateBuffer, BadArgumentsAreLoggedEvenWhenIdleAndIdleRequestsAreDropped) {
  IntermediateBuffer buffer;
  void* slot = nullptr;
  nolktest::LogCapture log;
  buffer.requestMemory(nullptr, 16, nolkllm::storeScratchPointer);
  buffer.requestMemory(&slot, 0, nolkllm::storeScratchPointer);
  buffer.reallocMemory(&slot, 0);
  buffer.requestMemory(&slot, SIZE_MAX, nolkllm::storeScratchPointer);
  ASSERT_EQ(log.lines().size(), 4u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "File: inference/core/intermediate_buffer.cpp, Func: requestMemory() --- "
                                 "requestMemory param error outer_ptr (nil), bytes 16");
  EXPECT_NE(log.lines()[2].text.find("Func: reallocMemory() --- requestMemory param error outer_ptr 0x"),
            std::string::npos);
  log.clear();
  // A well-formed request outside planning logs nothing and is not stored.
  buffer.requestMemory(&slot, 16, nolkllm::storeScratchPointer);
  EXPECT_TRUE(log.lines().empty());
  // Nothing was planned; finishing outside planning does nothing.
  EXPECT_TRUE(buffer.finishRequestMemory());
  EXPECT_EQ(buffer.chunk(), nullptr);
  EXPECT_EQ(slot, nullptr);
}

// Outside planning a request allocates nothing, but one beyond its slot's plan (or for an unplanned
// slot) marks the plan outgrown until the next planning starts.
TEST(IntermediateBuffer, RequestsBeyondThePlanMarkItOutgrown) {
  IntermediateBuffer buffer;
  void* a = nullptr;
  void* b = nullptr;
  buffer.startRequestMemory();
  buffer.requestMemory(&a, 40, nolkllm::storeScratchPointer);
  ASSERT_TRUE(buffer.finishRequestMemory());
  // plannedBytes reports the size as requested, 40 and not the rounded 48. A slot absent from the
  // plan reports 0.
  EXPECT_EQ(buffer.plannedBytes(&a), 40u);
  EXPECT_EQ(buffer.plannedBytes(&b), 0u);
  buffer.requestMemory(&a, 40, nolkllm::storeScratchPointer);
  EXPECT_FALSE(buffer.outgrown());
  // 41 still fits in the 48 rounded bytes, but the comparison is against the requested 40, so the
  // plan is marked outgrown.
  buffer.requestMemory(&a, 41, nolkllm::storeScratchPointer);
  EXPECT_TRUE(buffer.outgrown());
  EXPECT_EQ(buffer.plannedBytes(&a), 40u);
  // Starting a new plan clears the outgrown mark.
  buffer.startRequestMemory();
  EXPECT_FALSE(buffer.outgrown());
  ASSERT_TRUE(buffer.finishRequestMemory());
  // b is absent from the new, empty plan, so any request for it marks the plan outgrown.
  buffer.requestMemory(&b, 16, nolkllm::storeScratchPointer);
  EXPECT_TRUE(buffer.outgrown());
  // Releasing the buffer clears the mark as well.
  buffer.releaseAllBuffer();
  EXPECT_FALSE(buffer.outgrown());
}

// releaseAllBuffer writes null into every planned slot, drops the chunk, and forgets the slots.
// resetData is then called with no chunk at all.
TEST(IntermediateBuffer, ReleaseWithdrawsEverySlotAndFreesTheChunk) {
  IntermediateBuffer buffer;
  void* slots[2] = {};
  buffer.startRequestMemory();
  buffer.requestMemory(&slots[0], 16, nolkllm::storeScratchPointer);
  buffer.requestMemory(&slots[1], 16, nolkllm::storeScratchPointer);
  ASSERT_TRUE(buffer.finishRequestMemory());
  ASSERT_NE(slots[0], nullptr);
  buffer.releaseAllBuffer();
  EXPECT_EQ(slots[0], nullptr);
  EXPECT_EQ(slots[1], nullptr);
  EXPECT_EQ(buffer.chunk(), nullptr);
  EXPECT_EQ(buffer.chunkSize(), 0u);
  buffer.resetData();
  // A new plan starts from offset 0.
  buffer.startRequestMemory();
  buffer.requestMemory(&slots[1], 8, nolkllm::storeScratchPointer);
  ASSERT_TRUE(buffer.finishRequestMemory());
  EXPECT_EQ(offsetOf(buffer, slots[1]), 0);
  // slots[0] was forgotten at release and not requested again, so the new plan leaves it null.
  EXPECT_EQ(slots[0], nullptr);
}

// resetData zeroes the bytes in place. The slot still points at the same region and now reads 0
// there.
TEST(IntermediateBuffer, ResetDataZeroesTheChunk) {
  IntermediateBuffer buffer;
  void* slot = nullptr;
  buffer.startRequestMemory();
  buffer.requestMemory(&slot, 32, nolkllm::storeScratchPointer);
  ASSERT_TRUE(buffer.finishRequestMemory());
  static_cast<char*>(slot)[31] = 5;
  buffer.resetData();
  EXPECT_EQ(static_cast<char*>(slot)[31], 0);
}

// Planning again without a release replaces the chunk instead of losing it (the sanitizer build
// would report the old one as leaked, and delivery must point into the new one).
TEST(IntermediateBuffer, ReplanningReplacesTheChunk) {
  IntermediateBuffer buffer;
  void* slot = nullptr;
  buffer.startRequestMemory();
  buffer.requestMemory(&slot, 32, nolkllm::storeScratchPointer);
  ASSERT_TRUE(buffer.finishRequestMemory());
  // The earlier slot is still known to the buffer, so finishing the empty second plan delivers it
  // again.
  buffer.startRequestMemory();
  ASSERT_TRUE(buffer.finishRequestMemory());
  // The slot must equal the chunk the buffer holds now, not the one that was replaced.
  EXPECT_EQ(slot, buffer.chunk());
}

// Failure leaves the buffer in the requesting state, delivers to no slot and logs once. The
// sanitizer options at the top make this allocation return null instead of aborting.
TEST(IntermediateBuffer, AFailedChunkIsReportedAndNothingIsDelivered) {
  IntermediateBuffer buffer;
  void* a = nullptr;
  void* b = nullptr;
  buffer.startRequestMemory();
  // Two requests whose sum no allocator can satisfy.
  buffer.requestMemory(&a, SIZE_MAX / 4, nolkllm::storeScratchPointer);
  buffer.requestMemory(&b, SIZE_MAX / 4, nolkllm::storeScratchPointer);
  nolktest::LogCapture log;
  EXPECT_FALSE(buffer.finishRequestMemory());
  EXPECT_TRUE(buffer.requesting());
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  // The allocation failure must be logged exactly once.
  EXPECT_EQ(log.count("finishRequestMemory() --- chunk_mem_ alloc failed!"), 1) << log.dump();
}

// Unlike releaseAllBuffer, destroying the buffer writes nothing into the slots.
TEST(IntermediateBuffer, DestructionLeavesTheSlotsAlone) {
  void* slot = nullptr;
  {
    IntermediateBuffer buffer;
    buffer.startRequestMemory();
    buffer.requestMemory(&slot, 16, nolkllm::storeScratchPointer);
    ASSERT_TRUE(buffer.finishRequestMemory());
  }
  // The slot is only compared with null here, never read through.
  EXPECT_NE(slot, nullptr);
}

}  // namespace
