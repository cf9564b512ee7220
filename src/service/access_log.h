// The access log: one line per answered request on standard output, with
// no token and no secret in it.
//
//   TIME CLIENT METHOD TARGET STATUS SENT RECEIVED MS [key=KEY hash=HASH]
//
// TIME is RFC 3339 in UTC with milliseconds; CLIENT the peer's numeric
// address; TARGET the request target with its first path segment replaced
// by "-" unless it names a retrieval route; SENT the answer body's length
// as answered (0 for HEAD and 304), RECEIVED the request body's bytes read,
// dropped ones included; MS the time from the whole head to the
// answer's end, in milliseconds with three decimals. A stored upload adds
// its key and the hash it was stored under. TARGET and KEY are
// percent-encoded but for letters, digits and -._~!$&'()*+,;=:@/?%; a field
// without a value is "-".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "http/http_server.h"

namespace crateward {

// The target as logged: origin form, token segment replaced, encoded.
std::string logged_target(const http::Request& request);

// The line (ended by a line feed) for one exchange seen at `now`.
std::string access_log_line(const http::Exchange& exchange, std::chrono::system_clock::time_point now);

// Writes the lines to standard output from a thread of its own, so that a
// request never waits for the write: the lines of about 10 ms (or 256 KiB)
// go out together in one write. At most 8 MiB wait; lines
// beyond are dropped and counted in a line of their own. What is left is
// written when the writer is destroyed.
class AccessLogWriter {
 public:
  AccessLogWriter();
  ~AccessLogWriter();
  AccessLogWriter(const AccessLogWriter&) = delete;
  AccessLogWriter& operator=(const AccessLogWriter&) = delete;

  // Queues one whole line; may be called from any thread.
  void add(const std::string& line);

 private:
  void run();

  std::mutex mutex;
  std::condition_variable wake;
  std::string pending;          // guarded by mutex
  std::uint64_t dropped = 0;    // guarded by mutex
  bool ending = false;          // guarded by mutex
  std::thread writer;
};

}  // namespace crateward
