// One crateward process over the real engines while one of them is paused
// (SIGSTOP: its connections stay open and nothing answers), through the
// bulkheads alone: /healthz says 503 within its second, requests that need
// only the other engine are still answered, a flood of requests for the
// paused one is refused with 503 and Retry-After instead of hanging, and
// everything is served again once the engine resumes; and the check tool
// waits on a paused engine as long as the configuration says.
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster.h"
#include "command.h"
#include "digests.h"
#include "engines.h"
#include "scratch.h"

namespace crateward {
namespace {

using namespace std::chrono_literals;
using testing::Cluster;
using testing::digest_text;
using testing::engines_command;
using testing::HttpResponse;

// The bulkheads' bounds with the default configuration: calls in flight,
// and callers that may wait besides, per engine.
constexpr std::size_t index_in_flight = 8;
constexpr std::size_t objects_in_flight = 16;
constexpr std::size_t waiting_per_place = 8;
// /healthz answers within a second, and a refused caller waits a second at
// most for a place; the bounds asserted leave room for a loaded machine.
constexpr auto health_bound = 2500ms;
constexpr auto refusal_bound = 3000ms;

// The engine paused for the life of the guard, resumed by its end (also
// when an assertion ends the test).
class Pause {
 public:
  Pause(std::string engine, std::string argument = "") : engine(std::move(engine)), argument(std::move(argument)) {
    paused = engines_command("pause-" + this->engine, this->argument);
  }
  ~Pause() { resume(); }
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;
  bool holds() const { return paused; }
  void resume() {
    if (paused) {
      EXPECT_TRUE(engines_command("resume-" + engine, argument));
    }
    paused = false;
  }

 private:
  std::string engine, argument;
  bool paused = false;
};

std::future<HttpResponse> asked(int port, const std::string& target) {
  return std::async(std::launch::async, [port, target] { return testing::http_request(port, "GET", target); });
}

// The answer when it comes within `bound`; nothing otherwise.
std::optional<HttpResponse> answer_within(std::future<HttpResponse>& answer, std::chrono::milliseconds bound) {
  if (answer.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Asks /healthz until it is 200 again, for up to a minute.
bool healthy_again(int port) {
  for (int i = 0; i < 600; ++i) {
    if (testing::http_request(port, "GET", "/healthz").status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// `count` requests for `target` at once while their engine is paused: all
// but the calls in flight are refused (or fail) within the refusal bound,
// the refusals with 503, `text` and Retry-After: 1. The answers not yet in
// are returned, to be collected once the engine resumes.
std::vector<std::future<HttpResponse>> flood(int port, const std::string& target, std::size_t count,
                                             std::size_t in_flight, const std::string& text) {
  std::vector<std::future<HttpResponse>> answers;
  for (std::size_t i = 0; i < count; ++i) answers.push_back(asked(port, target));
  const auto deadline = std::chrono::steady_clock::now() + refusal_bound;
  std::vector<std::future<HttpResponse>> outstanding;
  std::size_t refused = 0;
  for (auto& answer : answers) {
    if (answer.wait_until(deadline) != std::future_status::ready) {
      outstanding.push_back(std::move(answer));
      continue;
    }
    const HttpResponse res = answer.get();
    EXPECT_TRUE(res.status == 503 || res.status == 500) << res.status << " " << res.body;
    if (res.status != 503) continue;
    ++refused;
    EXPECT_EQ(res.body, text);
    EXPECT_EQ(res.header("Retry-After"), "1");
  }
  EXPECT_LE(outstanding.size(), in_flight);
  EXPECT_GE(refused, count - in_flight - waiting_per_place * in_flight);
  return outstanding;
}

TEST(StalledEngine, PausedPostgresTurnsHealthUnavailableAndLeavesDownloadsByHashAnswering) {
  Cluster cluster(1);
  ASSERT_TRUE(cluster.start());
  const std::string bytes = testing::random_bytes(70000, 7);
  const std::string hash = digest_text(bytes);
  ASSERT_EQ(cluster[0].put("paused:1", bytes).body, hash);
  const int port = cluster[0].port();
  Pause pause("postgres");
  ASSERT_TRUE(pause.holds());

  auto health = asked(port, "/healthz");
  const auto health_answer = answer_within(health, health_bound);
  ASSERT_TRUE(health_answer) << "/healthz did not answer while PostgreSQL was paused";
  EXPECT_EQ(health_answer->status, 503);
  EXPECT_EQ(health_answer->body, "Index does not answer");

  auto outstanding = flood(port, "/hash/paused:1", 3 * index_in_flight * (1 + waiting_per_place), index_in_flight,
                           "Index does not answer");
  // With every place of the index held by a call that hangs, a download by
  // hash needs only S3.
  auto by_hash = asked(port, "/object/" + hash);
  const auto download = answer_within(by_hash, 10s);
  ASSERT_TRUE(download) << "a download by hash waited on the paused PostgreSQL";
  EXPECT_EQ(download->status, 200);
  EXPECT_TRUE(download->body == bytes);
  // An upload stores its object in S3 but cannot write its key: refused (or
  // failed, once a hung call gives up), never hanging, and no key written.
  auto upload = std::async(std::launch::async, [&] { return cluster[0].put("during:1", "stored?"); });
  const auto uploaded = answer_within(upload, 10s);
  ASSERT_TRUE(uploaded) << "an upload hung on the paused PostgreSQL";
  EXPECT_TRUE(uploaded->status == 503 || uploaded->status == 500) << uploaded->status;
  if (uploaded->status == 503) {
    EXPECT_EQ(uploaded->body, "Index does not answer");
    EXPECT_EQ(uploaded->header("Retry-After"), "1");
  }
  // A ping that still hangs is no answer either.
  auto again = asked(port, "/healthz");
  const auto second = answer_within(again, health_bound);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503);

  pause.resume();
  for (auto& answer : outstanding) {
    const HttpResponse res = answer.get();
    EXPECT_TRUE(res.status == 200 || res.status == 500) << res.status;
    if (res.status == 200) {
      EXPECT_EQ(res.body, hash);
    }
  }
  EXPECT_TRUE(healthy_again(port));
  EXPECT_EQ(cluster[0].get("/hash/paused:1").body, hash);
  EXPECT_EQ(cluster[0].get("/hash/during:1").status, 404);
  EXPECT_GE(testing::metric_value(cluster[0], "crateward_index_errors_total"), 1.0);
}

TEST(StalledEngine, PausedGatewayLeavesHashLookupsAnsweringAndRefusesTheFloodOfDownloads) {
  Cluster cluster(1);  // process 0 talks to gateway a
  ASSERT_TRUE(cluster.start());
  const std::string bytes = testing::random_bytes(70000, 11);
  const std::string hash = digest_text(bytes);
  ASSERT_EQ(cluster[0].put("gateway:1", bytes).body, hash);
  const int port = cluster[0].port();
  Pause pause("gateway", "a");
  ASSERT_TRUE(pause.holds());

  auto outstanding = flood(port, "/object/" + hash, 2 * objects_in_flight * (1 + waiting_per_place),
                           objects_in_flight, "Object store does not answer");
  auto lookup = asked(port, "/hash/gateway:1");
  const auto looked_up = answer_within(lookup, 10s);
  ASSERT_TRUE(looked_up) << "/hash waited on the paused gateway";
  EXPECT_EQ(looked_up->status, 200);
  EXPECT_EQ(looked_up->body, hash);
  auto health = asked(port, "/healthz");
  const auto health_answer = answer_within(health, health_bound);
  ASSERT_TRUE(health_answer) << "/healthz did not answer while the gateway was paused";
  EXPECT_EQ(health_answer->status, 503);
  EXPECT_EQ(health_answer->body, "Object store does not answer");

  pause.resume();
  for (auto& answer : outstanding) {
    const HttpResponse res = answer.get();
    EXPECT_TRUE(res.status == 200 || res.status == 500) << res.status;
    // A download whose store stalls after its head was sent (the resumed
    // gateway's backlog) ends its connection: what came is the object's start.
    if (res.status == 200 && res.ok) {
      EXPECT_TRUE(res.body == bytes);
    } else if (res.status == 200) {
      EXPECT_EQ(bytes.compare(0, res.body.size(), res.body), 0);
    }
  }
  EXPECT_TRUE(healthy_again(port));
  EXPECT_TRUE(cluster[0].get("/object/" + hash).body == bytes);
  EXPECT_GE(testing::metric_value(cluster[0], "crateward_object_store_errors_total"), 1.0);
}

// A copy kept in the cache needs no place in the store's bulkhead, so it is
// served while every place is held by calls that hang on a paused gateway.
TEST(StalledEngine, CachedObjectIsServedWhileThePausedGatewayHoldsEveryPlace) {
  testing::ScratchDir scratch;
  Cluster cluster(2);  // process 0 talks to gateway a and keeps a cache; 1 to gateway b
  cluster[0].config["cache"] = {{"path", (scratch / "cache").string()}, {"max_bytes", 1 << 24}};
  ASSERT_TRUE(cluster.start()) << cluster[0].stderr_text();
  const std::string uncached = testing::random_bytes(70000, 13), cached = testing::random_bytes(50000, 17);
  ASSERT_EQ(cluster[1].put("uncached:1", uncached).body, digest_text(uncached));
  ASSERT_EQ(cluster[0].put("cached:1", cached).body, digest_text(cached));  // an upload fills the cache
  const int port = cluster[0].port();
  Pause pause("gateway", "a");
  ASSERT_TRUE(pause.holds());

  auto outstanding = flood(port, "/object/" + digest_text(uncached), 2 * objects_in_flight * (1 + waiting_per_place),
                           objects_in_flight, "Object store does not answer");
  for (const std::string& target : {"/object/" + digest_text(cached), std::string("/object/cached:1")}) {
    auto read = asked(port, target);
    const auto answer = answer_within(read, 10s);
    ASSERT_TRUE(answer) << target << " waited on the paused gateway";
    EXPECT_EQ(answer->status, 200) << target << " " << answer->body;
    EXPECT_TRUE(answer->body == cached) << target;
  }
  pause.resume();
  for (auto& answer : outstanding) {
    const HttpResponse res = answer.get();
    EXPECT_TRUE(res.status == 200 || res.status == 500) << res.status;
  }
}

// The check takes the index's deadline from the configuration: with
// PostgreSQL paused, one whose deadline is a minute still waits well past
// the 3 s of the default deadline, and one whose deadline is half a second
// gives up well before the default deadline would end.
TEST(StalledEngine, CheckWaitsOnThePausedIndexForTheConfiguredDeadline) {
  constexpr auto default_deadline = 3000ms;
  struct Case {
    int timeout_ms;
    std::chrono::milliseconds run_for;  // the check is ended after this long
    bool ends;                          // with 2, within `run_for`
  };
  // A configured deadline ignored would end the long case at 3 s and hold
  // the short one for 3 s; the bounds leave 2 s either side of that.
  const Case cases[] = {{60'000, default_deadline + 2000ms, false}, {500, default_deadline - 500ms, true}};
  testing::ScratchDir scratch;
  Cluster cluster(1);
  Pause pause("postgres", "120");  // the watchdog resumes it should this process die
  ASSERT_TRUE(pause.holds());
  for (const Case& c : cases) {
    SCOPED_TRACE("index.timeout_ms " + std::to_string(c.timeout_ms));
    nlohmann::json config = cluster[0].config;
    config["index"]["timeout_ms"] = c.timeout_ms;
    const std::filesystem::path path = scratch / ("config-" + std::to_string(c.timeout_ms) + ".json");
    testing::write_file(path, config.dump());
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    testing::CommandOptions options;
    options.timeout = c.run_for;
    const auto started = std::chrono::steady_clock::now();
    const testing::CommandResult checked = testing::run_command({CRATEWARD_CHECK_BINARY, "--config", path.string()}, options);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (c.ends) {
      EXPECT_EQ(checked.status, 2) << "after " << took.count() << " ms\n" << checked.out << checked.err;
      EXPECT_NE(checked.err.find("Cannot read the index"), std::string::npos) << checked.err;
    } else {
      EXPECT_EQ(checked.status, -1) << "the check ended after " << took.count() << " ms\n" << checked.out << checked.err;
    }
  }
}

}  // namespace
}  // namespace crateward
