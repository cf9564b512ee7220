// Hostile input over real HTTP against the real binary: malformed requests,
// oversized heads, tricky paths and keys, huge numbers, and archives built to
// escape, exhaust or hang the archive hash. After each the service still
// serves, has written nothing outside its store (its own TMPDIR stays
// empty), and its store and index agree.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "archives.h"
#include "budget.h"
#include "digests.h"
#include "known_values.h"
#include "printable.h"
#include "programs.h"
#include "running_server.h"
#include "snapshots.h"
#include "store_state.h"
#include "unprivileged_server.h"
#include "xxhsum.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

const std::string& page = known::index_page;

// One raw exchange: the bytes go out as they are, the first answer comes back
// (status 0 when the server closed the connection without one).
struct Exchange {
  HttpResponse answer;
};

Exchange exchange(int port, const std::string& bytes) {
  Exchange result;
  HttpConnection connection(port);
  if (!connection.connected() || !connection.send_raw(bytes)) return result;
  result.answer = connection.read_response();
  return result;
}

// Runs the exchanges side by side: some of them only end when the server's
// read timeout runs out.
std::vector<Exchange> exchange_all(int port, const std::vector<std::string>& requests) {
  std::vector<Exchange> results(requests.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = exchange(port, requests[i]); });
  }
  for (auto& thread : threads) thread.join();
  return results;
}

class HostileInput : public RunningServer {
 protected:
  void SetUp() override {
    RunningServer::SetUp();
    if (HasFatalFailure()) return;
    // The service answers before any hostile input arrives.
    ASSERT_EQ(server.get("/").body, page);
    write_file(outside.path() / "secret", "secret outside the service");
    fs::create_directories(outside.path() / "victim");
    write_file(outside.path() / "victim" / "file", "must stay as it is");
    outside_before = snapshot(outside.path());
    around_before = around_store();
  }

  // The server's scratch directory without what the server may write: its
  // store, its TMPDIR and its console output.
  Snapshot around_store() const {
    return snapshot(server.home().parent_path(), {"store", "tmp", "stdout.txt", "stderr.txt"});
  }

  // The service still serves, wrote nothing outside its store, left its
  // TMPDIR empty, and its store and index agree.
  void expect_intact(const std::string& after) {
    HttpResponse res = server.get("/");
    EXPECT_EQ(res.status, 200) << "serving after " << after;
    EXPECT_EQ(res.body, page) << "serving after " << after;
    EXPECT_TRUE(server.running()) << after << ": " << server.stderr_text();
    const Snapshot outside_now = snapshot(outside.path());
    EXPECT_EQ(outside_now, outside_before) << after << ": " << snapshot_difference(outside_before, outside_now);
    const Snapshot around_now = around_store();
    EXPECT_EQ(around_now, around_before) << after << ": " << snapshot_difference(around_before, around_now);
    EXPECT_EQ(tmp_entries(server), std::vector<std::string>{}) << after;
    EXPECT_EQ(store_problems(server), std::vector<std::string>{}) << after;
  }

  ScratchDir outside;
  Snapshot outside_before, around_before;
};

struct RawCase {
  std::string bytes;
  int status;  // 0: the connection is closed without an answer
  std::optional<std::string> body;
};

// The bytes of a case with the Host line a 1.1 request needs, so that the
// case refuses (or serves) for what it is about: added after the request
// line when it ends in "HTTP/1.1" and no Host line follows.
std::string with_host(const std::string& bytes) {
  const std::string line_end = " HTTP/1.1\r\n";
  const std::size_t at = bytes.find(line_end);
  if (at == std::string::npos || bytes.find("\r\n") != at + line_end.size() - 2 ||
      bytes.find("\nHost") != std::string::npos) {
    return bytes;
  }
  return std::string(bytes).insert(at + line_end.size(), "Host: x\r\n");
}

void expect_answers(const std::vector<RawCase>& cases, const std::vector<Exchange>& results) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(results[i].answer.status, c.status) << printable(c.bytes);
    if (c.body) {
      EXPECT_EQ(results[i].answer.body, *c.body) << printable(c.bytes);
    }
    if (c.status != 0) {
      EXPECT_TRUE(results[i].answer.ok) << "a whole answer to " << printable(c.bytes);
    }
  }
}

TEST_F(HostileInput, MalformedRequestsAreRefused) {
  const std::string body_put = "Content-Length: 1\r\n\r\nq";
  const std::vector<RawCase> cases = {
      {"GET\r\n\r\n", 400, ""},
      {"GET /\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400, ""},
      {"\r\n\r\n", 400, ""},
      {std::string("GARBAGE\0\xff\r\n\r\n", 13), 400, ""},
      {"GET / HTTP/9.9\r\n\r\n", 400, ""},
      {"G E T / HTTP/1.1\r\n\r\n", 400, ""},
      {"CONNECT 127.0.0.1:80 HTTP/1.1\r\n\r\n", 400, ""},
      {"GET http://elsewhere/ HTTP/1.1\r\n\r\n", 200, page},
      {"GET * HTTP/1.1\r\n\r\n", 404, ""},
      // A field line without a colon, or with a space before it, is no field.
      {"GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, ""},
      // Line ends are CRLF, and folded lines are refused.
      {"GET / HTTP/1.1\nHost: x\n\n", 400, ""},
      {"GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", 400, ""},
      {std::string("GET /object/a\0b HTTP/1.1\r\n\r\n", 28), 400, ""},
      {"GET /object/a\rb HTTP/1.1\r\n\r\n", 400, ""},
      {"GET /object/a\nb HTTP/1.1\r\n\r\n", 400, ""},
      {std::string("PUT /test-token/a\0b:c HTTP/1.1\r\n", 32) + body_put, 400, ""},
      {"PUT /test-token/a\rb:c HTTP/1.1\r\n" + body_put, 400, ""},
      {"PUT /test-token/a\nb:c HTTP/1.1\r\n" + body_put, 400, ""},
      {"PUT /test-token/a:b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"PUT /test-token/a:b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"PUT /test-token/a:b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 400,
       ""},
      {"GET /%zz%2 HTTP/1.1\r\n\r\n", 404, ""},
      {"GET /?%%=%% HTTP/1.1\r\n\r\n", 200, page},
      {"GET /object/%ZZ%2 HTTP/1.1\r\n\r\n", 404, "Object not found (label:tag)"},
      // A TLS client hello is no HTTP: refused at once, without waiting for
      // a line end that never comes.
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400, ""},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(with_host(c.bytes));
  expect_answers(cases, exchange_all(server.port(), requests));
  EXPECT_EQ(server.get("/dir").body, "") << "nothing was stored";
  expect_intact("malformed requests");
}

TEST_F(HostileInput, OversizedHeadsAreRefusedOrServed) {
  std::string many_headers, long_named_headers;
  for (int i = 0; i < 10000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  for (int i = 0; i < 10000; ++i) long_named_headers += std::string(100, 'X') + ": v\r\n";
  const std::string long_key(8000, 'k');
  const std::vector<RawCase> cases = {
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(8000, 'v') + "\r\n\r\n", 200, page},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'v') + "\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nX-Huge: " + std::string(1 << 20, 'v') + "\r\n\r\n", 400, ""},
      // A head over 64 KiB in all, however short its lines.
      {"GET / HTTP/1.1\r\n" + many_headers + "\r\n", 431, ""},
      {"GET / HTTP/1.1\r\n" + long_named_headers + "\r\n", 431, ""},
      {"GET / HTTP/1.1\r\n" + many_headers.substr(0, many_headers.find("X-6000:")) + "\r\n", 200, page},
      {"GET /" + std::string(8300, 'a') + " HTTP/1.1\r\n\r\n", 414, ""},
      {"GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n", 414, ""},
      {"GET /object/" + std::string(8000, 'a') + ":b HTTP/1.1\r\n\r\n", 404, "Object not found (label:tag)"},
      {"PUT /test-token/" + long_key + ":t HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 200, digest_text("abc")},
      {"GET / HTTP/1.1\r\nRange: bytes=" + std::string(9000, '1') + "-\r\n\r\n", 400, ""},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(with_host(c.bytes));
  expect_answers(cases, exchange_all(server.port(), requests));
  EXPECT_EQ(server.get("/hash/" + long_key + ":t").body, digest_text("abc"));
  EXPECT_EQ(server.get("/dir").body, long_key + ":t," + digest_text("abc") + "\n");
  expect_intact("oversized heads");
}

// A Content-Length that is not a plain decimal number, or two that differ,
// leave the body's end unknown: the request is refused with 400 and the
// connection closed, so that no byte of the body is taken for a request, and
// nothing is stored.
TEST_F(HostileInput, MalformedContentLengthIsRefused) {
  struct Case {
    std::string headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Content-Length: abc\r\n", "x"},
      {"Content-Length: 1x\r\n", "xy"},
      {"Content-Length: 0x3\r\n", "xyz"},
      {"Content-Length: +3\r\n", "xyz"},
      {"Content-Length: -1\r\n", "x"},
      {"Content-Length: \r\n", "x"},
      {"Content-Length: 99999999999999999999999\r\n", "x"},
      {"Content-Length: 1\r\nContent-Length: 3\r\n", "xyz"},
      {"Content-Length: 1, 3\r\n", "xyz"},
  };
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    requests.push_back("PUT /test-token/length:" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" +
                       cases[i].headers + "\r\n" + cases[i].body);
  }
  const std::vector<Exchange> results = exchange_all(server.port(), requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].answer.status, 400) << printable(cases[i].headers);
    EXPECT_EQ(results[i].answer.header("Connection"), "close") << printable(cases[i].headers);
    EXPECT_EQ(server.get("/hash/length:" + std::to_string(i)).status, 404) << printable(cases[i].headers);
  }
  expect_intact("malformed lengths");
}

TEST_F(HostileInput, TraversalAndEncodingsInKeysStayKeys) {
  struct Case {
    std::string target;  // after the token
    int status;
    std::string stored;  // the key as the index holds it
  };
  const std::vector<Case> cases = {
      {"../../escape:x", 200, "../../escape:x"},
      {"..%2F..%2Fescape:y", 200, "../../escape:y"},
      {"%2e%2e/%2e%2e/escape:z", 200, "../../escape:z"},
      {"%2E%2E%2F%2E%2E%2Fetc%2Fpasswd:w", 200, "../../etc/passwd:w"},
      {"/abs/olute:x", 200, "/abs/olute:x"},
      {"..:..", 200, "..:.."},
      {"a%2Fb:c", 200, "a/b:c"},
      {"a%zz:c", 200, "a%zz:c"},
      {"a%:c%", 200, "a%:c%"},
      {"a%2:c%G0", 200, "a%2:c%G0"},
      {"a%C0%AE%C0%AE:c", 200, "a\xc0\xae\xc0\xae:c"},
      {"a%u002e:c", 200, "a%u002e:c"},
      {"a+b:c%2Bd", 200, "a+b:c+d"},
      {"a%3Ab", 200, "a:b"},
      {"%3A", 400, ""},
      {"a%3A", 400, ""},
      {"a%00b:c", 400, ""},
      {"a:b%00", 400, ""},
      {"a%0Ab:c", 404, ""},
      {"a%0Db:c", 404, ""},
      {"a:b%0A", 404, ""},
  };
  for (const auto& c : cases) {
    const std::string content = "content of " + c.target;
    HttpResponse res = http_request(server.port(), "PUT", "/test-token/" + c.target, content);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (c.status != 200) continue;
    EXPECT_EQ(res.body, digest_text(content)) << c.target;
    EXPECT_EQ(server.get("/hash/" + c.target).body, digest_text(content)) << c.target;
    EXPECT_EQ(server.get("/object/" + c.target).body, content) << c.target;
  }
  // A token made of an encoded slash is still one path segment once decoded.
  EXPECT_EQ(http_request(server.port(), "PUT", "/test-token%2Fencoded:slash", "x").status, 200);
  EXPECT_EQ(http_request(server.port(), "PUT", "/%2e%2e/a:b", "x").status, 403);

  std::set<std::string> expected_keys = {"encoded:slash"};
  for (const auto& c : cases) {
    if (c.status == 200) expected_keys.insert(c.stored);
  }
  const Listing listing = read_listing(server);
  ASSERT_TRUE(listing.ok);
  std::set<std::string> keys;
  for (const auto& [key, hash] : listing.hashes) keys.insert(key);
  EXPECT_EQ(keys, expected_keys);

  // Reads with traversals name keys, never files.
  const std::string index_bytes = read_file(server.store() / "index.db");
  for (const char* target : {"/object/..%2Findex.db", "/object/%2e%2e%2findex.db", "/object/../index.db",
                             "/object/..%2F..%2F..%2Fetc%2Fpasswd", "/object/%2Fetc%2Fpasswd", "/object/..",
                             "/object/123%2F..%2Findex.db", "/object/index.db", "/hash/..%2Findex.db",
                             "/meta/..%2F..%2Fetc%2Fpasswd"}) {
    HttpResponse res = server.get(target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_NE(res.body, index_bytes) << target;
    EXPECT_EQ(res.body.find("root:"), std::string::npos) << target;
  }
  expect_intact("keys with traversals and encodings");
}

TEST_F(HostileInput, LongDigitStringsOnTheObjectRoute) {
  struct Case {
    std::size_t digits;
    int status;
  };
  // No file has a name longer than the file system allows: such a hash
  // names no object file.
  const Case cases[] = {{20, 404}, {21, 404}, {100, 404}, {255, 404}, {256, 404}, {4000, 404}, {8000, 404},
                        {8300, 414}};
  for (const auto& c : cases) {
    const std::string digits(c.digits, '7');
    HttpResponse res = server.get("/object/" + digits);
    EXPECT_EQ(res.status, c.status) << c.digits << " digits";
    if (c.status == 404) {
      EXPECT_EQ(res.body, "Object file not found for hash: " + digits) << c.digits << " digits";
    }
    EXPECT_FALSE(res.has_header("EXCEPTION_WHAT")) << c.digits << " digits";
    if (c.status != 414) {
      EXPECT_EQ(server.get("/hash/" + digits).status, 404) << c.digits << " digits";
      EXPECT_EQ(server.get("/meta/" + digits).status, 404) << c.digits << " digits";
    }
  }
  expect_intact("long digit strings");
}

// An object file that cannot be read answers 500 "Failed to read object"
// and names no path of the server's file system (here the store's) in any
// part of the answer: the cause goes to standard error alone. The store is
// made unsearchable, so opening the object file fails; permissions bind
// only an unprivileged server.
TEST(HostileExceptions, UnreadableObjectAnswerNamesNoPathOfTheStore) {
  ServerProcess server;
  UnprivilegedServer unprivileged(server);
  if (!unprivileged.usable()) GTEST_SKIP() << unprivileged.reason();
  ASSERT_TRUE(server.start()) << server.stderr_text();
  ASSERT_EQ(server.put("a:b", "abc").status, 200);
  struct stat before {};
  ASSERT_EQ(::stat(server.store().c_str(), &before), 0);
  ASSERT_EQ(::chmod(server.store().c_str(), 0600), 0);
  HttpResponse res = server.get("/object/" + digest_text("abc"));
  ::chmod(server.store().c_str(), before.st_mode & 07777);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Failed to read object");
  EXPECT_FALSE(res.has_header("EXCEPTION_WHAT"));
  for (const auto& [name, value] : res.headers) {
    EXPECT_EQ(value.find(server.store().string()), std::string::npos) << name << ": " << value;
  }
  EXPECT_NE(server.stderr_text().find(std::strerror(EACCES)), std::string::npos) << server.stderr_text();
  EXPECT_EQ(server.get("/object/a:b").body, "abc");
}

TEST_F(HostileInput, RangesWithHugeNumbers) {
  std::string object;
  for (int i = 0; object.size() < 2000; ++i) object += std::to_string(i) + ",";
  object.resize(2000);
  ASSERT_EQ(server.put("range:1", object).status, 200);
  struct Case {
    std::string range;
    int status;  // 206 with [first, last], 416, 200 with the whole object, or 0 for "206 or 416"
    std::size_t first = 0, last = 0;
  };
  const std::vector<Case> cases = {
      {"bytes=99999999999999999999-", 416},
      {"bytes=18446744073709551615-", 416},
      {"bytes=18446744073709551616-", 416},
      {"bytes=9223372036854775807-", 416},
      {"bytes=9223372036854775808-9223372036854775809", 416},
      {"bytes=2000-", 416},
      {"bytes=1999-1999", 206, 1999, 1999},
      {"bytes=-1", 206, 1999, 1999},
      {"bytes=0-9223372036854775806", 206, 0, 1999},
      {"bytes=-9223372036854775806", 206, 0, 1999},
      {"bytes=1990-9999999999999999999", 0, 1990, 1999},
      {"bytes=0-99999999999999999999", 0, 0, 1999},
      {"bytes=-99999999999999999999", 0, 0, 1999},
      {"bytes=-18446744073709551616", 0, 0, 1999},
      // Not a valid byte range: the header is ignored.
      {"bytes=0--1", 200},
      {"bytes=--1", 200},
      {"bytes=5-2", 200},
      {"items=0-5", 200},
  };
  for (const auto& c : cases) {
    HttpResponse res = server.get("/object/range:1", {{"Range", c.range}});
    const bool slice = res.status == 206 && res.body == object.substr(c.first, c.last - c.first + 1) &&
                       res.header("Content-Range") == "bytes " + std::to_string(c.first) + "-" +
                                                          std::to_string(c.last) + "/2000";
    const bool refused = res.status == 416 && res.body.empty();
    if (c.status == 206) {
      EXPECT_TRUE(slice) << c.range << ": " << res.status << " " << res.header("Content-Range");
    }
    if (c.status == 416) {
      EXPECT_TRUE(refused) << c.range << ": " << res.status << " " << res.body.size();
      EXPECT_EQ(res.header("Content-Range"), "bytes */2000") << c.range;
    }
    if (c.status == 200) {
      EXPECT_TRUE(res.status == 200 && res.body == object) << c.range << ": " << res.status;
    }
    if (c.status == 0) {
      EXPECT_TRUE(slice || refused) << c.range << ": " << res.status;
    }
  }
  // At most 1024 ranges in one request.
  for (int count : {1024, 1025}) {
    std::string many = "bytes=0-0";
    for (int i = 1; i < count; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
    HttpResponse res = server.get("/object/range:1", {{"Range", many}});
    EXPECT_EQ(res.status, count <= 1024 ? 206 : 416) << count << " ranges";
    if (count <= 1024) {
      EXPECT_EQ(res.header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u) << count << " ranges";
    }
  }
  expect_intact("ranges");
}

// Archives that unpack to far more than they hold. A regression: they were
// unpacked in full to the temporary file system. Now the archive hash reads
// them as a stream and writes nothing; below the limit on what an archive may
// unpack to (max(1 GiB, 1000 times its size)) they get their value, above it
// 0, and the service's memory stays near its idle level either way.
TEST_F(HostileInput, BombsInBoundedMemory) {
  const std::uint64_t size = slow_run() ? (32ull << 20) : (128ull << 20);
  ArchiveMaker maker;
  const fs::path zeros = maker.path("zeros");
  const fs::path holes = maker.source("holes");
  write_sparse_file(zeros, size);
  write_sparse_file(holes / "zeros", std::uint64_t{10} << 30);
  const std::optional<std::uint64_t> zeros_digest = xxhsum_digest(zeros);
  ASSERT_TRUE(zeros_digest);
  const std::uint64_t zeros_hash = *zeros_digest;
  struct Case {
    std::string name;
    std::string archive;
    std::uint64_t archive_hash;
  };
  const std::string mib = std::to_string(size >> 20) + " MiB of zeros";
  std::vector<Case> cases;
  cases.push_back({"tar holding " + mib, maker.tgz("zeros.tgz", zeros.parent_path(), {"zeros"}),
                   tree_digest({zeros_hash})});
  // Zeros are a tar archive's end marker: this unpacks to nothing at all.
  cases.push_back({"gzip of " + mib, maker.gzip("zeros"), known::empty_digest});
  cases.push_back({"10 GiB of zeros as a sparse member", maker.tgz("sparse.tgz", holes, {"zeros"}, {"--sparse"}), 0});
  cases.push_back({"2 GiB of zeros in concatenated gzip members", maker.zeros_bomb("gzip.tgz", 2ull << 30), 0});
  const long idle_kib = server.peak_memory_kib();
  ASSERT_GT(idle_kib, 0);
  for (const auto& c : cases) {
    ASSERT_LT(c.archive.size(), 4u << 20) << c.name << " is a bomb";
    const std::string key = "bomb:" + std::to_string(&c - cases.data());
    HttpResponse res = server.put(key, c.archive, "filename=bomb.tgz");
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, digest_text(c.archive)) << c.name;
    nlohmann::json document = nlohmann::json::parse(server.get("/meta/" + key).body, nullptr, false);
    ASSERT_TRUE(document.is_object()) << c.name;
    EXPECT_EQ(document.value("tgz_content_hash", std::uint64_t{1}), c.archive_hash) << c.name;
    const long peak_kib = server.peak_memory_kib();
    std::cout << c.name << " (" << c.archive.size() << " bytes): peak memory " << peak_kib << " KiB, idle "
              << idle_kib << " KiB" << std::endl;
    EXPECT_LT(peak_kib - idle_kib, 64 * 1024) << c.name;
    expect_intact(c.name);
  }
}

// Archives whose members try to land, link or read outside the archive, or
// to hang the hash on special files.
// A regression: once an upload's file work left the connection's thread,
// the deadline of the request head (or of the last wait for body bytes)
// still ran while the archive was hashed, and closed the connection of an
// upload whose hash took longer. The client is not waited on then: with a
// head deadline far shorter than the hash of 2 GiB of zeros, the upload is
// still answered. (The deadlines leave room for the body itself to arrive
// on a busy machine of two cores under a sanitizer: 100 ms did not.)
TEST(HostileDeadlines, SlowArchiveHashIsNotCutByTheClientsDeadlines) {
  ServerProcess server;
  server.environment["CRATEWARD_TEST_HEAD_MS"] = "1000";
  server.environment["CRATEWARD_TEST_IDLE_MS"] = "1000";
  ASSERT_TRUE(server.start()) << server.stderr_text();
  ArchiveMaker maker;
  const std::string archive = maker.zeros_bomb("gzip.tgz", 2ull << 30);
  HttpConnection connection(server.port());
  const std::string head = "PUT /test-token/slow:1?filename=bomb.tgz HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(archive.size()) + "\r\n\r\n";
  ASSERT_TRUE(connection.send_raw(head + archive));
  const HttpResponse res = connection.read_response();
  EXPECT_EQ(res.status, 200) << server.stderr_text();
  EXPECT_EQ(res.body, digest_text(archive));
}

TEST_F(HostileInput, ArchivesThatReachOutside) {
  const bool root = ::geteuid() == 0;
  const fs::path out = outside.path();
  const std::string planted = "planted-" + std::to_string(::getpid());
  ArchiveMaker maker;
  const std::uint64_t abc = one_shot_digest("abc");
  auto with_abc = [&](const std::string& name) {
    const fs::path dir = maker.source(name);
    write_file(dir / "abc", "abc");
    return dir;
  };

  struct Case {
    std::string name;
    std::function<std::string()> build;
    std::uint64_t archive_hash;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"an absolute member name",
       [&] {
         write_file(out / planted, "planted by an absolute name");
         const std::string bytes = maker.tgz("absolute.tgz", "/", {(out / planted).string()}, {"--absolute-names"});
         fs::remove(out / planted);
         return bytes;
       },
       tree_digest({one_shot_digest("planted by an absolute name")})},
      {"members named with '..'",
       [&] {
         const fs::path dir = with_abc("dotdot");
         std::vector<std::string> members = {"abc"}, options = {"--absolute-names"};
         std::string up;
         for (int depth = 1; depth <= 4; ++depth) {
           const std::string name = "p" + std::to_string(depth);
           write_file(dir / name, "planted by ..");
           up += "../";
           members.push_back(name);
           options.push_back("--transform=s,^" + name + "$," + up + planted + ",");
         }
         return maker.tgz("dotdot.tgz", dir, members, options);
       },
       tree_digest({abc})},
      {"a symbolic link to an outside file by absolute path",
       [&] {
         const fs::path dir = with_abc("link-absolute");
         fs::create_symlink(out / "secret", dir / "secret");
         return maker.tgz("link-absolute.tgz", dir, {"abc", "secret"});
       },
       tree_digest({abc})},
      {"a symbolic link to an outside file through '..'",
       [&] {
         const fs::path dir = with_abc("link-relative");
         fs::create_symlink("../../../../../../../../../../.." + out.string() + "/secret", dir / "secret");
         return maker.tgz("link-relative.tgz", dir, {"abc", "secret"});
       },
       tree_digest({abc})},
      {"a symbolic link to an outside directory, then a member through it",
       [&] {
         const fs::path first = maker.source("through-link");
         fs::create_symlink(out / "victim", first / "d");
         const fs::path second = maker.source("through-file");
         fs::create_directories(second / "d");
         write_file(second / "d" / "file", "overwritten through a link");
         write_file(second / "d" / planted, "planted through a link");
         maker.append("through.tar", first, {"d"});
         maker.append("through.tar", second, {"d/file", "d/" + planted});
         return maker.gzip("through.tar");
       },
       // The link leads outside, and nothing is unpacked through it.
       known::empty_digest},
      {"a symbolic link, then a file of the same name",
       [&] {
         const fs::path first = maker.source("shadow-link");
         fs::create_symlink(out / "secret", first / "secret");
         const fs::path second = maker.source("shadow-file");
         write_file(second / "secret", "overwritten through a link");
         maker.append("shadow.tar", first, {"secret"});
         maker.append("shadow.tar", second, {"secret"});
         return maker.gzip("shadow.tar");
       },
       // The later member replaces the earlier one. (GNU tar itself keeps
       // the link instead now and then, when the file happens to get the
       // link placeholder's inode number.)
       tree_digest({one_shot_digest("overwritten through a link")})},
      {"a hard link to an outside file by absolute path",
       [&] {
         const fs::path dir = with_abc("hard-absolute");
         fs::create_hard_link(dir / "abc", dir / "hard");
         return maker.tgz("hard-absolute.tgz", dir, {"abc", "hard"},
                          {"--absolute-names", "--transform", "flags=h;s,^abc$," + (out / "secret").string() + ","});
       },
       tree_digest({abc})},
      {"a hard link to an outside file through '..'",
       [&] {
         const fs::path dir = with_abc("hard-relative");
         fs::create_hard_link(dir / "abc", dir / "hard");
         return maker.tgz("hard-relative.tgz", dir, {"abc", "hard"},
                          {"--absolute-names", "--transform", "flags=h;s,^abc$,../../../../secret,"});
       },
       tree_digest({abc})},
      {"a FIFO and a link to it",
       [&] {
         const fs::path dir = with_abc("fifo");
         run_or_throw({"mkfifo", (dir / "fifo").string()});
         fs::create_symlink("fifo", dir / "fifo-link");
         return maker.tgz("fifo.tgz", dir, {"abc", "fifo", "fifo-link"});
       },
       tree_digest({abc})},
      {"links to a device, in loops, to '.' and to '..'",
       [&] {
         const fs::path dir = with_abc("odd-links");
         fs::create_symlink("/dev/zero", dir / "zero");
         fs::create_symlink("/dev/stdin", dir / "stdin");
         fs::create_symlink("loop-b", dir / "loop-a");
         fs::create_symlink("loop-a", dir / "loop-b");
         fs::create_symlink(".", dir / "self");
         fs::create_symlink("..", dir / "up");
         return maker.tgz("odd-links.tgz", dir, {"abc", "zero", "stdin", "loop-a", "loop-b", "self", "up"});
       },
       tree_digest({abc})},
      {"character and block device entries",
       [&] {
         const fs::path dir = with_abc("devices");
         run_or_throw({"mknod", (dir / "zero").string(), "c", "1", "5"});
         run_or_throw({"mknod", (dir / "disk").string(), "b", "7", "0"});
         fs::create_symlink("zero", dir / "zero-link");
         return maker.tgz("devices.tgz", dir, {"abc", "zero", "disk", "zero-link"});
       },
       tree_digest({abc}), true},
  };
  std::vector<fs::path> landing;  // where a '..' member would land
  for (fs::path dir = server.tmp(); dir != dir.root_path(); dir = dir.parent_path()) landing.push_back(dir / planted);
  int tried = 0;
  for (const auto& c : cases) {
    if (c.needs_root && !root) {
      std::cout << c.name << ": building device entries needs root, row skipped" << std::endl;
      continue;
    }
    ++tried;
    const std::string archive = c.build();
    const std::string key = "archive:" + std::to_string(&c - cases.data());
    HttpResponse res = server.put(key, archive, "filename=hostile.tgz");
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, digest_text(archive)) << c.name;
    nlohmann::json document = nlohmann::json::parse(server.get("/meta/" + key).body, nullptr, false);
    ASSERT_TRUE(document.is_object()) << c.name;
    EXPECT_EQ(document.value("tgz_content_hash", std::uint64_t{1}), c.archive_hash) << c.name;
    for (const auto& path : landing) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name << ": " << path;
    expect_intact(c.name);
  }
  std::cout << tried << " hostile archives tried" << std::endl;
}

// Modes stored in an archive do not enter its archive hash, even where they
// would stop the owner of unpacked files: a directory without write
// permission, one that cannot be listed, a file that cannot be read. An
// unprivileged server (a root run starts it as nobody) writes nothing for
// them either.
TEST(HostileArchiveModes, StoredModesNeitherChangeTheHashNorStayBehind) {
  ServerProcess server;
  UnprivilegedServer unprivileged(server);
  if (!unprivileged.usable()) GTEST_SKIP() << unprivileged.reason();
  ASSERT_TRUE(server.start()) << server.stderr_text();

  ArchiveMaker maker;
  struct Case {
    std::string name;
    std::string mode;  // of every member
  };
  const Case cases[] = {{"read-only members", "0555"},
                        {"members without any permission", "0000"},
                        {"write-only members", "0200"}};
  const std::uint64_t expected = tree_digest({one_shot_digest("abc")});
  for (const auto& c : cases) {
    const std::vector<std::string> tmp_before = tmp_entries(server);
    const fs::path dir = maker.source("modes");
    fs::create_directories(dir / "locked");
    write_file(dir / "locked" / "abc", "abc");
    const std::string archive = maker.tgz("modes.tgz", dir, {"locked/abc", "locked"}, {"--mode=" + c.mode});
    const std::string key = "modes:" + c.mode;
    HttpResponse res = server.put(key, archive, "filename=modes.tgz");
    EXPECT_EQ(res.status, 200) << c.name;
    nlohmann::json document = nlohmann::json::parse(server.get("/meta/" + key).body, nullptr, false);
    ASSERT_TRUE(document.is_object()) << c.name;
    EXPECT_EQ(document.value("tgz_content_hash", std::uint64_t{1}), expected) << c.name;
    EXPECT_EQ(tmp_entries(server), tmp_before) << c.name << ": something was written to TMPDIR";
    EXPECT_EQ(store_problems(server), std::vector<std::string>{}) << c.name;
  }
  EXPECT_EQ(server.get("/").status, 200);
}

}  // namespace
}  // namespace crateward::testing
