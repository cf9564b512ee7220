// An HTTP/1.1 server over a route table: connections, framing, deadlines,
// limits, byte ranges on the wire, file answers by sendfile and the graceful
// stop on SIGTERM or SIGINT. Its networking stays out of this header.
//
// Threads: one I/O thread per core, each running an event loop of its own
// (single-threaded, so no strands). A connection is given one loop when it
// is accepted and stays on it to its end: its reads, writes, deadline and
// handlers all run on that thread. Waiting for a socket then wakes the
// thread that will serve it, with no hand-off between threads and cores on
// every full send buffer or new request, which is what a shared loop run by
// a pool of threads costs (a wake-up and a task switch each time). Accepting,
// signals and the stop run on the thread that calls run(). "Per core" means
// per core the process may run on (its CPU affinity).
//
// Handlers of a router whose handlers block (a PostgreSQL index, S3
// objects) run on a pool beside the I/O threads. Those of the local
// backends stay on the I/O thread, index read and object file open
// included: measured with one I/O thread, GETs of 1 KiB objects whose
// files and index pages had been pushed out of the page cache took
// 0.24-0.30 ms more on average (0.54-0.57 against 0.24-0.33 ms on this
// machine's virtual disk) and raised the median of another client on the
// same thread from 0.11 to 0.20 ms; with the handlers on the
// pool that client's median still rose to 0.17-0.18 ms, while the pool's
// hand-off cut the rate of warm 1 KiB GETs at 64 connections to 0.65-0.88
// of what it is on the I/O thread. Reads from the page cache are the
// common case, so they are not paid for with a hand-off.
//
// HTTPS: with TLS credentials every connection is TLS, driven by OpenSSL on
// the same non-blocking descriptor and the same readiness waits as a plain
// one: each read or write either moves bytes or names the direction to wait
// for, so the one request loop, its deadlines and its limits serve both
// (an Asio SSL stream would need completion-based reads and writes, a
// second loop beside the readiness one). A plain connection keeps its
// direct recv, send and sendfile; over TLS a file is read in pieces and
// written through OpenSSL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/http_message.h"
#include "http/limits.h"
#include "http/tls_context.h"

namespace crateward::http {

// One answered request, as the access log tells it.
struct Exchange {
  const Request& request;  // without a method for a head that was refused
  const Response& response;
  std::string client;                // the peer's address, without its port
  std::uint64_t body_sent = 0;       // the answer body's planned length (0 for HEAD)
  std::uint64_t body_received = 0;   // request body bytes read, dropped ones included
  std::chrono::steady_clock::duration duration{};  // from the whole head to the answer's end
};

// What the server reports as it serves, for counting and logging. Any
// member may be empty; each is called on an I/O thread, often at once from
// several.
struct Observer {
  std::function<void()> connection_opened;
  std::function<void()> connection_closed;
  std::function<void(std::uint64_t bytes)> received;  // read from a client
  std::function<void(std::uint64_t bytes)> sent;      // written to a client
  std::function<void(const Request& request, int status)> answered;
  // Once an answer was sent, or its connection ended while it was sent.
  std::function<void(const Exchange& exchange)> exchanged;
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
  // Speaks HTTPS alone from now on, each new connection with the context
  // that `credentials` holds when it is accepted; called before run().
  // A handshake is held to the head's deadline; a plain HTTP request on
  // the port is answered 400 and its connection closed.
  void serve_tls(std::shared_ptr<const TlsCredentials> credentials);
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
