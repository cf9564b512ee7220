/*
 * Turns a response into a list of body segments with their total size, and into the text of its
 * head. The planner settles which ranges apply and falls back to the whole content when the Range
 * header is absent, ignored or overruled. When ranges do apply, or cannot be satisfied, it
 * rewrites the response's status and headers in place. The head copies that status and those
 * headers, so it has to be made after the plan, with the plan's size as its length.
 */
#include "http/answer_plan.h"

#include <charconv>
#include <string_view>

#include "http/http_caching.h"
#include "util/random.h"
#include "util/string_utils.h"

namespace crateward::http {

namespace {

// Room for a head of the usual size with its cache fields.
constexpr std::size_t head_reserve = 512;

std::string make_boundary() {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string boundary = "crateward-";
  // sizeof counts the terminating NUL, so one is taken off to keep it out of the boundary; the
  // index runs from 0 to 61.
  for (int i = 0; i < 16; ++i) boundary += alphabet[utils::random_u64() % (sizeof(alphabet) - 1)];
  return boundary;
}

void append_number(std::string& out, std::uint64_t number) {
  // The largest 64-bit number has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

std::string content_range(const ByteRange& range, std::uint64_t length) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(length);
}

// A streamed body is made once, front to back: ranges that reach back into
// an earlier one would need it made again.
bool ranges_only_move_forward(const std::vector<ByteRange>& ranges) {
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    // Both ends are inclusive: 0-9 then 10-19 passes, 0-9 then 5-14 fails because 5 is not past 9.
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
  // Read before anything below replaces the body, because a 416 answer still has to state the full
  // length after its content is dropped.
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
    // emplace does not overwrite an entry, so an earlier value has to go first.
    response.headers.erase("Content-Range");
    response.headers.emplace("Content-Range", "bytes */" + std::to_string(length));
    return whole_body(0);
  }
  const auto* stream = std::get_if<StreamBody>(&response.body);
  // A stream with produce_range can start at each range by itself; one without it gets the whole
  // content instead when its ranges overlap or go backwards.
  if (stream && !stream->produce_range && !ranges_only_move_forward(ranges.ranges)) {
    return whole_body(length);
  }
  response.status = 206;
  BodyPlan plan;
  if (ranges.ranges.size() == 1) {
    const ByteRange& range = ranges.ranges.front();
    response.headers.emplace("Content-Range", content_range(range, length));
    // The last position is part of the range, hence the + 1: bytes 0-499 make 500.
    plan.segments.push_back({"", range.first, range.last - range.first + 1, false});
  } else {
    // Taken now because the response's own Content-Type is replaced below; the original type moves
    // into the head of each part.
    const std::string content_type = response.header("Content-Type");
    const std::string boundary = make_boundary();
    for (const auto& range : ranges.ranges) {
      std::string head = "--" + boundary + "\r\n";
      if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
      head += "Content-Range: " + content_range(range, length) + "\r\n\r\n";
      // Each range adds three segments: its part head, its span of the content and a line end.
      // With the closing boundary, two ranges make seven segments.
      plan.segments.push_back({head, 0, head.size(), true});
      plan.segments.push_back({"", range.first, range.last - range.first + 1, false});
      plan.segments.push_back({"\r\n", 0, 2, true});
    }
    const std::string tail = "--" + boundary + "--\r\n";
    plan.segments.push_back({tail, 0, tail.size(), true});
    response.headers.erase("Content-Type");
    response.headers.emplace("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  // The size counts part heads, line ends and the closing boundary as well as the content, so it
  // can exceed the sum of the ranges.
  for (const auto& segment : plan.segments) plan.size += segment.size;
  return plan;
}

// Written into one buffer sized for the usual head, since every answer
// makes one.
std::string answer_head(const Response& response, std::uint64_t length, bool keep_alive, const Limits& limits) {
  std::string head;
  head.reserve(head_reserve);
  head.append("HTTP/1.1 ");
  append_number(head, static_cast<std::uint64_t>(response.status));
  head.append(" ").append(reason_phrase(response.status)).append("\r\n");
  for (const auto& [name, value] : response.headers) {
    // These fields are written below from the actual length, clock and connection state; copying
    // them here as well could send two that disagree.
    if (utils::iequals(name, "Content-Length") || utils::iequals(name, "Connection") || utils::iequals(name, "Keep-Alive") ||
        utils::iequals(name, "Date")) {
      continue;
    }
    append_field(head, name, value);
  }
  append_field(head, "Date", current_date());
  if (!limits.server_name.empty()) append_field(head, "Server", limits.server_name);
  if (response.status == 304) {
    // No content follows; a length, when given, is that of the full answer.
    const std::string full = response.header("Content-Length");
    if (!full.empty()) append_field(head, "Content-Length", full);
  } else {
    head.append("Content-Length: ");
    append_number(head, length);
    head.append("\r\n");
  }
  if (keep_alive) {
    head.append("Keep-Alive: timeout=");
    // Rounds up to whole seconds, so 1500 milliseconds is announced as 2 and a short time is not
    // announced as 0.
    append_number(head, static_cast<std::uint64_t>((limits.keep_alive_time.count() + 999) / 1000));
    head.append(", max=");
    append_number(head, static_cast<std::uint64_t>(limits.max_requests_per_connection));
    head.append("\r\n");
  } else {
    head.append("Connection: close\r\n");
  }
  head.append("\r\n");
  return head;
}

}  // namespace crateward::http
