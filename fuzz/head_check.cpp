// The request head checks and the parser behind them, as a connection runs
// them: the scanner finds the end of the head (the same whether the bytes
// come at once or one at a time), the strict check reads its framing, and
// the parser reads what the check let through. A head is either refused
// with a status or gives a request whose framing is one plain
// Content-Length, chunked, or none, never two of them.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/head_check.h"

namespace {

namespace bhttp = boost::beast::http;
using namespace crateward;
using crateward::fuzz::require;

http::Limits limits_for(std::uint8_t choice) {
  http::Limits limits;
  if (choice & 1) {  // small limits, so that short inputs reach them
    limits.max_head_bytes = 512;
    limits.max_target_bytes = 64;
    limits.max_line_bytes = 128;
  }
  return limits;
}

bool is_refusal(int status) { return status == 400 || status == 414 || status == 431; }

// The number of header lines whose name is `name`, ASCII case ignored,
// counted on the bytes themselves.
int count_fields(std::string_view head, std::string_view name) {
  int count = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2);
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    count += std::equal(name.begin(), name.end(), line.begin(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                    std::tolower(static_cast<unsigned char>(b)); });
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const http::Limits limits = limits_for(data[0]);
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;

  http::HeadScanner whole_scanner(limits);
  const http::HeadCheck whole = whole_scanner.scan(bytes, length);
  http::HeadScanner trickle_scanner(limits);
  http::HeadCheck trickled;
  for (std::size_t arrived = 1; arrived <= length; ++arrived) {
    trickled = trickle_scanner.scan(bytes, arrived);
    if (trickled.status != 0 || trickled.length != 0) break;
  }
  require(whole.status == trickled.status && whole.length == trickled.length,
          "the scanner's verdict does not depend on how the bytes arrive");
  if (whole.status != 0) {
    require(is_refusal(whole.status), "the scanner refuses with 400, 414 or 431", std::to_string(whole.status));
    return 0;
  }
  if (whole.length == 0) return 0;  // more bytes needed
  const std::string_view head(bytes, whole.length);
  require(whole.length <= limits.max_head_bytes && head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n",
          "a head ends with an empty line within its limit");

  const http::HeadCheck check = http::check_head(head, limits);
  if (check.status != 0) {
    require(is_refusal(check.status), "the check refuses with 400", std::to_string(check.status));
    return 0;
  }
  require(check.length == head.size(), "the check covers the whole head");
  const int lengths = count_fields(head, "Content-Length"), encodings = count_fields(head, "Transfer-Encoding");
  require(lengths + encodings <= 1, "a head that passes has at most one framing field");
  require(!check.chunked || encodings == 1, "chunked only with a Transfer-Encoding field");
  require(check.content_length == 0 || lengths == 1, "a length only with a Content-Length field");

  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
  parser.body_limit(boost::none);
  boost::beast::error_code error;
  const std::size_t used = parser.put(boost::asio::buffer(head.data(), head.size()), error);
  if (error || !parser.is_header_done() || used != head.size()) return 0;  // answered 400
  const auto& message = parser.get();
  require(parser.chunked() == check.chunked, "the parser and the check agree on chunked framing");
  if (!check.chunked) {
    const auto parsed_length = parser.content_length();
    require(parsed_length.has_value() == (lengths == 1), "the parser and the check agree on a Content-Length");
    if (parsed_length) {
      require(*parsed_length == check.content_length, "the parser and the check agree on the length",
              std::to_string(*parsed_length) + " against " + std::to_string(check.content_length));
    }
  }
  require(message.count(bhttp::field::content_length) + message.count(bhttp::field::transfer_encoding) <= 1,
          "the request never holds both a Content-Length and a Transfer-Encoding");
  for (const auto& field : message) {
    const std::string_view name = field.name_string(), value = field.value();
    require(!name.empty() && std::all_of(name.begin(), name.end(), http::is_token_char), "field names are tokens");
    require(value.find_first_of("\r\n") == std::string_view::npos, "field values hold no line break");
  }
  const std::string_view target = message.target();
  require(target.find_first_of("\r\n ") == std::string_view::npos, "the target holds no space or line break");
  return 0;
}
