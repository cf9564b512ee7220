/*
 * Examines a request head in two passes. The scanner runs while bytes arrive and keeps its
 * position and first-line state between calls, so one scanner serves one head and must see the
 * same bytes again at the same indices. Once it reports a length, the second pass reads that
 * complete head line by line and extracts the framing. Both report a refusal as a nonzero HTTP
 * status.
 */
#include "http/head_check.h"

#include <cctype>
#include <cstring>
#include <string>

#include "util/string_utils.h"

namespace crateward::http {

bool is_token_char(char c) {
  // strchr finds the terminating NUL too, which is no token character.
  return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

HeadCheck HeadScanner::scan(const char* data, std::size_t size) {
  for (; scanned < size; ++scanned) {
    const char c = data[scanned];
    if (c == '\n') {
      if (scanned == 0 || data[scanned - 1] != '\r') return {400};
      if (!first_line_done && !first_line_ends(scanned - 1)) return {check.status};
      first_line_done = true;
      // The distance includes the CR, hence the + 1: with a limit of 100, a line of 100 characters
      // puts its LF at distance 101 and passes.
      if (scanned - line_start > limits.max_line_bytes + 1) return {400};
      // A distance of 1 means that just the CR stands before this LF: the empty line that ends the
      // head.
      if (scanned - line_start == 1 && line_start > 0) return {0, scanned + 1};
      line_start = scanned + 1;
      continue;
    }
    if (!first_line_done && !first_line_byte(c)) return {check.status};
    // Refuses an overlong line without waiting for its LF, which might never arrive.
    if (first_line_done && scanned - line_start > limits.max_line_bytes + 1) return {400};
    // A head of exactly the limit passes, since its final LF has returned above; another byte in
    // that last place leaves no room for the end.
    if (scanned + 1 >= limits.max_head_bytes) return {431};
  }
  return {};
}

// A method is a token (other bytes, a TLS greeting say, are no HTTP); the
// target may not grow past its limit.
bool HeadScanner::first_line_byte(char c) {
  if (spaces == 0) {
    // A space as the very first byte falls through to the token check and is refused, so the
    // method cannot be empty.
    if (c == ' ' && scanned > 0) return ++spaces, target_start = scanned + 1, true;
    if (!is_token_char(c)) return check.status = 400, false;
    return true;
  }
  if (spaces == 1 && c == ' ') return ++spaces, true;
  // With a limit of 8, offsets 0 to 7 hold the target and offset 8 may only be the space that ends
  // it.
  if (spaces == 1 && scanned - target_start >= limits.max_target_bytes) return check.status = 414, false;
  return true;
}

bool HeadScanner::first_line_ends(std::size_t) {
  if (spaces == 0) return check.status = 400, false;
  return true;
}

HeadCheck check_head(std::string_view head, const Limits& limits) {
  HeadCheck check;
  check.length = head.size();
  for (std::size_t i = 0; i < head.size(); ++i) {
    const bool cr = head[i] == '\r', lf = head[i] == '\n';
    if ((cr && (i + 1 >= head.size() || head[i + 1] != '\n')) || (lf && (i == 0 || head[i - 1] != '\r'))) {
      return {400};
    }
  }
  int lengths = 0, encodings = 0;
  std::size_t start = head.find("\r\n") + 2;
  // The last two bytes are the empty line's CRLF; reading it as a field would refuse every head
  // for its missing colon. The head must therefore end in that empty line.
  while (start < head.size() - 2) {
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    if (line.size() > limits.max_line_bytes) return {400};
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return {400};
    for (std::size_t i = 0; i < colon; ++i) {
      // This also refuses a space between name and colon, and a continuation line, which starts
      // with a space or tab.
      if (!is_token_char(line[i])) return {400};
    }
    const std::string name(line.substr(0, colon));
    const std::string value = utils::trim(line.substr(colon + 1));
    if (utils::iequals(name, "Content-Length")) {
      ++lengths;
      // Eighteen digits always fit in 64 bits, so stoull below cannot throw. Signs and lists such
      // as "5, 5" fail the digit test.
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
        return {400};
      }
      check.content_length = std::stoull(value);
    } else if (utils::iequals(name, "Transfer-Encoding")) {
      ++encodings;
      if (!utils::iequals(value, "chunked")) return {400};
      check.chunked = true;
    }
  }
  // Repeated fields are refused even when their values agree.
  if (lengths > 1 || encodings > 1 || (lengths && encodings)) return {400};
  return check;
}

}  // namespace crateward::http
