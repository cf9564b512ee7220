// A small HTTP/1.1 client over raw loopback sockets, so tests see exactly the
// bytes the server sends (no decompression, no retries, no added headers).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/http_message.h"

namespace crateward::testing {

struct HttpResponse {
  int status = 0;
  std::string status_line;  // as sent, without its CRLF
  http::Headers headers;
  std::string body;
  bool ok = false;  // a complete answer was read

  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One TCP connection to 127.0.0.1:port, or to another IPv4 address.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  HttpConnection(const std::string& address, int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd >= 0; }
  bool send_raw(const std::string& bytes);
  // Reads one answer; interim 1xx answers are skipped unless `keep_interim`.
  HttpResponse read_response(bool head_request = false, bool keep_interim = false);
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = "", const HeaderList& headers = {});
  // True when the server has closed the connection (reads end of file).
  bool closed_by_peer(int timeout_ms = 2000);
  // True when bytes (or the end of the stream) arrive within the timeout.
  bool wait_readable(int timeout_ms);
  // Reads until `count` bytes of the answers have arrived (whether read as
  // answers or not); false when the stream ends or stalls for `timeout_ms`.
  bool receive_at_least(std::size_t count, int timeout_ms);
  // Bytes that arrived and were not yet read as an answer.
  const std::string& received() const { return buffer; }
  void shutdown_write();
  // Ends the connection at once: a plain close, or with `reset` a reset
  // (SO_LINGER 0), which drops what is unsent and unread.
  void close(bool reset = false);
  // Bytes sent so far, and bytes of the answers read so far, as on the wire.
  std::uint64_t bytes_written() const { return written; }
  std::uint64_t bytes_read() const { return consumed; }

 private:
  bool fill(int timeout_ms);
  // Takes `size` bytes off the front of the buffer.
  std::string take(std::size_t size);
  int fd = -1;
  std::string buffer;
  std::uint64_t written = 0;
  std::uint64_t consumed = 0;
};

// One request on a fresh connection.
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::string& body = "", const HeaderList& headers = {});
HttpResponse http_request(const std::string& address, int port, const std::string& method,
                          const std::string& target, const std::string& body = "", const HeaderList& headers = {});

// Percent-encodes every byte outside unreserved characters and "/".
std::string url_encode(const std::string& text);

}  // namespace crateward::testing
