// A bound on the calls made at once to one engine (a database, an object
// store): at most `in_flight` run, at most `waiting` callers queue for a
// place, each for at most `wait_limit`; any other caller is refused at once.
// A stalled engine so holds no more threads than in_flight + waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace crateward {

class Bulkhead {
 public:
  Bulkhead(std::size_t in_flight, std::size_t waiting, std::chrono::milliseconds wait_limit);
  Bulkhead(const Bulkhead&) = delete;
  Bulkhead& operator=(const Bulkhead&) = delete;

  // A place among the calls in flight, given back when it is destroyed.
  class Pass {
   public:
    explicit Pass(Bulkhead& owner) : owner(&owner) {}
    Pass(Pass&& other) noexcept : owner(other.owner) { other.owner = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass();

   private:
    Bulkhead* owner;
  };

  // A place, waited for within the bounds; nothing when refused.
  std::optional<Pass> enter();

  std::size_t in_flight_bound() const { return in_flight; }
  std::size_t waiting_bound() const { return waiting; }
  // The callers queued at this moment.
  std::size_t waiting_now();

 private:
  void leave();

  const std::size_t in_flight;
  const std::size_t waiting;
  const std::chrono::milliseconds wait_limit;
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t running = 0;  // guarded by mutex
  std::size_t queued = 0;   // guarded by mutex
};

}  // namespace crateward
