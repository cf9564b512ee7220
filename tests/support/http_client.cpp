/*
 * Speaks HTTP/1.1 over a blocking IPv4 socket and parses the answers by hand. Received bytes are
 * appended to one buffer by fill(), and read_response() removes them through take(), which also
 * counts them. Bytes beyond one answer stay in the buffer for the next read, so several answers
 * can be read in turn from one connection. Failures are reported through return values: a lost
 * connection or a timeout leaves `ok` false while a head or a body of known length is still
 * incomplete.
 */
#include "http_client.h"

#include "util/string_utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace crateward::testing {

namespace {
// Limits each wait for more bytes, not the whole answer; a slow but steady answer may take longer.
constexpr int read_timeout_ms = 60000;

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

// A missing header and an empty one both give ""; has_header() tells them apart.
std::string HttpResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

HttpConnection::HttpConnection(int port) : HttpConnection("127.0.0.1", port) {}

// `host` must be a dotted IPv4 address, since inet_pton resolves no names. A bad address or a
// refused connection leaves fd at -1, which connected() reports.
HttpConnection::HttpConnection(const std::string& host, int port) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fd = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd >= 0) ::close(fd);
}

// send may accept only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a connection closed by the peer into a false result instead of a SIGPIPE that would end
// the test process. `written` also counts the part sent before a failure.
bool HttpConnection::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
    written += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string HttpConnection::take(std::size_t size) {
  std::string front = buffer.substr(0, size);
  buffer.erase(0, size);
  consumed += front.size();
  return front;
}

void HttpConnection::shutdown_write() { ::shutdown(fd, SHUT_WR); }

void HttpConnection::close(bool reset) {
  if (fd < 0) return;
  if (reset) {
    // Lingering switched on with zero seconds makes close() send a reset instead of an orderly
    // end.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(fd);
  // Keeps the destructor from closing a descriptor number that may have been reused by then.
  fd = -1;
}

bool HttpConnection::wait_readable(int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// Counts only what is still in the buffer; bytes already taken as part of an answer do not count.
bool HttpConnection::receive_at_least(std::size_t count, int timeout_ms) {
  while (buffer.size() < count) {
    if (!fill(timeout_ms)) return false;
  }
  return true;
}

// Does at most one recv. False stands for a timeout, an error or the end of the stream alike.
bool HttpConnection::fill(int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// MSG_PEEK leaves a waiting byte in the socket for a later read. Unread answer bytes, in the
// socket or in the buffer, make the result false even if the server has closed; a reset counts as
// closed.
bool HttpConnection::closed_by_peer(int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK) <= 0 && buffer.empty();
}

HttpResponse HttpConnection::read_response(bool head_request, bool keep_interim) {
  HttpResponse response;
  while (true) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(read_timeout_ms)) return response;
    }
    // The blank line is taken too, so that bytes_read() counts it, and then cut off. The last
    // header line therefore has no CRLF, which the npos case below handles.
    std::string head = take(end + 4);
    head.resize(end);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    response = HttpResponse{};
    response.status_line = status_line;
    // "HTTP/1.1 200 OK" leaves "200 OK" after the first space, and atoi stops at the next one:
    // 200.
    response.status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::size_t value = line.find_first_not_of(' ', colon + 1);
        response.headers.emplace(line.substr(0, colon),
                                 value == std::string::npos ? "" : line.substr(value));
      }
      pos = next + 2;
    }
    if (response.status >= 200 || keep_interim) break;
  }
  // These answers have no body, even when a HEAD answer carries a Content-Length; waiting for one
  // would run into the timeout.
  if (head_request || response.status == 204 || response.status == 304 || response.status < 200) {
    response.ok = true;
    return response;
  }
  if (response.has_header("Content-Length")) {
    std::size_t length = std::stoull(response.header("Content-Length"));
    while (buffer.size() < length) {
      if (!fill(read_timeout_ms)) return response;
    }
    response.body = take(length);
    response.ok = true;
  } else if (lower(response.header("Transfer-Encoding")) == "chunked") {
    while (true) {
      std::size_t line_end;
      while ((line_end = buffer.find("\r\n")) == std::string::npos) {
        if (!fill(read_timeout_ms)) return response;
      }
      std::size_t size = std::stoull(buffer.substr(0, line_end), nullptr, 16);
      // A chunk is its size in hex, CRLF, the data, CRLF. For "5\r\nhello\r\n", line_end is 1 and
      // size is 5, so 10 bytes are needed and the data starts at offset 3. The closing chunk of
      // size 0 is taken as well, which leaves the buffer at the start of the next answer.
      while (buffer.size() < line_end + 2 + size + 2) {
        if (!fill(read_timeout_ms)) return response;
      }
      response.body += take(line_end + 2 + size + 2).substr(line_end + 2, size);
      if (size == 0) break;
    }
    response.ok = true;
  } else {
    // With neither a length nor chunks, the body is all that arrives until fill() gives up.
    while (fill(read_timeout_ms)) {
    }
    response.body = take(buffer.size());
    response.ok = true;
  }
  return response;
}

HttpResponse HttpConnection::request(const std::string& method, const std::string& target,
                                     const std::string& body, const HeaderList& headers) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
    if (lower(name) == "content-length" || lower(name) == "transfer-encoding") has_length = true;
  }
  // An empty PUT or POST still states a length of 0, while a GET without a body states none. When
  // the caller gives either framing header, the body goes out exactly as passed, so it must
  // already match that header.
  if (!has_length && (!body.empty() || method == "PUT" || method == "POST")) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n" + body;
  if (!send_raw(text)) return {};
  return read_response(method == "HEAD");
}

HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::string& body, const HeaderList& headers) {
  return http_request("127.0.0.1", port, method, target, body, headers);
}

HttpResponse http_request(const std::string& address, int port, const std::string& method,
                          const std::string& target, const std::string& body, const HeaderList& headers) {
  HttpConnection connection(address, port);
  if (!connection.connected()) return {};
  return connection.request(method, target, body, headers);
}

std::string url_encode(const std::string& text) { return utils::percent_encode(text, "-_.~/"); }

}  // namespace crateward::testing
