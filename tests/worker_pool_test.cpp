// The worker pool with real threads: every posted task runs, and a light
// load keeps to the thread that ran last.
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "util/worker_pool.h"

namespace crateward {
namespace {

// A pool sized for stalled engines ran one listing's pieces each on another
// of its threads, and each thread's malloc arena kept its piece: the peak
// memory of a listing grew with the pool.
TEST(WorkerPool, TasksOneAfterAnotherKeepToTheThreadThatRanLast) {
  constexpr unsigned size = 32;
  WorkerPool pool(size);
  // Waits until every thread waits for a task, so that each post finds the
  // one that ran the last task idle again, however loaded the machine is.
  const auto all_idle = [&pool] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.idle_threads() < size && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pool.idle_threads() == size;
  };
  std::set<std::thread::id> threads;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(all_idle());
    std::promise<std::thread::id> ran;
    pool.post([&] { ran.set_value(std::this_thread::get_id()); });
    threads.insert(ran.get_future().get());
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST(WorkerPool, RunsEveryTaskPostedBeforeItEnds) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(4);
    for (int i = 0; i < 1000; ++i) pool.post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 1000);
}

}  // namespace
}  // namespace crateward
