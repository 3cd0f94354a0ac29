// The allocation-failure seam itself: what it counts, what it fails, and what it passes through.
#include "tests/support/alloc_fault.h"

#include <android/log.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alloc_walk.h"

namespace nolktest {
namespace {

// Kept out of line so the compiler cannot pair and drop the allocation.
__attribute__((noinline)) void* cAllocation(int kind) {
  void* p = nullptr;
  switch (kind) {
    case 0: return std::malloc(64);
    case 1: return std::calloc(4, 16);
    case 2: return std::realloc(nullptr, 64);
    case 3: return posix_memalign(&p, 64, 64) == 0 ? p : nullptr;
    default: return aligned_alloc(64, 64);
  }
}

TEST(AllocFault, FailsTheNthAllocationOfEachKind) {
  for (int kind = 0; kind < 5; ++kind) {
    AllocFault fault(2);
    void* first = cAllocation(kind);
    void* second = cAllocation(kind);
    void* third = cAllocation(kind);
    EXPECT_NE(first, nullptr) << kind;
    EXPECT_EQ(second, nullptr) << kind;
    EXPECT_NE(third, nullptr) << kind;
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(fault.count(), 3);
    std::free(first);
    std::free(third);
  }
  AllocFault fault(1, FaultMode::kFromThenOn);
  EXPECT_THROW(std::make_unique<std::string>("x"), std::bad_alloc);
  EXPECT_EQ(new (std::nothrow) int(1), nullptr);
}

TEST(AllocFault, FromThenOnFailsEveryLaterAllocation) {
  AllocFault fault(2, FaultMode::kFromThenOn);
  std::unique_ptr<int> kept(new int(1));
  for (int i = 0; i < 3; ++i) EXPECT_THROW(new int(2), std::bad_alloc);
  EXPECT_EQ(fault.count(), 4);
}

TEST(AllocFault, FailsTheCCallsOfLibraries) {
  // A shared library's malloc reaches the seam as the program's own does.
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t result = 0;
  bool fired = false;
  {
    AllocFault fault(1);
    result = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>("a"), 1, &out, UTF8PROC_STABLE);
    fired = fault.fired();
  }
  EXPECT_EQ(result, UTF8PROC_ERROR_NOMEM);
  EXPECT_TRUE(fired);
  std::free(out);
}

TEST(AllocFault, CountsTheArmingThreadUnlessToldOtherwise) {
  auto allocateOnAnotherThread = [] { std::thread([] { delete new int(1); }).join(); };
  // The thread's own start-up allocations on the arming thread are counted; its body's are not.
  long own = countAllocations(allocateOnAnotherThread);
  long every = countAllocations(allocateOnAnotherThread, FaultThreads::kEveryThread);
  EXPECT_GT(every, own);
}

TEST(AllocFault, PassesTheOpenMpRuntimeThrough) {
  // The OpenMP runtime ends the process when its own allocation fails: its calls are never failed.
  AllocFault fault(1, FaultMode::kFromThenOn, FaultThreads::kEveryThread);
  int sum = 0;
#pragma omp parallel for num_threads(3) reduction(+ : sum)
  for (int i = 0; i < 30; ++i) sum += i;
  EXPECT_EQ(sum, 435);
}

TEST(AllocFault, HeldBytesFollowAllocationsAndReleases) {
  const long long before = heldBytes();
  void* c = std::malloc(1000);
  auto* held = new std::vector<char>(5000);
  void* grown = std::realloc(c, 3000);
  EXPECT_GE(heldBytes() - before, 8000);
  delete held;
  std::free(grown);
  EXPECT_EQ(heldBytes(), before);
}

TEST(AllocFault, ASecondLiveFaultEndsTheProgram) {
  EXPECT_DEATH(
      {
        AllocFault first(0);
        AllocFault second(0);
      },
      "a second fault armed while one is alive");
}

// A call that makes three allocations and refuses (code 7) when one fails.
int threeAllocations() {
  try {
    std::vector<std::unique_ptr<int>> v;
    for (int i = 0; i < 3; ++i) v.push_back(std::make_unique<int>(i));
  } catch (const std::bad_alloc&) {
    return 7;
  }
  return 0;
}

TEST(AllocWalk, WalksEveryPointUntilTheFaultNoLongerFires) {
  int afterwards = 0;
  AllocWalk w;
  w.call = "three";
  w.run = [] {
    const int code = threeAllocations();
    if (code != 0) __android_log_print(ANDROID_LOG_ERROR, "test", "three: out of memory");
    return code;
  };
  w.refusal_codes = {7};
  w.refusal_lines = {"three: out of memory"};
  w.afterwards = [&] { ++afterwards; };
  const WalkResult r = walkAllocations(w);
  EXPECT_GE(r.points, 3);  // the vector's growth allocates too
  EXPECT_EQ(r.refused, r.points);
  EXPECT_EQ(afterwards, r.points + 1);  // the last run, whose fault no longer fired, is checked too
}

// Whether `walk` reported a failure containing `text` (the failures are intercepted).
bool reports(const AllocWalk& w, const std::string& text) {
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    walkAllocations(w);
  }
  for (int i = 0; i < results.size(); ++i)
    if (std::string(results.GetTestPartResult(i).message()).find(text) != std::string::npos) return true;
  return false;
}

TEST(AllocWalk, FailsAnEmptyWalkAThrowAWrongCodeAChangedStateAndAMissingLine) {
  AllocWalk empty;
  empty.call = "nothing";
  empty.run = [] { return 0; };
  EXPECT_TRUE(reports(empty, "made no allocation"));
  empty.allocates_nothing = true;
  walkAllocations(empty);

  AllocWalk allocating = empty;
  allocating.run = [] { return threeAllocations(); };
  EXPECT_TRUE(reports(allocating, "declared to allocate nothing"));

  AllocWalk throwing;
  throwing.call = "throwing";
  throwing.run = [] { return std::make_unique<int>(1) ? 0 : 1; };
  EXPECT_TRUE(reports(throwing, "let an exception out"));

  AllocWalk wrong_code;
  wrong_code.call = "three";
  wrong_code.run = [] { return threeAllocations(); };
  wrong_code.refusal_codes = {8};
  EXPECT_TRUE(reports(wrong_code, "not one of its refusal codes"));

  int state = 0;
  AllocWalk changing = wrong_code;
  changing.refusal_codes = {7};
  changing.run = [&] { return threeAllocations() == 0 ? 0 : (++state, 7); };
  changing.kept = keep([&] { return state; });
  EXPECT_TRUE(reports(changing, "had to leave as it was"));

  AllocWalk silent = wrong_code;
  silent.refusal_codes = {};
  silent.refusal_lines = {"three: out of memory", "three: the step failed."};
  EXPECT_TRUE(reports(silent, "without one of its whole error lines"));
  // A line that only contains a listed one is not it.
  AllocWalk longer = silent;
  longer.run = [] {
    const int rc = threeAllocations();
    if (rc != 0) __android_log_print(ANDROID_LOG_ERROR, "walk_test", "three: out of memory, and more");
    return rc;
  };
  EXPECT_TRUE(reports(longer, "without one of its whole error lines"));
  AllocWalk logged = silent;
  logged.run = [] {
    const int rc = threeAllocations();
    if (rc != 0) __android_log_print(ANDROID_LOG_ERROR, "walk_test", "three: the step failed.");
    return rc;
  };
  EXPECT_FALSE(reports(logged, "without one of its whole error lines"));
}

// A point whose state could not be made ends there, reported, in this process or in one of its own: its
// call never runs on a state it was not meant to start from.
TEST(AllocWalk, AFailedPrepareEndsThePointUnrun) {
  int calls = 0;
  AllocWalk w;
  w.call = "unprepared";
  w.prepare = [] { FAIL() << "the state could not be made"; };
  w.run = [&] {
    ++calls;
    return threeAllocations();
  };
  EXPECT_TRUE(reports(w, "prepare failed (above), so its call was not run"));
  EXPECT_EQ(calls, 0);
  w.process_per_point = true;
  w.run = [] {
    std::abort();  // run after a failed prepare, it would end its process
    return 0;
  };
  EXPECT_TRUE(reports(w, "prepare failed in its process"));
}

// Opens and closes a FILE, which the C library allocates.
int openAFile() {
  FILE* file = std::fopen("/proc/self/stat", "r");
  if (file == nullptr) return 1;
  std::fclose(file);
  return 0;
}

TEST(AllocFault, CountsTheRuntimesOwnAllocationsInTheirReaches) {
  const auto call = [] {
    openAFile();
    std::make_unique<std::string>(40, 'x');
  };
  const long project = countAllocations(call);
  const long whole = countAllocations(call, FaultThreads::kThisThread, FaultReach::kWholeProcess);
  const long runtimes = countAllocations(call, FaultThreads::kThisThread, FaultReach::kRuntimesOnly);
  EXPECT_EQ(project, 2);  // the string and its text
  EXPECT_GE(runtimes, 1);  // the FILE
  EXPECT_EQ(whole, project + runtimes);
  AllocFault fault(1, FaultMode::kOnce, FaultThreads::kThisThread, FaultReach::kRuntimesOnly);
  EXPECT_EQ(openAFile(), 1);
  EXPECT_TRUE(fault.fired());
}

TEST(AllocWalk, WalksADeclarationOfNothingInTheWholeProcess) {
  AllocWalk w;
  w.call = "fopen";
  w.run = openAFile;
  w.allocates_nothing = true;
  EXPECT_TRUE(reports(w, "declared to allocate nothing"));
  w.reach = FaultReach::kProject;  // the C library's FILE is not the project's
  EXPECT_FALSE(reports(w, "declared to allocate nothing"));
}

// State made on a thread's or a process's first use: a thread-local with a destructor makes the C
// library record the destructor, which ends the process when that record cannot be allocated.
int firstUseOfAThreadLocal() {
  static thread_local std::string text;
  try {
    text = "made on first use, long enough to be on the heap";
  } catch (const std::bad_alloc&) {
    return 7;
  }
  return 0;
}

TEST(AllocWalk, WalksStateMadeOncePerProcessInAProcessAPoint) {
  int first_uses = 0;  // changed only in the points' own processes
  AllocWalk w;
  w.call = "first use";
  w.process_per_point = true;
  w.prepare = [&] { EXPECT_EQ(first_uses, 0) << "a point began where another left off"; };
  w.run = [&] {
    ++first_uses;
    return threeAllocations();
  };
  w.refusal_codes = {7};
  const WalkResult r = walkAllocations(w);
  EXPECT_GE(r.points, 3);
  EXPECT_EQ(r.refused, r.points);

  AllocWalk aborting = w;
  aborting.run = [] { return threeAllocations() == 0 ? 0 : (std::abort(), 7); };
  EXPECT_TRUE(reports(aborting, "ended on signal 6"));
}

// A check that failed in a point's own process is printed as it is taken, before anything later in the
// point (here an abort) can end the process.
TEST(AllocWalkDeathTest, PrintsAPointsFailureBeforeItsProcessEnds) {
  AllocWalk w;
  w.call = "crashing";
  w.process_per_point = true;
  w.run = [] { return threeAllocations(); };
  w.afterwards = [] {
    ADD_FAILURE() << "taken before the crash";
    std::abort();
  };
  EXPECT_DEATH(
      {
        walkAllocations(w);
        std::abort();
      },
      "taken before the crash");
}

// Under the emulator, a process forked while it has other threads cannot start threads of its own: the
// death test (a forked process) runs in a ctest entry of its own, before any thread is left running.
TEST(AllocWalkDeathTest, WalksAThreadsFirstUseOnAFreshThreadAtEveryPoint) {
  const std::thread::id walker = std::this_thread::get_id();
  AllocWalk w;
  w.call = "thread-local";
  w.run = [&] {
    EXPECT_NE(std::this_thread::get_id(), walker);
    return firstUseOfAThreadLocal();
  };
  w.refusal_codes = {7};
  w.fresh_thread = true;
  const WalkResult r = walkAllocations(w);  // in the project's reach, the string only
  EXPECT_EQ(r.points, 1);
  EXPECT_EQ(r.refused, 1);
  w.reach = FaultReach::kWholeProcess;
  EXPECT_DEATH(walkAllocations(w), "failed to register TLS destructor");
}

}  // namespace
}  // namespace nolktest
