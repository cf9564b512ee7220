// Runs the server of a test as an unprivileged user (nobody) when the tests
// run as root, so that file permissions bind it as they bind a service
// account; when the tests are not root, the server runs as they do.
#pragma once

#include <optional>
#include <string>

#include "server_process.h"

namespace crateward::testing {

// Build it after the ServerProcess and before start(): it hands the scratch
// directory to that user and routes the launch through setpriv by way of
// the launcher hook (CRATEWARD_EMULATOR, kept in the chain when set), which
// it restores when it goes out of scope.
class UnprivilegedServer {
 public:
  explicit UnprivilegedServer(ServerProcess& server);
  ~UnprivilegedServer();
  UnprivilegedServer(const UnprivilegedServer&) = delete;
  UnprivilegedServer& operator=(const UnprivilegedServer&) = delete;

  bool usable() const { return ready; }
  const std::string& reason() const { return why; }

 private:
  bool ready = false;
  bool routed = false;
  std::string why;
  std::optional<std::string> saved;
};

}  // namespace crateward::testing
