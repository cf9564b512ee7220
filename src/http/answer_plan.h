// The planning of an answer before it goes out: which bytes of the content
// a Range header selects (one range, or several as multipart/byteranges),
// and the text of the answer's head.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/http_message.h"
#include "http/limits.h"

namespace crateward::http {

// One piece of an answer's body: literal text or a span of the content.
struct Segment {
  std::string text;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool literal = false;
};

// The body of an answer as it goes out: the whole content, or the ranges a
// request asked for.
struct BodyPlan {
  std::vector<Segment> segments;
  std::uint64_t size = 0;
};

// The whole content of `length` bytes as one segment (none when empty).
BodyPlan whole_body(std::uint64_t length);

// Applies a Range header to a 2xx answer to GET or HEAD: the status becomes
// 206 (or 416), Content-Range and, for several ranges, Content-Type are set.
BodyPlan plan_body(const Request& request, Response& response);

// The status line and header lines of `response` with a body of `length`
// bytes, Date, Content-Length and the connection's persistence added.
std::string answer_head(const Response& response, std::uint64_t length, bool keep_alive, const Limits& limits);

}  // namespace crateward::http
