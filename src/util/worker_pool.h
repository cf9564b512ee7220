// Threads for blocking work (disk writes, fsyncs), kept off the threads that
// wait on sockets: a bounded pool, and a queue on it that runs its tasks
// one at a time and in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace crateward {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  // Runs the tasks already posted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  // Threads waiting for a task at this moment.
  std::size_t idle_threads();

 private:
  void work();

  // A thread waiting for a task, woken by the post that gives it one.
  struct Idle {
    std::condition_variable wake;
    bool woken = false;  // guarded by mutex
  };

  std::mutex mutex;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  // The most recently idle last: a task goes to the thread that ran one
  // last, so that a light load keeps to a few threads (and their memory
  // arenas) however many the pool has.
  std::vector<Idle*> idle;  // guarded by mutex
  bool ending = false;      // guarded by mutex
  std::vector<std::thread> threads;
};

// Tasks run on a pool one after the other, in the order they were posted,
// never two at once; the queue may be dropped while tasks are pending.
class SerialQueue {
 public:
  explicit SerialQueue(WorkerPool& pool);
  void post(std::function<void()> task);

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;  // guarded by mutex
    bool running = false;                     // guarded by mutex
  };
  static void drain(const std::shared_ptr<State>& state);

  WorkerPool& pool;
  std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace crateward
