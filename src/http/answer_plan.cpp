#include "http/answer_plan.h"

#include "http/http_caching.h"
#include "util/random.h"
#include "util/string_utils.h"

namespace crateward::http {

namespace {

std::string make_boundary() {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string boundary = "crateward-";
  for (int i = 0; i < 16; ++i) boundary += alphabet[utils::random_u64() % (sizeof(alphabet) - 1)];
  return boundary;
}

std::string content_range(const ByteRange& range, std::uint64_t length) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(length);
}

// A streamed body is made once, front to back: ranges that reach back into
// an earlier one would need it made again.
bool ranges_only_move_forward(const std::vector<ByteRange>& ranges) {
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first <= ranges[i - 1].last) return false;
  }
  return true;
}

}  // namespace

BodyPlan whole_body(std::uint64_t length) {
  BodyPlan plan;
  if (length > 0) plan.segments.push_back({"", 0, length, false});
  plan.size = length;
  return plan;
}

// Applies a Range header to a 2xx answer to GET or HEAD.
BodyPlan plan_body(const Request& request, Response& response) {
  const std::uint64_t length = response.body_size();
  const bool rangeable = (request.method == "GET" || request.method == "HEAD") && response.status >= 200 &&
                         response.status <= 299 && request.has_header("Range");
  if (!rangeable) return whole_body(length);
  // A Range under an If-Range that no longer holds gets the whole content.
  if (request.has_header("If-Range") && !if_range_matches(request.header("If-Range"), response.header("ETag"))) {
    return whole_body(length);
  }
  const RangeRequest ranges = resolve_ranges(request.header("Range"), length);
  if (ranges.kind == RangeRequest::Kind::ignored) return whole_body(length);
  if (ranges.kind == RangeRequest::Kind::unsatisfiable) {
    response.status = 416;
    response.body = std::string();
    response.headers.erase("Content-Range");
    response.headers.emplace("Content-Range", "bytes */" + std::to_string(length));
    return whole_body(0);
  }
  const auto* stream = std::get_if<StreamBody>(&response.body);
  if (stream && !stream->produce_range && !ranges_only_move_forward(ranges.ranges)) {
    return whole_body(length);
  }
  response.status = 206;
  BodyPlan plan;
  if (ranges.ranges.size() == 1) {
    const ByteRange& range = ranges.ranges.front();
    response.headers.emplace("Content-Range", content_range(range, length));
    plan.segments.push_back({"", range.first, range.last - range.first + 1, false});
  } else {
    const std::string content_type = response.header("Content-Type");
    const std::string boundary = make_boundary();
    for (const auto& range : ranges.ranges) {
      std::string head = "--" + boundary + "\r\n";
      if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
      head += "Content-Range: " + content_range(range, length) + "\r\n\r\n";
      plan.segments.push_back({head, 0, head.size(), true});
      plan.segments.push_back({"", range.first, range.last - range.first + 1, false});
      plan.segments.push_back({"\r\n", 0, 2, true});
    }
    const std::string tail = "--" + boundary + "--\r\n";
    plan.segments.push_back({tail, 0, tail.size(), true});
    response.headers.erase("Content-Type");
    response.headers.emplace("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  for (const auto& segment : plan.segments) plan.size += segment.size;
  return plan;
}

std::string answer_head(const Response& response, std::uint64_t length, bool keep_alive, const Limits& limits) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (utils::iequals(name, "Content-Length") || utils::iequals(name, "Connection") || utils::iequals(name, "Keep-Alive") ||
        utils::iequals(name, "Date")) {
      continue;
    }
    head += name + ": " + value + "\r\n";
  }
  head += "Date: " + current_date() + "\r\n";
  if (!limits.server_name.empty()) head += "Server: " + limits.server_name + "\r\n";
  if (response.status == 304) {
    // No content follows; a length, when given, is that of the full answer.
    const std::string full = response.header("Content-Length");
    if (!full.empty()) head += "Content-Length: " + full + "\r\n";
  } else {
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (keep_alive) {
    const auto seconds = (limits.keep_alive_time.count() + 999) / 1000;
    head += "Keep-Alive: timeout=" + std::to_string(seconds) +
            ", max=" + std::to_string(limits.max_requests_per_connection) + "\r\n";
  } else {
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace crateward::http
