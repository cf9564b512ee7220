// Faults around the real binary: killed with SIGKILL in the middle of large
// uploads or of an archive hash and restarted on the same store, a store or
// index that turns read-only while serving, and an archive upload without
// programs on the search path or a usable TMPDIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "archives.h"
#include "budget.h"
#include "digests.h"
#include "process_state.h"
#include "server_process.h"
#include "store_state.h"
#include "write_protection.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

// The bytes of one large upload: pieces of `chunk_size` bytes, each saying
// which it is.
std::string upload_body(int round, int upload, std::size_t size, std::size_t chunk_size) {
  std::string body;
  for (std::size_t index = 0; body.size() < size; ++index) {
    std::string chunk = "round " + std::to_string(round) + " upload " + std::to_string(upload) + " chunk " +
                        std::to_string(index) + "|";
    while (chunk.size() < chunk_size) chunk += chunk;
    chunk.resize(std::min(chunk_size, size - body.size()));
    body += chunk;
  }
  return body;
}

// One large upload streamed on its own connection, reporting when a given
// part of its body is out. The answer, when one came, is kept.
struct LargeUpload {
  std::string key;
  std::size_t size = 0;
  std::atomic<bool> reached{false};
  std::atomic<bool> answered{false};
  std::string expected_hash;
  HttpResponse answer;

  void run(int port, const std::string& token, int round, int index, double kill_point) {
    constexpr std::size_t chunk_size = 256 * 1024;
    const std::string body = upload_body(round, index, size, chunk_size);
    expected_hash = digest_text(body);
    HttpConnection connection(port);
    const std::size_t kill_at = static_cast<std::size_t>(kill_point * static_cast<double>(size));
    bool sending = connection.send_raw("PUT /" + token + "/" + key + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                       std::to_string(size) + "\r\n\r\n");
    for (std::size_t sent = 0; sent < size; sent += chunk_size) {
      sending = sending && connection.send_raw(body.substr(sent, chunk_size));
      if (std::min(size, sent + chunk_size) >= kill_at) reached = true;
    }
    reached = true;
    if (sending) answer = connection.read_response();
    answered = answer.ok;
  }
};

TEST(Faults, KilledDuringLargeUploadsRestartsOnAConsistentStore) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  std::map<std::string, std::string> committed;  // key -> hash, answered 200 before a kill
  const std::string large(4 << 20, 'L');
  for (const auto& [key, content] : std::vector<std::pair<std::string, std::string>>{
           {"kept:small", "abc"}, {"kept:large", large}, {"kept:empty", ""}}) {
    HttpResponse res = server.put(key, content);
    ASSERT_EQ(res.status, 200) << key;
    ASSERT_EQ(res.body, digest_text(content)) << key;
    committed[key] = res.body;
  }

  // The kill comes when every upload has sent this part of its body; at 1.0
  // the server is hashing, syncing, renaming or writing the index; in the
  // last round it comes once half of the uploads have been answered.
  const double kill_points[] = {0.25, 0.75, 1.0, 2.0};
  const int uploads = 6;
  const std::size_t upload_size = slow_run() ? (8u << 20) : (16u << 20);
  int leftover_upload_files = 0;
  int answered_total = 0;
  for (int round = 0; round < 4; ++round) {
    const double kill_point = kill_points[round];
    std::vector<std::unique_ptr<LargeUpload>> work;
    std::vector<std::thread> threads;
    for (int i = 0; i < uploads; ++i) {
      work.push_back(std::make_unique<LargeUpload>());
      work.back()->key = "big-" + std::to_string(round) + ":" + std::to_string(i);
      work.back()->size = upload_size + static_cast<std::size_t>(i) * 4099;
    }
    for (int i = 0; i < uploads; ++i) {
      threads.emplace_back([&, i] { work[i]->run(server.port(), server.token(), round, i, kill_point); });
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    auto all_reached = [&] {
      int reached = 0, answered = 0;
      for (const auto& upload : work) {
        reached += upload->reached;
        answered += upload->answered;
      }
      return kill_point <= 1.0 ? reached == uploads : answered * 2 >= uploads;
    };
    while (!all_reached() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.stop();  // SIGKILL
    for (auto& thread : threads) thread.join();
    int answered = 0;
    for (const auto& upload : work) {
      // An answer cut short by the kill counts as none.
      EXPECT_TRUE(upload->answer.status == 200 || !upload->answer.ok)
          << upload->key << ": status " << upload->answer.status << " " << upload->answer.body;
      if (upload->answer.ok && upload->answer.status == 200) {
        EXPECT_EQ(upload->answer.body, upload->expected_hash) << upload->key;
        committed[upload->key] = upload->answer.body;
        ++answered;
      }
    }
    answered_total += answered;
    if (kill_point > 1.0) {
      EXPECT_GE(answered * 2, uploads) << "round " << round;
    }

    ASSERT_TRUE(server.start()) << "restart after the kill in round " << round << ": " << server.stderr_text();
    const std::vector<std::string> problems = store_problems(server, true);
    EXPECT_EQ(problems, std::vector<std::string>{}) << "round " << round;
    const Listing listing = read_listing(server);
    for (const auto& [key, hash] : committed) {
      EXPECT_EQ(listing.hashes.count(key) ? listing.hashes.at(key) : "(missing)", hash)
          << "round " << round << " key " << key;
    }
    const int leftovers = static_cast<int>(server.store_files("temp_").size());
    std::cout << "round " << round << ", killed ";
    if (kill_point <= 1.0) std::cout << "with " << kill_point << " of each body sent";
    else std::cout << "after half the answers";
    std::cout << ": " << answered
              << " answered before the kill, " << leftovers << " upload files left in the store" << std::endl;
    // Upload files of the killed process once stayed for ever; the restart
    // sweeps them away.
    EXPECT_EQ(leftovers, 0) << "round " << round;
    leftover_upload_files = leftovers;

    const std::string after = "after-" + std::to_string(round) + ":1";
    const std::string content = "written after restart " + std::to_string(round);
    HttpResponse res = server.put(after, content);
    EXPECT_EQ(res.status, 200) << after;
    committed[after] = digest_text(content);
  }
  std::cout << "4 kills survived; " << answered_total << " uploads answered before a kill, all kept" << std::endl;
  EXPECT_EQ(server.get("/object/kept:large").body, large);
  EXPECT_EQ(server.store_files("temp_").size(), static_cast<std::size_t>(leftover_upload_files))
      << "uploads after the restarts leave nothing behind";
}

// Uploads that cannot be stored get their 500 answers, reads go on, nothing
// is half-written, and the service recovers once the fault is lifted.
TEST(Faults, StoreThatTurnsReadOnlyWhileServing) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  ArchiveMaker maker;
  const fs::path source = maker.source("archive");
  write_file(source / "abc", "abc");
  const std::string archive = maker.tgz("archive.tgz", source, {"abc"});
  ASSERT_EQ(server.put("kept:1", "abc").status, 200);
  ASSERT_EQ(server.put("kept:archive", archive, "filename=kept.tgz").status, 200);
  const std::string kept_hash = digest_text("abc");

  struct Case {
    const char* fault;
    fs::path path;
    bool needs_open_files;  // the fault must bind descriptors opened before it
    const char* answer;
    // Whether the keys stay readable while the fault lasts.
    bool keys_readable;
  };
  const Case cases[] = {
      {"store directory read-only", server.store(), false, "Failed to create temporary file", true},
      // Commits go to the index's write-ahead log, so that is the file whose
      // protection stops them; reads go on meanwhile.
      {"index log read-only", server.store() / "index.db-wal", true, "Failed to update database index", true},
  };
  struct Upload {
    std::string key;
    std::string body;
    std::string query;
  };
  auto objects = [&] {
    std::vector<std::string> names;
    for (const auto& name : server.store_files()) {
      if (!is_index_file(name)) names.push_back(name);
    }
    return names;
  };
  int round = 0;
  for (const auto& c : cases) {
    ++round;
    const std::vector<std::string> objects_before = objects();
    const std::string listing_before = server.get("/dir").body;
    const std::string metadata_before = server.get("/meta/kept:1").body;
    {
      WriteProtection protection(c.path);
      if (!protection.binds() || (c.needs_open_files && !protection.binds_open_files())) {
        std::cout << c.fault << ": cannot be arranged for this user, row skipped" << std::endl;
        continue;
      }
      const std::vector<Upload> uploads = {
          {"new:" + std::to_string(round), "content never stored " + std::to_string(round), ""},
          {"again:" + std::to_string(round), "abc", ""},
          {"kept:1", "replacement " + std::to_string(round), ""},
          {"archive:" + std::to_string(round), archive, "filename=a.tgz"},
      };
      for (const auto& upload : uploads) {
        HttpResponse res = server.put(upload.key, upload.body, upload.query);
        EXPECT_EQ(res.status, 500) << c.fault << ": " << upload.key;
        EXPECT_EQ(res.body, c.answer) << c.fault << ": " << upload.key;
      }
      EXPECT_EQ(server.get("/object/" + kept_hash).body, "abc") << c.fault;
      if (c.keys_readable) {
        EXPECT_EQ(server.get("/object/kept:1").body, "abc") << c.fault;
        EXPECT_EQ(server.get("/hash/kept:1").body, kept_hash) << c.fault;
        EXPECT_EQ(server.get("/meta/kept:1").body, metadata_before) << c.fault;
        EXPECT_EQ(server.get("/object/kept:archive").body, archive) << c.fault;
        EXPECT_EQ(server.get("/dir").body, listing_before) << c.fault;
      }
      EXPECT_EQ(objects(), objects_before) << c.fault << ": no object file is added or removed";
      EXPECT_EQ(tmp_entries(server), std::vector<std::string>{}) << c.fault;
    }
    // Lifted: the index is as before the fault, and uploads are stored again.
    EXPECT_EQ(server.get("/dir").body, listing_before) << c.fault;
    EXPECT_EQ(server.get("/object/kept:1").body, "abc") << c.fault;
    EXPECT_EQ(server.get("/meta/kept:1").body, metadata_before) << c.fault;
    const std::string key = "recovered:" + std::to_string(round);
    HttpResponse res = server.put(key, "recovered " + std::to_string(round));
    EXPECT_EQ(res.status, 200) << c.fault;
    EXPECT_EQ(server.get("/hash/" + key).body, res.body) << c.fault;
    EXPECT_EQ(store_problems(server), std::vector<std::string>{}) << c.fault;
  }
}

// A directory for PATH holding links to every program of the system's
// program directories except `missing`.
fs::path path_without(const fs::path& dir, const std::set<std::string>& missing) {
  fs::create_directories(dir);
  for (const char* system : {"/usr/bin", "/bin"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(system, error)) {
      const std::string name = entry.path().filename().string();
      if (missing.count(name) || fs::exists(fs::symlink_status(dir / name))) continue;
      fs::create_symlink(entry.path(), dir / name);
    }
  }
  return dir;
}

// A regression: with TMPDIR missing every archive upload failed with 500.
// The archive hash needs neither a temporary directory nor any program on
// the search path.
TEST(Faults, ArchiveHashNeedsNoProgramsAndNoTemporaryDirectory) {
  ArchiveMaker maker;
  const fs::path source = maker.source("archive");
  write_file(source / "abc", "abc");
  const std::string archive = maker.tgz("archive.tgz", source, {"abc"});
  ScratchDir paths;
  write_file(paths / "a-file", "");

  struct Case {
    const char* name;
    std::optional<std::set<std::string>> missing;  // nullopt: an empty search path directory
    std::optional<std::string> tmpdir;              // nullopt: TMPDIR unset
  };
  const std::string no_such_dir = (paths / "no-such-dir").string();
  const Case cases[] = {
      {"every program", std::set<std::string>{}, no_such_dir},
      {"no gunzip, tar or gzip", std::set<std::string>{"gunzip", "tar", "gzip"}, no_such_dir},
      {"an empty search path directory", std::nullopt, no_such_dir},
      {"TMPDIR unset", std::set<std::string>{}, std::nullopt},
      {"TMPDIR below a file", std::set<std::string>{}, (paths / "a-file" / "tmp").string()},
  };
  ServerProcess server;
  for (const auto& c : cases) {
    const fs::path dir = paths / (std::string("path-") + std::to_string(&c - cases));
    if (c.missing) {
      path_without(dir, *c.missing);
    } else {
      fs::create_directories(dir);
    }
    server.stop();
    server.environment["PATH"] = dir.string();
    server.environment["TMPDIR"] = c.tmpdir.value_or("\x01unset");
    ASSERT_TRUE(server.start()) << c.name << ": " << server.stderr_text();
    const std::string key = "tools:" + std::to_string(&c - cases);
    HttpResponse res = server.put(key, archive, "filename=archive.tgz");
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, digest_text(archive)) << c.name;
    nlohmann::json document = nlohmann::json::parse(server.get("/meta/" + key).body, nullptr, false);
    ASSERT_TRUE(document.is_object()) << c.name;
    EXPECT_EQ(document.value("tgz_content_hash", std::uint64_t{1}), tree_digest({one_shot_digest("abc")})) << c.name;
    EXPECT_EQ(document.value("original_filename", ""), "archive.tgz") << c.name;
    EXPECT_EQ(server.get("/object/" + key).body, archive) << c.name;
    EXPECT_EQ(tmp_entries(server), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(store_problems(server), std::vector<std::string>{}) << c.name;
  }
}

// A regression: killed during an archive hash, the service left tar running
// as an orphan and its unpack directory behind. Now the hash runs inside the
// service: while it runs there is no child process and nothing in TMPDIR,
// and after the kill nothing is left but the upload file, which a restart
// deals with as after any kill.
TEST(Faults, KilledDuringAnArchiveHashLeavesNothingBehind) {
  ArchiveMaker maker;
  // About two seconds of inflating before the limit is reached.
  const std::string bomb = maker.zeros_bomb("bomb.tgz", 2ull << 30);
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  for (int round = 0; round < 2; ++round) {
    HttpConnection connection(server.port());
    ASSERT_TRUE(connection.send_raw("PUT /" + server.token() + "/bomb:" + std::to_string(round) +
                                    "?filename=bomb.tgz HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                    std::to_string(bomb.size()) + "\r\n\r\n" + bomb));
    std::set<std::string> children;
    std::set<std::string> tmp_seen;
    for (int sample = 0; sample < 15; ++sample) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (const auto& child : child_processes(server.pid())) children.insert(child);
      for (const auto& name : tmp_entries(server)) tmp_seen.insert(name);
    }
    const pid_t killed = server.pid();
    server.stop();  // SIGKILL
    EXPECT_FALSE(connection.read_response().ok) << "the kill came before the answer, during the hash";
    EXPECT_EQ(children, std::set<std::string>{}) << "round " << round;
    EXPECT_EQ(tmp_seen, std::set<std::string>{}) << "round " << round;
    EXPECT_EQ(child_processes(killed), std::vector<std::string>{}) << "round " << round;
    EXPECT_EQ(tmp_entries(server), std::vector<std::string>{}) << "round " << round;
    ASSERT_TRUE(server.start()) << server.stderr_text();
    EXPECT_EQ(store_problems(server, true), std::vector<std::string>{}) << "round " << round;
  }
}

}  // namespace
}  // namespace crateward::testing
