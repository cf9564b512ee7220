/*
 * Accepts loopback connections on one thread and gives each its own worker thread, which reads
 * requests, has them answered and writes the answers back in turn. A target under the prefix goes
 * to the backend port with the prefix cut off; other targets and backend failures get an answer
 * made here. The workers share the list of seen targets, and `lock` guards both that list and the
 * list of threads. Waits run in short slices, so that the destructor can stop and join the
 * threads.
 */
#include "prefix_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <sstream>

#include "http_client.h"

namespace crateward::testing {

namespace {

constexpr int slice_ms = 100;                 // how often waits look at `stopping`
constexpr auto idle_limit = std::chrono::seconds(30);  // a client silent this long is dropped

// Headers that belong to one connection and are not passed on.
bool hop_by_hop(std::string name) {
  // tolower() is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Content-Length is in the list because both directions write their own: answer() towards the
  // client, forward() towards the backend.
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "host" ||
         name == "content-length" || name == "proxy-connection" || name == "upgrade" || name == "te";
}

// send() may take just part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// client that has gone into a false return; without it SIGPIPE could end the test process.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string answer(const std::string& status_line, const std::vector<std::string>& headers, const std::string& body,
                   bool head_request, const std::string& length) {
  std::string text = status_line + "\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  // A HEAD answer states the length the backend gave but carries no body. If the body's own size
  // were used, it would state 0.
  text += "Content-Length: " + (head_request ? length : std::to_string(body.size())) + "\r\n\r\n";
  return head_request ? text : text + body;
}

// An answer of the proxy's own, in plain text.
std::string own_answer(const std::string& status_line, const std::string& text, bool head_request) {
  return answer(status_line, {"Content-Type: text/plain"}, text, head_request, std::to_string(text.size()));
}

}  // namespace

PrefixProxy::PrefixProxy(int backend_port, std::string prefix) : backend_port(backend_port), prefix(std::move(prefix)) {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port was left at 0, so bind() takes a free one and getsockname() reads back which. When a
  // step fails, the listener stays -1 and no thread starts, which is what listening() reports.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) ::close(listener);
    listener = -1;
    return;
  }
  listen_port = ntohs(address.sin_port);
  acceptor = std::thread([this] { accept_loop(); });
}

PrefixProxy::~PrefixProxy() {
  stopping = true;
  // The order matters: once the acceptor has ended, no worker can be added, so the swapped list is
  // complete. The listener is closed last because the accept loop polls it.
  if (acceptor.joinable()) acceptor.join();
  std::vector<std::thread> running;
  {
    std::lock_guard guard(lock);
    running.swap(workers);
  }
  // Joined without holding `lock`: a worker may still need it in forward() to record its target,
  // and would then never end.
  for (auto& worker : running) worker.join();
  if (listener >= 0) ::close(listener);
}

std::vector<std::string> PrefixProxy::targets() const {
  std::lock_guard guard(lock);
  return seen;
}

void PrefixProxy::accept_loop() {
  while (!stopping) {
    pollfd wait{listener, POLLIN, 0};
    // A timeout leads back to the check of `stopping`, so an idle loop ends within about one
    // slice.
    if (::poll(&wait, 1, slice_ms) <= 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard guard(lock);
    // The worker owns the client's descriptor and closes it when serve() returns. Finished threads
    // stay in the list until the destructor joins them.
    workers.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

// One request after another on the client's connection, until it closes,
// falls silent or sends something that is not a plain request.
void PrefixProxy::serve(int client) {
  // Outlives a single request: bytes that arrive beyond one request stay here as the start of the
  // next.
  std::string buffer;
  auto last_heard = std::chrono::steady_clock::now();
  // Reads until `enough` holds; false when the client closed, stayed silent
  // too long, or the proxy stops.
  auto receive_until = [&](auto enough) {
    // The condition is tested before any read, so a request already complete in the buffer is
    // served without waiting for more bytes.
    while (!enough()) {
      if (stopping || std::chrono::steady_clock::now() - last_heard > idle_limit) return false;
      pollfd wait{client, POLLIN, 0};
      if (::poll(&wait, 1, slice_ms) <= 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      last_heard = std::chrono::steady_clock::now();
    }
    return true;
  };
  while (receive_until([&] { return buffer.find("\r\n\r\n") != std::string::npos; })) {
    const std::size_t head_end = buffer.find("\r\n\r\n");
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    // Only bodies with a Content-Length are passed on; the pages send none.
    std::size_t length = 0;
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      // "content-length:" has 15 characters, so a longer line leaves at least one character in
      // `value`, and back() below is valid.
      if (line.size() <= 15 || ::strncasecmp(line.c_str(), "content-length:", 15) != 0) continue;
      std::string value = line.substr(15);
      if (value.back() == '\r') value.pop_back();
      const std::size_t start = value.find_first_not_of(' ');
      const char* last = value.data() + value.size();
      // The digits must reach the end of the value. " 12" gives 12, while " 12x" or an empty value
      // ends the connection, since the start of the next request could not be told.
      if (start == std::string::npos || std::from_chars(value.data() + start, last, length).ptr != last) return;
    }
    if (!receive_until([&] { return buffer.size() >= length; })) return;
    const std::string body = buffer.substr(0, length);
    buffer.erase(0, length);
    if (!send_all(client, forward(head, body))) return;
  }
}

std::string PrefixProxy::forward(const std::string& head, const std::string& body) {
  std::istringstream lines(head);
  std::string request_line;
  std::getline(lines, request_line);
  if (!request_line.empty() && request_line.back() == '\r') request_line.pop_back();
  std::istringstream words(request_line);
  std::string method, target;
  words >> method >> target;
  {
    // Recorded before the prefix is checked, so targets() also shows the requests that are refused
    // below.
    std::lock_guard guard(lock);
    seen.push_back(target);
  }
  const bool head_request = method == "HEAD";
  // The slash is part of the comparison. With the prefix "/tools/registry", both
  // "/tools/registryx" and the bare "/tools/registry" are refused, while
  // "/tools/registry/index.html" is forwarded as "/index.html".
  if (target.compare(0, prefix.size() + 1, prefix + "/") != 0) {
    return own_answer("HTTP/1.1 404 Not Found", "outside " + prefix, head_request);
  }
  HeaderList headers;
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || hop_by_hop(line.substr(0, colon))) continue;
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
  }
  if (!body.empty()) headers.emplace_back("Content-Length", std::to_string(body.size()));
  const HttpResponse reply = http_request(backend_port, method, target.substr(prefix.size()), body, headers);
  if (!reply.ok) return own_answer("HTTP/1.1 502 Bad Gateway", "no answer", head_request);
  std::vector<std::string> passed;
  std::string length = "0";
  for (const auto& [name, value] : reply.headers) {
    // Kept before hop_by_hop() drops the header, because answer() needs it for HEAD. It stays "0"
    // when the backend names no length.
    if (::strcasecmp(name.c_str(), "content-length") == 0) length = value;
    if (!hop_by_hop(name)) passed.push_back(name + ": " + value);
  }
  return answer(reply.status_line, passed, reply.body, head_request, length);
}

}  // namespace crateward::testing
