// HTTP/1.1 as RFC 9112 and RFC 9110 require it, read from the wire with raw
// sockets: the Host rules, absolute-form targets, what a 1.0 request may
// carry and be sent, a range set with some satisfiable ranges, the reason
// phrase of each status and a Date on every answer.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>

#include "digests.h"
#include "known_values.h"
#include "printable.h"
#include "server_process.h"

namespace crateward::testing {
namespace {

// The reason phrases of RFC 9110, section 15, for the statuses the service
// sends.
const std::map<int, std::string> rfc_reason = {
    {100, "Continue"},          {200, "OK"},
    {206, "Partial Content"},   {304, "Not Modified"},
    {400, "Bad Request"},       {403, "Forbidden"},
    {404, "Not Found"},         {409, "Conflict"},
    {413, "Content Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
    {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
    {503, "Service Unavailable"},
};

bool standard_reason(int status, const std::string& reason) {
  auto it = rfc_reason.find(status);
  return it != rfc_reason.end() && it->second == reason;
}

// The seconds since the epoch of an IMF-fixdate, read with strptime and
// timegm; -1 when the text is not one.
std::time_t parse_imf_fixdate(const std::string& text) {
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0' || text.size() != 29) return -1;
  return ::timegm(&parts);
}

// Checks the status line and the Date of one answer read from the wire.
void expect_standard_head(const HttpResponse& res, const std::string& what) {
  const std::string prefix = "HTTP/1.1 " + std::to_string(res.status) + " ";
  ASSERT_EQ(res.status_line.rfind(prefix, 0), 0u) << what << ": " << res.status_line;
  const std::string reason = res.status_line.substr(prefix.size());
  EXPECT_TRUE(standard_reason(res.status, reason)) << what << ": " << res.status_line;
  if (res.status < 200) return;  // an interim answer needs no Date
  const std::time_t date = parse_imf_fixdate(res.header("Date"));
  EXPECT_NE(date, -1) << what << ": Date \"" << res.header("Date") << "\"";
  EXPECT_LT(std::abs(std::difftime(date, std::time(nullptr))), 300.0) << what << ": " << res.header("Date");
}

class HttpConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << server.stderr_text();
    content = random_bytes(2048, 22);
    hash = server.put("k:1", content).body;
    ASSERT_EQ(hash, digest_text(content));
  }
  ServerProcess server;
  std::string content, hash;
};

struct WireCase {
  std::string request;
  int status;
  std::string body;     // expected when not empty
  bool closes = false;  // the answer ends the connection
};

TEST_F(HttpConformance, HostTargetFormsAndVersionsFollowRfc9112) {
  const std::string port = std::to_string(server.port());
  const std::string page = known::index_page;
  const std::string put_abc = "Content-Length: 3\r\n\r\nabc";
  std::string many_headers;  // over 64 KiB in all
  for (int i = 0; i < 7000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  const std::vector<WireCase> cases = {
      // RFC 9112, 3.2: one valid Host; a 1.1 request may not leave it out.
      {"GET / HTTP/1.1\r\n\r\n", 400, "", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "", true},
      {"GET / HTTP/1.1\r\nHost: a b/c@d\r\n\r\n", 400, "", true},
      {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", 400, "", true},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, "", true},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400, "", true},
      {"GET / HTTP/1.0\r\n\r\n", 200, page, true},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", 200, page},
      {"GET / HTTP/1.1\r\nHost: [::1]:8123\r\n\r\n", 200, page},
      {"GET / HTTP/1.1\r\nHost: xn--bcher-kva.example:80\r\n\r\n", 200, page},
      // RFC 9112, 3.2.2: an absolute-form target is accepted; its path and
      // query are used, whatever the Host says.
      {"GET http://127.0.0.1:" + port + "/hash/k:1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 200, hash},
      {"GET HTTP://elsewhere.example/hash/k%3A1?x=1 HTTP/1.1\r\nHost: other\r\n\r\n", 200, hash},
      {"GET http://elsewhere.example HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n", 200, page},
      // RFC 9112, 6.1: Transfer-Encoding in 1.0 is faulty framing.
      {"PUT /test-token/te10:1 HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, "", true},
      // RFC 9110, 15.2: no interim answer to a 1.0 client; the body is read
      // all the same.
      {"PUT /test-token/ex10:1 HTTP/1.0\r\nExpect: 100-continue\r\n" + put_abc, 200, digest_text("abc"), true},
      {"PUT /test-token/ex11:1 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + put_abc, 100, ""},
      // Other statuses the service sends, for their reason phrases.
      {"GET /hash/k:1 HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"" + hash + "\"\r\n\r\n", 304, ""},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, ""},
      {"PUT /wrong-token/a:1 HTTP/1.1\r\nHost: x\r\n" + put_abc, 403, "Invalid write token"},
      {"PUT /test-token/a:1 HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n" + put_abc, 415, ""},
      {"PUT /test-token/f:1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 9000\r\n\r\n" + std::string(9000, 'f'), 413, ""},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, "", true},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", 431, "", true},
      // RFC 9110, 5.1: a field name is a token, and NUL is no token character.
      {std::string("GET / HTTP/1.1\r\nHost: x\r\nNa") + '\0' + "me: v\r\n\r\n", 400, "", true},
      {std::string("G") + '\0' + "T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"GET /object/k:1 HTTP/1.1\r\nHost: x\r\nRange: bytes=3000-4000\r\n\r\n", 416, ""},
  };
  for (const auto& c : cases) {
    const std::string what = printable(c.request, 100);
    HttpConnection connection(server.port());
    ASSERT_TRUE(connection.send_raw(c.request)) << what;
    const bool head = c.request.rfind("HEAD ", 0) == 0;
    const HttpResponse res = connection.read_response(head, c.status == 100);
    ASSERT_TRUE(res.ok) << what;
    EXPECT_EQ(res.status, c.status) << what;
    expect_standard_head(res, what);
    if (!c.body.empty()) { EXPECT_EQ(res.body, c.body) << what; }
    if (c.status == 100) {
      const HttpResponse final_answer = connection.read_response();
      EXPECT_EQ(final_answer.status, 200) << what;
      expect_standard_head(final_answer, what);
      continue;
    }
    if (c.closes) {
      EXPECT_EQ(res.header("Connection"), "close") << what;
      EXPECT_TRUE(connection.closed_by_peer(10000)) << what;
    }
  }
  EXPECT_EQ(server.get("/hash/te10:1").status, 404) << "a 1.0 request with Transfer-Encoding stored its body";
  EXPECT_EQ(server.get("/hash/ex10:1").body, digest_text("abc"));
}

// RFC 9110, 14.2: a range set is satisfiable when any of its ranges is; the
// answer holds the satisfiable ones.
TEST_F(HttpConformance, RangeSetWithSomeSatisfiableRangesGetsThoseRanges) {
  HttpResponse one = server.get("/object/k:1", {{"Range", "bytes=0-0,2148-2248"}});
  expect_standard_head(one, "one satisfiable range");
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.header("Content-Range"), "bytes 0-0/2048");
  EXPECT_EQ(one.body, content.substr(0, 1));

  HttpResponse two = server.get("/object/k:1", {{"Range", "bytes=5-9,3000-,2040-"}});
  expect_standard_head(two, "two satisfiable ranges");
  ASSERT_EQ(two.status, 206);
  const std::string type = two.header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string part_type = "Content-Type: application/octet-stream\r\n";
  const std::string expected = "--" + boundary + "\r\n" + part_type + "Content-Range: bytes 5-9/2048\r\n\r\n" +
                               content.substr(5, 5) + "\r\n--" + boundary + "\r\n" + part_type +
                               "Content-Range: bytes 2040-2047/2048\r\n\r\n" + content.substr(2040) + "\r\n--" +
                               boundary + "--\r\n";
  EXPECT_EQ(two.body, expected);

  HttpResponse none = server.get("/object/k:1", {{"Range", "bytes=2048-,3000-3001"}});
  expect_standard_head(none, "no satisfiable range");
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.header("Content-Range"), "bytes */2048");
}

}  // namespace
}  // namespace crateward::testing
