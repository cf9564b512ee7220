// A test fixture with the real server already running: SetUp starts a
// ServerProcess and fails the test, with what the process printed, when it
// does not come up. Fixtures that need more set-up derive from it and call
// RunningServer::SetUp() first.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server_process.h"

namespace crateward::testing {

class RunningServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server.start()) return;
    const bool alive = server.running();
    FAIL() << "crateward did not start on 127.0.0.1:" << server.port() << ": it "
           << (alive ? "still runs but accepted no connection within " : "exited")
           << (alive ? std::to_string(startup_timeout().count()) + " ms" : "") << "\n  standard error:\n"
           << server.stderr_text() << "\n  standard output:\n"
           << server.stdout_text();
  }

  ServerProcess server;
};

}  // namespace crateward::testing
