// crateward processes over the real S3 gateways that scripts/cluster/engines
// runs, for what they do with the objects themselves: every call to the
// store within its deadline, downloads that run only as fast as their
// client reads them, and the local cache of copies.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster.h"
#include "engines.h"
#include "scratch.h"
#include "xxhsum.h"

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
  // Fewer than the object store's 16 places: on a slow machine more would
  // wait for a place and might be refused, which is not what is tested here.
  constexpr int held = 12;
  const std::string stored = random_bytes(16 << 20);
  ASSERT_EQ(cluster[0].put("held:1", stored).status, 200);
  ASSERT_EQ(cluster[0].get("/object/held:1").body.size(), stored.size());
  const int before = threads_of(cluster[0].pid());
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < held; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(cluster[0].port()));
    ASSERT_TRUE(clients.back()->send_raw("GET /object/held:1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Generous: under ThreadSanitizer the first bytes of a dozen downloads at
  // once have taken longer than 5 s; what is counted here is threads.
  for (auto& client : clients) ASSERT_TRUE(client->receive_at_least(64 << 10, 30000));
  const int during = threads_of(cluster[0].pid());
  EXPECT_GT(before, 0);
  EXPECT_LT(during - before, held / 2) << before << " threads before, " << during << " during";
  clients.clear();
  EXPECT_EQ(cluster[0].get("/object/held:1").body.size(), stored.size());
}

namespace fs = std::filesystem;

// The names in a folder, and the bytes its files hold.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
std::uint64_t bytes_in(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) total += entry.file_size();
  return total;
}

// Process 0 keeps a cache; process 1, on the other gateway, keeps none and
// uploads what process 0 has not seen yet.
class CachedObjects : public ::testing::Test {
 protected:
  static constexpr std::uint64_t max_bytes = 4 << 20;
  CachedObjects() {
    cluster[0].config["cache"] = {{"path", (scratch / "cache").string()}, {"max_bytes", max_bytes}};
  }
  void SetUp() override { ASSERT_TRUE(cluster.start()) << cluster[0].stderr_text(); }

  // Uploads `bytes` under `key` through process 1; the hash text of the
  // bytes, as xxhsum gives it.
  std::string upload_elsewhere(const std::string& key, const std::string& bytes) {
    EXPECT_EQ(cluster[1].put(key, bytes).status, 200);
    return digest_of(bytes);
  }
  std::string digest_of(const std::string& bytes) {
    const fs::path file = scratch / "digested";
    testing::write_file(file, bytes);
    return testing::xxhsum_text(file);
  }
  fs::path copy_of(const std::string& hash) { return scratch / "cache" / hash; }
  // Waits (up to 10 s) until the cache folder holds exactly `names`.
  bool cache_holds(const std::vector<std::string>& names) {
    for (int i = 0; i < 200 && names_in(scratch / "cache") != names; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return names_in(scratch / "cache") == names;
  }

  testing::ScratchDir scratch;
  Cluster cluster{2};
};

// Once fetched, an object is served from its copy: by key, by hash, in
// ranges and as 304, with the object gone from the bucket.
TEST_F(CachedObjects, FetchedObjectIsServedFromTheCacheWhenTheBucketLosesIt) {
  const std::string stored = random_bytes(300000);
  const std::string hash = upload_elsewhere("far:1", stored);
  ASSERT_FALSE(hash.empty());
  EXPECT_FALSE(fs::exists(copy_of(hash)));
  const HttpResponse first = cluster[0].get("/object/far:1");
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(first.body == stored);
  ASSERT_TRUE(cache_holds({hash}));
  EXPECT_EQ(testing::xxhsum_text(copy_of(hash)), hash);
  ASSERT_TRUE(cluster.bucket_request("DELETE", "/" + hash));
  ASSERT_EQ(cluster[1].get("/object/far:1").status, 404) << "the bucket still has it";

  const HttpResponse by_key = cluster[0].get("/object/far:1");
  EXPECT_EQ(by_key.status, 200);
  EXPECT_EQ(digest_of(by_key.body), hash);
  EXPECT_EQ(by_key.header("ETag"), first.header("ETag"));
  EXPECT_EQ(digest_of(cluster[0].get("/object/" + hash).body), hash);
  const HttpResponse range = cluster[0].get("/object/far:1", {{"Range", "bytes=1000-1999"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_TRUE(range.body == stored.substr(1000, 1000));
  EXPECT_EQ(range.header("Content-Range"), "bytes 1000-1999/300000");
  const HttpResponse same = cluster[0].get("/object/far:1", {{"If-None-Match", first.header("ETag")}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.header("Content-Length"), "300000");
}

// An upload through the process leaves a copy there at once.
TEST_F(CachedObjects, UploadFillsTheCache) {
  const std::string stored = random_bytes(5000);
  ASSERT_EQ(cluster[0].put("near:1", stored).status, 200);
  const std::string hash = digest_of(stored);
  ASSERT_TRUE(cache_holds({hash}));
  ASSERT_TRUE(cluster.bucket_request("DELETE", "/" + hash));
  const HttpResponse read = cluster[0].get("/object/near:1");
  EXPECT_EQ(read.status, 200);
  EXPECT_TRUE(read.body == stored);
}

// A copy that lost bytes, gained some, had one changed or is gone is
// fetched again, and the copy made then is right.
TEST_F(CachedObjects, DamagedOrMissingCopyIsFetchedAgain) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
      {"truncated", [](const fs::path& copy) { fs::resize_file(copy, 1000); }},
      {"lengthened", [](const fs::path& copy) { std::ofstream(copy, std::ios::app) << "more"; }},
      {"one byte changed",
       [](const fs::path& copy) {
         std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(777);
         file.put('\x01' ^ static_cast<char>(file.peek()));
       }},
      {"removed", [](const fs::path& copy) { fs::remove(copy); }},
  };
  int round = 0;
  for (const auto& [what, damage] : damages) {
    const std::string key = "damaged" + std::to_string(++round) + ":1";
    const std::string stored = random_bytes(200000);
    const std::string hash = upload_elsewhere(key, stored);
    ASSERT_EQ(cluster[0].get("/object/" + key).status, 200) << what;
    ASSERT_TRUE(fs::exists(copy_of(hash))) << what;
    damage(copy_of(hash));
    const HttpResponse again = cluster[0].get("/object/" + key);
    EXPECT_EQ(again.status, 200) << what;
    EXPECT_TRUE(again.body == stored) << what;
    EXPECT_EQ(testing::xxhsum_text(copy_of(hash)), hash) << what;
  }
}

// Copies of the least recently used objects make room for new ones: the
// folder never holds more than max_bytes, and what was just read stays.
TEST_F(CachedObjects, EvictionKeepsTheFolderUnderMaxBytes) {
  std::vector<std::pair<std::string, std::string>> objects;
  for (int i = 0; i < 12; ++i) {
    const std::string stored = random_bytes(900000);
    objects.emplace_back("many" + std::to_string(i) + ":1", upload_elsewhere("many" + std::to_string(i) + ":1", stored));
  }
  std::size_t most = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [key, hash] : objects) {
      // The first object is read before each of the others: it stays.
      ASSERT_EQ(cluster[0].get("/object/" + objects[0].first).status, 200);
      ASSERT_EQ(cluster[0].get("/object/" + key).status, 200) << key;
      EXPECT_LE(bytes_in(scratch / "cache"), max_bytes) << key;
      EXPECT_TRUE(fs::exists(copy_of(hash))) << key;
      EXPECT_TRUE(fs::exists(copy_of(objects[0].second))) << key;
      most = std::max(most, names_in(scratch / "cache").size());
    }
  }
  EXPECT_EQ(most, 4u);  // four copies of 900,000 bytes fit in 4 MiB
}

// A download cut by its client leaves no copy and no temporary file; the
// next whole one makes the copy.
TEST_F(CachedObjects, CutFirstDownloadLeavesNoCacheFile) {
  const std::string stored = random_bytes(3 << 20);
  const std::string hash = upload_elsewhere("cut:1", stored);
  {
    HttpConnection client(cluster[0].port());
    ASSERT_TRUE(client.send_raw("GET /object/cut:1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.receive_at_least(256 << 10, 5000));
    client.close(true);
  }
  EXPECT_TRUE(cache_holds({})) << names_in(scratch / "cache").size() << " files left";
  ASSERT_TRUE(cluster[0].get("/object/cut:1").body == stored);
  EXPECT_TRUE(cache_holds({hash}));
}

// Downloads of one object not yet cached, side by side, each get the right
// bytes and leave one right copy.
TEST_F(CachedObjects, SimultaneousFirstDownloadsLeaveOneRightCopy) {
  const std::string stored = random_bytes(2 << 20);
  const std::string hash = upload_elsewhere("together:1", stored);
  std::vector<std::future<std::string>> downloads;
  for (int i = 0; i < 8; ++i) {
    downloads.push_back(std::async(std::launch::async, [&] { return cluster[0].get("/object/together:1").body; }));
  }
  for (auto& download : downloads) EXPECT_TRUE(download.get() == stored);
  EXPECT_TRUE(cache_holds({hash}));
  EXPECT_EQ(testing::xxhsum_text(copy_of(hash)), hash);
}

// What the folder holds at start: copies under their hash text are taken
// (and checked on first use), anything else is removed.
TEST(CacheStart, CopiesAreTakenAndLeftoversRemoved) {
  testing::ScratchDir scratch;
  const fs::path folder = scratch / "cache";
  fs::create_directories(folder);
  const std::string right = random_bytes(7000);
  testing::write_file(scratch / "right", right);
  const std::string right_hash = testing::xxhsum_text(scratch / "right");
  testing::write_file(folder / right_hash, right);
  testing::write_file(folder / "12345", "not the bytes of 12345");
  testing::write_file(folder / "fill-987", "a cut download");
  testing::write_file(folder / "0123", "no hash text");
  Cluster cluster{1};
  cluster[0].config["cache"] = {{"path", folder.string()}, {"max_bytes", 1 << 20}};
  ASSERT_TRUE(cluster.start()) << cluster[0].stderr_text();
  std::vector<std::string> kept{"12345", right_hash};
  std::sort(kept.begin(), kept.end());  // the hash of random bytes may sort either side
  EXPECT_EQ(names_in(folder), kept);
  // Neither is in the bucket: only a right copy can answer.
  const HttpResponse taken = cluster[0].get("/object/" + right_hash);
  EXPECT_EQ(taken.status, 200);
  EXPECT_TRUE(taken.body == right);
  EXPECT_EQ(cluster[0].get("/object/12345").status, 404);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{right_hash});
}

}  // namespace
}  // namespace crateward
