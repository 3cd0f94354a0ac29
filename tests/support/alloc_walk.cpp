#include "tests/support/alloc_walk.h"

#include <android/log.h>
#include <android/log_capture.h>
#include <gtest/gtest-spi.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace nolktest {
namespace {

bool wholeWalkAsked() {
  const char* whole = std::getenv("NOLK_WALK_WHOLE");
  return whole != nullptr && std::strcmp(whole, "1") == 0;
}

const char* modeName(const AllocWalk& w) {
  if (w.threads == FaultThreads::kEveryThread)
    return w.mode == FaultMode::kOnce ? "once, any thread" : "from then on, any thread";
  return w.mode == FaultMode::kOnce ? "once" : "from then on";
}

// Takes every log line while a walk runs, so walks print nothing but their points, and notes whether a
// faulted call wrote one of the whole error lines the walk names. It allocates nothing: it runs inside
// faulted calls, on any thread.
class WalkLog {
 public:
  explicit WalkLog(const std::vector<std::string>& whole) : whole_(whole) {
    android_log_set_sink(&WalkLog::sink, this);
  }
  ~WalkLog() { android_log_set_sink(nullptr, nullptr); }
  WalkLog(const WalkLog&) = delete;
  WalkLog& operator=(const WalkLog&) = delete;

  // Starting to listen forgets the lines of the point before; stopping keeps what was seen.
  void listen(bool on) {
    if (on) seen_whole_.store(false);
    listening_.store(on);
  }
  bool seenWhole() const { return seen_whole_.load(); }

 private:
  static void sink(int prio, const char*, const char* text, void* user) {
    auto* self = static_cast<WalkLog*>(user);
    if (!self->listening_.load() || prio != ANDROID_LOG_ERROR) return;
    for (const std::string& whole : self->whole_) {
      if (whole == text) self->seen_whole_.store(true);
    }
  }
  const std::vector<std::string> whole_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> seen_whole_{false};
};

// In a point's own process: prints each failed check as it is taken, and flushes, so that a crash or an
// abort later in the point cannot hide it (the parent's reporter is not this process's to report to).
// One takes the failures of every thread, one those of this thread, which an interception the parent
// made for its own thread would otherwise keep.
class PrintingReporter : public testing::ScopedFakeTestPartResultReporter {
 public:
  PrintingReporter(InterceptMode mode, std::atomic<int>& failures)
      : ScopedFakeTestPartResultReporter(mode, &unused_), failures_(failures) {}
  void ReportTestPartResult(const testing::TestPartResult& r) override {
    if (!r.failed()) return;
    failures_.fetch_add(1);
    std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() != nullptr ? r.file_name() : "?", r.line_number(),
                 r.message());
    std::fflush(stderr);
  }

 private:
  testing::TestPartResultArray unused_;  // every result is printed, none kept
  std::atomic<int>& failures_;
};

// Runs `prepare` with its failed checks taken, then reports them again: true when it passed them all. A
// point whose state could not be made ends there, its call unrun.
bool prepared(const AllocWalk& w) {
  if (!w.prepare) return true;
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter taken(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    w.prepare();
  }
  bool passed = true;
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    passed = false;
    ADD_FAILURE_AT(r.file_name() != nullptr ? r.file_name() : "?", r.line_number()) << r.message();
  }
  return passed;
}

FaultReach reachOf(const AllocWalk& w) {
  if (w.reach) return *w.reach;
  return w.allocates_nothing ? FaultReach::kWholeProcess : FaultReach::kProject;
}

struct Point {
  bool fired = false;
  bool refused = false;
  bool unprepared = false;  // `prepare` failed: the call was not run
};

// One point: prepared, run with the `n`th allocation failing, judged, and followed by `afterwards`.
Point walkPoint(const AllocWalk& w, long n, WalkLog& log) {
  Point point;
  if (!prepared(w)) {
    // Not fired: the walk stops here.
    point.unprepared = true;
    ADD_FAILURE() << w.call << ": the point's prepare failed (above), so its call was not run";
    return point;
  }
  if (w.kept.take) w.kept.take();
  int code = 0;
  char thrown[160] = "";  // what escaped the call, copied without allocating
  const auto armed = [&] {
    AllocFault fault(n, w.mode, w.threads, reachOf(w));
    try {
      code = w.run();
    } catch (const std::exception& e) {
      std::snprintf(thrown, sizeof(thrown), "std::exception \"%s\"", e.what());
    } catch (...) {
      std::snprintf(thrown, sizeof(thrown), "an exception");
    }
    point.fired = fault.fired();
  };
  log.listen(true);
  if (w.fresh_thread) {
    std::thread(armed).join();
  } else {
    armed();
  }
  log.listen(false);
  EXPECT_STREQ(thrown, "") << w.call << " let an exception out";
  if (point.fired && w.allocates_nothing) {
    ADD_FAILURE() << w.call << " allocated, though it is declared to allocate nothing";
  } else if (!point.fired && n == 1 && !w.allocates_nothing) {
    ADD_FAILURE() << w.call << " made no allocation: the walk is empty";
  }
  if (code != 0) {
    EXPECT_TRUE(point.fired) << w.call << " refused (" << code << ") with no allocation failing";
    point.refused = true;
    if (!w.refusal_codes.empty()) {
      EXPECT_NE(std::find(w.refusal_codes.begin(), w.refusal_codes.end(), code), w.refusal_codes.end())
          << w.call << " refused with " << code << ", not one of its refusal codes";
    }
    if (!w.refusal_lines.empty()) {
      EXPECT_TRUE(log.seenWhole()) << w.call << " refused (" << code << ") without one of its whole error lines, \""
                                   << w.refusal_lines[0] << "\" or another";
    }
    if (w.kept.compare) w.kept.compare();
    if (w.on_refusal) w.on_refusal();
  } else if (w.on_success) {
    w.on_success();
  }
  if (w.afterwards) w.afterwards();
  return point;
}

// How a point's child process tells its parent what happened.
enum ChildExit {
  kChildFailed = 1,
  kChildSucceeded = 10,
  kChildRefused = 11,
  kChildNotFired = 12,
  kChildUnprepared = 13
};

// The point in a child process of its own, which prints each of its failed checks as it is taken; a
// check that failed there fails here, named.
Point walkPointInChild(const AllocWalk& w, long n, WalkLog& log) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    Point point;
    std::atomic<int> failed{0};
    {
      PrintingReporter any_thread(PrintingReporter::INTERCEPT_ALL_THREADS, failed);
      PrintingReporter this_thread(PrintingReporter::INTERCEPT_ONLY_CURRENT_THREAD, failed);
      point = walkPoint(w, n, log);
    }
    std::fflush(nullptr);
    _exit(point.unprepared ? kChildUnprepared
          : failed.load() != 0 ? kChildFailed
          : !point.fired   ? kChildNotFired
          : point.refused  ? kChildRefused
                           : kChildSucceeded);
  }
  Point point;
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << w.call << ": no process for the point";
    return point;
  }
  const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (exit_code == kChildUnprepared) {
    ADD_FAILURE() << w.call << ": the point's prepare failed in its process (above), so its call was not run";
  } else if (exit_code != kChildSucceeded && exit_code != kChildRefused && exit_code != kChildNotFired) {
    ADD_FAILURE() << w.call << ": the point's process "
                  << (WIFSIGNALED(status) ? "ended on signal " + std::to_string(WTERMSIG(status))
                                          : "failed its checks (above), exit " + std::to_string(exit_code));
  }
  point.fired = exit_code == kChildSucceeded || exit_code == kChildRefused;
  point.refused = exit_code == kChildRefused;
  point.unprepared = exit_code == kChildUnprepared;
  return point;
}

}  // namespace

WalkResult walkAllocations(const AllocWalk& w) {
  const long stride = wholeWalkAsked() ? 1 : std::max(1L, w.stride);
  const bool failed_before = testing::Test::HasFailure();
  WalkLog log(w.refusal_lines);
  WalkResult result;
  for (long n = 1;; n += stride) {
    // Written before the point runs, unbuffered, so that a crash or a hang names it.
    std::fprintf(stderr, "walk: %s, %ld, %s\n", w.call.c_str(), n, modeName(w));
    SCOPED_TRACE(testing::Message() << w.call << ", allocation " << n << ", " << modeName(w));
    const Point point = w.process_per_point ? walkPointInChild(w, n, log) : walkPoint(w, n, log);
    result.points += point.fired ? 1 : 0;
    result.refused += point.refused ? 1 : 0;
    // The first point that fails is the one to replay; the ones after it add nothing.
    if (!point.fired || (!failed_before && testing::Test::HasFailure())) break;
  }
  std::fprintf(stderr, "walk: %s, %s: %ld points walked, %ld refused\n", w.call.c_str(), modeName(w),
               result.points, result.refused);
  return result;
}

std::vector<WalkResult> walkAllocationsInBothModes(AllocWalk w) {
  std::vector<WalkResult> results;
  for (FaultMode mode : {FaultMode::kOnce, FaultMode::kFromThenOn}) {
    w.mode = mode;
    results.push_back(walkAllocations(w));
  }
  return results;
}

}  // namespace nolktest
