// The HTTP layer seen over real HTTP against the real binary: byte ranges,
// uncompressed answers, keep-alive, compressed bodies, early answers, bodies
// nobody reads, framing, deadlines, limits, pipelining, the listening socket,
// inherited descriptors and the graceful stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <csignal>
#include <iostream>
#include <sstream>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>

#include "http/http_message.h"
#include "archives.h"
#include "budget.h"
#include "digests.h"
#include "known_values.h"
#include "server_process.h"

namespace crateward::testing {
namespace {

// The ranges spelled out in the tests below count on this page being 62 bytes long, with 61 as its
// last position. A page of another length needs new numbers there.
const std::string page = known::index_page;

class HttpLayer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.stderr_text(); }
  ServerProcess server;
};

// One Range header and the answer it must get. A null content_range says nothing about that
// header: the loop skips the check and does not demand its absence.
struct SingleRange {
  const char* header;
  int status;
  std::string body;
  const char* content_range;
};

// Both ends of a range are included, so 0-5 is six bytes. A suffix counts from the end: -5 starts
// at 62 - 5 = 57, and -100 is cut to the whole page yet stays a 206. An end past the page is cut
// to 61, but a start at 62 leaves nothing to send and gets 416, as does a suffix of zero bytes. A
// backward 5-2 or a bare dash is ignored, while two valid ranges in descending order are refused.
TEST_F(HttpLayer, SingleByteRanges) {
  const std::string len = std::to_string(page.size());
  const SingleRange cases[] = {
      {"bytes=0-5", 206, page.substr(0, 6), "bytes 0-5/62"},
      {"bytes=-5", 206, page.substr(57), "bytes 57-61/62"},
      {"bytes=-100", 206, page, "bytes 0-61/62"},
      {"bytes=50-", 206, page.substr(50), "bytes 50-61/62"},
      {"bytes=60-200", 206, page.substr(60), "bytes 60-61/62"},
      {"bytes=62-70", 416, "", "bytes */62"},
      {"bytes=20-30", 206, page.substr(20, 11), "bytes 20-30/62"},
      {"bytes=5-2", 200, page, nullptr},
      {"bytes=-", 200, page, nullptr},
      {"bytes=-0", 416, "", "bytes */62"},
      {"bytes=3-4,1-2", 416, "", "bytes */62"},
  };
  for (const auto& c : cases) {
    HttpResponse res = server.get("/", {{"Range", c.header}});
    EXPECT_EQ(res.status, c.status) << c.header;
    EXPECT_EQ(res.body, c.body) << c.header;
    EXPECT_EQ(res.header("Content-Length"), std::to_string(c.body.size())) << c.header;
    if (c.content_range) { EXPECT_EQ(res.header("Content-Range"), c.content_range) << c.header; }
    if (c.status == 416 && c.content_range) { EXPECT_EQ(res.header("Content-Type"), "text/html") << c.header; }
  }
}

TEST_F(HttpLayer, SeveralRangesAreMultipart) {
  HttpResponse res = server.get("/", {{"Range", "bytes=0-1, 10-12"}});
  ASSERT_EQ(res.status, 206);
  const std::string type = res.header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The server picks the boundary, so the expected body is built from the one it names. The first
  // equals sign is the one after the word boundary, as the prefix check has shown.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part opens with the boundary line and its own headers, and the line break after its data
  // belongs to the next boundary. The last boundary ends in two more dashes. Both ends count, so
  // 0-1 is two bytes and 10-12 is three.
  const std::string expected = "--" + boundary + "\r\nContent-Type: text/html\r\nContent-Range: bytes 0-1/62\r\n\r\n" +
                               page.substr(0, 2) + "\r\n--" + boundary +
                               "\r\nContent-Type: text/html\r\nContent-Range: bytes 10-12/62\r\n\r\n" +
                               page.substr(10, 3) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(res.body, expected);
  EXPECT_EQ(res.header("Content-Length"), std::to_string(expected.size()));
}

TEST_F(HttpLayer, RangesApplyOnlyToSuccessfulAnswers) {
  // The answer is an error, so a Range header must not cut its text down to four bytes or turn its
  // 404 into a 206.
  HttpResponse res = server.get("/object/missing:key", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "Object not found (label:tag)");
  HttpResponse head = http_request(server.port(), "HEAD", "/", "", {{"Range", "bytes=0-5"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Length"), "6");
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpLayer, AnswersAreNeverCompressed) {
  for (const char* encoding : {"gzip", "br", "gzip, deflate, br"}) {
    HttpResponse res = server.get("/", {{"Accept-Encoding", encoding}});
    EXPECT_EQ(res.body, page) << encoding;
    EXPECT_FALSE(res.has_header("Content-Encoding")) << encoding;
  }
}

TEST_F(HttpLayer, KeepAliveServesOneThousandRequestsPerConnection) {
  HttpConnection connection(server.port());
  for (int i = 1; i <= 1000; ++i) {
    HttpResponse res = connection.request("GET", "/");
    ASSERT_EQ(res.body, page) << "request " << i;
    // max stays at 1000 in each of the first 999 answers: it does not count down. The thousandth
    // carries close instead.
    if (i < 1000) { ASSERT_EQ(res.header("Keep-Alive"), "timeout=5, max=1000") << "request " << i; }
    if (i == 1000) { EXPECT_EQ(res.header("Connection"), "close"); }
  }
  EXPECT_TRUE(connection.closed_by_peer());
}

TEST_F(HttpLayer, CompressedUploadBodiesAreRefused) {
  for (const char* encoding : {"gzip", "deflate", "br"}) {
    HttpConnection connection(server.port());
    // Target and token are ones that an upload succeeds with elsewhere, and the body is valid in
    // none of these codings, so the 415 must rest on the Content-Encoding header.
    HttpResponse res = connection.request("PUT", "/test-token/a:b", "not really compressed",
                                          {{"Content-Encoding", encoding}});
    EXPECT_EQ(res.status, 415) << encoding;
  }
  EXPECT_EQ(server.get("/dir").body, "");
  EXPECT_EQ(server.store_files(), std::vector<std::string>{"index.db"});
}

TEST_F(HttpLayer, RefusedUploadWithExpectIsAnsweredBeforeTheBody) {
  HttpConnection connection(server.port());
  // Not one of the announced 1000000 bytes is sent. A server that waited for the body before
  // checking the token would leave this client without an answer.
  ASSERT_TRUE(connection.send_raw(
      "PUT /wrong-token/a:b HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n"));
  // With the second argument true a 100 is returned as an answer too, as the next test shows, so a
  // server that asked for the body first would fail the status check.
  HttpResponse res = connection.read_response(false, true);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "Invalid write token");
  // The client may still send the body it announced, and the server could not tell those bytes
  // from a new request, so the connection has to end with this answer.
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_TRUE(connection.closed_by_peer());
}

TEST_F(HttpLayer, AcceptedUploadWithExpectGetsContinue) {
  HttpConnection connection(server.port());
  ASSERT_TRUE(connection.send_raw(
      "PUT /test-token/a:b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(connection.read_response(false, true).status, 100);
  ASSERT_TRUE(connection.send_raw("abc"));
  HttpResponse res = connection.read_response();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, known::abc_hash);
}

TEST_F(HttpLayer, RefusedBodyThatLooksLikeARequestIsNotServed) {
  const std::string smuggled = "GET /hash/x:y HTTP/1.1\r\nHost: x\r\n\r\n";
  // Three refusals on different grounds: a wrong token, a name without a colon and a path of a
  // single segment. Which status belongs to which is not the matter here.
  for (const char* target : {"/wrong-token/a:b", "/test-token/nokey", "/single"}) {
    HttpConnection connection(server.port());
    HttpResponse res = connection.request("PUT", target, smuggled);
    EXPECT_TRUE(res.status == 403 || res.status == 400 || res.status == 404) << target << " " << res.status;
    // Answers on a connection come in order, so if part of the refused body were still unread, the
    // reply to /hash/x:y would turn up here in place of the page.
    HttpResponse next = connection.request("GET", "/");
    EXPECT_EQ(next.body, page) << target;
  }
}

TEST_F(HttpLayer, OversizedFormBodiesGet413) {
  // One byte over the limit. The upload at the end of the test has exactly the limit and must
  // succeed, so the two pin the boundary from both sides.
  const std::string big(http::form_body_limit + 1, 'x');
  const HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The size decides before the token does: the target with the wrong token gets 413 as well, not
  // 403.
  for (const char* target : {"/test-token/a:b", "/wrong/a:b", "/"}) {
    HttpConnection connection(server.port());
    // A target whose second character is the terminator is the bare "/", which is posted to; the
    // other two are uploads.
    HttpResponse res = connection.request(target[1] == '\0' ? "POST" : "PUT", target, big, form);
    EXPECT_EQ(res.status, 413) << target;
    EXPECT_EQ(connection.request("GET", "/").body, page) << target;
  }
  EXPECT_EQ(server.put("a:b", std::string(http::form_body_limit, 'x'), "", form).status, 200);
  EXPECT_EQ(server.store_files("temp_"), std::vector<std::string>{});
}

}  // namespace
}  // namespace crateward::testing

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

// An upload that would succeed if it were ever run: right token, complete key, and a length that
// matches its body. A stored smuggled:1 therefore proves that a body was taken for a request.
const std::string hidden_put = "PUT /test-token/smuggled:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";

// `headers` is either empty or whole lines, each with its own line break. The last break added
// here is then the blank line that ends the head; after an unfinished header it would only end
// that line, and the head would stay open.
std::string get_head(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

TEST_F(HttpLayer, PipelinedRequestsAreAnsweredInOrder) {
  HttpConnection connection(server.port());
  const std::string put_a = "PUT /test-token/pipe:a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  const std::string put_b = "PUT /test-token/pipe:b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nworld";
  const std::string put_c =
      "PUT /test-token/pipe:c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  // Everything goes out in one write, before any answer is read.
  ASSERT_TRUE(connection.send_raw(get_head("/") + put_a + put_b + get_head("/hash/pipe:a") +
                                  "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + put_c + get_head("/object/pipe:b") +
                                  get_head("/dir", "Connection: close\r\n")));
  // `head` marks the answer to a HEAD request. It announces the 62 bytes of the page but brings
  // none, so a reader that believed the length would swallow the start of the next answer.
  struct Expected {
    int status;
    std::string body;
    bool head = false;
  };
  // One row for each request, in the order sent. The order is part of the proof: the hash of
  // pipe:a exists only once the first upload is done, and the listing must already hold the three
  // uploads before it.
  const Expected expected[] = {
      {200, page},
      {200, digest_text("hello")},
      {200, digest_text("world")},
      {200, digest_text("hello")},
      {200, "", true},
      {200, digest_text("abc")},
      {200, "world"},
      {200, "pipe:a," + digest_text("hello") + "\npipe:b," + digest_text("world") + "\npipe:c," +
                digest_text("abc") + "\n"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    HttpResponse res = connection.read_response(expected[i].head);
    EXPECT_EQ(res.status, expected[i].status) << "answer " << i;
    EXPECT_EQ(res.body, expected[i].body) << "answer " << i;
    if (expected[i].head) { EXPECT_EQ(res.header("Content-Length"), std::to_string(page.size())); }
  }
  EXPECT_TRUE(connection.closed_by_peer());
}

// A body is read to its end or ends the connection, on every method and at
// every status: what it holds is never taken for a request of its own.
TEST_F(HttpLayer, BodiesOfGetHeadAndRefusedHeadsRunNoSecondRequest) {
  std::string large_head;
  while (large_head.size() < 70000) large_head += "X-Padding-" + std::to_string(large_head.size()) + ": v\r\n";
  const std::string framed = "Content-Length: " + std::to_string(hidden_put.size()) + "\r\n";
  char size_line[16];
  // Chunk sizes are hexadecimal: the 70 bytes of hidden_put are announced as 46.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", hidden_put.size());
  // `closes` says how the server must get rid of the body: by ending the connection, or by reading
  // to the body's end and serving the next request.
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    bool closes;
    bool head = false;
  };
  // The first three requests are valid and keep their connection. The other three are refused; in
  // the last one a length and chunked coding stand side by side, which leaves two ideas of where
  // the body ends.
  const std::vector<Case> cases = {
      {"GET with a body", get_head("/", framed) + hidden_put, 200, false},
      {"HEAD with a body", "HEAD / HTTP/1.1\r\nHost: x\r\n" + framed + "\r\n" + hidden_put, 200, false, true},
      {"GET with a chunked body",
       get_head("/", "Transfer-Encoding: chunked\r\n") + size_line + hidden_put + "\r\n0\r\n\r\n", 200, false},
      {"414", get_head("/" + std::string(8300, 'a'), framed) + hidden_put, 414, true},
      {"431", get_head("/", large_head + framed) + hidden_put, 431, true},
      {"400 for a length beside chunked",
       get_head("/", framed + "Transfer-Encoding: chunked\r\n") + hidden_put, 400, true},
  };
  for (const auto& c : cases) {
    HttpConnection connection(server.port());
    ASSERT_TRUE(connection.send_raw(c.bytes)) << c.name;
    HttpResponse res = connection.read_response(c.head);
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.closes) {
      EXPECT_EQ(res.header("Connection"), "close") << c.name;
      EXPECT_TRUE(connection.closed_by_peer()) << c.name;
    } else {
      // A hidden upload that ran would have answered first, with the hash of abc, and this read
      // would get that instead of its own answer.
      EXPECT_EQ(connection.request("GET", "/hash/smuggled:1").body, "Label:tag not found") << c.name;
    }
    EXPECT_EQ(server.get("/hash/smuggled:1").status, 404) << c.name << ": the hidden upload ran";
  }
}

TEST_F(HttpLayer, PutWithoutLengthHasAnEmptyBody) {
  HttpConnection connection(server.port());
  // With neither a length nor chunked coding a request has no body in HTTP, so the upload must
  // finish at once instead of waiting for data until the connection closes.
  ASSERT_TRUE(connection.send_raw("PUT /test-token/empty:1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  HttpResponse res = connection.read_response();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, digest_text(""));
  EXPECT_EQ(connection.request("GET", "/object/empty:1").body, "");
}

TEST_F(HttpLayer, RangesWithUnknownUnitsOrBadSyntaxAreIgnored) {
  // One bad item spoils the list: 0-1 alone would be served, but with z after it the header is
  // ignored as a whole.
  for (const char* range : {"items=0-5", "bytes 0-5", "bytes=5-2", "bytes=x-", "bytes=-", "bytes=0-1,z"}) {
    HttpResponse res = server.get("/", {{"Range", range}});
    EXPECT_EQ(res.status, 200) << range;
    EXPECT_EQ(res.body, page) << range;
    EXPECT_FALSE(res.has_header("Content-Range")) << range;
  }
  HttpResponse refused = server.get("/", {{"Range", "bytes=62-"}});
  EXPECT_EQ(refused.status, 416);
  EXPECT_EQ(refused.header("Content-Range"), "bytes */62");
}

// Raises this process's descriptor limit to `wanted`, past the hard limit
// where allowed (root may), else to the hard limit; the count it allows.
rlim_t raise_own_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < wanted) {
    const rlimit raised{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
  }
  // Reached when the hard limit is high enough or could not be lifted. Raising the soft limit up
  // to it needs no privilege. The result can be above `wanted` or below it, so the caller has to
  // compare.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Connections that wait hold no thread: with 1000 idle connections and 200
// whose heads trickle in, other clients are served.
TEST(HttpConnections, IdleAndSlowHeadConnectionsLeaveOthersServed) {
  const int idle_count = slow_run() ? 250 : 1000, slow_count = slow_run() ? 50 : 200;
  // One descriptor for each connection and 100 to spare: 1000 + 200 + 100 = 1300, or 250 + 50 +
  // 100 = 400 in slow runs.
  const auto needed = static_cast<rlim_t>(idle_count + slow_count + 100);
  if (raise_own_descriptor_limit(needed) < needed) {
    GTEST_SKIP() << "the descriptor limit is too low for this many connections";
  }
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  std::vector<std::unique_ptr<HttpConnection>> idle, slow;
  for (int i = 0; i < idle_count; ++i) idle.push_back(std::make_unique<HttpConnection>(server.port()));
  for (int i = 0; i < slow_count; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(server.port()));
    slow.back()->send_raw("GET / HTTP/1.1\r\nHost: x\r\n");
  }
  std::atomic<bool> done{false};
  // Each round adds a header line to the slow heads but no blank line, so none of them is ever
  // complete. The bound of 600 rounds, at least a minute of pauses, ends the thread even if `done`
  // were not set.
  std::thread trickle([&] {
    for (int round = 0; round < 600 && !done; ++round) {
      for (auto& connection : slow) connection->send_raw("X-Slow-" + std::to_string(round) + ": v\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The checks in this loop must not return early: leaving the function while `trickle` is still
  // joinable would terminate the whole test program.
  for (int i = 0; i < 20; ++i) {
    HttpResponse res = server.get("/");
    EXPECT_EQ(res.status, 200) << "request " << i;
    EXPECT_EQ(res.body, page) << "request " << i;
  }
  done = true;
  trickle.join();
  int open = 0;
  for (auto& connection : idle) open += connection->connected() && !connection->closed_by_peer(0);
  EXPECT_EQ(open, idle_count) << "idle connections within their first head time stay open";
  std::cout << idle_count << " idle and " << slow_count << " slow connections open; peak memory "
            << server.peak_memory_kib() << " KiB" << std::endl;
}

// Each test shortens one deadline to 300 ms and leaves the others at 20 s,
// so that a connection that ends (or is answered) within the test's few
// seconds shows which deadline fired.
class HttpDeadlines : public ::testing::Test {
 protected:
  // Half of this, 10 s, is the usual wait in these tests: far beyond the 300 ms of the deadline
  // under test and well before the others could fire.
  static constexpr int long_ms = 20000;
  // The environment has to be set before the start, as a process receives it then. A name that is
  // not in the list would leave the four deadlines long.
  void start_with_short(const std::string& variable) {
    for (const char* name : {"CRATEWARD_TEST_HEAD_MS", "CRATEWARD_TEST_KEEP_ALIVE_MS", "CRATEWARD_TEST_IDLE_MS",
                             "CRATEWARD_TEST_DROP_MS"}) {
      server.environment[name] = name == variable ? "300" : std::to_string(long_ms);
    }
    ASSERT_TRUE(server.start()) << server.stderr_text();
  }
  ServerProcess server;
};

TEST_F(HttpDeadlines, HeadMustArriveWithinItsTimeHoweverSlowly) {
  start_with_short("CRATEWARD_TEST_HEAD_MS");
  HttpConnection connection(server.port());
  ASSERT_TRUE(connection.send_raw("GET / HTTP/1.1\r\n"));
  bool closed = false;
  // A byte every 50 ms, for at most 10 s: the head time ends it long before.
  for (int i = 0; i < 200 && !closed; ++i) {
    // The result is not checked, because the server may close the connection between two sends.
    // The bytes keep coming, so a limit on silence would not end this; only a limit on the whole
    // head does.
    connection.send_raw("X");
    closed = connection.closed_by_peer(50);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.get("/").status, 200);
}

TEST_F(HttpDeadlines, KeptAliveConnectionWaitsOnlyItsTime) {
  start_with_short("CRATEWARD_TEST_KEEP_ALIVE_MS");
  HttpConnection connection(server.port());
  HttpResponse res = connection.request("GET", "/");
  EXPECT_EQ(res.status, 200);
  // The header counts in whole seconds, so 300 ms is announced as 1 and not as 0.
  EXPECT_EQ(res.header("Keep-Alive"), "timeout=1, max=1000");
  EXPECT_TRUE(connection.closed_by_peer(long_ms / 2));
}

TEST_F(HttpDeadlines, StalledBodyIsDroppedWithItsUploadFile) {
  start_with_short("CRATEWARD_TEST_IDLE_MS");
  HttpConnection connection(server.port());
  ASSERT_TRUE(connection.send_raw("PUT /test-token/stalled:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                                  std::string(100, 's')));
  EXPECT_TRUE(connection.closed_by_peer(long_ms / 2));
  EXPECT_EQ(server.get("/hash/stalled:1").status, 404);
  EXPECT_TRUE(server.upload_files_gone_within(std::chrono::milliseconds(long_ms / 2)));
}

// The drop time of a refused body used to be lowered without moving the
// watchdog, so a body trickling in was cut at the head deadline, unanswered.
TEST_F(HttpDeadlines, RefusedBodyTricklingInIsAnsweredWhenItsDropTimeEnds) {
  start_with_short("CRATEWARD_TEST_DROP_MS");
  HttpConnection connection(server.port());
  ASSERT_TRUE(connection.send_raw("PUT /wrong-token/trickle:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  const auto began = std::chrono::steady_clock::now();
  // A byte every 0.5 s, for at most the head and idle times.
  bool answered = false;
  // 2 * 20000 / 1000 = 40 rounds of up to 500 ms make 20 s. The loop goes on well past the 10 s
  // allowed below, so that a late answer is caught by the time check and not merely missed.
  for (int i = 0; i < 2 * long_ms / 1000 && !answered; ++i) {
    connection.send_raw("t");
    answered = connection.wait_readable(500);
  }
  ASSERT_TRUE(answered);
  const HttpResponse res = connection.read_response();
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "Invalid write token");
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_LT(waited, std::chrono::milliseconds(long_ms / 2)) << "the answer came with a 20 s deadline, not the drop time";
  EXPECT_TRUE(connection.closed_by_peer(long_ms / 2));
}

// The count of connections is capped from the descriptor limit: those
// beyond are closed at once, and those being served go on.
TEST(HttpConnections, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ServerProcess server;
  // Leaves room for a few dozen connections once the descriptors kept for
  // the handlers are set aside.
  const unsigned threads = std::max(16u, 4 * std::max(1u, std::thread::hardware_concurrency()));
  const unsigned cap = 40;
  // With four hardware threads, `threads` is max(16, 4 * 4) = 16 and the limit 64 + 8 * 16 + 40 =
  // 232. The cap is not asked of the server: 64 and 8 per thread must agree with what it sets
  // aside, or the counts below no longer fit.
  server.open_files_limit = 64 + 8 * threads + cap;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  // 10 below the cap, so that the probes of the start-up, which the server
  // may not have seen close yet, leave the held ones room.
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (unsigned i = 0; i + 10 < cap; ++i) held.push_back(std::make_unique<HttpConnection>(server.port()));
  // Every held connection is served (and so accepted) before more arrive.
  for (auto& connection : held) ASSERT_EQ(connection->request("GET", "/").status, 200);
  std::vector<std::unique_ptr<HttpConnection>> extra;
  // 30 held and 20 extra make 50, which is 10 above the cap of 40. Probes that the server still
  // counts push a few more out.
  for (int i = 0; i < 20; ++i) extra.push_back(std::make_unique<HttpConnection>(server.port()));
  int closed = 0;
  for (auto& connection : extra) closed += connection->closed_by_peer(200);
  EXPECT_GE(closed, 8) << "of 20 connections, at least 10 beyond the cap";
  EXPECT_LE(closed, 13) << "of 20 connections, 10 beyond the cap and a few probes";
  for (auto& connection : held) EXPECT_EQ(connection->request("GET", "/").status, 200);
  held.clear();
  extra.clear();
  // The server learns of the closes as it reads them; then it serves again.
  int status = 0;
  for (int attempt = 0; attempt < 40 && status != 200; ++attempt) {
    status = server.get("/").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

TEST(HttpListening, SecondServerOnTheSamePortFailsToListen) {
  ServerProcess first;
  ASSERT_TRUE(first.start()) << first.stderr_text();
  ServerProcess second;
  second.config["port"] = first.port();
  // launch and not start, because this process is meant to fail and exit rather than to begin
  // serving.
  second.launch();
  EXPECT_EQ(second.wait_for_exit(startup_timeout()), 1);
  EXPECT_EQ(second.stderr_text(),
            "Failed to listen on 127.0.0.1:" + std::to_string(first.port()) +
                ": Address already in use\nFailed to start server\n");
  EXPECT_EQ(first.put("only:first", "abc").status, 200);
  // If two servers shared the port, the kernel would spread new connections over both, and some of
  // these reads would miss a key that only the first one holds.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first.get("/hash/only:first").status, 200);
}

// Every descriptor of the service is close-on-exec: a program it runs
// inherits only 0, 1 and 2, never a client's socket or a store file.
TEST(HttpDescriptors, ChildrenInheritOnlyTheStandardDescriptors) {
  ServerProcess server;
  const fs::path bin = server.tmp().parent_path() / "stand-in-bin";
  const fs::path listing = server.tmp().parent_path() / "tar-descriptors.txt";
  fs::create_directories(bin);
  // What a program run in its place holds: ls lists its own descriptors
  // (the directory it reads and the shell's script are left out below).
  write_file(bin / "tar", "#!/bin/sh\nexec ls -l /proc/self/fd > " + listing.string() + "\n");
  fs::permissions(bin / "tar", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  server.environment["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  ASSERT_TRUE(server.start()) << server.stderr_text();

  HttpConnection idle(server.port());
  ASSERT_EQ(idle.request("GET", "/").status, 200);
  HttpConnection uploading(server.port());
  ASSERT_TRUE(uploading.send_raw("PUT /test-token/partial:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                                 std::string(50000, 'p')));
  ArchiveMaker maker;
  const fs::path source = maker.source("archive");
  write_file(source / "abc", "abc");
  EXPECT_EQ(server.put("archive:1", maker.tgz("a.tgz", source, {"abc"}), "filename=a.tgz").status, 200);

  // The server's own descriptors, seen from outside.
  int inherited = 0;
  std::string open;
  const fs::path fdinfo = "/proc/" + std::to_string(server.pid()) + "/fdinfo";
  for (const auto& entry : fs::directory_iterator(fdinfo)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::ifstream file(entry.path());
    const std::string info((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t flags = info.find("flags:");
    // A descriptor closed since the listing is gone.
    if (flags == std::string::npos) continue;
    // The kernel prints the flags in octal, hence base 8. The six characters of "flags:" are
    // skipped here, and stoul passes over the blank space after them.
    const unsigned long bits = std::stoul(info.substr(flags + 6), nullptr, 8);
    if ((bits & O_CLOEXEC) == 0) {
      ++inherited;
      std::error_code ignored;
      open += std::to_string(fd) + " -> " +
              fs::read_symlink("/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd), ignored)
                  .string() + "; ";
    }
  }
  EXPECT_EQ(inherited, 0) << "descriptors without close-on-exec: " << open;

  if (!fs::exists(listing)) {
    std::cout << "the archive hash ran no tar: the stand-in's view is not checked" << std::endl;
    return;
  }
  std::string beyond;
  std::istringstream lines(read_file(listing));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t arrow = line.find(" -> ");
    // A line with an arrow has at least four characters, so the substr cannot start before the
    // line. Lines without one, such as the total that ls prints first, name no descriptor.
    if (arrow == std::string::npos || line.substr(line.size() - 4) == "/tar" ||
        line.find(" -> /proc/") != std::string::npos) {
      continue;
    }
    // In a line that ends in "12:00 3 -> /dev/null", `arrow` is the blank after the 3. The search
    // backwards from the 3 finds the blank before it, and one further is the number itself.
    const std::size_t number = line.rfind(' ', arrow - 1) + 1;
    if (std::stoi(line.substr(number, arrow - number)) > 2) beyond += line.substr(number) + "; ";
  }
  EXPECT_EQ(beyond, "") << "descriptors a child inherited";
}

// ---- the graceful stop ----

TEST(HttpStop, UploadInFlightFinishesNewConnectionsAreRefusedExitIsZero) {
  ServerProcess server;
  // Far beyond the waits below, so that only the stop closes the idle one.
  server.environment["CRATEWARD_TEST_KEEP_ALIVE_MS"] = "60000";
  ASSERT_TRUE(server.start()) << server.stderr_text();
  constexpr std::size_t size = 64 << 20;
  const std::string piece(1 << 20, 'u');
  std::string whole;
  for (std::size_t i = 0; i < size / piece.size(); ++i) whole += piece;
  HttpConnection idle(server.port());
  ASSERT_EQ(idle.request("GET", "/").status, 200);
  HttpConnection upload(server.port());
  // Only the first 32 of 64 MiB are sent, so the upload cannot be complete when the signal comes,
  // however fast the server reads.
  ASSERT_TRUE(upload.send_raw("PUT /test-token/stop:1 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(size) + "\r\n\r\n" + whole.substr(0, size / 2)));
  server.send_signal(SIGTERM);
  // Idle connections are closed at once; new ones are refused.
  EXPECT_TRUE(idle.closed_by_peer(5000));
  bool refused = false;
  // The signal takes effect some time after it is sent, so connections may still succeed at first.
  // Up to 500 tries with 10 ms between them give it about 5 s.
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = !HttpConnection(server.port()).connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused) << "a connection after the signal";
  ASSERT_TRUE(upload.send_raw(whole.substr(size / 2)));
  HttpResponse res = upload.read_response();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, digest_text(whole));
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(30)), 0);
  EXPECT_NE(server.stdout_text().find("Server stopped."), std::string::npos) << server.stdout_text();

  // The server is started again from the same object: an upload that was answered 200 during the
  // stop must still be there, under its key and as a whole file.
  ASSERT_TRUE(server.start()) << server.stderr_text();
  EXPECT_EQ(server.get("/hash/stop:1").body, digest_text(whole));
  EXPECT_EQ(std::filesystem::file_size(server.store() / res.body), size);
}

TEST(HttpStop, UploadStillRunningAtTheDeadlineLeavesNothing) {
  ServerProcess server;
  server.environment["CRATEWARD_TEST_STOP_MS"] = "300";
  ASSERT_TRUE(server.start()) << server.stderr_text();
  HttpConnection upload(server.port());
  ASSERT_TRUE(upload.send_raw("PUT /test-token/cut:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
                              std::string(1 << 20, 'c')));
  // The upload file exists before the signal.
  for (int i = 0; i < 500 && server.store_files("temp_").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.store_files("temp_").size(), 1u);
  server.send_signal(SIGTERM);
  EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(20)), 0);
  EXPECT_TRUE(upload.closed_by_peer(1000));
  EXPECT_EQ(server.store_files("temp_"), std::vector<std::string>{});
  EXPECT_NE(server.stdout_text().find("Server stopped."), std::string::npos);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  EXPECT_EQ(server.get("/hash/cut:1").status, 404);
}

TEST(HttpStop, SecondSignalEndsTheProcessAtOnce) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  HttpConnection upload(server.port());
  ASSERT_TRUE(upload.send_raw("PUT /test-token/second:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx"));
  // The signal must meet an upload in progress; without one the server could stop at once and the
  // second signal would find no process.
  for (int i = 0; i < 500 && server.store_files("temp_").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.send_signal(SIGINT);
  // Still waiting for the upload (the stop time is 30 s).
  EXPECT_FALSE(upload.closed_by_peer(300));
  EXPECT_TRUE(server.running());
  server.send_signal(SIGINT);
  // 128 + SIGINT is 130, the status shells give for an end by that signal, unlike the 0 of a
  // graceful stop. The 5 s are far below the 30 s stop time, so the wait for the upload must have
  // been cut short.
  EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(5)), 128 + SIGINT);
}

}  // namespace
}  // namespace crateward::testing
