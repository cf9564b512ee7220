/*
 * Threads take tasks from the front of one queue and, when it is empty, each wait on a condition
 * variable of their own. A post queues its task and wakes at most one of them. SerialQueue keeps
 * at most one drain on the pool, which works through the queue's tasks until none is left.
 */
#include "util/worker_pool.h"

#include <utility>

namespace crateward {

WorkerPool::WorkerPool(unsigned count) {
  for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    ending = true;
    for (Idle* worker : idle) {
      worker->woken = true;
      worker->wake.notify_one();
    }
    idle.clear();
  }
  for (auto& thread : threads) thread.join();
}

void WorkerPool::post(std::function<void()> task) {
  const std::lock_guard<std::mutex> lock(mutex);
  tasks.push_back(std::move(task));
  if (idle.empty()) return;  // a busy thread takes it next
  Idle* worker = idle.back();
  idle.pop_back();
  worker->woken = true;
  worker->wake.notify_one();
}

std::size_t WorkerPool::idle_threads() {
  const std::lock_guard<std::mutex> lock(mutex);
  return idle.size();
}

void WorkerPool::work() {
  Idle self;
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    if (!tasks.empty()) {
      std::function<void()> task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes on this thread, outside the lock
      lock.lock();
      continue;
    }
    // Reached only with no task queued, so those posted before the destructor still run.
    if (ending) return;
    self.woken = false;
    idle.push_back(&self);
    self.wake.wait(lock, [&] { return self.woken; });
  }
}

SerialQueue::SerialQueue(WorkerPool& pool) : pool(pool) {}

void SerialQueue::post(std::function<void()> task) {
  bool start;
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->tasks.push_back(std::move(task));
    // Only a post that finds no drain running starts one. drain clears the flag under the lock
    // that saw the queue empty, so no task is stranded.
    start = !std::exchange(state->running, true);
  }
  // The copied pointer keeps the state alive after the SerialQueue is gone.
  if (start) pool.post([state = state] { drain(state); });
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
  while (true) {
    std::function<void()> task;
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      if (state->tasks.empty()) {
        state->running = false;
        return;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    task();
  }
}

}  // namespace crateward
