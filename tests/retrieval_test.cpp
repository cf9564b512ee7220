// Reading back over real HTTP: objects by key and by hash, hashes, the
// listing and metadata documents.
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>


#include "util/hash.h"
#include "digests.h"
#include "index_file.h"
#include "known_values.h"
#include "running_server.h"
#include "unprivileged_server.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

using known::abc_hash;
using known::empty_hash;

class Retrieval : public RunningServer {
 protected:
  void expect(const std::string& target, int status, const std::string& body,
              const std::string& type = "text/plain") {
    HttpResponse res = server.get(target);
    EXPECT_EQ(res.status, status) << target;
    EXPECT_EQ(res.body, body) << target;
    if (!type.empty()) { EXPECT_EQ(res.header("Content-Type"), type) << target; }
  }
  // Writes a row straight into the index, as another tool might.
  void write_row(const std::string& key, const std::string& hash, const std::string& metadata) {
    sqlite3* db = nullptr;
    sqlite3_open((server.store() / "index.db").c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO objects VALUES (?, ?, ?);", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, metadata.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
};

TEST_F(Retrieval, ObjectAnswers) {
  ASSERT_EQ(server.put("a:b", "abc").body, abc_hash);
  ASSERT_EQ(server.put("e:1", "").body, empty_hash);
  write_file(server.store() / "123", "by name only");
  fs::create_directory(server.store() / "456");
  write_row("nohash:1", "", "{}");

  expect("/object/a:b", 200, "abc", "application/octet-stream");
  expect("/object/a%3Ab", 200, "abc", "application/octet-stream");
  expect("/object/a:b?x=1", 200, "abc", "application/octet-stream");
  expect("/object/" + abc_hash, 200, "abc", "application/octet-stream");
  expect("/object/123", 200, "by name only", "application/octet-stream");
  expect("/object/e:1", 200, "", "application/octet-stream");
  expect("/object/", 404, "Object hash could not be determined");
  expect("/object/nohash:1", 404, "Object hash could not be determined");
  expect("/object/999", 404, "Object file not found for hash: 999");
  expect("/object/456", 404, "Object file not found for hash: 456");
  expect("/object/missing:key", 404, "Object not found (label:tag)");
  expect("/object/index.db", 404, "Object not found (label:tag)");

  fs::remove(server.store() / abc_hash);
  expect("/object/a:b", 404, "Object file not found for hash: " + abc_hash);
}

TEST_F(Retrieval, ObjectAnswerCarriesNothingExtra) {
  ASSERT_EQ(server.put("dir/a:b", "abc").body, abc_hash);
  HttpResponse res = server.get("/object/dir/a:b");
  EXPECT_EQ(res.body, "abc");
  EXPECT_EQ(res.header("Content-Length"), "3");
  EXPECT_FALSE(res.has_header("Content-Disposition"));
  HttpResponse head = http_request(server.port(), "HEAD", "/object/dir/a:b");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "3");
}

TEST_F(Retrieval, ObjectRanges) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += static_cast<char>('a' + i % 26);
  const std::string hash = digest_text(body);
  ASSERT_EQ(server.put("r:1", body).body, hash);
  HttpResponse one = server.get("/object/r:1", {{"Range", "bytes=70000-70009"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, body.substr(70000, 10));
  EXPECT_EQ(one.header("Content-Range"), "bytes 70000-70009/100000");
  HttpResponse suffix = server.get("/object/" + hash, {{"Range", "bytes=-3"}});
  EXPECT_EQ(suffix.body, body.substr(99997));
  HttpResponse two = server.get("/object/r:1", {{"Range", "bytes=0-0,99999-"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_NE(two.body.find("Content-Range: bytes 0-0/100000\r\n\r\na\r\n"), std::string::npos);
  EXPECT_NE(two.body.find("Content-Range: bytes 99999-99999/100000\r\n\r\n" + body.substr(99999) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(two.header("Content-Length"), std::to_string(two.body.size()));
  HttpResponse beyond = server.get("/object/r:1", {{"Range", "bytes=100000-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.body, "");
  ASSERT_EQ(server.put("e:1", "").status, 200);
  EXPECT_EQ(server.get("/object/e:1", {{"Range", "bytes=0-0"}}).status, 416);
}

// An object file that is there but cannot be opened once answered 404 with
// an empty body, printed nothing and counted nothing. The server runs as
// nobody when the tests run as root, whom no permission binds.
TEST(RetrievalFailures, UnreadableObjectFileIs500FailedToRead) {
  ServerProcess server;
  UnprivilegedServer unprivileged(server);
  ASSERT_TRUE(unprivileged.usable()) << unprivileged.reason();
  ASSERT_TRUE(server.start()) << server.stderr_text();
  ASSERT_EQ(server.put("a:b", "abc").body, abc_hash);
  ASSERT_EQ(::chmod((server.store() / abc_hash).c_str(), 0), 0);
  const std::string errors = "crateward_object_store_errors_total";
  const double before = metric_value(server, errors);
  for (const std::string& target : std::vector<std::string>{"/object/a:b", "/object/" + abc_hash}) {
    HttpResponse res = server.get(target);
    EXPECT_EQ(res.status, 500) << target;
    EXPECT_EQ(res.body, "Failed to read object") << target;
  }
  EXPECT_EQ(metric_value(server, errors), before + 2);
  const std::string line = "Failed to read object " + abc_hash + ": " + std::strerror(EACCES) + "\n";
  EXPECT_EQ(server.stderr_text(), line + line);
  // Missing stays missing.
  EXPECT_EQ(server.get("/object/123").status, 404);
  ASSERT_EQ(::chmod((server.store() / abc_hash).c_str(), 0644), 0);
  EXPECT_EQ(server.get("/object/a:b").body, "abc");
}

TEST_F(Retrieval, HashAnswers) {
  ASSERT_EQ(server.put("a:b", "abc").body, abc_hash);
  expect("/hash/a:b", 200, abc_hash);
  expect("/hash/a%3Ab?q=1", 200, abc_hash);
  expect("/hash/" + abc_hash, 404, "Label:tag not found");
  expect("/hash/", 404, "Label:tag not found");
  expect("/hash/other:key", 404, "Label:tag not found");
}

TEST_F(Retrieval, DirectoryListing) {
  expect("/dir", 200, "");
  ASSERT_EQ(server.put("a:b", "abc").status, 200);
  ASSERT_EQ(server.put("x,y:z", "abc").status, 200);
  ASSERT_EQ(server.put("e:1", "").status, 200);
  // In byte order of the keys, whatever the order of the uploads.
  expect("/dir", 200, "a:b," + abc_hash + "\ne:1," + empty_hash + "\nx,y:z," + abc_hash + "\n");
  expect("/dir?ignored=1", 200, "a:b," + abc_hash + "\ne:1," + empty_hash + "\nx,y:z," + abc_hash + "\n");

  // The listing is sent as it is read; byte ranges still cut it exactly.
  const std::string whole = "a:b," + abc_hash + "\ne:1," + empty_hash + "\nx,y:z," + abc_hash + "\n";
  HttpResponse res = server.get("/dir", {{"Range", "bytes=4-10"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, whole.substr(4, 7));
  EXPECT_EQ(res.header("Content-Range"), "bytes 4-10/" + std::to_string(whole.size()));
  res = server.get("/dir", {{"Range", "bytes=-6"}});
  EXPECT_EQ(res.body, whole.substr(whole.size() - 6));
  res = server.get("/dir", {{"Range", "bytes=0-1,30-32"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_NE(res.body.find("\r\n\r\n" + whole.substr(30, 3) + "\r\n"), std::string::npos) << res.body;
  HttpResponse head = http_request(server.port(), "HEAD", "/dir");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(whole.size()));
  expect("/dir", 200, whole);
}

TEST_F(Retrieval, MetadataAnswers) {
  ASSERT_EQ(server.put("a:b", "abc", "filename=%C3%A9t%C3%A9.bin").status, 200);
  HttpResponse res = server.get("/meta/a:b");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  nlohmann::json doc = nlohmann::json::parse(res.body);
  EXPECT_EQ(res.body, doc.dump());  // compact, members in order, no line end
  EXPECT_NE(res.body.find("\"original_filename\":\"\xC3\xA9t\xC3\xA9.bin\""), std::string::npos) << res.body;
  expect("/meta/missing%3Akey", 404, "Metadata not found for label:tag: missing:key");
  expect("/meta/", 404, "Metadata not found for label:tag: ");
}

// A damaged document once made every read of its key fail, and the whole
// listing with it; only the metadata read needs the document.
TEST_F(Retrieval, DamagedMetadataStopsOnlyTheMetadataRead) {
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(server.put("a:b", "abc").status, 200);
  const std::time_t after = std::time(nullptr);
  write_row("bad:1", abc_hash, "{not json");
  HttpResponse meta = server.get("/meta/bad:1");
  EXPECT_EQ(meta.status, 500);
  EXPECT_EQ(meta.body, "");
  EXPECT_TRUE(meta.has_header("EXCEPTION_WHAT"));
  expect("/dir", 200, "a:b," + abc_hash + "\nbad:1," + abc_hash + "\n");
  expect("/hash/bad:1", 200, abc_hash);
  expect("/object/bad:1", 200, "abc", "application/octet-stream");
  // The key beside the damaged row still has the document of its upload:
  // compact, members in byte order, the upload's time (within the clocks'
  // rounding) and size.
  HttpResponse good = server.get("/meta/a:b");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.header("Content-Type"), "application/json");
  std::smatch match;
  const std::regex document(R"(\{"file_modification_time":(\d{1,12}),"file_size":3\})");
  ASSERT_TRUE(std::regex_match(good.body, match, document)) << good.body;
  const std::time_t stored_time = std::stoll(match[1].str());
  EXPECT_GE(stored_time, before - 1) << good.body;
  EXPECT_LE(stored_time, after + 1) << good.body;
  // One line on standard error for the failed metadata read.
  const std::string errors = server.stderr_text();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

TEST_F(Retrieval, LargeObjectDownloadMatchesItsHash) {
  const std::string body(64 << 20, 'L');
  EXPECT_EQ(server.put("big:1", body).body, digest_text(body));
  HttpResponse res = server.get("/object/big:1");
  ASSERT_EQ(res.body.size(), body.size());
  EXPECT_EQ(digest_text(res.body), digest_text(body));
}

// Text was once bound up to its first NUL, so these keys read "real:1".
TEST_F(Retrieval, NulInAReadKeyMatchesNoKey) {
  ASSERT_EQ(server.put("real:1", "abc").status, 200);
  expect("/hash/real:1%00anything", 404, "Label:tag not found");
  expect("/object/real:1%00anything", 404, "Object not found (label:tag)");
  expect("/meta/real:1%00anything", 404, std::string("Metadata not found for label:tag: real:1\0anything", 49));
  expect("/hash/real:1%00", 404, "Label:tag not found");
  expect("/hash/real:1", 200, abc_hash);
}

// A failed read once passed for a missing key: every key answered 404 while
// the index could not be read.
TEST(RetrievalFailures, UnreadableIndexAnswersDatabaseError) {
  ServerProcess server;
  fs::create_directories(server.store());
  const fs::path index = server.store() / "index.db";
  write_small_index(index);
  // The schema and the version stay sound, so the service starts; the table
  // and its key index do not.
  damage_index_pages(index, 3, 2);
  ASSERT_TRUE(server.start()) << server.stderr_text();

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/hash/a:b", "Database error"},
      {"/object/a:b", "Database error"},
      {"/meta/a:b", "Database error"},
      {"/dir", "Database error retrieving directory"},
      {"/hash/missing:1", "Database error"},
  };
  for (const auto& [target, body] : cases) {
    HttpResponse res = server.get(target);
    EXPECT_EQ(res.status, 500) << target;
    EXPECT_EQ(res.body, body) << target;
  }
  const std::string line = "Index read failed: database disk image is malformed\n";
  std::string err = server.stderr_text();
  std::size_t lines = 0;
  for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, cases.size()) << err;
  EXPECT_EQ(err.size(), lines * line.size()) << "nothing else is printed: " << err;
}

// An outside connection holding the write lock (the sqlite3 shell, a
// backup) holds up no read.
TEST_F(Retrieval, ReadsGoOnDuringAnOutsideWriteTransaction) {
  ASSERT_EQ(server.put("a:b", "abc").status, 200);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((server.store() / "index.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO objects VALUES ('open:1', '1', '{}');", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  expect("/hash/a:b", 200, abc_hash);
  expect("/object/a:b", 200, "abc", "application/octet-stream");
  expect("/dir", 200, "a:b," + abc_hash + "\n");
  expect("/hash/open:1", 404, "Label:tag not found");
  EXPECT_EQ(server.get("/meta/a:b").status, 200);
  // Far below the busy timeout that a write would wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  expect("/hash/open:1", 200, "1");
}

// Rows read once are kept in memory; one changed or removed from outside
// (here by another process than the server's) is still seen by the next
// request.
TEST_F(Retrieval, RowChangedFromOutsideIsSeenByTheNextRequest) {
  ASSERT_EQ(server.put("a:b", "abc").status, 200);
  const HttpResponse other = server.put("c:d", "xyz");
  ASSERT_EQ(other.status, 200);
  for (int i = 0; i < 2; ++i) expect("/object/a:b", 200, "abc", "application/octet-stream");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((server.store() / "index.db").c_str(), &db), SQLITE_OK);
  const std::string update = "UPDATE objects SET hash = '" + other.body + "' WHERE label_tag = 'a:b';";
  ASSERT_EQ(sqlite3_exec(db, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  expect("/object/a:b", 200, "xyz", "application/octet-stream");
  expect("/hash/a:b", 200, other.body);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM objects WHERE label_tag = 'a:b';", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  expect("/object/a:b", 404, "Object not found (label:tag)");
  expect("/hash/a:b", 404, "Label:tag not found");
}

// Replacing a key once gave its row a new place in the scan, so a listing
// taken meanwhile could meet it twice.
TEST_F(Retrieval, ListingDuringReplacingUploadsHoldsEveryKeyOnce) {
  constexpr int keys = 300;
  for (int i = 0; i < keys; ++i) ASSERT_EQ(server.put("k:" + std::to_string(i), "v0 " + std::to_string(i)).status, 200);
  std::atomic<bool> done{false};
  std::atomic<int> failed_uploads{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 1; round <= 400 && !done; ++round) {
        const int key = (round * 37 + w * 101) % keys;
        const std::string body = "v" + std::to_string(round) + " " + std::to_string(w);
        if (server.put("k:" + std::to_string(key), body).status != 200) ++failed_uploads;
      }
    });
  }
  std::vector<std::string> expected;
  for (int i = 0; i < keys; ++i) expected.push_back("k:" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  for (int listing = 0; listing < 40; ++listing) {
    HttpResponse res = server.get("/dir");
    ASSERT_EQ(res.status, 200);
    std::vector<std::string> listed;
    for (std::size_t start = 0; start < res.body.size();) {
      const std::size_t end = res.body.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      const std::string line = res.body.substr(start, end - start);
      listed.push_back(line.substr(0, line.rfind(',')));
      start = end + 1;
    }
    EXPECT_EQ(listed, expected) << "listing " << listing << ": each key once, in order";
  }
  done = true;
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failed_uploads.load(), 0);
}

}  // namespace
}  // namespace crateward::testing
