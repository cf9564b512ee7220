// Uploads over real HTTP against the real binary, with the store and the
// index inspected on disk.
#include <atomic>
#include <functional>
#include <set>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

#include "archives.h"
#include "digests.h"
#include "util/hash.h"
#include "known_values.h"
#include "programs.h"
#include "running_server.h"
#include "server_process.h"
#include "util/string_utils.h"
#include "xxhsum.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

using known::abc_hash;
using known::empty_hash;

// Adds to RunningServer what most tests here compare against: the metadata document of a key, the
// object files on disk, and small archives with known content. A test usually sends a PUT, checks
// the status and body, then looks at the store directory and asks the server for /meta, /hash or
// /dir, so a reply that disagrees with what was kept is caught.
class Upload : public RunningServer {
 protected:

  // The status check does not end the test. After a failed lookup the body is still parsed, and
  // one that is not JSON throws, which also fails the test.
  nlohmann::json metadata(const std::string& key) {
    HttpResponse res = server.get("/meta/" + key);
    EXPECT_EQ(res.status, 200) << key;
    return nlohmann::json::parse(res.body);
  }
  // Only the exact name "index.db" is dropped, so a leftover temporary file in the listing would
  // show up as an object and fail the comparison. Names keep the order of store_files, and
  // ContentIsStoredOnceUnderItsHash relies on that order.
  std::vector<std::string> objects() {
    std::vector<std::string> names;
    for (const auto& name : server.store_files()) {
      if (name != "index.db") names.push_back(name);
    }
    return names;
  }
  // Returns the bytes of the archive, ready to be sent as a body. The counter gives each call its
  // own source directory and file name, such as "archive0.tgz".
  // ArchiveHashIsComputedEvenWhenContentIsStored recognises the test's files by that prefix and
  // ending, so the naming must stay.
  std::string make_archive(const std::string& content) {
    const std::string name = "archive" + std::to_string(archived++);
    const fs::path source = archives.source(name);
    write_file(source / "abc", content);
    return archives.tgz(name + ".tgz", source, {"abc"});
  }

  ArchiveMaker archives;
  int archived = 0;
};

// The token in "Authorization: Bearer TOKEN" to "/label:tag"; the path form
// is unchanged and a header beside it changes nothing.
TEST_F(Upload, TokenInAnAuthorizationHeader) {
  struct Case {
    std::string target;
    // A list rather than a map, because one case sends Authorization twice.
    HeaderList headers;
    int status;
    std::string body;
  };
  const std::string right = "Bearer test-token";
  const std::string refused = "Invalid write token";
  // Refused cases with a well-formed key all aim at x:1, so its absence from the listing below
  // shows that none was stored. "test-toke" and "test-tokenn" are one character short and one too
  // long, which a prefix comparison would let through. Without a header, "/x:1" is a refused
  // upload but "/ab" is simply not found. When the path carries a token, that token decides,
  // whatever the header says.
  const Case cases[] = {
      {"/a:b", {{"Authorization", right}}, 200, abc_hash},
      {"/c:d", {{"Authorization", "bEARER   test-token"}}, 200, abc_hash},
      {"/x:1", {{"Authorization", "Bearer wrong"}}, 403, refused},
      {"/x:1", {{"Authorization", "Bearer test-toke"}}, 403, refused},
      {"/x:1", {{"Authorization", "Bearer test-tokenn"}}, 403, refused},
      {"/x:1", {{"Authorization", "Bearer "}}, 403, refused},
      {"/x:1", {{"Authorization", "Bearer"}}, 403, refused},
      {"/x:1", {{"Authorization", ""}}, 403, refused},
      {"/x:1", {{"Authorization", "Basic dGVzdC10b2tlbg=="}}, 403, refused},
      {"/x:1", {{"Authorization", "Bearertest-token"}}, 403, refused},
      {"/x:1", {{"Authorization", "Bearer test-token extra"}}, 403, refused},
      {"/x:1", {{"Authorization", right}, {"Authorization", right}}, 403, refused},
      {"/x:1", {}, 403, refused},
      {"/ab", {{"Authorization", right}}, 400, "Invalid label:tag format"},
      {"/:b", {{"Authorization", right}}, 400, "Invalid label:tag format"},
      {"/ab", {}, 404, ""},
      {"/test-token/e:f", {{"Authorization", "Bearer wrong"}}, 200, abc_hash},
      {"/wrong/x:1", {{"Authorization", right}}, 403, refused},
  };
  for (const auto& c : cases) {
    // The emptiness check guards headers[0]. With two headers only the first value is shown.
    const std::string trace = c.target + (c.headers.empty() ? "" : " with \"" + c.headers[0].second + "\"");
    HttpResponse res = http_request(server.port(), "PUT", c.target, "abc", c.headers);
    EXPECT_EQ(res.status, c.status) << trace;
    EXPECT_EQ(res.body, c.body) << trace;
  }
  // curl's own bearer option, as a client would send it.
  write_file(server.tmp() / "upload", "abc");
  const fs::path answer = server.tmp() / "answer";
  // With -f curl exits with an error on a refusal, so the test stops here instead of comparing an
  // error text with a hash. The URL ends in the key, not a slash, so curl does not append the
  // local file name.
  ASSERT_TRUE(run_program({"curl", "-s", "-f", "-T", (server.tmp() / "upload").string(), "--oauth2-bearer",
                           server.token(), "http://127.0.0.1:" + std::to_string(server.port()) + "/g:h"},
                          answer));
  EXPECT_EQ(read_file(answer), abc_hash);
  EXPECT_EQ(server.get("/dir").body,
            "a:b," + abc_hash + "\nc:d," + abc_hash + "\ne:f," + abc_hash + "\ng:h," + abc_hash + "\n");
  // Read after both accepted and refused requests. "Bearer test-tokenn" contains the real token,
  // so echoing that rejected header would be found too.
  const std::string printed = server.stdout_text() + server.stderr_text();
  EXPECT_EQ(printed.find(server.token()), std::string::npos) << "the token is never printed: " << printed;
}

TEST_F(Upload, KeysAreCheckedAfterTheToken) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // A wrong token gives 403 even when the key is malformed. The key is everything after the token,
  // so slashes and further colons belong to it, and it is percent-decoded before the colon is
  // looked for: "a%3Ab" is the key a:b. An encoded zero byte is refused on either side of the
  // colon.
  const Case cases[] = {
      {"/wrong/a:b", 403, "Invalid write token"},  {"/wrong/ab", 403, "Invalid write token"},
      {"/test-token/ab", 400, "Invalid label:tag format"},
      {"/test-token/:b", 400, "Invalid label:tag format"},
      {"/test-token/a:", 400, "Invalid label:tag format"},
      {"/test-token/", 400, "Invalid label:tag format"},
      {"/test-token/a%00b:c", 400, "Invalid label:tag format"},
      {"/test-token/a:b%00c", 400, "Invalid label:tag format"},
      {"/test-token/a:b", 200, abc_hash},
      {"/test-token/a:b:c", 200, abc_hash},
      {"/test-token/dir/a:b", 200, abc_hash},
      {"/test-token/a%3Ab", 200, abc_hash},
      {"/test-token/with%20space:tag", 200, abc_hash},
  };
  for (const auto& c : cases) {
    HttpResponse res = http_request(server.port(), "PUT", c.target, "abc");
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    EXPECT_EQ(res.header("Content-Type"), "text/plain") << c.target;
  }
  // Five uploads were accepted but four keys are listed, because "a%3Ab" wrote a:b a second time.
  EXPECT_EQ(server.get("/dir").body,
            "a:b," + abc_hash + "\na:b:c," + abc_hash + "\ndir/a:b," + abc_hash + "\nwith space:tag," + abc_hash +
                "\n");
}

TEST(UploadTokens, EmptyTokenListAcceptsNothing) {
  ServerProcess server;
  // Set before start, so the server comes up with an empty list. Even "test-token", which the
  // other tests use, must then be refused.
  server.config["write_tokens"] = nlohmann::json::array();
  ASSERT_TRUE(server.start()) << server.stderr_text();
  for (const char* token : {"test-token", "x", "%20"}) {
    HttpResponse res = http_request(server.port(), "PUT", std::string("/") + token + "/a:b", "abc");
    EXPECT_EQ(res.status, 403) << token;
    EXPECT_EQ(res.body, "Invalid write token") << token;
  }
}

// The first three uploads leave two files: one for the empty body, and one shared by a:1 and a:2.
TEST_F(Upload, ContentIsStoredOnceUnderItsHash) {
  HttpResponse empty = server.put("e:1", "");
  EXPECT_EQ(empty.body, empty_hash);
  EXPECT_EQ(read_file(server.store() / empty_hash), "");
  EXPECT_EQ(metadata("e:1")["file_size"], 0);

  EXPECT_EQ(server.put("a:1", "abc").body, abc_hash);
  EXPECT_EQ(server.put("a:2", "abc").body, abc_hash);
  EXPECT_EQ(read_file(server.store() / abc_hash), "abc");
  EXPECT_EQ(objects(), (std::vector<std::string>{empty_hash, abc_hash}));
  EXPECT_EQ(server.get("/object/a:1").body, "abc");
  EXPECT_EQ(server.get("/object/a:2").body, "abc");

  // Replacing a key keeps the earlier object file.
  EXPECT_EQ(server.put("a:1", "").body, empty_hash);
  EXPECT_EQ(server.get("/hash/a:1").body, empty_hash);
  // The file must outlive the replacement of a:1, since a:2 still names it.
  EXPECT_TRUE(fs::exists(server.store() / abc_hash));
  EXPECT_TRUE(server.store_files("temp_").empty());
}

TEST_F(Upload, SentAsClientsSendThem) {
  const std::string body(300000, 'z');
  // curl -T: no Content-Type, Expect: 100-continue.
  HttpConnection connection(server.port());
  // Written by hand so that the headers go out alone. The body follows only once the interim 100
  // response has arrived.
  ASSERT_TRUE(connection.send_raw("PUT /test-token/t:1 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_EQ(connection.read_response(false, true).status, 100);
  ASSERT_TRUE(connection.send_raw(body));
  HttpResponse res = connection.read_response();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(read_file(server.store() / res.body), body);

  HttpResponse typed = server.put("t:2", body, "", {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(typed.body, res.body);
  // One chunk of three bytes and the closing zero chunk. Getting abc_hash back shows that the
  // chunk framing is not stored with the content.
  HttpResponse chunked = http_request(server.port(), "PUT", "/test-token/t:3", "3\r\nabc\r\n0\r\n\r\n",
                                      {{"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(chunked.body, abc_hash);
}

TEST_F(Upload, MultipartFormIsRefused) {
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nabc\r\n--b--\r\n";
  HttpResponse res = server.put("a:b", body, "", {{"Content-Type", "multipart/form-data; boundary=b"}});
  EXPECT_EQ(res.status, 415);
  EXPECT_EQ(res.body, "Send the file as the request body, not as a multipart form");
  EXPECT_TRUE(objects().empty());
  EXPECT_EQ(server.get("/dir").body, "");
}

TEST_F(Upload, MetadataDocumentMembers) {
  const std::string archive = make_archive("abc");
  struct Case {
    const char* key;
    std::string query;
    std::string body;
    std::vector<std::string> members;
    // Null means the member must be absent and is not compared; an empty string means it is
    // present but empty.
    const char* filename;
  };
  // The same archive is sent under three names, and only the lower-case ".tgz" ending adds
  // tgz_content_hash. Of a repeated filename the first counts. A parameter is split at its first
  // equals sign and then decoded, so "a%3Db=c.bin" becomes "a=b=c.bin".
  const Case cases[] = {
      {"m:none", "", "abc", {"file_modification_time", "file_size"}, nullptr},
      {"m:empty", "filename=", "abc", {"file_modification_time", "file_size", "original_filename"}, ""},
      {"m:upper", "filename=x.TGZ", archive, {"file_modification_time", "file_size", "original_filename"}, "x.TGZ"},
      {"m:targz", "filename=x.tar.gz", archive, {"file_modification_time", "file_size", "original_filename"}, "x.tar.gz"},
      {"m:twice", "filename=first.bin&filename=second.tgz", "abc",
       {"file_modification_time", "file_size", "original_filename"}, "first.bin"},
      {"m:equals", "filename=a%3Db=c.bin", "abc", {"file_modification_time", "file_size", "original_filename"}, "a=b=c.bin"},
      {"m:tgz", "filename=x.tgz", archive,
       {"file_modification_time", "file_size", "original_filename", "tgz_content_hash"}, "x.tgz"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(server.put(c.key, c.body, c.query).status, 200) << c.key;
    nlohmann::json doc = metadata(c.key);
    std::vector<std::string> members;
    // The JSON object iterates in sorted key order, so the expected members have to be listed
    // alphabetically.
    for (const auto& item : doc.items()) members.push_back(item.key());
    EXPECT_EQ(members, c.members) << c.key;
    EXPECT_EQ(doc["file_size"], c.body.size()) << c.key;
    EXPECT_NEAR(doc["file_modification_time"].get<double>(), static_cast<double>(std::time(nullptr)), 5) << c.key;
    if (c.filename) { EXPECT_EQ(doc["original_filename"], c.filename) << c.key; }
  }
  // This hash describes the archive's contents, a lone file abc, while /hash below is the digest
  // of the archive's own bytes.
  EXPECT_EQ(metadata("m:tgz")["tgz_content_hash"].get<std::uint64_t>(), known::only_abc_tree);
  EXPECT_EQ(server.get("/hash/m:tgz").body, digest_text(archive));
  EXPECT_EQ(xxhsum_text(server.store() / digest_text(archive)), digest_text(archive));
}

TEST_F(Upload, ArchiveHashIsComputedEvenWhenContentIsStored) {
  // A body that is not gzip is still accepted under a .tgz name; its content hash is then 0.
  ASSERT_EQ(server.put("raw:1", "not gzip", "filename=a.tgz").status, 200);
  EXPECT_EQ(metadata("raw:1")["tgz_content_hash"], 0);
  const std::string archive = make_archive("abc");
  // Stores the bytes without a name first, so the next upload finds its object already there and
  // must still compute the archive hash.
  ASSERT_EQ(server.put("plain:1", archive).status, 200);
  ASSERT_EQ(server.put("named:1", archive, "filename=b.tgz").status, 200);
  EXPECT_EQ(metadata("named:1")["tgz_content_hash"].get<std::uint64_t>(), known::only_abc_tree);
  for (const auto& entry : fs::directory_iterator(server.tmp())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("archive", 0) == 0 && utils::ends_with(name, ".tgz"))
        << "only the test's own archives are in TMPDIR: " << entry.path();
  }
}

TEST_F(Upload, FormBodyIsBothObjectAndParameters) {
  const HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  HttpResponse res = server.put("f:1", "filename=form.tgz", "", form);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(read_file(server.store() / res.body), "filename=form.tgz");
  EXPECT_EQ(metadata("f:1")["original_filename"], "form.tgz");
  // When both the query and the form body give a filename, the query wins.
  ASSERT_EQ(server.put("f:2", "filename=form.bin", "filename=query.bin", form).status, 200);
  EXPECT_EQ(metadata("f:2")["original_filename"], "query.bin");
}

TEST_F(Upload, DamagedObjectFileIsReplaced) {
  // Same length as "abc", so comparing sizes alone would not notice the damage.
  write_file(server.store() / abc_hash, "xyz");  // no longer hashes to its name
  EXPECT_EQ(server.put("a:b", "abc").body, abc_hash);
  EXPECT_EQ(read_file(server.store() / abc_hash), "abc");
  EXPECT_TRUE(server.store_files("temp_").empty());
}

// Holds an exclusive lock on the index from a second connection.
class IndexLock {
 public:
  explicit IndexLock(const fs::path& path) {
    sqlite3_open(path.c_str(), &db);
    // EXCLUSIVE takes the lock at once, not at the first write.
    sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
  }
  ~IndexLock() {
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

 private:
  sqlite3* db = nullptr;
};

// The index waits only briefly for a lock held from outside, so that the
// writes that must fail fail at once.
class UploadBesideALockedIndex : public Upload {
 protected:
  void SetUp() override {
    // Must come before the inherited SetUp, because a process receives its environment when it is
    // launched.
    server.environment["CRATEWARD_TEST_BUSY_MS"] = "200";
    Upload::SetUp();
  }
};

TEST_F(UploadBesideALockedIndex, FailedIndexWriteLeavesNoNewObject) {
  ASSERT_EQ(server.put("kept:1", "abc").body, abc_hash);
  {
    IndexLock lock(server.store() / "index.db");
    HttpResponse fresh = server.put("new:1", "fresh content");
    EXPECT_EQ(fresh.status, 500);
    EXPECT_EQ(fresh.body, "Failed to update database index");
    // This content already belongs to kept:1, so cleaning up after the failed index write must not
    // delete its file.
    HttpResponse stored = server.put("new:2", "abc");
    EXPECT_EQ(stored.status, 500);
    EXPECT_NE(server.stderr_text().find("Index write failed: database is locked\n"), std::string::npos)
        << "the database's own message is printed: " << server.stderr_text();
    EXPECT_EQ(objects(), std::vector<std::string>{abc_hash});
    EXPECT_TRUE(server.store_files("temp_").empty());
  }
  EXPECT_EQ(server.get("/object/kept:1").body, "abc");
  EXPECT_EQ(server.get("/dir").body, "kept:1," + abc_hash + "\n");
  EXPECT_EQ(server.put("new:1", "fresh content").status, 200);  // recovers
}

TEST(UploadFaults, BodyThatCannotBeWrittenIsNotStored) {
  ServerProcess server;
  server.file_size_limit = 1 << 20;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  // The body is 2097152 bytes, twice the limit of 1048576.
  HttpResponse res = server.put("big:1", std::string(2 << 20, 'b'));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Failed to write temporary file");
  EXPECT_EQ(server.store_files(), std::vector<std::string>{"index.db"});
  EXPECT_EQ(server.get("/dir").body, "");
  EXPECT_EQ(server.put("small:1", "abc").status, 200);
}

TEST_F(Upload, ClientThatGoesAwayMidBodyLeavesNothing) {
  // Polls for about 20 seconds at most, 2000 rounds of 10 ms, and returns the result of one last
  // check.
  const auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  {
    HttpConnection connection(server.port());
    // Announces 10000000 bytes but sends 1000000, so the server is left waiting for the rest when
    // the connection closes at the end of this block.
    ASSERT_TRUE(connection.send_raw("PUT /test-token/gone:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
                                    std::string(1000000, 'g')));
    // The upload is under way once its file exists; then the client leaves.
    ASSERT_TRUE(wait_until([&] { return !server.store_files("temp_").empty(); }));
  }
  // The server notices the disconnect in its own time, so the cleanup is waited for.
  EXPECT_TRUE(wait_until([&] { return server.store_files("temp_").empty(); }));
  EXPECT_EQ(server.get("/dir").body, "");
}

TEST_F(Upload, ConcurrentUploadsStayConsistent) {
  constexpr int threads = 24;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // The index is captured by value, since the loop changes it while the threads run.
    workers.emplace_back([&, i] {
      if (server.put("same:" + std::to_string(i), "shared content").status != 200) ++failures;
      if (server.put("hot:key", "content " + std::to_string(i)).status != 200) ++failures;
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, 0);
  const std::string shared = digest_text("shared content");
  for (int i = 0; i < threads; ++i) EXPECT_EQ(server.get("/hash/same:" + std::to_string(i)).body, shared);
  EXPECT_EQ(xxhsum_text(server.store() / shared), shared);
  // One shared object plus one for each of the 24 contents of hot:key, because replaced objects
  // are kept: 25 in all.
  EXPECT_EQ(objects().size(), static_cast<std::size_t>(threads + 1));
  // The last replacement wins, whichever it was.
  std::set<std::string> hot_hashes;
  for (int i = 0; i < threads; ++i) hot_hashes.insert(digest_text("content " + std::to_string(i)));
  const std::string hot = server.get("/hash/hot:key").body;
  EXPECT_EQ(hot_hashes.count(hot), 1u) << hot;
  EXPECT_EQ(xxhsum_text(server.store() / hot), hot);
  EXPECT_TRUE(server.store_files("temp_").empty());
}

// A file name that is not UTF-8 once failed in the index write, after the
// object file was in place, leaving a file that no key names.
TEST_F(Upload, FileNameThatIsNotUtf8IsRefusedBeforeAnythingIsStored) {
  // In order: a lead byte with no continuation, an overlong slash, the surrogate U+D800, U+110000
  // just past the last code point, a sequence cut short, and a byte that UTF-8 never uses.
  const std::vector<std::string> refused = {"caf%E9.txt", "%C0%AF", "%ED%A0%80", "%F4%90%80%80", "a%E2%82",
                                            "%FF"};
  for (const std::string& name : refused) {
    // The body differs for each name, so content stored by mistake would appear as a file of its
    // own.
    HttpResponse res = server.put("n:1", "bytes of " + name, "filename=" + name);
    EXPECT_EQ(res.status, 400) << name;
    EXPECT_EQ(res.body, "Invalid filename: not UTF-8") << name;
  }
  const HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The name comes from the form body here, so that route needs the same check as the query.
  HttpResponse res = server.put("n:2", "filename=caf%E9.tgz", "", form);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Invalid filename: not UTF-8");
  EXPECT_EQ(objects(), std::vector<std::string>{}) << "no object file";
  EXPECT_EQ(server.get("/dir").body, "") << "no key";

  // The longest and shortest forms of each length pass.
  const std::vector<std::string> accepted = {"caf%C3%A9.txt", "%7F", "%C2%80", "%DF%BF", "%E0%A0%80", "%EF%BF%BF",
                                             "%F0%90%80%80", "%F4%8F%BF%BF"};
  for (const std::string& name : accepted) EXPECT_EQ(server.put("y:1", "abc", "filename=" + name).status, 200) << name;
}

}  // namespace
}  // namespace crateward::testing
