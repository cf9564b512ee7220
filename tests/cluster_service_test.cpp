// Three crateward processes over the real PostgreSQL and S3 gateways that
// scripts/cluster/engines runs: every answer as one process on its own
// store gives it, shared uploads and replacements, and what happens when a
// process, a gateway or PostgreSQL goes away.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archives.h"
#include "budget.h"
#include "cluster.h"
#include "command.h"
#include "digests.h"
#include "engines.h"
#include "racing_uploads.h"
#include "store/s3_client.h"
#include "scratch.h"

namespace crateward {
namespace {

using testing::Cluster;
using testing::digest_text;
using testing::engines_command;
using testing::HttpConnection;
using testing::HttpResponse;
using testing::metric_value;
using testing::ScratchDir;
using testing::ServerProcess;

// Bytes no other call gives, in any thread.
std::string random_bytes(std::size_t size) {
  thread_local std::mt19937_64 seeds{std::random_device{}()};
  return testing::random_bytes(size, seeds());
}

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The metadata document without its upload time, which differs between
// two uploads of the same bytes.
std::string timeless(const std::string& metadata) {
  nlohmann::json document = nlohmann::json::parse(metadata);
  document.erase("file_modification_time");
  return document.dump();
}

std::string timeless_catalogue(const std::string& page) {
  nlohmann::json document = nlohmann::json::parse(page);
  for (auto& row : document.at("rows")) row.erase("uploaded");
  return document.dump();
}

// What a client sees of an answer: status, body and the headers that carry
// meaning (the Date changes, a multipart boundary is random).
std::string seen(const HttpResponse& res) {
  std::string text = std::to_string(res.status) + "\n";
  for (const char* name : {"Content-Type", "Content-Length", "Content-Range", "Content-Disposition", "ETag",
                           "Cache-Control", "Connection"}) {
    if (res.has_header(name)) text += std::string(name) + ": " + res.header(name) + "\n";
  }
  return text + res.body;
}

class ClusterService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster.start()); }

  // A gzipped tar archive of two files, made by the real tools; its
  // directory hash is archive_tree.
  std::string archive() {
    const std::filesystem::path source = archives.source("tree");
    const std::string two = random_bytes(5000);
    testing::write_file(source / "tree-one", "one\n");
    testing::write_file(source / "tree-two", two);
    archive_tree = testing::tree_digest_of({{"tree-one", "one\n"}, {"tree-two", two}});
    return archives.tgz("a.tgz", source, {"tree-one", "tree-two"});
  }

  Cluster cluster{3};
  testing::ArchiveMaker archives;
  std::uint64_t archive_tree = 0;
};

// Requests whose answers must not depend on the process or the engines
// behind it.
std::vector<std::pair<std::string, testing::HeaderList>> route_table(const std::string& hash,
                                                                    const std::string& etag) {
  return {{"/object/site:1", {}},
          {"/object/" + hash, {}},
          {"/object/site:1", {{"Range", "bytes=2-9"}}},
          {"/object/" + hash, {{"Range", "bytes=-5"}}},
          {"/object/site:1", {{"Range", "bytes=100000-"}}},
          {"/object/site:1", {{"If-None-Match", etag}}},
          {"/object/site:1", {{"Range", "bytes=0-3"}, {"If-Range", "\"other\""}}},
          {"/object/missing:1", {}},
          {"/object/12345", {}},
          {"/object/", {}},
          {"/hash/site:1", {}},
          {"/hash/site:1", {{"If-None-Match", etag}}},
          {"/hash/missing:1", {}},
          {"/meta/missing:1", {}},
          {"/dir", {}},
          {"/dir", {{"Range", "bytes=0-4"}}},
          {"/healthz", {}},
          {"/", {}},
          {"/nothing/here", {}}};
}

TEST_F(ClusterService, UploadThroughOneIsAnsweredAlikeByEveryProcessAndAsByOneProcessAlone) {
  const std::string bytes = archive();
  const std::string hash = digest_text(bytes);
  const std::string etag = "\"" + hash + "\"";
  ServerProcess alone;
  ASSERT_TRUE(alone.start());
  ASSERT_EQ(alone.put("site:1", bytes, "filename=site.tgz").body, hash);
  ASSERT_EQ(alone.put("other:2", "x").status, 200);
  const HttpResponse first = cluster[0].put("site:1", bytes, "filename=site.tgz");
  ASSERT_EQ(first.status, 200) << cluster[0].stderr_text();
  EXPECT_EQ(first.body, hash);
  ASSERT_EQ(cluster[1].put("other:2", "x").status, 200);

  const std::string metadata = alone.get("/meta/site:1").body;
  ASSERT_EQ(nlohmann::json::parse(metadata).value("tgz_content_hash", std::uint64_t{0}), archive_tree) << metadata;
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    SCOPED_TRACE("process " + std::to_string(i));
    for (const auto& [target, headers] : route_table(hash, etag)) {
      SCOPED_TRACE(target);
      EXPECT_EQ(seen(cluster[i].get(target, headers)), seen(alone.get(target, headers)));
    }
    EXPECT_EQ(timeless_catalogue(cluster[i].get("/catalogue.json").body),
              timeless_catalogue(alone.get("/catalogue.json").body));
    const HttpResponse meta = cluster[i].get("/meta/site:1");
    ASSERT_EQ(meta.status, 200);
    EXPECT_EQ(timeless(meta.body), timeless(metadata));
    // The processes share one index row, upload time included.
    EXPECT_EQ(meta.body, cluster[(i + 1) % cluster.size()].get("/meta/site:1").body);
    // Two ranges: the parts as one process sends them, whatever the boundary.
    const HttpResponse parts = cluster[i].get("/object/site:1", {{"Range", "bytes=0-1,10-12"}});
    EXPECT_EQ(parts.status, 206);
    EXPECT_NE(parts.body.find("Content-Range: bytes 0-1/" + std::to_string(bytes.size()) + "\r\n\r\n" + bytes.substr(0, 2)),
              std::string::npos);
    EXPECT_NE(parts.body.find("Content-Range: bytes 10-12/" + std::to_string(bytes.size()) + "\r\n\r\n" + bytes.substr(10, 3)),
              std::string::npos);
    HttpConnection head(cluster[i].port());
    const HttpResponse headed = head.request("HEAD", "/object/site:1");
    EXPECT_EQ(headed.status, 200);
    EXPECT_EQ(headed.header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(headed.body, "");
  }
  // No upload file is left in any process's store directory.
  for (std::size_t i = 0; i < cluster.size(); ++i) EXPECT_EQ(cluster[i].store_files(), std::vector<std::string>{});
}

TEST_F(ClusterService, ConcurrentUploadsOfOneContentLeaveOneObjectAndEveryKey) {
  const std::string bytes = random_bytes(300 * 1024);
  const std::string hash = digest_text(bytes);
  constexpr int per_process = 8;
  std::vector<std::future<HttpResponse>> answers;
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    for (int k = 0; k < per_process; ++k) {
      answers.push_back(std::async(std::launch::async, [&, i, k] {
        return cluster[i].put("same:" + std::to_string(i) + "-" + std::to_string(k), bytes);
      }));
    }
  }
  for (auto& answer : answers) {
    const HttpResponse res = answer.get();
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, hash);
  }
  double stored = 0, present = 0;
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    stored += metric_value(cluster[i], "crateward_uploads_total{outcome=\"stored\"}");
    present += metric_value(cluster[i], "crateward_uploads_total{outcome=\"already_present\"}");
  }
  // One upload stored the object; every other one found it there.
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(stored + present, 3 * per_process);
  std::set<std::string> expected;
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    for (int k = 0; k < per_process; ++k) expected.insert("same:" + std::to_string(i) + "-" + std::to_string(k) + "," + hash);
  }
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    std::istringstream listing(cluster[i].get("/dir").body);
    std::set<std::string> keys;
    for (std::string line; std::getline(listing, line);) keys.insert(line);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(cluster[i].get("/object/same:2-7").body, bytes);
  }
}

TEST_F(ClusterService, ConcurrentReplacementEndsWithOneRowOfOneWriter) {
  // Each writer's content has a size of its own, so the metadata shows whose
  // write a row holds.
  std::map<std::string, std::size_t> size_of_hash;
  std::vector<std::vector<std::string>> contents(cluster.size());
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    for (std::size_t round = 0; round < 10; ++round) {
      const std::string bytes = random_bytes(1000 + 37 * (i * 10 + round));
      size_of_hash[digest_text(bytes)] = bytes.size();
      contents[i].push_back(bytes);
    }
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    writers.emplace_back([&, i] {
      for (const std::string& bytes : contents[i]) {
        if (cluster[i].put("race:1", bytes).status != 200) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(cluster.sql("SELECT count(*) FROM objects WHERE label_tag = 'race:1'")[0][0].as<int>(), 1);
  const std::string hash = cluster[0].get("/hash/race:1").body;
  ASSERT_EQ(size_of_hash.count(hash), 1u) << hash;
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    EXPECT_EQ(cluster[i].get("/hash/race:1").body, hash);
    const nlohmann::json meta = nlohmann::json::parse(cluster[i].get("/meta/race:1").body);
    EXPECT_EQ(meta.value("file_size", 0u), size_of_hash[hash]);
    EXPECT_EQ(digest_text(cluster[i].get("/object/race:1").body), hash);
  }
  // A later write through any process is what every process then serves.
  const std::string last = random_bytes(777);
  ASSERT_EQ(cluster[2].put("race:1", last).status, 200);
  for (std::size_t i = 0; i < cluster.size(); ++i) EXPECT_EQ(cluster[i].get("/object/race:1").body, last);
}

// Sixteen creates of one key with If-None-Match: *, spread over the three
// processes, all past their head checks: PostgreSQL decides, one is written.
TEST_F(ClusterService, RacingCreatesThroughEveryProcessGiveOneSuccess) {
  constexpr int racers = 16;
  std::vector<std::string> bodies;
  for (int i = 0; i < racers; ++i) bodies.push_back(random_bytes(2000 + 100 * static_cast<std::size_t>(i)));
  std::vector<int> ports;
  for (std::size_t i = 0; i < cluster.size(); ++i) ports.push_back(cluster[i].port());
  const std::vector<HttpResponse> answers =
      testing::race_uploads(ports, cluster[0].token(), "once:1", bodies, "If-None-Match: *\r\n");
  const testing::RaceOutcome race = testing::tally_race(answers, "Key already exists");
  EXPECT_EQ(race.unexpected, std::vector<std::string>{});
  EXPECT_EQ(race.created, 1);
  EXPECT_EQ(race.refused, racers - 1);
  const std::string& winner = bodies[race.winner];
  EXPECT_EQ(cluster.sql("SELECT count(*) FROM objects WHERE label_tag = 'once:1'")[0][0].as<int>(), 1);
  for (std::size_t i = 0; i < cluster.size(); ++i) EXPECT_EQ(cluster[i].get("/object/once:1").body, winner);
  // The key, now present, refuses a create from its head in every process.
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    const HttpResponse again = cluster[i].put("once:1", "later", "", {{"If-None-Match", "*"}});
    EXPECT_EQ(again.status, 412);
    EXPECT_EQ(again.body, "Key already exists");
  }
}

TEST_F(ClusterService, KilledProcessLosesNothingThatWasAnswered) {
  std::atomic<bool> killed{false};
  std::map<std::string, std::string> answered;  // key -> content
  std::thread uploader([&] {
    for (int k = 0; !killed; ++k) {
      const std::string bytes = random_bytes(20000 + k);
      const HttpResponse res = cluster[0].put("kill:" + std::to_string(k), bytes);
      if (res.status == 200) answered["kill:" + std::to_string(k)] = bytes;
      if (!res.ok) break;
    }
  });
  // One upload is cut off halfway through its body when the process dies.
  HttpConnection cut(cluster[0].port());
  ASSERT_TRUE(cut.send_raw("PUT /" + cluster[0].token() +
                           "/half:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + random_bytes(50000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  cluster[0].send_signal(SIGKILL);
  killed = true;
  uploader.join();
  ASSERT_GT(answered.size(), 3u);
  for (std::size_t i = 1; i < cluster.size(); ++i) {
    for (const auto& [key, bytes] : answered) {
      EXPECT_EQ(cluster[i].get("/object/" + key).body, bytes) << key;
    }
    EXPECT_EQ(cluster[i].get("/hash/half:1").status, 404);
    EXPECT_EQ(cluster[i].put("after:" + std::to_string(i), "still serving").status, 200);
  }
}

class ClusterOutage : public ClusterService {
 protected:
  std::size_t stderr_lines(std::size_t i) { return lines_of(cluster[i].stderr_text()); }
};

TEST_F(ClusterOutage, StoppedGatewayAnswers500WithOneLineAndRecovers) {
  const std::string stored = random_bytes(4096);
  ASSERT_EQ(cluster[0].put("before:1", stored).status, 200);
  ASSERT_TRUE(engines_command("stop-gateway", "a"));
  const std::size_t before = stderr_lines(0);
  const HttpResponse upload = cluster[0].put("during:1", random_bytes(4096));
  EXPECT_EQ(upload.status, 500);
  EXPECT_EQ(upload.body, "Failed to store object file");
  const std::string errors = cluster[0].stderr_text();
  EXPECT_EQ(lines_of(errors), before + 1) << errors;
  EXPECT_EQ(errors.find(testing::engine_setting("S3_SECRET_KEY")), std::string::npos);
  const HttpResponse read = cluster[0].get("/object/before:1");
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(read.body, "Failed to read object");
  // The index still answers, and the process on the other gateway serves;
  // the health check tells a balancer which process to leave out.
  EXPECT_EQ(cluster[0].get("/hash/during:1").status, 404);
  EXPECT_EQ(cluster[1].get("/object/before:1").body, stored);
  const HttpResponse health = cluster[0].get("/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "Object store does not answer");
  EXPECT_EQ(cluster[1].get("/healthz").body, "ok");

  ASSERT_TRUE(engines_command("start-gateway", "a"));
  EXPECT_EQ(cluster[0].get("/healthz").body, "ok");
  EXPECT_EQ(cluster[0].get("/object/before:1").body, stored);
  const std::string later = random_bytes(4096);
  EXPECT_EQ(cluster[0].put("during:1", later).status, 200);
  EXPECT_EQ(cluster[1].get("/object/during:1").body, later);
}

TEST_F(ClusterOutage, PostgresRestartedUnderLoadGivesOnly500OrRightAnswersAndRecovers) {
  const std::string stored = random_bytes(2048);
  const std::string stored_hash = digest_text(stored);
  ASSERT_EQ(cluster[1].put("steady:1", stored).status, 200);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, failed{0}, right{0};
  std::mutex answered_mutex;
  std::map<std::string, std::string> answered;
  std::vector<std::thread> load;
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    load.emplace_back([&, i] {
      for (int k = 0; !stop; ++k) {
        const std::string key = "load:" + std::to_string(i) + "-" + std::to_string(k);
        const std::string bytes = random_bytes(1024 + k);
        const HttpResponse put = cluster[i].put(key, bytes);
        const HttpResponse hash = cluster[i].get("/hash/steady:1");
        for (const HttpResponse* res : {&put, &hash}) {
          if (res->status == 500) {
            ++failed;
          } else if (res->status == 200 && (res == &hash ? res->body == stored_hash : res->body == digest_text(bytes))) {
            ++right;
          } else {
            ++wrong;
          }
        }
        if (put.status == 200) {
          std::lock_guard lock(answered_mutex);
          answered[key] = bytes;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(engines_command("stop-postgres"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(engines_command("start-postgres"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto& thread : load) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(failed, 0);
  EXPECT_GT(right, 0);
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    const std::string key = "recovered:" + std::to_string(i);
    EXPECT_EQ(cluster[i].put(key, "back").status, 200) << cluster[i].stderr_text();
    EXPECT_EQ(cluster[(i + 1) % cluster.size()].get("/object/" + key).body, "back");
  }
  for (const auto& [key, bytes] : answered) EXPECT_EQ(cluster[2].get("/object/" + key).body, bytes) << key;
  // Each failure said so in one line, naming PostgreSQL, and no password.
  const std::string errors = cluster[0].stderr_text();
  EXPECT_NE(errors.find("PostgreSQL index: "), std::string::npos) << errors;
  EXPECT_EQ(errors.find("password="), std::string::npos) << errors;
}

TEST_F(ClusterService, ListingOfManyKeysIsInKeyOrderWithoutDuplicatesInBoundedMemory) {
  constexpr int keys = 100000;
  // Long keys make the listing (about 21 MB) far larger than what a process
  // may hold of it.
  cluster.sql("INSERT INTO objects (label_tag, hash, metadata) SELECT 'k' || md5(i::text) || repeat('x', 160) "
              "|| ':' || i, (i * 7919)::text, '{}' FROM generate_series(1, " + std::to_string(keys) + ") AS i");
  std::vector<std::string> lines;
  lines.reserve(keys);
  const pqxx::result md5s = cluster.sql("SELECT i, md5(i::text) FROM generate_series(1, " + std::to_string(keys) + ") AS i");
  for (const auto& row : md5s) {
    const long i = row[0].as<long>();
    lines.push_back("k" + row[1].as<std::string>() + std::string(160, 'x') + ":" + std::to_string(i) + "," +
                    std::to_string(i * 7919) + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string expected;
  for (const std::string& line : lines) expected += line;
  for (std::size_t i = 0; i < cluster.size(); ++i) {
    const long before = cluster[i].peak_memory_kib();
    const HttpResponse listing = cluster[i].get("/dir");
    ASSERT_EQ(listing.status, 200);
    EXPECT_EQ(listing.header("Content-Length"), std::to_string(expected.size()));
    EXPECT_TRUE(listing.body == expected) << "the listing differs; sizes " << listing.body.size() << " and "
                                          << expected.size();
    const long grown = cluster[i].peak_memory_kib() - before;
    // A sanitizer keeps freed memory aside for a while, so its peak follows
    // what was ever allocated.
    if (testing::sanitized_build()) continue;
    EXPECT_LT(grown, 8 * 1024) << "peak memory grew by " << grown << " KiB for a listing of "
                               << expected.size() / 1024 << " KiB";
  }
}

TEST(ClusterListings, ListingsToSlowClientsNeverStarveOtherRequests) {
  Cluster cluster(1);
  // Stalled answers stay open longer than the test client waits for one.
  cluster[0].environment["CRATEWARD_TEST_IDLE_MS"] = "120000";
  cluster[0].config["index"]["listing_pool"] = 2;
  cluster[0].config["index"]["timeout_ms"] = 1000;
  ASSERT_TRUE(cluster.start());
  // A listing far larger than what the sockets buffer, so that a client
  // that reads nothing keeps it open, and its listing connection with it.
  cluster.sql("INSERT INTO objects (label_tag, hash, metadata) SELECT 'slow' || i || repeat('y', 400) || ':1', "
              "i::text, '{}' FROM generate_series(1, 50000) AS i");
  ASSERT_EQ(cluster[0].put("other:1", "other").status, 200);
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<HttpConnection>(cluster[0].port()));
    ASSERT_TRUE(stalled.back()->send_raw("GET /dir HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Whatever the listings hold, keys are still read and written.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cluster[0].get("/hash/other:1").body, digest_text("other"));
  EXPECT_EQ(cluster[0].put("other:2", "more").status, 200);
  // A listing beyond the listing pool waits for a connection until its
  // deadline, then is refused.
  const HttpResponse refused = cluster[0].get("/dir");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Database error retrieving directory");
  EXPECT_NE(cluster[0].stderr_text().find("PostgreSQL index: listing keys failed: all 2 connections stayed busy"),
            std::string::npos)
      << cluster[0].stderr_text();
  stalled.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cluster[0].get("/dir").status, 200);
}

// The server processes serving the connections whose application name is `name`.
std::vector<pid_t> backends_named(const Cluster& cluster, const std::string& name) {
  std::vector<pid_t> pids;
  for (const auto& row : cluster.sql("SELECT pid FROM pg_stat_activity WHERE application_name = '" + name + "'")) {
    pids.push_back(row[0].as<pid_t>());
  }
  return pids;
}

// The database's processes serving one crateward process are paused
// (SIGSTOP), as a database that accepts and answers nothing looks to it;
// the shared server goes on serving every other test.
TEST(PausedDatabase, FailsRequestsWith500WithinTheirDeadlineAndRecovers) {
  constexpr int timeout_ms = 1000;
  Cluster cluster(1);
  const std::string name = "stall_" + std::to_string(::getpid());
  cluster[0].config["index"]["postgres"] = cluster.postgres() + " application_name=" + name;
  cluster[0].config["index"]["timeout_ms"] = timeout_ms;
  ASSERT_TRUE(cluster.start());
  const std::string stored = "stored before the pause";
  ASSERT_EQ(cluster[0].put("steady:1", stored).status, 200);
  struct Case {
    const char* method;
    const char* target;
    const char* body;  // of the 500 answer
  };
  const Case cases[] = {
      {"GET", "/hash/steady:1", "Database error"},
      {"PUT", "during:1", "Failed to update database index"},
      {"GET", "/dir", "Database error retrieving directory"},
      {"GET", "/catalogue.json", "Database error retrieving the catalogue"},
  };
  std::vector<HttpResponse> answers;
  std::vector<long> waited;
  const std::size_t lines_before = lines_of(cluster[0].stderr_text());
  for (const Case& c : cases) {
    // A connection of each pool is open and idle; then every one is paused.
    ASSERT_EQ(cluster[0].get("/hash/steady:1").status, 200);
    ASSERT_EQ(cluster[0].get("/dir").status, 200);
    const std::vector<pid_t> serving = backends_named(cluster, name);
    ASSERT_FALSE(serving.empty());
    for (const pid_t pid : serving) ::kill(pid, SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    answers.push_back(c.method == std::string("PUT") ? cluster[0].put(c.target, "during the pause")
                                                     : cluster[0].get(c.target));
    waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    for (const pid_t pid : serving) ::kill(pid, SIGCONT);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_EQ(answers[i].status, 500);
    EXPECT_EQ(answers[i].body, cases[i].body);
    // Some slack for a loaded machine, far less than an unbounded wait.
    EXPECT_LT(waited[i], timeout_ms + 1500);
  }
  const std::string errors = cluster[0].stderr_text();
  EXPECT_EQ(lines_of(errors), lines_before + std::size(cases)) << errors;
  EXPECT_NE(errors.find("no answer before its deadline"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("password="), std::string::npos) << errors;
  EXPECT_EQ(cluster[0].get("/hash/steady:1").body, digest_text(stored));
  EXPECT_EQ(cluster[0].put("after:1", "after the pause").status, 200);
}

TEST(ClusterConfiguration, SharedBackendsNeedAPrivateConfigurationAndNeverPrintSecrets) {
  Cluster cluster(1);
  ServerProcess& server = cluster[0];
  server.launch();
  // The harness writes mode 0600; the group may read it (0640, as the
  // package has it), but opened to others the file is refused.
  ASSERT_TRUE(server.wait_for_output("Index: PostgreSQL"));
  server.stop();
  server.keep_config_file = true;
  std::filesystem::permissions(server.config_path(), std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  server.launch();
  ASSERT_TRUE(server.wait_for_output("Index: PostgreSQL")) << server.stderr_text();
  server.stop();
  std::filesystem::permissions(server.config_path(), std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  server.launch();
  EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(10)), 1);
  EXPECT_NE(server.stderr_text().find("make it mode 0600"), std::string::npos) << server.stderr_text();
  for (const std::string& output : {server.stdout_text(), server.stderr_text()}) {
    EXPECT_EQ(output.find(testing::engine_setting("S3_SECRET_KEY")), std::string::npos);
    EXPECT_EQ(output.find("password="), std::string::npos);
  }
}

// The settings of the bucket that process 0 of `cluster` uses.
S3Settings bucket_settings(const Cluster& cluster) {
  const nlohmann::json s3 = cluster.shared_config(0)["objects"]["s3"];
  return s3_settings(
      SharedObjectSettings{s3["endpoint"], s3["bucket"], s3["region"], s3["access_key"], s3["secret_key"]});
}

TEST(ClusterCheck, ObjectOfAFailedIndexWriteIsKeptAndReportedAsUnnamed) {
  Cluster cluster(1, true);
  ASSERT_TRUE(cluster.start());
  ServerProcess& server = cluster[0];
  const std::string named = random_bytes(3000);
  ASSERT_EQ(server.put("named:1", named).status, 200);
  // The index refuses this one key, as a failing write would.
  cluster.sql("ALTER TABLE objects ADD CONSTRAINT refuse_one CHECK (label_tag <> 'refused:1')");
  const std::string orphan = random_bytes(5000);
  const HttpResponse refused = server.put("refused:1", orphan);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Failed to update database index");
  // The object stays, reachable by its hash.
  EXPECT_EQ(server.get("/object/" + digest_text(orphan)).body, orphan);

  const testing::CommandOptions as_the_service{{{"HOME", server.home().string()}}};
  const testing::CommandResult sound = testing::run_command({CRATEWARD_CHECK_BINARY}, as_the_service);
  EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
  EXPECT_NE(sound.out.find("Checked 2 objects (7.8 KiB) and 1 index row."), std::string::npos) << sound.out;
  EXPECT_NE(sound.out.find("Objects no key names: 1 (4.9 KiB)"), std::string::npos) << sound.out;
  EXPECT_NE(sound.out.find("Index rows: 0 naming a missing object."), std::string::npos) << sound.out;

  ASSERT_TRUE(cluster.bucket_request("DELETE", "/" + digest_text(named)));
  const testing::CommandResult broken = testing::run_command({CRATEWARD_CHECK_BINARY}, as_the_service);
  EXPECT_EQ(broken.status, 1) << broken.out << broken.err;
  EXPECT_NE(broken.out.find("Index rows: 1 naming a missing object."), std::string::npos) << broken.out;
  EXPECT_EQ(server.get("/object/named:1").status, 404);

  const testing::CommandResult repair = testing::run_command({CRATEWARD_CHECK_BINARY, "--repair"}, as_the_service);
  EXPECT_EQ(repair.status, 2);
  for (const std::string& output : {sound.out, sound.err, broken.out, broken.err}) {
    EXPECT_EQ(output.find(testing::engine_setting("S3_SECRET_KEY")), std::string::npos);
    EXPECT_EQ(output.find("password="), std::string::npos);
  }
}

TEST(ClusterCheck, BucketListingGoesOnPastItsFirstPage) {
  Cluster cluster(1, true);
  S3Client client(bucket_settings(cluster));
  ScratchDir scratch;
  // Keys that sort differently as text and as numbers, with characters the
  // continuation must carry.
  constexpr int count = 1003;
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back("k+" + std::to_string(i) + "=&");
  std::atomic<int> next{0}, stored{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 16; ++w) {
    writers.emplace_back([&, w] {
      const auto file = scratch / ("body" + std::to_string(w));
      for (int i = next++; i < count; i = next++) {
        const std::string body(static_cast<std::size_t>(i % 7), 'b');
        testing::write_file(file, body);
        if (client.put_new(keys[static_cast<std::size_t>(i)], file, {body.size(), std::string(64, 'a')}) == S3Put::stored) {
          ++stored;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(stored, count);
  std::vector<ListedObject> listed;
  std::size_t pages = 0;
  ASSERT_TRUE(client.list([&](const std::vector<ListedObject>& page) {
    ++pages;
    listed.insert(listed.end(), page.begin(), page.end());
    return true;
  }));
  EXPECT_EQ(pages, 2u);
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(listed.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(listed[i].key, keys[i]);
    EXPECT_EQ(listed[i].size, static_cast<std::uint64_t>(std::stoi(keys[i].substr(2)) % 7));
  }
}

// What the shared check must print about a bucket and an index that the
// test made itself.
struct ExpectedCheck {
  std::uint64_t objects = 0, object_bytes = 0, rows = 0, rows_naming_missing = 0;
  std::uint64_t not_hash_named = 0, unnamed = 0, unnamed_bytes = 0;

  // The summary, for sizes below 1 KiB.
  std::string summary() const {
    return "Checked " + std::to_string(objects) + " objects (" + std::to_string(object_bytes) + " bytes) and " +
           std::to_string(rows) + " index rows.\nObjects: " + std::to_string(not_hash_named) +
           " not named by hash text.\nIndex rows: " + std::to_string(rows_naming_missing) +
           " naming a missing object.\nObjects no key names: " + std::to_string(unnamed) + " (" +
           std::to_string(unnamed_bytes) + " bytes), still reachable by their hash.\n";
  }
};

// The check reads the bucket and the index a page of each at a time and
// merges them: with pages of one entry and more, objects no key names and
// rows naming missing objects at the start, in the middle and at the end of
// the byte order are all found, and every page size prints the same.
TEST(ClusterCheck, PagedMergeOfBucketAndIndexFindsWhatWasMadeAtAnyPageSize) {
  Cluster cluster(1, true);
  ASSERT_TRUE(cluster.start());
  ServerProcess& server = cluster[0];
  const auto run_check = [&](const std::string& page, bool terminal = false) {
    testing::CommandOptions options{{{"HOME", server.home().string()}}};
    if (!page.empty()) options.environment["CRATEWARD_TEST_CHECK_PAGE"] = page;
    options.terminal = terminal;
    return testing::run_command({CRATEWARD_CHECK_BINARY}, options);
  };
  const testing::CommandResult empty = run_check("1");
  EXPECT_EQ(empty.status, 0) << empty.out << empty.err;
  EXPECT_NE(empty.out.find("Checked 0 objects (0 bytes) and 0 index rows."), std::string::npos) << empty.out;

  // Uploads: hash -> (size, keys naming it); one content under three keys.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> uploaded;
  for (int i = 0; i < 14; ++i) {
    const std::string content = "content " + std::to_string(i * 37);
    const int keys = i == 5 ? 3 : 1;
    for (int k = 0; k < keys; ++k) {
      ASSERT_EQ(server.put("up" + std::to_string(k) + ":" + std::to_string(i), content).body, digest_text(content));
    }
    uploaded[digest_text(content)] = {content.size(), static_cast<std::uint64_t>(keys)};
  }
  // Rows whose objects go: the first, a middle and the last hash in byte
  // order (std::map orders std::string keys by their bytes), and the one
  // that three keys name.
  std::set<std::string> deleted = {uploaded.begin()->first, std::next(uploaded.begin(), 7)->first,
                                   uploaded.rbegin()->first, digest_text("content " + std::to_string(5 * 37))};
  for (const std::string& hash : deleted) ASSERT_TRUE(cluster.bucket_request("DELETE", "/" + hash)) << hash;
  // Objects no row names, by hash text ("0" first of all hash texts, "9…9"
  // after every 20-digit one), and two not named by hash text.
  const std::map<std::string, std::string> extra = {{"0", "a"},
                                                    {"5", "middle"},
                                                    {"9999999999999999999", "at the end"},
                                                    {"01", "leading zero"},
                                                    {"zz notes", "not a hash"}};
  S3Client client(bucket_settings(cluster));
  ScratchDir scratch;
  for (const auto& [key, bytes] : extra) {
    testing::write_file(scratch / "extra", bytes);
    ASSERT_EQ(client.put_new(key, scratch / "extra", {bytes.size(), std::string(64, 'a')}), S3Put::stored) << key;
  }

  ExpectedCheck expected;
  for (const auto& [hash, facts] : uploaded) {
    expected.rows += facts.second;
    if (deleted.count(hash) != 0) {
      expected.rows_naming_missing += facts.second;
    } else {
      ++expected.objects;
      expected.object_bytes += facts.first;
    }
  }
  for (const auto& [key, bytes] : extra) {
    ++expected.objects;
    expected.object_bytes += bytes.size();
    if (key == "01" || key == "zz notes") {
      ++expected.not_hash_named;
    } else {
      ++expected.unnamed;
      expected.unnamed_bytes += bytes.size();
    }
  }
  ASSERT_LT(expected.object_bytes, 1024u);
  for (const std::string page : {"1", "2", "3", "7", "1000", ""}) {
    SCOPED_TRACE("pages of " + (page.empty() ? std::string("the default") : page));
    const testing::CommandResult checked = run_check(page);
    EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
    EXPECT_EQ(checked.err, "");
    EXPECT_NE(checked.out.find("\n" + expected.summary() + "Problems were found.\n"), std::string::npos)
        << checked.out << "\nexpected:\n" << expected.summary();
  }

  // On a terminal, one line rewritten in place after each page, gone
  // before the findings.
  const testing::CommandResult shown = run_check("4", true);
  EXPECT_EQ(shown.status, 1) << shown.out;
  const std::string last_progress = "\rListed " + std::to_string(expected.objects) + " objects and " +
                                    std::to_string(expected.rows) + " index rows\033[K";
  EXPECT_NE(shown.out.find(last_progress), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\r\033[K\r\n"), std::string::npos) << shown.out;
  EXPECT_GE(std::count(shown.out.begin(), shown.out.end(), '\r'), 6) << shown.out;
}

// A row committed after the bucket's page was listed, whose object was
// stored before it (as an upload beside the check does), is not reported as
// naming a missing object: the check asks the bucket about it. The check is
// held at its first page of hashes by a lock on the index's table, which
// the test takes before the check starts and keeps until it has stored the
// late object and written its row.
TEST(ClusterCheck, RowWrittenAfterTheBucketWasListedIsNotReportedMissing) {
  Cluster cluster(1, true);
  ASSERT_TRUE(cluster.start());
  ServerProcess& server = cluster[0];
  const std::string early = random_bytes(100);
  ASSERT_EQ(server.put("early:1", early).status, 200);
  server.stop();

  pqxx::connection holder(cluster.postgres());
  pqxx::work locked(holder);
  locked.exec("LOCK TABLE objects IN ACCESS EXCLUSIVE MODE");
  const testing::CommandOptions as_the_service{{{"HOME", server.home().string()}}};
  auto checked = std::async(std::launch::async,
                            [&] { return testing::run_command({CRATEWARD_CHECK_BINARY}, as_the_service); });
  // Waits, with a deadline, until the check waits for the lock in its query of hashes.
  const auto waiting_for_hashes = [&] {
    return cluster.sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                       "query LIKE 'SELECT hash COLLATE%'")[0][0].as<int>() == 1;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!waiting_for_hashes() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting_for_hashes());
  const std::string late = random_bytes(200);
  ScratchDir scratch;
  testing::write_file(scratch / "late", late);
  S3Client client(bucket_settings(cluster));
  ASSERT_EQ(client.put_new(digest_text(late), scratch / "late", {late.size(), std::string(64, 'a')}), S3Put::stored);
  locked.exec("INSERT INTO objects VALUES ('late:1', '" + digest_text(late) + "', '{}')");
  locked.commit();

  const testing::CommandResult result = checked.get();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The late object was not listed; its row is counted, naming an object that is there.
  EXPECT_NE(result.out.find("Checked 1 object (100 bytes) and 2 index rows."), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Index rows: 0 naming a missing object."), std::string::npos) << result.out;
}

}  // namespace
}  // namespace crateward
