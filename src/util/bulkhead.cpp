/*
 * Counts running and queued callers under one mutex; each Pass that enter hands out returns its
 * place through leave.
 */
#include "util/bulkhead.h"

namespace crateward {

Bulkhead::Bulkhead(std::size_t in_flight, std::size_t waiting, std::chrono::milliseconds wait_limit)
    : in_flight(in_flight), waiting(waiting), wait_limit(wait_limit) {}

Bulkhead::Pass::~Pass() {
  if (owner) owner->leave();
}

std::optional<Bulkhead::Pass> Bulkhead::enter() {
  std::unique_lock lock(mutex);
  if (running < in_flight) {
    ++running;
    // Moving into the optional nulls the temporary's owner, so destroying it does not call leave,
    // which would lock the held mutex again.
    return Pass(*this);
  }
  if (queued >= waiting) return std::nullopt;
  ++queued;
  const bool placed = freed.wait_for(lock, wait_limit, [this] { return running < in_flight; });
  --queued;
  if (!placed) return std::nullopt;
  ++running;
  return Pass(*this);
}

std::size_t Bulkhead::waiting_now() {
  const std::lock_guard lock(mutex);
  return queued;
}

void Bulkhead::leave() {
  {
    const std::lock_guard lock(mutex);
    --running;
  }
  freed.notify_one();
}

}  // namespace crateward
