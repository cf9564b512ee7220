// The bounds a connection is held to: how long its parts may take and how
// large they may grow; and the name the server gives itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace crateward::http {

struct Limits {
  // The whole request head, however slowly it arrives.
  std::chrono::milliseconds head_time{15000};
  // A body (or an answer) that makes no progress for this long is dropped.
  std::chrono::milliseconds idle_time{30000};
  // The wait for the next request on a kept-alive connection.
  std::chrono::milliseconds keep_alive_time{5000};
  // How long requests in flight may finish after a stop signal.
  std::chrono::milliseconds stop_time{30000};
  // A refused body is read and dropped for at most this long and this many
  // bytes before its answer; beyond, the answer closes the connection.
  std::chrono::milliseconds drop_time{5000};
  std::uint64_t drop_bytes = 1 << 20;
  // The memory all request bodies being read may hold at once: each holds
  // a buffer sized to what has arrived (at most 1 MiB), an upload that
  // keeps arriving up to three more at its writer; a body that would pass
  // this bound is not read (503 for an upload, the refusal for a body that
  // would be dropped; the connection then ends).
  std::size_t body_memory = std::size_t{256} << 20;
  int max_requests_per_connection = 1000;
  std::size_t max_head_bytes = 64 * 1024;  // 431 beyond
  std::size_t max_target_bytes = 8192;     // 414 beyond
  std::size_t max_line_bytes = 8192;       // 400 beyond, for one header line
  // The value of every answer's Server header; none when empty.
  std::string server_name;
};

// The limits with the overrides tests may set in the environment
// (CRATEWARD_TEST_HEAD_MS, _IDLE_MS, _KEEP_ALIVE_MS, _STOP_MS, _DROP_MS, and
// _BODY_MEMORY in bytes).
Limits limits_from_environment();

}  // namespace crateward::http
