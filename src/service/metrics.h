// Operational counters of the service and their exposition in the
// Prometheus text format (version 0.0.4). Every count is a relaxed atomic, so
// counting never takes a lock; a Registry is safe to use from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace crateward::metrics {

// The routes requests are counted by; a request no route took is "other".
enum class Route {
  index, object, hash, meta, dir, upload, catalogue, catalogue_data, metrics, health, other
};
inline constexpr std::size_t route_count = 11;

enum class UploadOutcome { stored, already_present, refused };
inline constexpr std::size_t upload_outcome_count = 3;

// The upper bounds of the upload duration histogram, in seconds; a last
// bucket (+Inf) takes the rest.
inline constexpr std::array<double, 14> upload_duration_bounds = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};

// The text of a label value in the exposition: backslash, double quote and
// line feed escaped.
std::string escape_label_value(std::string_view value);

class Registry {
 public:
  // `start_time` is the Unix time the service started, in seconds.
  explicit Registry(double start_time);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // `status` counts by its class (1xx to 5xx); others count as 5xx.
  void request_answered(Route route, int status);
  void bytes_received(std::uint64_t count);
  void bytes_sent(std::uint64_t count);
  void upload_finished(UploadOutcome outcome, std::chrono::nanoseconds duration);
  void index_error();
  void object_store_error();
  void connection_opened();
  void connection_closed();

  // Every counter in the text format, families in a fixed order, ended by a
  // line feed.
  std::string exposition() const;

 private:
  // Each counter on a cache line of its own, so that threads counting
  // different things never contend.
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> value{0};
    void add(std::uint64_t count) { value.fetch_add(count, std::memory_order_relaxed); }
    std::uint64_t get() const { return value.load(std::memory_order_relaxed); }
  };

  std::array<std::array<Counter, 5>, route_count> requests;
  Counter received, sent;
  std::array<Counter, upload_outcome_count> uploads;
  std::array<Counter, upload_duration_bounds.size() + 1> duration_buckets;  // not cumulative
  Counter duration_sum_ns;
  Counter index_errors;
  Counter object_store_errors;
  std::atomic<std::int64_t> open_connections{0};
  double start_time;
};

// The service's own registry, made on first use with the time of that use.
Registry& registry();

// False when the environment sets CRATEWARD_TEST_NO_METRICS (for the
// benchmark that measures what counting costs): the server then installs no
// per-request counting.
bool enabled();

// The process-wide counting calls, for the HTTP layer and the handlers.
// The HTTP layer feeds bytes_received, bytes_sent, connection_opened and
// connection_closed for what it reads and writes on its sockets.
inline void request_answered(Route route, int status) { registry().request_answered(route, status); }
inline void bytes_received(std::uint64_t count) { registry().bytes_received(count); }
inline void bytes_sent(std::uint64_t count) { registry().bytes_sent(count); }
inline void upload_finished(UploadOutcome outcome, std::chrono::nanoseconds duration) {
  registry().upload_finished(outcome, duration);
}
inline void index_error() { registry().index_error(); }
inline void object_store_error() { registry().object_store_error(); }
inline void connection_opened() { registry().connection_opened(); }
inline void connection_closed() { registry().connection_closed(); }

// The Content-Type of the exposition.
inline constexpr const char* exposition_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace crateward::metrics
