// The checks a request head passes before the parser sees it: where it ends,
// and what its bytes say about the request's framing once the rules the
// parser leaves out (strict line ends, token names, one framing) hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/limits.h"

namespace crateward::http {

// What the bytes of a head say about the request's framing, once they have
// passed the checks the parser leaves out.
struct HeadCheck {
  int status = 0;  // 0 when the head may be parsed
  std::size_t length = 0;
  bool chunked = false;
  std::uint64_t content_length = 0;
};

// Looks for the end of a head as its bytes arrive, each byte looked at once
// (a head may trickle in a byte at a time), and refuses at once what can
// never become a head within the limits. `data` is the whole of what has
// arrived so far, the bytes of earlier calls included.
class HeadScanner {
 public:
  explicit HeadScanner(const Limits& limits) : limits(limits) {}

  // status 0 and length 0: more bytes are needed.
  HeadCheck scan(const char* data, std::size_t size);

 private:
  bool first_line_byte(char c);
  bool first_line_ends(std::size_t);

  const Limits& limits;
  std::size_t scanned = 0, line_start = 0, target_start = 0;
  int spaces = 0;
  bool first_line_done = false;
  HeadCheck check;
};

// The strict reading of a complete head: CRLF line ends only, no folded or
// overlong lines, field names as tokens right before their colon, and a
// framing that cannot be read two ways (one plain Content-Length or one
// "Transfer-Encoding: chunked", never both).
HeadCheck check_head(std::string_view head, const Limits& limits);

// True for the characters of an HTTP token (RFC 9110 tchar).
bool is_token_char(char c);

}  // namespace crateward::http
