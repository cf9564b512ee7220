// The bulkheads of the shared engines: every call the service makes to
// PostgreSQL or to S3 takes a place in its engine's Bulkhead first, so that
// a stalled engine holds a bounded number of handler threads and the
// requests that do not need it keep being served. A call refused a place
// throws EngineRefusal, which the routes answer with 503.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "index/index.h"
#include "store/objects.h"
#include "util/bulkhead.h"

namespace crateward {

enum class Engine { index, objects };

// Thrown by a bounded backend's call that found its engine saturated.
struct EngineRefusal {
  Engine engine;
};

// How long a call waits for a place in its engine's bulkhead.
constexpr std::chrono::milliseconds engine_wait_limit{1000};
// Callers that may wait for a place, per place.
constexpr std::size_t engine_waiting_per_place = 8;

// The bulkhead of an engine whose calls may be `in_flight` at once.
std::shared_ptr<Bulkhead> engine_bulkhead(std::size_t in_flight);

// The backend whose calls (and the listing and object reads they hand out)
// go through `bulkhead`; ping() does not: the health check bounds its own.
std::unique_ptr<Index> bounded_index(std::unique_ptr<Index> inner, std::shared_ptr<Bulkhead> bulkhead);
std::unique_ptr<Objects> bounded_objects(std::unique_ptr<Objects> inner, std::shared_ptr<Bulkhead> bulkhead);

}  // namespace crateward
