// The checks a request head passes before the parser, in-process: where a
// head ends as its bytes trickle in, and which framings are refused.
#include <gtest/gtest.h>

#include <string>

#include "http/head_check.h"

namespace crateward::testing {
namespace {

using http::HeadCheck;
using http::HeadScanner;
using http::Limits;

Limits small_limits() {
  Limits limits;
  limits.max_head_bytes = 64;
  limits.max_target_bytes = 8;
  limits.max_line_bytes = 24;
  return limits;
}

// Fed the bytes one at a time, as a slow client sends them.
HeadCheck scan_bytewise(const std::string& bytes, const Limits& limits) {
  HeadScanner scanner(limits);
  for (std::size_t size = 1; size <= bytes.size(); ++size) {
    const HeadCheck found = scanner.scan(bytes.data(), size);
    if (found.status != 0 || found.length != 0) return found;
  }
  return {};
}

TEST(HeadScanner, FindsTheEndOrRefusesAsSoonAsItCan) {
  struct Case {
    std::string bytes;
    int status;
    std::size_t length;  // 0: more bytes needed (or refused)
  };
  const std::string head = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const Case cases[] = {
      {head, 0, head.size()},
      {head + "next request", 0, head.size()},
      {"GET /a HTTP/1.1\r\nHost: h\r\n", 0, 0},
      {"GET /a HTTP/1.1\nHost: h\r\n\r\n", 400, 0},           // a bare LF
      {std::string("\x16\x03\x01\x02\x00", 5), 400, 0},       // a TLS greeting
      {"GE(T / HTTP/1.1\r\n\r\n", 400, 0},                    // a method that is no token
      {" GET / HTTP/1.1\r\n\r\n", 400, 0},                    // a space first
      {std::string("G\0T / HTTP/1.1\r\n\r\n", 18), 400, 0},      // a NUL in the method
      {"GET\r\n\r\n", 400, 0},                                // a line of one word
      {"GET /123456789 HTTP/1.1\r\n\r\n", 414, 0},            // the target over 8 bytes
      {"GET /1234567 HTTP/1.1\r\n\r\n", 0, 25},               // the target of 8 bytes
      {"GET / HTTP/1.1\r\nX: 12345678901234567890123\r\n\r\n", 400, 0},  // a line over 24
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\nG: 7\r\nH: 8\r\nI: 9\r\n\r\n", 431, 0},
  };
  for (const auto& c : cases) {
    const HeadCheck whole = HeadScanner(small_limits()).scan(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(whole.status, c.status) << c.bytes;
    EXPECT_EQ(whole.length, c.length) << c.bytes;
    const HeadCheck trickled = scan_bytewise(c.bytes, small_limits());
    EXPECT_EQ(trickled.status, c.status) << c.bytes;
    EXPECT_EQ(trickled.length, c.length) << c.bytes;
  }
}

TEST(CheckHead, AcceptsOneFramingAndRefusesTheRest) {
  struct Case {
    const char* fields;  // the header lines after the request line
    int status;
    bool chunked;
    std::uint64_t content_length;
  };
  const Case cases[] = {
      {"Host: h\r\n", 0, false, 0},
      {"Host: h\r\nContent-Length: 5\r\n", 0, false, 5},
      {"Host: h\r\ncontent-length:\t 7 \t\r\n", 0, false, 7},
      {"Host: h\r\nContent-Length: 999999999999999999\r\n", 0, false, 999999999999999999u},
      {"Host: h\r\nTransfer-Encoding: chunked\r\n", 0, true, 0},
      {"Host: h\r\nTRANSFER-ENCODING: Chunked\r\n", 0, true, 0},
      {"Host: h\r\nContent-Length: 1000000000000000000\r\n", 400, false, 0},  // 19 digits
      {"Host: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n", 400, false, 0},
      {"Host: h\r\nContent-Length: 5, 5\r\n", 400, false, 0},
      {"Host: h\r\nContent-Length: +5\r\n", 400, false, 0},
      {"Host: h\r\nContent-Length: \r\n", 400, false, 0},
      {"Host: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400, false, 0},
      {"Host: h\r\nTransfer-Encoding: gzip, chunked\r\n", 400, false, 0},
      {"Host: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400, false, 0},
      {"Host : h\r\n", 400, false, 0},          // a space before the colon
      {"Ho\x01st: h\r\n", 400, false, 0},       // a control byte in the name
      {"Host: h\r\n folded\r\n", 400, false, 0},  // a folded line
      {"Host: h\r\n: empty name\r\n", 400, false, 0},
      {"Host: h\rX: y\r\n", 400, false, 0},        // a bare CR
      {"Host: h\r\nX: 12345678901234567890123456789012345678\r\n", 400, false, 0},  // 41 bytes, over 40
  };
  for (const auto& c : cases) {
    const std::string head = std::string("PUT /a HTTP/1.1\r\n") + c.fields + "\r\n";
    Limits limits;
    limits.max_line_bytes = 40;
    const HeadCheck check = http::check_head(head, limits);
    EXPECT_EQ(check.status, c.status) << c.fields;
    if (c.status != 0) continue;
    EXPECT_EQ(check.length, head.size()) << c.fields;
    EXPECT_EQ(check.chunked, c.chunked) << c.fields;
    EXPECT_EQ(check.content_length, c.content_length) << c.fields;
  }
}

// NUL counted as a token character: strchr matches the terminator.
TEST(TokenChars, AreTheLettersDigitsAndFifteenMarksNotNul) {
  std::string tokens;
  for (int c = 0; c < 256; ++c) {
    if (http::is_token_char(static_cast<char>(c))) tokens += static_cast<char>(c);
  }
  EXPECT_EQ(tokens, "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
}

}  // namespace
}  // namespace crateward::testing
