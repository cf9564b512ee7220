// Reading back over real HTTP: objects by key and by hash, hashes, the
// listing and metadata documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>

#include "hash.h"
#include "server_process.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

const std::string abc_hash = "4952883123889572249";
const std::string empty_hash = "17241709254077376921";

class Retrieval : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.stderr_text(); }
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
  ServerProcess server;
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
  const std::string hash = server.put("r:1", body).body;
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

TEST_F(Retrieval, UnreadableObjectFileIs404WithEmptyBody) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ASSERT_EQ(server.put("a:b", "abc").body, abc_hash);
  ::chmod((server.store() / abc_hash).c_str(), 0);
  expect("/object/a:b", 404, "", "");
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
  expect("/dir", 200, "a:b," + abc_hash + "\nx,y:z," + abc_hash + "\ne:1," + empty_hash + "\n");
  expect("/dir?ignored=1", 200, "a:b," + abc_hash + "\nx,y:z," + abc_hash + "\ne:1," + empty_hash + "\n");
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

TEST_F(Retrieval, StoredMetadataThatIsNotJsonFailsEveryReadOfItsKey) {
  ASSERT_EQ(server.put("a:b", "abc").status, 200);
  write_row("bad:1", abc_hash, "{not json");
  for (const char* target : {"/dir", "/meta/bad:1", "/hash/bad:1", "/object/bad:1"}) {
    HttpResponse res = server.get(target);
    EXPECT_EQ(res.status, 500) << target;
    EXPECT_EQ(res.body, "") << target;
    EXPECT_TRUE(res.has_header("EXCEPTION_WHAT")) << target;
  }
  expect("/meta/a:b", 200, server.get("/meta/a:b").body, "application/json");
  // One line on standard error for each of the four failed reads.
  const std::string errors = server.stderr_text();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 4) << errors;
}

TEST_F(Retrieval, LargeObjectDownloadMatchesItsHash) {
  const std::string body(64 << 20, 'L');
  const std::string hash = server.put("big:1", body).body;
  HttpResponse res = server.get("/object/big:1");
  ASSERT_EQ(res.body.size(), body.size());
  EXPECT_EQ(hash_text(XXH64(res.body.data(), res.body.size(), 0)), hash);
}

}  // namespace
}  // namespace crateward::testing
