// A crateward process over the real S3 gateways that scripts/cluster/engines
// runs, for what it does with the objects themselves: every call to the
// store within its deadline, downloads that run only as fast as their
// client reads them.
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster.h"
#include "engines.h"
#include "scratch.h"

namespace crateward {
namespace {

using testing::Cluster;
using testing::engines_command;
using testing::HttpConnection;
using testing::HttpResponse;

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t deadline_ms = 1000;

// Bytes no other call gives.
std::string random_bytes(std::size_t size) {
  static std::mt19937_64 seeds{std::random_device{}()};
  return testing::random_bytes(size, seeds());
}

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The "Threads:" figure of /proc/PID/status.
int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Pauses gateway A (the one of process 0) while it lives.
struct PausedGateway {
  PausedGateway() : paused(engines_command("pause-gateway", "a")) {}
  ~PausedGateway() { resume(); }
  bool resume() {
    if (paused && engines_command("resume-gateway", "a")) paused = false;
    return !paused;
  }
  bool paused;
};

class SharedObjects : public ::testing::Test {
 protected:
  SharedObjects() { cluster[0].config["objects"]["timeout_ms"] = deadline_ms; }
  void SetUp() override { ASSERT_TRUE(cluster.start()) << cluster[0].stderr_text(); }

  Cluster cluster{1};
};

// A gateway that takes connections and answers nothing fails each request
// that needs it within the deadline (with a margin for the index and the
// loopback), with today's answers and one line each; it serves again once
// it answers.
TEST_F(SharedObjects, PausedGatewayFailsEachCallWithinTheDeadline) {
  const std::string stored = random_bytes(4096);
  ASSERT_EQ(cluster[0].put("kept:1", stored).status, 200);
  const std::string etag = cluster[0].get("/object/kept:1").header("ETag");
  struct Case {
    std::string what;
    std::string method, target;
    testing::HeaderList headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"whole download", "GET", "/object/kept:1", {}, 500, "Failed to read object"},
      {"ranged download", "GET", "/object/kept:1", {{"Range", "bytes=5-9"}}, 500, "Failed to read object"},
      {"conditional", "GET", "/object/kept:1", {{"If-None-Match", "\"other\""}}, 500, "Failed to read object"},
      {"upload", "PUT", "during:1", {}, 500, "Failed to store object file"},
  };
  PausedGateway gateway;
  ASSERT_TRUE(gateway.paused);
  for (const Case& c : cases) {
    const std::size_t before = lines_of(cluster[0].stderr_text());
    const auto start = Clock::now();
    const HttpResponse answer =
        c.method == "PUT" ? cluster[0].put(c.target, random_bytes(4096)) : cluster[0].get(c.target, c.headers);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.body, c.body) << c.what;
    EXPECT_LT(took, static_cast<long>(3 * deadline_ms)) << c.what;
    const std::string errors = cluster[0].stderr_text();
    EXPECT_EQ(lines_of(errors), before + 1) << c.what << "\n" << errors;
    const std::string last = errors.substr(errors.rfind('\n', errors.size() - 2) + 1);
    EXPECT_TRUE(last.find("timed out") != std::string::npos || last.find("too slow") != std::string::npos)
        << c.what << "\n" << errors;
  }
  ASSERT_TRUE(gateway.resume());
  EXPECT_EQ(cluster[0].get("/object/kept:1").body, stored);
}

// A client that stops reading for longer than the deadline stalls no
// download: nothing is read from the store meanwhile, and the rest arrives
// whole once it reads on.
TEST_F(SharedObjects, DownloadToAClientThatPausesLongerThanTheDeadlineArrivesWhole) {
  const std::string stored = random_bytes(24 << 20);
  ASSERT_EQ(cluster[0].put("large:1", stored).status, 200);
  HttpConnection client(cluster[0].port());
  ASSERT_TRUE(client.send_raw("GET /object/large:1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.receive_at_least(1 << 20, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * deadline_ms));
  const HttpResponse answer = client.read_response();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), stored.size());
  EXPECT_TRUE(answer.body == stored);
}

// Downloads held open by clients that do not read take no thread each.
TEST_F(SharedObjects, DownloadsHeldOpenStartNoThreadEach) {
  constexpr int held = 24;
  const std::string stored = random_bytes(16 << 20);
  ASSERT_EQ(cluster[0].put("held:1", stored).status, 200);
  ASSERT_EQ(cluster[0].get("/object/held:1").body.size(), stored.size());
  const int before = threads_of(cluster[0].pid());
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < held; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(cluster[0].port()));
    ASSERT_TRUE(clients.back()->send_raw("GET /object/held:1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& client : clients) ASSERT_TRUE(client->receive_at_least(64 << 10, 5000));
  const int during = threads_of(cluster[0].pid());
  EXPECT_GT(before, 0);
  EXPECT_LT(during - before, held / 2) << before << " threads before, " << during << " during";
  clients.clear();
  EXPECT_EQ(cluster[0].get("/object/held:1").body.size(), stored.size());
}

}  // namespace
}  // namespace crateward
