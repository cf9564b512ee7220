// The planning of answers, in-process: which bytes a Range header selects,
// the multipart/byteranges framing, and the text of the answer's head.
#include <gtest/gtest.h>

#include <string>

#include "http/answer_plan.h"

namespace crateward::testing {
namespace {

using http::BodyPlan;
using http::Request;
using http::Response;

// Each byte is the digit of its own offset, so a wrong range shows at once in the body.
const std::string content = "0123456789";

// An empty `range` leaves the header out instead of sending one without a value.
Request get(const std::string& range, const std::string& method = "GET") {
  Request request;
  request.method = method;
  request.target = request.path = "/a";
  if (!range.empty()) request.headers.emplace("Range", range);
  return request;
}

// The ETag is what the If-Range rows are held against: "e1" matches it and "other" does not.
Response text_answer() {
  Response response;
  response.set_text(200, content, "text/plain");
  response.headers.emplace("ETag", "\"e1\"");
  return response;
}

// The body the plan sends for `content`.
std::string assembled(const BodyPlan& plan) {
  std::string body;
  for (const auto& segment : plan.segments) {
    body += segment.literal ? segment.text : content.substr(segment.offset, segment.size);
  }
  return body;
}

// Each row checks what plan_body writes into the response, then the size and bytes of the plan. Of
// ten bytes, bytes=-3 takes offsets 7 to 9, bytes=5-100 is cut at offset 9, and bytes=20- starts
// past the end, so it gives 416 and no body.
TEST(PlanBody, SelectsTheRangesAClientAskedFor) {
  struct Case {
    std::string method, range, if_range;
    int status;
    std::string content_range, body;
  };
  const Case cases[] = {
      {"GET", "", "", 200, "", content},
      {"GET", "bytes=0-4", "", 206, "bytes 0-4/10", "01234"},
      {"GET", "bytes=-3", "", 206, "bytes 7-9/10", "789"},
      {"GET", "bytes=8-", "", 206, "bytes 8-9/10", "89"},
      {"GET", "bytes=5-100", "", 206, "bytes 5-9/10", "56789"},
      {"HEAD", "bytes=0-0", "", 206, "bytes 0-0/10", "0"},
      {"GET", "bytes=20-", "", 416, "bytes */10", ""},
      {"GET", "items=0-4", "", 200, "", content},        // another unit is ignored
      {"GET", "bytes=0-4", "\"e1\"", 206, "bytes 0-4/10", "01234"},
      {"GET", "bytes=0-4", "\"other\"", 200, "", content},  // If-Range no longer holds
      {"POST", "bytes=0-4", "", 200, "", content},
  };
  for (const auto& c : cases) {
    Request request = get(c.range, c.method);
    if (!c.if_range.empty()) request.headers.emplace("If-Range", c.if_range);
    // plan_body changes the response it is given, so each row needs a fresh one.
    Response response = text_answer();
    const BodyPlan plan = http::plan_body(request, response);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.range;
    EXPECT_EQ(response.header("Content-Range"), c.content_range) << c.range;
    // The plan carries its size as a number of its own, so it is checked apart from the bytes.
    EXPECT_EQ(plan.size, c.body.size()) << c.range;
    EXPECT_EQ(assembled(plan), c.body) << c.range;
  }
}

// The boundary differs from answer to answer, so it is read from Content-Type and the expected
// body is built around it: one part for each range, then the closing line with two more hyphens.
TEST(PlanBody, SeveralRangesGoAsMultipartByteranges) {
  Request request = get("bytes=0-1,5-5");
  Response response = text_answer();
  const BodyPlan plan = http::plan_body(request, response);
  ASSERT_EQ(response.status, 206);
  const std::string type = response.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string boundary = type.substr(prefix.size());
  // The 10 bytes of "crateward-" and 16 more.
  EXPECT_EQ(boundary.size(), 26u);
  EXPECT_EQ(boundary.rfind("crateward-", 0), 0u);
  const std::string expected = "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01\r\n"
                               "--" + boundary + "\r\nContent-Type: text/plain\r\nContent-Range: bytes 5-5/10\r\n\r\n5\r\n"
                               "--" + boundary + "--\r\n";
  EXPECT_EQ(assembled(plan), expected);
  EXPECT_EQ(plan.size, expected.size());
  // The ranges stand in the parts, so the head of the answer names none.
  EXPECT_EQ(response.header("Content-Range"), "");
  // A boundary is drawn afresh for each answer.
  Response again = text_answer();
  // The plan itself is not needed here, only the Content-Type that the call sets.
  http::plan_body(request, again);
  EXPECT_NE(again.header("Content-Type"), type);
}

TEST(AnswerHead, AddsLengthDateAndPersistence) {
  http::Limits limits;
  // 4.5 seconds is no whole number; the rows expect it rounded up to timeout=5.
  limits.keep_alive_time = std::chrono::milliseconds(4500);
  limits.max_requests_per_connection = 7;
  struct Case {
    int status;
    bool keep_alive;
    std::uint64_t length;
    std::string first_line, length_line, persistence_line;
  };
  const Case cases[] = {
      {200, true, 10, "HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "Keep-Alive: timeout=5, max=7\r\n"},
      {206, false, 3, "HTTP/1.1 206 Partial Content\r\n", "Content-Length: 3\r\n", "Connection: close\r\n"},
      {404, true, 0, "HTTP/1.1 404 Not Found\r\n", "Content-Length: 0\r\n", "Keep-Alive: timeout=5, max=7\r\n"},
      // No content follows a 304; the length given is that of the full answer.
      {304, true, 0, "HTTP/1.1 304 Not Modified\r\n", "Content-Length: 42\r\n", "Keep-Alive: timeout=5, max=7\r\n"},
  };
  for (const auto& c : cases) {
    Response response;
    response.status = c.status;
    response.headers.emplace("X-Kept", "yes");
    // 42 differs from each length passed in, so the head shows which of the two it took: the 304
    // row keeps 42, the others replace it.
    response.headers.emplace("Content-Length", "42");
    // This value and the Date below must give way to those that answer_head sets, while X-Kept
    // must stay.
    response.headers.emplace("Connection", "upgrade");
    response.headers.emplace("Date", "yesterday");
    const std::string head = http::answer_head(response, c.length, c.keep_alive, limits);
    EXPECT_EQ(head.rfind(c.first_line, 0), 0u) << head;
    EXPECT_NE(head.find("\r\nX-Kept: yes\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\n" + c.length_line), std::string::npos) << head;
    EXPECT_NE(head.find("\r\n" + c.persistence_line), std::string::npos) << head;
    EXPECT_EQ(head.find("yesterday"), std::string::npos) << head;
    EXPECT_EQ(head.find("upgrade"), std::string::npos) << head;
    // The first and last occurrence are the same, so the header appears once.
    EXPECT_EQ(head.find("Content-Length:"), head.rfind("Content-Length:")) << head;
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
    // The blank line must close the head, since the body follows it directly.
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << head;
  }
}

}  // namespace
}  // namespace crateward::testing
