// The HTP model context's use of the shared worker pool: the gate of a graph, closed by the inference
// thread and opened by the last job of the graph's batch on a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "llm_backend/common/thread_pool.h"
#include "llm_backend/htp/binary_gate.h"

namespace qel {
namespace {

TEST(ThreadPool, LastJobOfABatchOpensTheGate) {
  // The inference thread closes the gate and counts the batch; the job that brings the count to 0
  // opens it on a worker thread, and passing the gate sees every job's work.
  ThreadPool pool;
  pool.Start(3, false, 0);
  BinaryGate gate;
  std::atomic<int> pending{0};
  for (int round = 0; round < 20; ++round) {
    std::vector<int> cells(6, 0);
    gate.pass();
    gate.close();
    pending += static_cast<int>(cells.size());
    std::vector<std::function<void()>> batch;
    for (size_t i = 0; i < cells.size(); ++i) {
      batch.push_back([&, i] {
        cells[i] = round + 1;
        if (--pending <= 0) gate.open();
      });
    }
    pool.EnqueueBatch(batch);
    gate.pass();
    EXPECT_TRUE(gate.is_open());
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(cells, std::vector<int>(6, round + 1));
  }
}

}  // namespace
}  // namespace qel
