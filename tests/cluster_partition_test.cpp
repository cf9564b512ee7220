// Three crateward processes, each in a network namespace of its own on a
// bridge (tests/support/netns.h), over the engines that scripts/cluster/engines
// runs: the harness itself (traffic crosses the interfaces, a cut drops it,
// nothing is left behind), and under a load of mixed requests an engine that
// stops answering: PostgreSQL paused, a gateway paused, one process cut off
// from the database. Every answer is right or a 500/503 within the engines'
// deadline, requests that do not need the failed engine are answered,
// /healthz says 503 soon and 200 after healing, and nothing answered is lost.
//
// A pause lasts pause_length and is then resumed; a watchdog of the engines'
// script resumes it if this program dies first. The cluster tests run one
// after the other, so a paused engine stalls no other test.
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cluster.h"
#include "digests.h"
#include "engines.h"
#include "netns.h"
#include "programs.h"
#include "scratch.h"

namespace crateward {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Cluster;
using testing::digest_text;
using testing::engines_command;
using testing::HttpResponse;
using testing::TestNetwork;

constexpr std::size_t processes = 3;
constexpr std::size_t clients_per_process = 2;
constexpr std::size_t seeded_keys = 8;
// How long an engine stays failed, and when the engines' watchdog resumes a
// paused one whatever happens here.
constexpr auto pause_length = 8s;
constexpr const char* watchdog_seconds = "30";
// An engine call's deadline (3 s) and slack: no answer may take longer.
constexpr auto answer_bound = 5s;
// From the failure to a 503 of /healthz.
constexpr auto health_bound = 2500ms;
// From healing to a 200 of /healthz.
constexpr auto recovery_bound = 15s;
// How long the load goes on after healing; the requests sent from
// answer_bound after healing on need every engine back.
constexpr auto after_healing = 7s;

std::string random_bytes(std::size_t size) {
  thread_local std::mt19937_64 seeds{std::random_device{}()};
  return testing::random_bytes(size, seeds());
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

std::set<std::string> link_and_namespace_names() {
  std::set<std::string> names;
  for (const auto& command : {std::vector<std::string>{"ip", "-br", "link", "show"},
                              std::vector<std::string>{"ip", "netns", "list"}}) {
    for (const std::string& line : lines_of(testing::program_output(command).value_or(""))) {
      const std::string name = line.substr(0, line.find_first_of(" @"));
      if (name.rfind(testing::test_network_prefix, 0) == 0) names.insert(name);
    }
  }
  return names;
}

// The names this process's networks use, now.
std::set<std::string> own_names() {
  const std::string prefix = testing::test_network_prefix + std::to_string(::getpid());
  std::set<std::string> own;
  for (const std::string& name : link_and_namespace_names()) {
    if (name.rfind(prefix, 0) == 0 && !std::isdigit(static_cast<unsigned char>(name[prefix.size()]))) own.insert(name);
  }
  return own;
}

// Asks the gateway at host:port for / from namespace i with the real curl
// tool, within two seconds: the seconds its connection took to open, or
// nullopt when no answer came.
std::optional<double> connect_seconds(const TestNetwork& network, std::size_t i, int port) {
  std::vector<std::string> argv = network.launcher(i);
  argv.insert(argv.end(), {"curl", "-s", "-o", "/dev/null", "--max-time", "2", "-w", "%{time_connect}",
                           "http://" + network.host_address() + ":" + std::to_string(port) + "/"});
  const auto seconds = testing::program_output(argv);
  if (!seconds) return std::nullopt;
  return std::stod(*seconds);
}

bool namespace_reaches(const TestNetwork& network, std::size_t i, int port) {
  return connect_seconds(network, i, port).has_value();
}

int gateway_port(const std::string& setting) {
  const std::string endpoint = testing::engine_setting(setting);
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

TEST(ClusterNetwork, TrafficBetweenProcessesAndEnginesCrossesEachProcessesInterface) {
  TestNetwork network(processes);
  Cluster cluster(processes);
  cluster.place_in(network);
  ASSERT_TRUE(cluster.start()) << cluster[0].stderr_text();
  constexpr std::size_t size = 1 << 20;
  for (std::size_t i = 0; i < processes; ++i) {
    SCOPED_TRACE("process " + std::to_string(i));
    const std::uint64_t before = network.bytes_through(i);
    const std::string bytes = random_bytes(size);
    const HttpResponse put = cluster[i].put("crossing:" + std::to_string(i), bytes);
    ASSERT_EQ(put.status, 200) << put.body << cluster[i].stderr_text();
    EXPECT_EQ(put.body, digest_text(bytes));
    // The upload came in from the test and went on to the gateway, both
    // over the veth.
    EXPECT_GE(network.bytes_through(i) - before, 2 * size);
    // Another process reads it through the engines.
    EXPECT_EQ(cluster[(i + 1) % processes].get("/object/crossing:" + std::to_string(i)).body, bytes);
  }
}

TEST(ClusterNetwork, CutDropsThePacketsOfOneNamespaceAloneUntilHealed) {
  TestNetwork network(2);
  const int port = gateway_port("S3_ENDPOINT_A");
  ASSERT_TRUE(namespace_reaches(network, 0, port));
  ASSERT_EQ(network.dropped_packets(0), -1);
  ASSERT_TRUE(network.cut(0, port));
  EXPECT_FALSE(namespace_reaches(network, 0, port));
  EXPECT_GT(network.dropped_packets(0), 0);
  EXPECT_TRUE(namespace_reaches(network, 1, port));
  // Only that port is cut.
  EXPECT_TRUE(namespace_reaches(network, 0, gateway_port("S3_ENDPOINT_B")));
  ASSERT_TRUE(network.heal(0));
  EXPECT_TRUE(namespace_reaches(network, 0, port));
}

// A test that dies while an engine is paused (here: one that never resumes
// it) leaves it to the watchdog of the pause.
TEST(ClusterNetwork, PausedGatewayIsResumedByTheWatchdogWhenNoResumeComes) {
  TestNetwork network(1);
  const int port = gateway_port("S3_ENDPOINT_B");
  ASSERT_TRUE(namespace_reaches(network, 0, port));
  ASSERT_TRUE(engines_command("pause-gateway", "b", "3"));
  EXPECT_FALSE(namespace_reaches(network, 0, port));
  bool resumed = false;
  for (int i = 0; i < 20 && !resumed; ++i) resumed = namespace_reaches(network, 0, port);
  EXPECT_TRUE(resumed);
  if (!resumed) engines_command("resume-gateway", "b");
}

TEST(ClusterNetwork, DelayedLinkHoldsEveryFrameAMillisecondEachWay) {
  TestNetwork network(1);
  if (!network.delayed()) GTEST_SKIP() << "no taps or no vde2 here: the links are veth pairs without delay";
  // A connection opens after a SYN and its answer: two frames, each held
  // 1 ms on the way.
  const auto seconds = connect_seconds(network, 0, gateway_port("S3_ENDPOINT_A"));
  ASSERT_TRUE(seconds.has_value());
  EXPECT_GE(*seconds, 0.002);
}

TEST(ClusterNetwork, NothingIsLeftBehindNorByAKilledTest) {
  {
    TestNetwork network(2);
    EXPECT_EQ(own_names().size(), 1u + 2u + 2u);  // the bridge, the namespaces and their host ends
  }
  EXPECT_EQ(own_names(), std::set<std::string>{});

  // What a killed test leaves: its namespace with a process still in it and
  // its bridge, named after a process id that no longer runs.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string prefix = testing::test_network_prefix + std::to_string(gone);
  ASSERT_TRUE(testing::run_program({"ip", "netns", "add", prefix + "n0"}));
  ASSERT_TRUE(testing::run_program({"ip", "link", "add", prefix + "br", "type", "bridge"}));
  const pid_t inside = ::fork();
  if (inside == 0) {
    ::execl("/usr/bin/ip", "ip", "netns", "exec", (prefix + "n0").c_str(), "sleep", "600", nullptr);
    ::_exit(127);
  }
  const auto left = [&] {
    std::set<std::string> found;
    for (const std::string& name : link_and_namespace_names()) {
      if (name.rfind(prefix, 0) == 0 && !std::isdigit(static_cast<unsigned char>(name[prefix.size()]))) {
        found.insert(name);
      }
    }
    return found;
  };
  // And, for delayed links, a switch of its wire folder.
  const std::filesystem::path wire = std::filesystem::temp_directory_path() / (prefix + "-wire");
  std::set<std::string> made{prefix + "br", prefix + "n0"};
  const bool delayed = testing::test_links_delay();
  if (delayed) {
    std::filesystem::create_directories(wire);
    ASSERT_TRUE(testing::run_program({"vde_switch", "--daemon", "--sock", (wire / "h0").string(), "--tap",
                                      prefix + "h0", "--pidfile", (wire / "h0.pid").string()}));
    made.insert(prefix + "h0");
    // The switch makes its tap after it has detached.
    for (int i = 0; i < 200 && !testing::program_output({"ip", "link", "show", prefix + "h0"}); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(left(), made);
  // The sleep runs inside the namespace before the next network is made.
  for (int i = 0; i < 100 && testing::program_output({"ip", "netns", "pids", prefix + "n0"}).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  { TestNetwork network(1); }
  EXPECT_EQ(left(), std::set<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(wire));
  int status = 0;
  ASSERT_EQ(::waitpid(inside, &status, 0), inside);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// What a load request asks for; each needs the index, the object store, or both.
enum class Kind { by_key, by_hash, hash, put, listing };
constexpr Kind kinds[] = {Kind::by_key, Kind::by_hash, Kind::hash, Kind::put, Kind::listing};

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::by_key: return "GET by key";
    case Kind::by_hash: return "GET by hash";
    case Kind::hash: return "GET /hash";
    case Kind::put: return "PUT";
    case Kind::listing: return "GET /dir";
  }
  return "?";
}

struct Answer {
  std::size_t process = 0;
  Kind kind = Kind::by_key;
  Clock::time_point sent, received;
  int status = 0;
  bool complete = false;  // the whole answer arrived (a stream whose engine fails part-way is cut)
  bool right = false;     // a whole 2xx whose body is what was uploaded
};

struct HealthPoll {
  Clock::time_point sent, received;
  int status = 0;
};

// Which engine has failed, and for whom.
struct Failure {
  std::string name;
  std::set<std::size_t> processes;  // the processes that lose an engine
  bool index = false;                // which one they lose
  bool objects = false;
};

bool needs(const Failure& failure, const Answer& answer) {
  if (failure.processes.count(answer.process) == 0) return false;
  const bool uses_index = answer.kind != Kind::by_hash;
  const bool uses_objects = answer.kind == Kind::by_key || answer.kind == Kind::by_hash || answer.kind == Kind::put;
  return (failure.index && uses_index) || (failure.objects && uses_objects);
}

class ClusterStall : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster.place_in(network);
    ASSERT_TRUE(cluster.start()) << cluster[0].stderr_text();
    for (std::size_t k = 0; k < seeded_keys; ++k) {
      const std::string key = "seed:" + std::to_string(k);
      const std::string bytes = random_bytes(4096 + 100 * k);
      ASSERT_EQ(cluster[1].put(key, bytes).status, 200) << cluster[1].stderr_text();
      seeded[key] = bytes;
      listing_lines.insert(key + "," + digest_text(bytes));
    }
  }

  // Runs the load and the health polls, calls `fail`, keeps the engine failed
  // for pause_length, calls `heal`, and checks every answer against `failure`.
  void run_under_failure(const Failure& failure, const std::function<bool()>& fail, const std::function<bool()>& heal) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < processes; ++i) {
      for (std::size_t c = 0; c < clients_per_process; ++c) {
        threads.emplace_back([&, i, c] { load(i, c, stop); });
      }
      threads.emplace_back([&, i] { poll_health(i, stop); });
    }
    std::this_thread::sleep_for(1s);
    failed_at = Clock::now();
    const bool made = fail();
    std::this_thread::sleep_for(pause_length);
    healed_at = Clock::now();
    const bool undone = heal();
    std::this_thread::sleep_for(after_healing);
    stop = true;
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(made) << failure.name;
    ASSERT_TRUE(undone) << failure.name;
    check_answers(failure);
    check_health(failure);
    check_nothing_lost();
  }

  void load(std::size_t i, std::size_t client, const std::atomic<bool>& stop) {
    for (std::size_t n = client; !stop; ++n) {
      Answer answer;
      answer.process = i;
      answer.kind = kinds[n % std::size(kinds)];
      const std::string key = "seed:" + std::to_string(n % seeded_keys);
      const std::string& bytes = seeded.at(key);
      std::string upload_key, upload;
      answer.sent = Clock::now();
      HttpResponse res;
      switch (answer.kind) {
        case Kind::by_key: res = cluster[i].get("/object/" + key); break;
        case Kind::by_hash: res = cluster[i].get("/object/" + digest_text(bytes)); break;
        case Kind::hash: res = cluster[i].get("/hash/" + key); break;
        case Kind::put:
          upload_key = "load:" + std::to_string(i) + "-" + std::to_string(client) + "-" + std::to_string(n);
          upload = random_bytes(2048 + n % 512);
          res = cluster[i].put(upload_key, upload);
          break;
        case Kind::listing: res = cluster[i].get("/dir"); break;
      }
      answer.received = Clock::now();
      answer.status = res.status;
      answer.complete = res.ok;
      answer.right = res.ok && res.status == 200 && right_body(answer.kind, res.body, bytes, upload);
      std::lock_guard lock(mutex);
      answers.push_back(answer);
      if (answer.kind == Kind::put && answer.right) uploaded[upload_key] = upload;
    }
  }

  bool right_body(Kind kind, const std::string& body, const std::string& bytes, const std::string& upload) const {
    switch (kind) {
      case Kind::by_key:
      case Kind::by_hash: return body == bytes;
      case Kind::hash: return body == digest_text(bytes);
      case Kind::put: return body == digest_text(upload);
      case Kind::listing: {
        const std::set<std::string> lines = lines_of(body);
        for (const std::string& line : listing_lines) {
          if (lines.count(line) == 0) return false;
        }
        return true;
      }
    }
    return false;
  }

  void poll_health(std::size_t i, const std::atomic<bool>& stop) {
    while (!stop) {
      HealthPoll poll;
      poll.sent = Clock::now();
      poll.status = cluster[i].get("/healthz").status;
      poll.received = Clock::now();
      {
        std::lock_guard lock(mutex);
        health[i].push_back(poll);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // Every answer right or a 500/503, each within answer_bound; those that do
  // not need the failed engine right.
  void check_answers(const Failure& failure) {
    std::map<std::string, int> count;
    std::vector<std::string> faults;
    for (const Answer& answer : answers) {
      const bool in_failure = answer.received >= failed_at && answer.sent <= healed_at + answer_bound;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answer.received - answer.sent);
      // A listing whose engine stops answering after its head was sent
      // ends its connection: the client sees the answer cut, not a success.
      const bool refused = answer.status == 500 || answer.status == 503 || (answer.status == 200 && !answer.complete);
      const std::string what = std::string(name_of(answer.kind)) + " through process " +
                               std::to_string(answer.process) + ": " + std::to_string(answer.status) + " after " +
                               std::to_string(took.count()) + " ms";
      ++count[refused ? "500/503" : answer.right ? "right" : "wrong"];
      const char* fault = took > answer_bound                                   ? "longer than the deadline"
                          : !answer.right && !refused                           ? "wrong"
                          : !answer.right && (!in_failure || !needs(failure, answer)) ? "refused, needing no failed engine"
                                                                                : nullptr;
      if (fault) {
        faults.push_back(what + " (" + fault + ")");
        ++count[fault];
      }
    }
    std::string summary = failure.name + ": " + std::to_string(answers.size()) + " answers";
    for (const auto& [outcome, n] : count) summary += "; " + outcome + ": " + std::to_string(n);
    std::cerr << summary << "\n";
    EXPECT_GT(count["right"], 0) << summary;
    EXPECT_EQ(faults.size(), 0u) << summary << "; the first: " << (faults.empty() ? "" : faults.front())
                                 << (faults.size() > 1 ? "; the last: " + faults.back() : "");
  }

  // Processes that lost an engine say 503 within health_bound of the failure
  // and 200 within recovery_bound of healing; the others say 200 throughout.
  void check_health(const Failure& failure) {
    for (std::size_t i = 0; i < processes; ++i) {
      SCOPED_TRACE(failure.name + ", process " + std::to_string(i));
      const auto& polls = health[i];
      if (failure.processes.count(i) == 0) {
        for (const HealthPoll& poll : polls) EXPECT_EQ(poll.status, 200);
        continue;
      }
      bool said_503 = false;
      for (const HealthPoll& poll : polls) {
        said_503 |= poll.status == 503 && poll.received >= failed_at && poll.received <= failed_at + health_bound;
      }
      EXPECT_TRUE(said_503) << "no 503 of /healthz within " << health_bound.count() << " ms of the failure";
      bool back = false;
      while (!back && Clock::now() < healed_at + recovery_bound) {
        back = cluster[i].get("/healthz").status == 200;
        if (!back) std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(back) << "/healthz not 200 within " << recovery_bound.count() << " s of healing";
    }
  }

  // Every upload answered with its hash is served, each through the
  // processes in turn.
  void check_nothing_lost() {
    EXPECT_FALSE(uploaded.empty());
    std::size_t turn = 0;
    for (const auto& [key, bytes] : uploaded) {
      const std::size_t i = turn++ % processes;
      ASSERT_EQ(cluster[i].get("/object/" + key).body, bytes) << key << " through process " << i;
    }
  }

  TestNetwork network{processes};
  Cluster cluster{processes};
  std::map<std::string, std::string> seeded;
  std::set<std::string> listing_lines;
  Clock::time_point failed_at, healed_at;
  std::mutex mutex;
  std::vector<Answer> answers;                   // guarded by mutex
  std::map<std::string, std::string> uploaded;   // guarded by mutex
  std::map<std::size_t, std::vector<HealthPoll>> health;  // guarded by mutex
};

// Resumes a paused engine when it goes out of scope, whatever the test did.
class Resume {
 public:
  explicit Resume(std::string command, std::string argument = "")
      : command(std::move(command)), argument(std::move(argument)) {}
  ~Resume() { engines_command(command, argument); }
  Resume(const Resume&) = delete;
  Resume& operator=(const Resume&) = delete;

 private:
  std::string command, argument;
};

TEST_F(ClusterStall, PausedPostgresFailsIndexRequestsInTimeAndObjectsByHashAreServed) {
  Resume resume("resume-postgres");
  run_under_failure({"PostgreSQL paused", {0, 1, 2}, true, false},
                    [] { return engines_command("pause-postgres", watchdog_seconds); },
                    [] { return engines_command("resume-postgres"); });
}

TEST_F(ClusterStall, PausedGatewayFailsObjectRequestsOfItsProcessesInTimeAndTheRestIsServed) {
  Resume resume("resume-gateway", "a");
  // Processes 0 and 2 use gateway a, process 1 gateway b.
  run_under_failure({"gateway a paused", {0, 2}, false, true},
                    [] { return engines_command("pause-gateway", "a", watchdog_seconds); },
                    [] { return engines_command("resume-gateway", "a"); });
}

TEST_F(ClusterStall, ProcessCutOffFromPostgresFailsIndexRequestsInTimeAndTheOthersServe) {
  const int port = cluster.postgres_port();
  long dropped = -1;
  run_under_failure({"process 0 cut off from PostgreSQL", {0}, true, false},
                    [&] { return network.cut(0, port); },
                    [&] {
                      dropped = network.dropped_packets(0);
                      return network.heal(0);
                    });
  // The rule did drop the process's packets.
  EXPECT_GT(dropped, 0);
}

}  // namespace
}  // namespace crateward
