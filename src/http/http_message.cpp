/*
 * Holds the socket-free steps between a request head and its answer. Router::find runs the request
 * path through each PathPattern in turn and leaves the captured groups and the route's label in
 * the Request. parse_params cuts text into pieces before percent_decode touches them, and
 * resolve_ranges parses every piece of a Range header before fitting any to the content's length.
 * Malformed request text is reported through return values, while an unsupported route pattern
 * throws when the route is added. The only state kept between calls is the per-thread text of
 * current_date.
 */
#include "http/http_message.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <set>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/string_utils.h"

namespace crateward::http {

namespace {

constexpr std::size_t max_ranges = 1024;
constexpr int max_overlapping_ranges = 2;
constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
const char* const range_unit = "bytes=";
const char* const form_type = "application/x-www-form-urlencoded";

// Gives -1 for anything but a hex digit; callers test for that before they combine two digits into
// a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits only; a number too large for 64 bits saturates, since any such
// position lies beyond every content.
std::optional<std::uint64_t> parse_position(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, which would wrap. With 1844674407370955161 read so
    // far, a 5 gives exactly the 64-bit maximum and a 6 saturates. A saturated value stays so
    // whatever digits follow.
    value = value > (saturated - digit) / 10 ? saturated : value * 10 + digit;
  }
  return value;
}

// Whether the decimal number `a` is smaller than `b` (digits only, of any
// length): positions too large for 64 bits are compared as written.
bool smaller_number(const std::string& a, const std::string& b) {
  // Leading zeros go first, so that length can stand for size: "007" becomes "7", and zero becomes
  // the empty text, shorter than any other number.
  const auto significant = [](const std::string& text) {
    const std::size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? std::string() : text.substr(first);
  };
  const std::string x = significant(a), y = significant(b);
  // Of two numbers without leading zeros the longer is larger, and equal lengths compare digit by
  // digit. Comparing the text alone would put "10" before "9".
  return x.size() != y.size() ? x.size() < y.size() : x < y;
}

// One requested range of a byte range set, or nullopt when its syntax is invalid
// (including a last position before the first).
struct RequestedRange {
  // In a suffix range `last` is a count of bytes, not a position; an open range such as "5-" has
  // no `last`. parse_requested_range never leaves both empty, which resolve_requested_range relies
  // on when it reads `last` unchecked.
  std::optional<std::uint64_t> first, last;  // a suffix range has no first
};

// Splits at the first dash, so a second one lands in the last position and fails as a non-digit:
// "1-2-3" is invalid. A lone "-" fails too, as a suffix without a count.
std::optional<RequestedRange> parse_requested_range(const std::string& piece) {
  const std::size_t dash = piece.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string first_text = piece.substr(0, dash), last_text = piece.substr(dash + 1);
  RequestedRange wanted;
  if (first_text.empty()) {
    wanted.last = parse_position(last_text);
    if (!wanted.last) return std::nullopt;
    return wanted;
  }
  wanted.first = parse_position(first_text);
  if (!wanted.first) return std::nullopt;
  if (!last_text.empty()) {
    wanted.last = parse_position(last_text);
    // The texts are compared, not the parsed values: two positions beyond 64 bits both saturate to
    // the same number, which would hide that the last is smaller than the first.
    if (!wanted.last || smaller_number(last_text, first_text)) return std::nullopt;
  }
  return wanted;
}

// nullopt when the requested range cannot be satisfied for this length.
std::optional<ByteRange> resolve_requested_range(const RequestedRange& wanted, std::uint64_t length) {
  // Must come first: with no content, `length - 1` below would wrap to the largest number.
  if (length == 0) return std::nullopt;
  if (!wanted.first) {
    if (*wanted.last == 0) return std::nullopt;
    // For 1000 bytes, "-200" gives 800..999. The min keeps "-5000" from wrapping below zero and
    // gives 0..999.
    return ByteRange{length - std::min(*wanted.last, length), length - 1};
  }
  if (*wanted.first >= length) return std::nullopt;
  // For 1000 bytes, both "500-" and "500-5000" give 500..999.
  return ByteRange{*wanted.first, std::min(wanted.last.value_or(length - 1), length - 1)};
}

// Compares each range with the one before it; equal starts are in order but count as an overlap.
// In 0-9, 5-14, 10-19, 15-24 the last range makes the third overlap, so the set is refused.
bool acceptable_order(const std::vector<ByteRange>& ranges) {
  int overlaps = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].first) return false;
    if (ranges[i].first <= ranges[i - 1].last && ++overlaps > max_overlapping_ranges) return false;
  }
  return true;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

// An absent header and one with an empty value both give ""; has_header tells them apart.
std::string Request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// ---- bodies ----

void Response::set_text(int new_status, std::string text, const std::string& content_type) {
  status = new_status;
  // Headers is a multimap, so without the erase a second call would add another Content-Type
  // beside the first.
  headers.erase("Content-Type");
  if (!content_type.empty()) headers.emplace("Content-Type", content_type);
  body = std::move(text);
}

// Unlike set_text, this and set_stream leave `status` as it is.
void Response::set_file(FileBody file, const std::string& content_type) {
  headers.erase("Content-Type");
  headers.emplace("Content-Type", content_type);
  body = std::move(file);
}

void Response::set_stream(StreamBody stream, const std::string& content_type) {
  headers.erase("Content-Type");
  headers.emplace("Content-Type", content_type);
  body = std::move(stream);
}

// A stream reports the size it promised, not what it has produced. A fresh Response holds an empty
// string, so its size is 0.
std::uint64_t Response::body_size() const {
  if (const auto* text = std::get_if<std::string>(&body)) return text->size();
  if (const auto* file = std::get_if<FileBody>(&body)) return file->size();
  return std::get<StreamBody>(body).size;
}

std::string Response::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// ---- routes ----

PathPattern::PathPattern(const std::string& pattern) {
  const std::string any = "(.*)", segment = "([^/]+)";
  std::size_t at = 0;
  while (at < pattern.size()) {
    // The two groups are looked for before single characters, since their brackets would otherwise
    // be refused as unsupported notation.
    if (pattern.compare(at, any.size(), any) == 0) {
      pieces.push_back({Kind::any_but_line_break, ""});
      at += any.size();
    } else if (pattern.compare(at, segment.size(), segment) == 0) {
      pieces.push_back({Kind::one_or_more_but_slash, ""});
      at += segment.size();
    } else if (pattern[at] == '.') {
      pieces.push_back({Kind::one_but_line_break, ""});
      ++at;
    } else if (std::string("()[]*+?\\^$|{}").find(pattern[at]) != std::string::npos) {
      throw std::invalid_argument("unsupported route pattern: " + pattern);
    } else {
      // Neighbouring literal characters share one piece, which keeps the recursion of match_from
      // as shallow as the number of pieces: "/a/([^/]+)" makes two.
      if (pieces.empty() || pieces.back().kind != Kind::literal) pieces.push_back({Kind::literal, ""});
      pieces.back().text += pattern[at++];
    }
  }
}

// After a failed match `groups` is empty, since match_from takes back each group it tried.
bool PathPattern::match(const std::string& path, std::vector<std::string>& groups) const {
  groups.clear();
  return match_from(0, path, 0, groups);
}

// Recurses over the pattern's pieces only; a group tries its longest text
// first, as a greedy group does.
bool PathPattern::match_from(std::size_t piece, const std::string& path, std::size_t at,
                             std::vector<std::string>& groups) const {
  if (piece == pieces.size()) return at == path.size();
  const Piece& current = pieces[piece];
  if (current.kind == Kind::literal) {
    // `at` never passes the end of the path, where compare would throw; a path too short for the
    // literal simply compares unequal.
    return path.compare(at, current.text.size(), current.text) == 0 &&
           match_from(piece + 1, path, at + current.text.size(), groups);
  }
  if (current.kind == Kind::one_but_line_break) {
    return at < path.size() && path[at] != '\n' && path[at] != '\r' && match_from(piece + 1, path, at + 1, groups);
  }
  const bool any = current.kind == Kind::any_but_line_break;
  std::size_t longest = at;
  while (longest < path.size() && (any ? path[longest] != '\n' && path[longest] != '\r' : path[longest] != '/')) {
    ++longest;
  }
  const std::size_t shortest = any ? at : at + 1;
  // `end` runs from `longest` down to `shortest`, both included, and not at all when "([^/]+)"
  // finds no byte. For "(.*)/x" on "a/x/x" the group tries "a/x/x" and "a/x/" before "a/x" lets
  // the rest match.
  for (std::size_t end = longest + 1; end-- > shortest;) {
    groups.push_back(path.substr(at, end - at));
    if (match_from(piece + 1, path, end, groups)) return true;
    groups.pop_back();
  }
  return false;
}

void Router::get(const std::string& pattern, Handler handler, int label) {
  routes.push_back({"GET", PathPattern(pattern), std::move(handler), nullptr, label});
}

void Router::put(const std::string& pattern, BodyHandler handler, int label) {
  routes.push_back({"PUT", PathPattern(pattern), nullptr, std::move(handler), label});
}

// The first route that fits wins, so a narrow pattern must be added before a broad one that also
// covers its paths. A path known only under another method gives the same empty Match as an
// unknown path.
Router::Match Router::find(Request& request) const {
  const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
  for (const auto& route : routes) {
    if (route.method != method || !route.pattern.match(request.path, request.matches)) continue;
    request.route = route.label;
    // The pointers lead into `routes`, so adding a route may invalidate them; routes must be
    // complete before requests are served.
    return {route.handler ? &route.handler : nullptr, route.body_handler ? &route.body_handler : nullptr};
  }
  // When no route has this method, no pattern has cleared the old groups.
  request.matches.clear();
  request.route = Request::no_route;
  return {};
}

// ---- parameters ----

std::string percent_decode(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      // Each escape is decoded once and its digits skipped, so "%2541" gives "%41", not "A". An
      // escape cut off by the end of the text, such as "%4", stays as written.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Params parse_params(const std::string& text) {
  Params params;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('&', start);
    const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Repeats are recognised before decoding: "a=1&a=1&a=%31" keeps two entries, both a=1.
    if (!piece.empty() && seen.insert(piece).second) {
      const std::size_t equals = piece.find('=');
      const std::string key = piece.substr(0, equals);
      const std::string value = equals == std::string::npos ? "" : piece.substr(equals + 1);
      // Decoding comes after the splitting, so an escaped "&" or "=" remains part of its key or
      // value.
      if (!key.empty()) params.emplace(percent_decode(key, true), percent_decode(value, true));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return params;
}

std::optional<std::string> first_param(const Params& params, const std::string& name) {
  // lower_bound lands on the earliest inserted of equal names, which is the first in the text;
  // find on a multimap promises no particular one.
  auto it = params.lower_bound(name);
  if (it == params.end() || it->first != name) return std::nullopt;
  return it->second;
}

// Only the start is compared, so parameters such as a charset may follow the type.
bool is_form_body(const Request& request) { return request.header("Content-Type").rfind(form_type, 0) == 0; }

// ---- ranges ----

RangeRequest resolve_ranges(const std::string& header, std::uint64_t length) {
  const std::string unit = range_unit;
  if (header.size() < unit.size() || ::strncasecmp(header.c_str(), unit.c_str(), unit.size()) != 0) return {};
  std::vector<RequestedRange> requested;
  std::size_t start = unit.size();
  while (true) {
    const std::size_t comma = header.find(',', start);
    const std::string piece =
        utils::trim(header.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    auto wanted = parse_requested_range(piece);
    // One invalid piece, even an empty one between two commas, makes the whole header ignored, not
    // just that range.
    if (!wanted) return {};
    requested.push_back(*wanted);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  RangeRequest request;
  request.kind = RangeRequest::Kind::unsatisfiable;
  // Counts the ranges as asked for, before those outside the content are left out. Syntax has been
  // checked by now, so an overlong but malformed set is ignored instead.
  if (requested.size() > max_ranges) return request;
  // A set is satisfiable when any of its ranges is; the others are left out.
  for (const auto& wanted : requested) {
    if (auto range = resolve_requested_range(wanted, length)) request.ranges.push_back(*range);
  }
  // For 1000 bytes, "bytes=0-4,2000-" still succeeds with 0..4 alone. A fresh value is returned on
  // refusal, so no ranges come with the unsatisfiable kind.
  if (request.ranges.empty() || !acceptable_order(request.ranges)) return {RangeRequest::Kind::unsatisfiable, {}};
  request.kind = RangeRequest::Kind::ranges;
  return request;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// ---- the request line and Host ----

namespace {

bool is_unreserved_or_sub_delim(char c) {
  // isalnum is undefined for negative values, which a plain char above 127 may be; hence the cast.
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

// A port is digits only, and may be empty.
bool valid_port(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool valid_host(std::string_view host) {
  std::string_view rest;
  // Brackets are handled first because an IPv6 literal has colons of its own, which the other
  // branch would take for the start of a port.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != 'v' && c != 'V' &&
          !is_unreserved_or_sub_delim(c)) {
        return false;
      }
    }
    rest = host.substr(close + 1);
  } else {
    // Everything from the first colon on counts as the port, so "a:1:2" fails on its second colon.
    const std::size_t colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '%') {
        if (i + 2 >= name.size() || hex_value(name[i + 1]) < 0 || hex_value(name[i + 2]) < 0) return false;
        i += 2;
      } else if (!is_unreserved_or_sub_delim(name[i])) {
        return false;
      }
    }
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  // Text after the closing bracket must start with ":", so "[::1]x" is refused, while "host:" with
  // an empty port is accepted.
  return rest.empty() || (rest.front() == ':' && valid_port(rest.substr(1)));
}

std::string origin_form(const std::string& target) {
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string::npos || target.empty() || target.front() == '/') return target;
  const std::string scheme = target.substr(0, scheme_end);
  if (::strcasecmp(scheme.c_str(), "http") != 0 && ::strcasecmp(scheme.c_str(), "https") != 0) return target;
  // The search starts behind "://", whose own slashes would otherwise be taken for the path.
  const std::size_t path = target.find_first_of("/?", scheme_end + 3);
  if (path == std::string::npos) return "/";
  // A query with no path gets the path "/".
  std::string origin = target[path] == '/' ? "" : "/";
  origin.append(target, path, std::string::npos);
  return origin;
}

std::string imf_fixdate(std::time_t when) {
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[40];
  // The names of day and month follow the process's locale, and HTTP needs the English ones of the
  // "C" locale. A date with a four-digit year takes 29 characters; strftime returns 0 for a text
  // that does not fit, which gives an empty string.
  const std::size_t size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text, size);
}

// The reference is to the calling thread's own text, so no lock is needed, but a later call on
// that thread may change it: copy it to keep it or to pass it to another thread.
const std::string& current_date() {
  // Formatted at most once a second on each thread.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_text = imf_fixdate(now);
    cached_second = now;
  }
  return cached_text;
}

}  // namespace crateward::http
