// A reverse proxy on loopback that serves a server under a path prefix, as
// a site's front server does: "/PREFIX/rest" is forwarded as "/rest", and
// any other path is answered 404 without reaching the server. For testing
// that a page uses relative addresses only.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crateward::testing {

class PrefixProxy {
 public:
  // `prefix` is like "/tools/registry", without a slash at the end.
  PrefixProxy(int backend_port, std::string prefix);
  ~PrefixProxy();
  PrefixProxy(const PrefixProxy&) = delete;
  PrefixProxy& operator=(const PrefixProxy&) = delete;

  bool listening() const { return listener >= 0; }
  int port() const { return listen_port; }
  // Every request target received so far, as the client sent it.
  std::vector<std::string> targets() const;

 private:
  void accept_loop();
  void serve(int client);
  std::string forward(const std::string& head, const std::string& body);

  int backend_port;
  std::string prefix;
  int listener = -1;
  int listen_port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex lock;
  std::vector<std::string> seen;
  std::vector<std::thread> workers;  // guarded by `lock`
  std::thread acceptor;
};

}  // namespace crateward::testing
