/*
 * Runs check on one worker thread, one call at a time, under tickets counted up in asked. begin
 * issues or shares a ticket, work runs the check and publishes ended and last_passed, and passed
 * waits for them until a deadline.
 */
#include "util/prober.h"

#include <utility>

namespace crateward {

Prober::Prober(std::function<bool()> check, std::chrono::milliseconds limit)
    : check(std::move(check)), limit(limit), worker([this] { work(); }) {}

Prober::~Prober() {
  {
    const std::lock_guard lock(mutex);
    ending = true;
  }
  changed.notify_all();
  worker.join();
}

std::uint64_t Prober::begin() {
  std::unique_lock lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  // With asked 3 and ended 2, check 3 is outstanding: callers share ticket 3 until limit has gone
  // by, then get 0, which passed refuses.
  if (asked != ended) return now - began <= limit ? asked : 0;
  const std::uint64_t ticket = ++asked;
  began = now;
  lock.unlock();
  changed.notify_all();
  return ticket;
}

bool Prober::passed(std::uint64_t ticket, std::chrono::steady_clock::time_point deadline) {
  if (ticket == 0) return false;
  std::unique_lock lock(mutex);
  if (!changed.wait_until(lock, deadline, [&] { return ended >= ticket; })) return false;
  // A check that began after the ticket's and passed answers for it too.
  return last_passed >= ticket;
}

void Prober::work() {
  std::unique_lock lock(mutex);
  while (true) {
    changed.wait(lock, [this] { return ending || asked != ended; });
    if (asked == ended) return;  // ending, nothing outstanding
    const std::uint64_t running = asked;
    // Unlocked so that a slow check does not hold up begin and passed.
    lock.unlock();
    const bool result = check();
    lock.lock();
    ended = running;
    if (result) last_passed = running;
    changed.notify_all();
  }
}

}  // namespace crateward
