// The service under load, over real HTTP against the real binary: many
// clients at once upload new contents, repeated contents, archives and one
// hot key while others read objects, hashes, metadata and the listing; and a
// burst of connections that all arrive at once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sys/socket.h>
#include <thread>

#include "archives.h"
#include "budget.h"
#include "digests.h"
#include "known_values.h"
#include "printable.h"
#include "process_state.h"
#include "store_state.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 32 clients with 48 requests each make 1536 requests in a full run.
constexpr int client_threads = 32;
// A fixed amount of work: each client sends this many requests (a quarter in
// slow runs), however fast the machine is.
constexpr int requests_per_client = 48;
// Only a guard against a hang: natively the work takes a few seconds.
constexpr auto load_deadline = std::chrono::minutes(5);
// Client number i draws from a generator seeded with this plus i. The seeds are the same in each
// run, but the order in which the threads meet the server is not.
constexpr std::uint32_t load_seed = 0x5eed1e55;
// This key is kept out of the Registry: its content changes while others read it, so no single
// hash could be expected of it.
const std::string hot_key = "hot:key";

// What a client learned from an upload answered 200.
struct StoredKey {
  std::string key;
  std::string hash;
  std::uint64_t size = 0;
  int blob = -1;                              // index of the shared blob, or -1
  std::optional<std::uint64_t> archive_hash;  // for archive uploads
};

// Keys answered 200, shared by all clients.
class Registry {
 public:
  void add(StoredKey stored) {
    std::lock_guard<std::mutex> lock(mutex);
    keys.push_back(std::move(stored));
  }
  // Returns a copy, because the caller uses it after the lock is gone, when another client's add
  // may already have moved the vector's elements.
  std::optional<StoredKey> pick(std::mt19937& random) {
    std::lock_guard<std::mutex> lock(mutex);
    // Without this, keys.size() - 1 would wrap round to a huge upper bound while no upload has
    // been registered yet.
    if (keys.empty()) return std::nullopt;
    return keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(random)];
  }
  std::vector<StoredKey> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return keys;
  }

 private:
  std::mutex mutex;
  std::vector<StoredKey> keys;
};

// Counts of what was sent and what went wrong.
struct Tally {
  std::atomic<long> requests{0}, uploads{0}, archive_uploads{0}, reads{0};
  std::atomic<long> failures{0}, server_errors{0};
  std::mutex mutex;
  std::vector<std::string> examples;

  void fail(const std::string& what) {
    ++failures;
    std::lock_guard<std::mutex> lock(mutex);
    // Keeps only the first 20, so that a server that fails throughout does not flood the report;
    // `failures` still counts the rest.
    if (examples.size() < 20) examples.push_back(what);
  }
};

// The contents shared by several uploads and by the hot key.
std::vector<std::string> shared_blobs() {
  // A string built from the literal "\0" would be empty, so the one zero byte is given by count.
  // These three are shorter than 20 bytes and take no part in the range reads.
  std::vector<std::string> blobs = {"", "abc", std::string(1, '\0')};
  for (std::size_t size : {1000u, 64u * 1024u, 300u * 1024u}) {
    std::string blob;
    while (blob.size() < size) blob += "shared blob of " + std::to_string(size) + " bytes; ";
    blob.resize(size);
    blobs.push_back(blob);
  }
  return blobs;
}

// A content no other request sends.
std::string fresh_content(int client, int request, std::size_t size) {
  std::string content = "client " + std::to_string(client) + " request " + std::to_string(request) + ";";
  while (content.size() < size) content += content;
  // At least 24 bytes keep the whole opening that makes the content unique: the longest, "client
  // 31 request 47;", has 21 characters. With size 0, "client 1 request 2;" grows from 19 to 24 by
  // zero bytes.
  content.resize(std::max(size, std::size_t{24}));
  return content;
}

// One archive the clients upload, with the archive hash it must get.
struct Archive {
  std::string bytes;
  std::string hash;
  std::uint64_t archive_hash = 0;
};

// A Client is run by one thread, so its connection and generator need no lock. The registry and
// the tally are shared and guard themselves, and the blobs, hashes and archives are only read. It
// keeps references to these, so they must outlive the thread that runs it.
class Client {
 public:
  Client(const ServerProcess& server, int id, Registry& registry, Tally& tally,
         const std::vector<std::string>& blobs, const std::set<std::string>& hot_hashes,
         const std::vector<Archive>& archives)
      : server(server), id(id), random(load_seed + static_cast<std::uint32_t>(id)), registry(registry),
        tally(tally), blobs(blobs), hot_hashes(hot_hashes), archives(archives) {}

  // Sends `requests` requests, or fewer when the deadline passes first; how
  // many were sent.
  int run(int requests, Clock::time_point deadline) {
    int n = 0;
    for (; n < requests && Clock::now() < deadline; ++n) step(n);
    // An idle kept-alive connection would hold a server worker until its
    // keep-alive time runs out.
    connection.reset();
    return n;
  }

 private:
  // Sends on the client's connection, opening a new one after a few
  // requests or when the server closed the last.
  HttpResponse send(const std::string& method, const std::string& target, const std::string& body = "",
                    const HeaderList& headers = {}) {
    // The draw of 0 to 15 counts the requests after the first, so a connection serves at most 1 to
    // 16. With a draw of 3: this request, then three that find 3, 2 and 1, and the next finds 0
    // and reconnects.
    if (!connection || uses_left-- <= 0) {
      connection = std::make_unique<HttpConnection>(server.port());
      uses_left = std::uniform_int_distribution<int>(0, 15)(random);
    }
    ++tally.requests;
    HttpResponse res = connection->request(method, target, body, headers);
    // After an incomplete answer the position in the stream is unknown, and after a close there is
    // no stream. Dropping the connection makes the next send open another.
    if (!res.ok || res.header("Connection") == "close") connection.reset();
    if (res.status >= 500) ++tally.server_errors;
    return res;
  }

  void expect(bool condition, const std::string& what, const HttpResponse& res) {
    if (!condition) {
      tally.fail(what + ": status " + std::to_string(res.status) + (res.ok ? "" : " (no complete answer)") +
                 " body " + printable(res.body, 80));
    }
  }

  void step(int n) {
    // Of the 100 values, 45 are uploads (22 fresh, 10 shared, 8 hot, 5 archives) and 55 are reads.
    // The limits below are cumulative, so a change to one share moves its neighbour too.
    const int choice = std::uniform_int_distribution<int>(0, 99)(random);
    if (choice < 22) return upload_fresh(n);
    if (choice < 32) return upload_blob("rep-" + std::to_string(id) + ":" + std::to_string(n));
    if (choice < 40) return upload_hot();
    if (choice < 45) return upload_archive(n);
    // Counted before the choice, so a read that finds the registry empty and sends nothing is in
    // this number but not in `requests`.
    ++tally.reads;
    if (choice < 60) return read_object();
    if (choice < 65) return read_by_hash();
    if (choice < 73) return read_hash();
    if (choice < 83) return read_metadata();
    if (choice < 86) return read_listing_lines();
    if (choice < 93) return read_hot();
    return read_range();
  }

  void upload_fresh(int n) {
    const bool large = std::uniform_int_distribution<int>(0, 19)(random) == 0;
    const std::size_t size = large ? std::uniform_int_distribution<std::size_t>(64 * 1024, 256 * 1024)(random)
                                   : std::uniform_int_distribution<std::size_t>(0, 4096)(random);
    // Client and request number make the key unique, so no later upload replaces it and its
    // recorded hash stays right to the end of the run.
    const std::string key = "new-" + std::to_string(id) + ":" + std::to_string(n);
    const std::string content = fresh_content(id, n, size);
    put(key, content, "", -1, std::nullopt);
  }

  // One content arrives under many keys, possibly at the same time, and each upload must still be
  // answered with the same hash.
  void upload_blob(const std::string& key) {
    const int blob = std::uniform_int_distribution<int>(0, static_cast<int>(blobs.size()) - 1)(random);
    put(key, blobs[blob], "", blob, std::nullopt);
  }

  void upload_hot() {
    const int blob = std::uniform_int_distribution<int>(0, static_cast<int>(blobs.size()) - 1)(random);
    ++tally.uploads;
    // Sent directly and not through put, which would register the key with one hash that the next
    // client's upload makes wrong.
    HttpResponse res = send("PUT", "/" + server.token() + "/" + hot_key, blobs[blob]);
    expect(res.status == 200 && res.body == digest_text(blobs[blob]), "upload of the hot key", res);
  }

  void upload_archive(int n) {
    const auto& archive = archives[std::uniform_int_distribution<std::size_t>(0, archives.size() - 1)(random)];
    ++tally.archive_uploads;
    put("tgz-" + std::to_string(id) + ":" + std::to_string(n), archive.bytes, "filename=upload.tgz", -1,
        archive.archive_hash);
  }

  void put(const std::string& key, const std::string& content, const std::string& query, int blob,
           std::optional<std::uint64_t> archive_hash) {
    ++tally.uploads;
    const std::string target = "/" + server.token() + "/" + key + (query.empty() ? "" : "?" + query);
    HttpResponse res = send("PUT", target, content);
    const std::string hash = digest_text(content);
    expect(res.status == 200 && res.body == hash, "upload of " + key, res);
    // Registered only after the 200 has been read. From then on a reader may pick the key and must
    // find it; an earlier add would let it report a failure that is none.
    if (res.status == 200) registry.add({key, res.body, content.size(), blob, archive_hash});
  }

  void read_object() {
    auto stored = registry.pick(random);
    if (!stored) return;
    HttpResponse res = send("GET", "/object/" + stored->key);
    expect(res.status == 200 && digest_text(res.body) == stored->hash, "object of " + stored->key, res);
  }

  void read_by_hash() {
    auto stored = registry.pick(random);
    if (!stored) return;
    HttpResponse res = send("GET", "/object/" + stored->hash);
    expect(res.status == 200 && digest_text(res.body) == stored->hash, "object " + stored->hash, res);
  }

  void read_hash() {
    auto stored = registry.pick(random);
    if (!stored) return;
    HttpResponse res = send("GET", "/hash/" + stored->key);
    expect(res.status == 200 && res.body == stored->hash, "hash of " + stored->key, res);
  }

  void read_metadata() {
    auto stored = registry.pick(random);
    if (!stored) return;
    HttpResponse res = send("GET", "/meta/" + stored->key);
    // Parsing without exceptions turns a bad body into a value that is no object, and so into a
    // counted failure. An exception that left this thread would end the whole test program. A
    // missing size reads as -1 below, which no stored size equals.
    nlohmann::json document = nlohmann::json::parse(res.body, nullptr, false);
    bool right = res.status == 200 && document.is_object() && document.value("file_size", -1.0) ==
                                                                  static_cast<double>(stored->size);
    if (right && stored->archive_hash) {
      // contains comes first, because [] on a missing name gives null and get would then throw.
      right = document.contains("tgz_content_hash") &&
              document["tgz_content_hash"].get<std::uint64_t>() == *stored->archive_hash;
    }
    expect(right, "metadata of " + stored->key, res);
  }

  void read_listing_lines() {
    HttpResponse res = send("GET", "/dir");
    // The keys change while others upload, so only the form is checked here. The last character
    // must be a line break, which is what lets each find below succeed.
    bool right = res.status == 200 && (res.body.empty() || res.body.back() == '\n');
    for (std::size_t start = 0; right && start < res.body.size();) {
      const std::size_t end = res.body.find('\n', start);
      const std::string line = res.body.substr(start, end - start);
      const std::size_t comma = line.rfind(',');
      right = comma != std::string::npos && all_digits(line.substr(comma + 1));
      start = end + 1;
    }
    expect(right, "listing", res);
  }

  void read_hot() {
    const bool object = std::uniform_int_distribution<int>(0, 1)(random) == 0;
    HttpResponse res = send("GET", (object ? "/object/" : "/hash/") + hot_key);
    // The uploads race, so the hash of any shared content is right. A body mixed from two uploads
    // would hash to none of them.
    const std::string hash = object ? digest_text(res.body) : res.body;
    expect(res.status == 200 && hot_hashes.count(hash), std::string(object ? "object" : "hash") + " of the hot key",
           res);
  }

  void read_range() {
    auto stored = registry.pick(random);
    if (!stored || stored->blob < 0 || blobs[stored->blob].size() < 20) return;
    const std::string& blob = blobs[stored->blob];
    // The ten bytes must end inside the blob: with 1000 bytes, `first` is at most 990 and the
    // range ends at 999.
    const std::size_t first = std::uniform_int_distribution<std::size_t>(0, blob.size() - 10)(random);
    const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(first + 9);
    HttpResponse res = send("GET", "/object/" + stored->key, "", {{"Range", range}});
    expect(res.status == 206 && res.body == blob.substr(first, 10), "range " + range + " of " + stored->key, res);
  }

  const ServerProcess& server;
  const int id;
  std::mt19937 random;
  Registry& registry;
  Tally& tally;
  const std::vector<std::string>& blobs;
  const std::set<std::string>& hot_hashes;
  const std::vector<Archive>& archives;
  std::unique_ptr<HttpConnection> connection;
  int uses_left = 0;
};

// Archives of one file, of several files and of a small tree, each with its
// content hash and archive hash.
std::vector<Archive> prepare_archives() {
  ArchiveMaker maker;
  std::vector<Archive> archives;
  auto add = [&](const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path source = maker.source(name);
    for (const auto& [path, content] : files) {
      fs::create_directories((source / path).parent_path());
      write_file(source / path, content);
    }
    const std::string bytes = maker.tgz(name + ".tgz", source, {"."});
    // The archive hash is worked out from the files and not from the packed bytes, so it does not
    // hang on how the archive was written.
    archives.push_back({bytes, digest_text(bytes), tree_digest_of(files)});
  };
  add("one", {{"abc", "abc"}});
  std::map<std::string, std::string> several;
  for (int i = 0; i < 5; ++i) several["file" + std::to_string(i)] = std::string(i * 1000, 'a' + i);
  add("several", several);
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 40; ++i) {
    tree["d" + std::to_string(i % 4) + "/f" + std::to_string(i)] = "tree file " + std::to_string(i);
  }
  add("tree", tree);
  return archives;
}

TEST(Load, MixedTrafficLeavesAConsistentStore) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::vector<std::string> blobs = shared_blobs();
  std::set<std::string> hot_hashes;
  for (const auto& blob : blobs) hot_hashes.insert(digest_text(blob));
  // Stored before the clients begin, so that a read of the hot key finds something even ahead of
  // the first hot upload.
  ASSERT_EQ(server.put(hot_key, blobs[1]).status, 200);
  // Each archive gets its hashes from a single upload before the load begins.
  const std::vector<Archive> archives = prepare_archives();
  // Run one by one with no other traffic, so a wrong expected hash shows here and not as scattered
  // failures under load.
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const std::string key = "tgz-seed:" + std::to_string(i);
    ASSERT_EQ(server.put(key, archives[i].bytes, "filename=seed.tgz").body, archives[i].hash) << "archive " << i;
    nlohmann::json document = nlohmann::json::parse(server.get("/meta/" + key).body, nullptr, false);
    ASSERT_TRUE(document.is_object()) << "archive " << i;
    ASSERT_EQ(document.value("tgz_content_hash", std::uint64_t{0}), archives[i].archive_hash) << "archive " << i;
  }

  Registry registry;
  Tally tally;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < client_threads; ++i) {
    clients.push_back(std::make_unique<Client>(server, i, registry, tally, blobs, hot_hashes, archives));
  }
  const int requests = budget(requests_per_client);
  const auto started = Clock::now();
  const auto deadline = started + load_deadline;
  std::vector<int> sent(clients.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // `i` is copied, as the loop changes it while the threads run. Each thread writes one element
    // of `sent`, which is not resized, so no lock is needed.
    threads.emplace_back([&, i] { sent[i] = clients[i]->run(requests, deadline); });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  int all_sent = 0;
  for (int count : sent) all_sent += count;

  std::cout << "load: " << tally.requests << " requests in " << seconds << " s from " << client_threads
            << " clients (" << tally.uploads << " uploads, " << tally.archive_uploads << " of them archives, "
            << tally.reads << " reads); " << tally.failures << " failed, " << tally.server_errors
            << " answered 5xx" << std::endl;
  ::testing::Test::RecordProperty("requests", static_cast<int>(tally.requests));
  ::testing::Test::RecordProperty("failed", static_cast<int>(tally.failures));

  std::string examples;
  // After the joins no client is left running, so the examples are read without the lock.
  for (const auto& example : tally.examples) examples += "\n  " + example;
  EXPECT_EQ(all_sent, client_threads * requests) << "the deadline passed before the work was done";
  EXPECT_EQ(tally.failures, 0) << "first failures:" << examples;
  EXPECT_EQ(tally.server_errors, 0);
  EXPECT_GT(tally.uploads, client_threads) << "the load did not get going";

  // Every key answered 200 names, in the index, an object file whose bytes
  // hash to the key's hash.
  const Listing listing = read_listing(server);
  ASSERT_TRUE(listing.ok);
  const std::vector<StoredKey> stored = registry.all();
  for (const auto& key : stored) {
    auto it = listing.hashes.find(key.key);
    ASSERT_NE(it, listing.hashes.end()) << key.key;
    EXPECT_EQ(it->second, key.hash) << key.key;
  }
  ASSERT_TRUE(listing.hashes.count(hot_key));
  EXPECT_TRUE(hot_hashes.count(listing.hashes.at(hot_key))) << listing.hashes.at(hot_key);
  // `rows` has an entry for each line and `hashes` one for each key, so a repeated key makes them
  // differ.
  EXPECT_EQ(listing.rows.size(), listing.hashes.size()) << "a key is listed twice";
  EXPECT_EQ(store_problems(server), std::vector<std::string>{});
  EXPECT_EQ(tmp_entries(server), std::vector<std::string>{}) << "the service wrote to TMPDIR";

  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.get("/").status, 200);
}

// 256 connections opened at once, before any request is sent, are all served.
TEST(Load, BurstOfSimultaneousConnectionsIsServed) {
  constexpr int connections = 256;
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::string object(64 * 1024, 'o');
  ASSERT_EQ(server.put("burst:1", object).status, 200);

  // The kernel holds this many connections that the server has not accepted.
  const auto backlog = listen_backlog(server.pid(), server.port());
  if (backlog) {
    unsigned system_limit = SOMAXCONN;
    if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
      if (std::fscanf(file, "%u", &system_limit) != 1) system_limit = SOMAXCONN;
      std::fclose(file);
    }
    // listen cuts the backlog to the system limit, so the smaller of the two is expected; where
    // the file cannot be read, SOMAXCONN stands in for it.
    EXPECT_EQ(*backlog, std::min<unsigned>(SOMAXCONN, system_limit));
  } else {
    std::cout << "socket diagnostics unavailable: the listen backlog is not checked" << std::endl;
  }

  struct Target {
    std::string path;
    std::string body;
  };
  const Target targets[] = {
      {"/", known::index_page}, {"/object/burst:1", object}, {"/hash/burst:1", digest_text(object)}};
  // No request leaves before the 256 connections have been tried, which forces them to be open
  // side by side.
  std::barrier all_connected(connections);
  std::vector<HttpResponse> answers(connections);
  // Not vector<bool>, which packs several flags into one byte: the threads could then not write
  // their own flags without a race.
  std::vector<char> connected(connections, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      HttpConnection connection(server.port());
      connected[i] = connection.connected();
      // A thread whose connection failed must arrive too, or the others would wait at the barrier
      // for ever. It leaves only afterwards, and the checks below report it.
      all_connected.arrive_and_wait();
      if (!connection.connected()) return;
      answers[i] = connection.request("GET", targets[i % 3].path, "", {{"Connection", "close"}});
    });
  }
  for (auto& thread : threads) thread.join();
  int served = 0;
  for (int i = 0; i < connections; ++i) {
    EXPECT_TRUE(connected[i]) << "connection " << i;
    EXPECT_EQ(answers[i].status, 200) << "connection " << i << " " << targets[i % 3].path;
    EXPECT_EQ(answers[i].body, targets[i % 3].body) << "connection " << i << " " << targets[i % 3].path;
    served += answers[i].status == 200;
  }
  std::cout << "burst: " << served << " of " << connections << " simultaneous connections served" << std::endl;
  EXPECT_EQ(server.get("/").status, 200);
}

}  // namespace
}  // namespace crateward::testing
