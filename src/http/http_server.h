// An HTTP/1.1 server over a route table: connections, framing, deadlines,
// limits, byte ranges on the wire, file answers by sendfile and the graceful
// stop on SIGTERM or SIGINT. Its networking stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/http_message.h"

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
  // a buffer sized to what has arrived (at most 1 MiB); a body that would
  // pass this bound is not read (503 for an upload, the refusal for a body
  // that would be dropped; the connection then ends).
  std::size_t body_memory = std::size_t{256} << 20;
  int max_requests_per_connection = 100;
  std::size_t max_head_bytes = 64 * 1024;  // 431 beyond
  std::size_t max_target_bytes = 8192;     // 414 beyond
  std::size_t max_line_bytes = 8192;       // 400 beyond, for one header line
};

// The limits with the overrides tests may set in the environment
// (CRATEWARD_TEST_HEAD_MS, _IDLE_MS, _KEEP_ALIVE_MS, _STOP_MS, _DROP_MS, and
// _BODY_MEMORY in bytes).
Limits limits_from_environment();

// What the server reports as it serves, for counting. Any member may be
// empty; each is called on a pool thread, often at once from several.
struct Observer {
  std::function<void()> connection_opened;
  std::function<void()> connection_closed;
  std::function<void(std::uint64_t bytes)> received;  // read from a client
  std::function<void(std::uint64_t bytes)> sent;      // written to a client
  std::function<void(const Request& request, int status)> answered;
};

class Server {
 public:
  Server(const Router& router, const Limits& limits, Observer observer = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (SO_REUSEADDR, never a shared port): an empty host on
  // every loopback address the machine has, another at the first of its
  // addresses that can be bound. False when the host cannot be resolved or
  // not bound, with the reason in `why` ("Address already in use").
  bool listen(const std::string& host, int port, std::string& why);
  // Serves in the calling thread and a pool until stopped: a first SIGTERM
  // or SIGINT (or stop()) stops accepting, closes idle connections and lets
  // requests in flight finish within Limits::stop_time, then closes what is
  // left; a second signal ends the process at once.
  void run();
  // Begins the graceful stop; may be called from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace crateward::http
