// The HTTP layer seen over real HTTP against the real binary: byte ranges,
// uncompressed answers, keep-alive, compressed bodies, early answers, bodies
// nobody reads, framing, deadlines, limits, pipelining, the listening socket,
// inherited descriptors and the graceful stop.
#include <gtest/gtest.h>

#include "http_message.h"
#include "robustness_support.h"

namespace crateward::testing {
namespace {

const std::string page = "<html><body><h1>crateward Template Registry</h1></body></html>";

class HttpLayer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.stderr_text(); }
  ServerProcess server;
};

struct SingleRange {
  const char* header;
  int status;
  std::string body;
  const char* content_range;
};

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
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string expected = "--" + boundary + "\r\nContent-Type: text/html\r\nContent-Range: bytes 0-1/62\r\n\r\n" +
                               page.substr(0, 2) + "\r\n--" + boundary +
                               "\r\nContent-Type: text/html\r\nContent-Range: bytes 10-12/62\r\n\r\n" +
                               page.substr(10, 3) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(res.body, expected);
  EXPECT_EQ(res.header("Content-Length"), std::to_string(expected.size()));
}

TEST_F(HttpLayer, RangesApplyOnlyToSuccessfulAnswers) {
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

TEST_F(HttpLayer, KeepAliveServesOneHundredRequestsPerConnection) {
  HttpConnection connection(server.port());
  for (int i = 1; i <= 100; ++i) {
    HttpResponse res = connection.request("GET", "/");
    ASSERT_EQ(res.body, page) << "request " << i;
    if (i < 100) { EXPECT_EQ(res.header("Keep-Alive"), "timeout=5, max=100") << "request " << i; }
    if (i == 100) { EXPECT_EQ(res.header("Connection"), "close"); }
  }
  EXPECT_TRUE(connection.closed_by_peer());
}

TEST_F(HttpLayer, CompressedUploadBodiesAreRefused) {
  for (const char* encoding : {"gzip", "deflate", "br"}) {
    HttpConnection connection(server.port());
    HttpResponse res = connection.request("PUT", "/test-token/a:b", "not really compressed",
                                          {{"Content-Encoding", encoding}});
    EXPECT_EQ(res.status, 415) << encoding;
  }
  EXPECT_EQ(server.get("/dir").body, "");
  EXPECT_EQ(server.store_files(), std::vector<std::string>{"index.db"});
}

TEST_F(HttpLayer, RefusedUploadWithExpectIsAnsweredBeforeTheBody) {
  HttpConnection connection(server.port());
  ASSERT_TRUE(connection.send_raw(
      "PUT /wrong-token/a:b HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n"));
  HttpResponse res = connection.read_response(false, true);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "Invalid write token");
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
  EXPECT_EQ(res.body, "4952883123889572249");
}

TEST_F(HttpLayer, RefusedBodyThatLooksLikeARequestIsNotServed) {
  const std::string smuggled = "GET /hash/x:y HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* target : {"/wrong-token/a:b", "/test-token/nokey", "/single"}) {
    HttpConnection connection(server.port());
    HttpResponse res = connection.request("PUT", target, smuggled);
    EXPECT_TRUE(res.status == 403 || res.status == 400 || res.status == 404) << target << " " << res.status;
    HttpResponse next = connection.request("GET", "/");
    EXPECT_EQ(next.body, page) << target;
  }
}

TEST_F(HttpLayer, OversizedFormBodiesGet413) {
  const std::string big(http::form_body_limit + 1, 'x');
  const HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  for (const char* target : {"/test-token/a:b", "/wrong/a:b", "/"}) {
    HttpConnection connection(server.port());
    HttpResponse res = connection.request(target[1] == '\0' ? "POST" : "PUT", target, big, form);
    EXPECT_EQ(res.status, 413) << target;
    EXPECT_EQ(connection.request("GET", "/").body, page) << target;
  }
  EXPECT_EQ(server.put("a:b", std::string(http::form_body_limit, 'x'), "", form).status, 200);
  EXPECT_EQ(server.store_files("temp_"), std::vector<std::string>{});
}

}  // namespace
}  // namespace crateward::testing
