// HTTP requests and answers as handlers see them, the route table that picks
// a handler, and the parts of HTTP that need no socket: parameters,
// percent-decoding, byte ranges, Host values, target forms and dates.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/byte_range.h"
#include "util/file_descriptor.h"

namespace crateward::http {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Header names compare without regard to case; a name may repeat.
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
// Query or form parameters, sorted by name; a name may repeat.
using Params = std::multimap<std::string, std::string>;

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before "?", percent-decoded ("+" stays)
  Params params;       // the query's parameters
  Headers headers;
  std::vector<std::string> matches;  // the route pattern's groups
  int route = no_route;               // the label of the route that took it
  static constexpr int no_route = -1;
  std::chrono::steady_clock::time_point arrived;  // when its head was whole

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  // The first value of the header, or "" when it is absent.
  std::string header(const std::string& name) const;
};

// An open, read-only file owned by an answer. Closed when the last copy
// goes away.
class FileBody {
 public:
  FileBody(FileDescriptor fd, std::uint64_t size)
      : descriptor(std::make_shared<FileDescriptor>(std::move(fd))), length(size) {}
  int fd() const { return descriptor->get(); }
  std::uint64_t size() const { return length; }

 private:
  std::shared_ptr<FileDescriptor> descriptor;
  std::uint64_t length;
};

// A body of known length made piece by piece: each call appends the next
// piece to `next` and answers false once nothing is left (or on failure,
// which ends the connection). Called on an I/O thread (or the pool of a
// router whose handlers block), never concurrently.
struct StreamBody {
  using Producer = std::function<bool(std::string& next)>;
  std::uint64_t size = 0;
  Producer produce;
  // Set for a body that can be read from any offset, such as an object in a
  // remote store: it gives a producer of bytes first..last (both included)
  // alone, and is then used for the whole body and for each range, in any
  // order, in place of `produce`.
  std::function<Producer(std::uint64_t first, std::uint64_t last)> produce_range;
};

struct Response {
  int status = 200;
  Headers headers;
  std::variant<std::string, FileBody, StreamBody> body;

  // Text answer with its content type (no Content-Type header when empty).
  void set_text(int status, std::string text, const std::string& content_type);
  // The file's bytes, sent from its descriptor.
  void set_file(FileBody file, const std::string& content_type);
  void set_stream(StreamBody stream, const std::string& content_type);
  std::uint64_t body_size() const;
  std::string header(const std::string& name) const;
};

// What a route for a request with a body answers once it has seen the
// request head: either a refusal (the body is then dropped) or a sink for
// the body.
struct BodySink {
  // Takes the next piece of the body; false when the sink wants no more
  // (the rest of the body is then dropped and `finish` still called).
  std::function<bool(const char* data, std::size_t size)> write;
  // Called once the whole body was delivered, with the parameters of a
  // form-encoded body (empty otherwise). Never called when the body could
  // not be read to its end: the sink is then destroyed without it.
  std::function<Response(const Params& form)> finish;
};
using BodyAnswer = std::variant<Response, BodySink>;

using Handler = std::function<Response(const Request&)>;
using BodyHandler = std::function<BodyAnswer(const Request&)>;

// A path pattern in the notation of regular expressions, limited to what
// routes need: literal text, "." (one byte but CR or LF, as in ECMAScript),
// "(.*)" (any bytes but CR and LF) and "([^/]+)" (one or more bytes other
// than "/"). Matching
// never recurses over the path, so a long path costs no stack.
class PathPattern {
 public:
  // Throws std::invalid_argument for any other notation.
  explicit PathPattern(const std::string& pattern);
  // Whether the whole path matches; the groups' texts go to `groups`.
  bool match(const std::string& path, std::vector<std::string>& groups) const;

 private:
  enum class Kind { literal, one_but_line_break, any_but_line_break, one_or_more_but_slash };
  struct Piece {
    Kind kind;
    std::string text;
  };
  bool match_from(std::size_t piece, const std::string& path, std::size_t at,
                  std::vector<std::string>& groups) const;
  std::vector<Piece> pieces;
};

// Routes tried in the order they were added; a pattern must match the whole
// decoded path, and its groups become Request::matches. HEAD takes the GET
// routes. Each route carries a label of the caller's choosing, which the
// request it takes carries in Request::route (to count requests by route).
class Router {
 public:
  void get(const std::string& pattern, Handler handler, int label = Request::no_route);
  void put(const std::string& pattern, BodyHandler handler, int label = Request::no_route);

  // Handlers that wait on other machines (a remote index or object store)
  // run, with their stream bodies' producers, on a pool of their own, so
  // that no I/O thread waits on them; others run on the I/O thread.
  void set_handlers_block(bool block) { handlers_block = block; }
  bool handlers_blocking() const { return handlers_block; }
  // The threads of that pool, when the caller knows how many its handlers
  // may hold at once (0: as many as the machine's cores suggest).
  void set_handler_threads(unsigned threads) { handler_thread_count = threads; }
  unsigned handler_threads() const { return handler_thread_count; }

  struct Match {
    const Handler* handler = nullptr;
    const BodyHandler* body_handler = nullptr;
  };
  // Fills request.matches and request.route on a match; both pointers are
  // null without one.
  Match find(Request& request) const;

 private:
  struct Route {
    std::string method;
    PathPattern pattern;
    Handler handler;
    BodyHandler body_handler;
    int label;
  };
  std::vector<Route> routes;
  bool handlers_block = false;
  unsigned handler_thread_count = 0;
};

// Query-string or form parameters: pieces split at "&", each divided at its
// first "=", empty keys and repeated identical pieces dropped, both sides
// percent-decoded with "+" as a space.
Params parse_params(const std::string& text);

// "%XX" becomes its byte (a malformed escape stays as it is); with
// `plus_is_space`, "+" becomes " ".
std::string percent_decode(const std::string& text, bool plus_is_space);

// The first value of a parameter.
std::optional<std::string> first_param(const Params& params, const std::string& name);

// The body is sent as an URL-encoded form, which is also a source of
// parameters.
bool is_form_body(const Request& request);

// The largest URL-encoded form body; a longer one is answered 413.
constexpr std::uint64_t form_body_limit = 8192;

using crateward::ByteRange;

// The ranges a Range header asks of content of `length` bytes.
struct RangeRequest {
  enum class Kind { ignored, unsatisfiable, ranges } kind = Kind::ignored;
  std::vector<ByteRange> ranges;
};

// Resolves a Range header: suffix ranges become the last N bytes, an open or
// too large end the last byte. A header with another unit or invalid syntax
// is ignored. A range whose start lies at or beyond the end (or of empty
// content, or a suffix of 0) is left out; well-formed byte ranges are
// unsatisfiable when none is left, when those left are not in ascending
// order of start, when more than two overlap, or when there are more than
// 1024.
RangeRequest resolve_ranges(const std::string& header, std::uint64_t length);

// The standard reason phrase of a status ("Unknown" for others).
const char* reason_phrase(int status);

// A Host value as RFC 9110 and RFC 3986 allow it: an IP literal in brackets
// or a registered name (maybe empty), then maybe ":" and a port.
bool valid_host(std::string_view host);

// The path and query of a request target: an absolute-form target
// ("http://host/path?query") loses its scheme and authority; any other
// target is returned as it is.
std::string origin_form(const std::string& target);

// A time as an HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT").
std::string imf_fixdate(std::time_t when);
// The current time as an HTTP date, formatted at most once a second.
const std::string& current_date();

}  // namespace crateward::http
