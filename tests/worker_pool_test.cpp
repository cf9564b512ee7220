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
  WorkerPool pool(32);
  // Time for the threads to start and wait, so that none goes idle after
  // the first task's thread has.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::set<std::thread::id> threads;
  for (int i = 0; i < 64; ++i) {
    std::promise<std::thread::id> ran;
    pool.post([&] { ran.set_value(std::this_thread::get_id()); });
    threads.insert(ran.get_future().get());
    // Time for the thread to go idle again, so the next post finds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LE(threads.size(), 2u);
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
