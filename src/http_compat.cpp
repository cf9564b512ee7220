#include "http_compat.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "http_caching.h"
#include "metrics.h"

namespace crateward {

namespace {

constexpr std::size_t keep_alive_max_count = 100;
constexpr std::size_t file_read_chunk = 1024 * 1024;
constexpr std::size_t max_ranges = 1024;
constexpr int max_overlapping_ranges = 2;

// The library hands its handlers the request as const, but owns it as a
// mutable object for the whole exchange; the corrections below rewrite what
// it parsed before any route sees it.
httplib::Request& mutable_request(const httplib::Request& req) {
  return const_cast<httplib::Request&>(req);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// ---- byte ranges ----

struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;  // inclusive
};

std::optional<std::uint64_t> parse_number(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Resolves a Range header against a length: suffix ranges become the last N
// bytes and an open or too large end becomes the last byte. nullopt when the
// ranges cannot be satisfied.
std::optional<std::vector<ByteRange>> resolve_ranges(const std::string& header,
                                                     std::uint64_t length) {
  const std::string unit = "bytes=";
  if (header.compare(0, unit.size(), unit) != 0) return std::nullopt;
  std::vector<ByteRange> ranges;
  std::size_t start = unit.size();
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    std::string piece = trim(header.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    std::size_t dash = piece.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string first_text = piece.substr(0, dash), last_text = piece.substr(dash + 1);
    ByteRange range{};
    if (first_text.empty()) {
      auto suffix = parse_number(last_text);
      if (!suffix || *suffix == 0 || length == 0) return std::nullopt;
      range = {length - std::min(*suffix, length), length - 1};
    } else {
      auto first = parse_number(first_text);
      if (!first) return std::nullopt;
      auto last = last_text.empty() ? std::optional<std::uint64_t>(length - 1) : parse_number(last_text);
      if (!last || *first > *last || *first >= length) return std::nullopt;
      range = {*first, std::min(*last, length - 1)};
    }
    ranges.push_back(range);
    if (ranges.size() > max_ranges) return std::nullopt;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  int overlaps = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].first) return std::nullopt;
    if (ranges[i].first <= ranges[i - 1].last && ++overlaps > max_overlapping_ranges) return std::nullopt;
  }
  return ranges;
}

std::string content_range(const ByteRange& range, std::uint64_t length) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
         std::to_string(length);
}

std::string make_boundary() {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device seed;
  std::mt19937 generator(seed());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
  std::string boundary = "crateward-";
  for (int i = 0; i < 16; ++i) boundary += alphabet[pick(generator)];
  return boundary;
}

// One piece of a ranged answer: literal text (multipart framing) or a span of
// the original content.
struct Segment {
  std::string text;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool literal = false;
};

std::vector<Segment> plan_segments(const std::vector<ByteRange>& ranges, std::uint64_t length,
                                   const std::string& content_type, const std::string& boundary) {
  std::vector<Segment> segments;
  for (const auto& range : ranges) {
    if (!boundary.empty()) {
      std::string head = "--" + boundary + "\r\n";
      if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
      head += "Content-Range: " + content_range(range, length) + "\r\n\r\n";
      segments.push_back({head, 0, head.size(), true});
    }
    segments.push_back({"", range.first, range.last - range.first + 1, false});
    if (!boundary.empty()) segments.push_back({"\r\n", 0, 2, true});
  }
  if (!boundary.empty()) {
    std::string tail = "--" + boundary + "--\r\n";
    segments.push_back({tail, 0, tail.size(), true});
  }
  return segments;
}

std::uint64_t total_size(const std::vector<Segment>& segments) {
  std::uint64_t total = 0;
  for (const auto& segment : segments) total += segment.size;
  return total;
}

std::string assemble_body(const std::vector<Segment>& segments, const std::string& body) {
  std::string out;
  for (const auto& segment : segments) {
    out += segment.literal ? segment.text : body.substr(segment.offset, segment.size);
  }
  return out;
}

// A provider that serves the segments, drawing content spans from the
// original provider.
httplib::ContentProvider segment_provider(std::vector<Segment> segments,
                                          httplib::ContentProvider original) {
  return [segments = std::move(segments), original = std::move(original)](
             std::size_t offset, std::size_t /*length*/, httplib::DataSink& sink) {
    std::uint64_t position = 0;
    for (const auto& segment : segments) {
      if (offset < position + segment.size) {
        std::uint64_t within = offset - position;
        if (segment.literal) {
          return sink.write(segment.text.data() + within, segment.text.size() - within);
        }
        return original(segment.offset + within, segment.size - within, sink);
      }
      position += segment.size;
    }
    return false;
  };
}

void set_length(httplib::Response& res, std::uint64_t length) {
  res.headers.erase("Content-Length");
  res.set_header("Content-Length", std::to_string(length));
}

void refuse_ranges(httplib::Response& res, std::uint64_t length) {
  res.status = 416;
  res.body.clear();
  res.content_provider_ = nullptr;
  res.content_length_ = 0;
  set_length(res, 0);
  res.set_header("Content-Range", "bytes */" + std::to_string(length));
}

void apply_byte_ranges(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return;
  if (res.status < 200 || res.status > 299 || !req.has_header("Range")) return;
  if (res.is_chunked_content_provider_) return;
  const bool from_provider = res.body.empty() && res.content_provider_ != nullptr;
  const std::uint64_t length = from_provider ? res.content_length_ : res.body.size();
  // A Range under an If-Range that no longer holds gets the whole content.
  if (req.has_header("If-Range") &&
      !if_range_matches(req.get_header_value("If-Range"), res.get_header_value("ETag"))) {
    return;
  }
  auto ranges = resolve_ranges(req.get_header_value("Range"), length);
  if (!ranges) return refuse_ranges(res, length);

  std::string content_type = res.get_header_value("Content-Type");
  std::string boundary = ranges->size() > 1 ? make_boundary() : "";
  auto segments = plan_segments(*ranges, length, content_type, boundary);
  res.status = 206;
  if (boundary.empty()) {
    res.set_header("Content-Range", content_range(ranges->front(), length));
  } else {
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  set_length(res, total_size(segments));
  if (from_provider) {
    res.content_length_ = total_size(segments);
    res.content_provider_ = segment_provider(std::move(segments), std::move(res.content_provider_));
  } else {
    res.body = assemble_body(segments, res.body);
  }
}

// The library reads a Content-Length it cannot parse as 0 (or as the digits
// it starts with) and takes what follows for the next request. Only one
// plain decimal length, and never beside Transfer-Encoding, frames a body.
bool has_sound_framing(const httplib::Request& req) {
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths == 0) return true;
  if (lengths > 1 || req.has_header("Transfer-Encoding")) return false;
  const std::string value = req.get_header_value("Content-Length");
  return parse_number(value).has_value() && value.size() <= 18;
}

httplib::Server::HandlerResponse prepare_request(const httplib::Request& req,
                                                 httplib::Response& res) {
  if (!has_sound_framing(req)) {
    set_closing_content(res, 400, "", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  }
  auto& request = mutable_request(req);
  // Ranges are applied once the answer is known; the library's own range
  // code stays out of it.
  request.ranges.clear();
  // Answers are never compressed.
  request.headers.erase("Accept-Encoding");
  auto query = request.target.find('?');
  request.params = query == std::string::npos ? httplib::Params{}
                                              : parse_params(request.target.substr(query + 1));
  return httplib::Server::HandlerResponse::Unhandled;
}

// The library's pool of connection threads, counting each connection from
// its acceptance to its end. The pool is built here rather than taken from
// the library, so that its locking is compiled with this code (and visible
// to the thread sanitizer, like every hand-off of our own tasks).
class CountingTaskQueue : public httplib::TaskQueue {
 public:
  CountingTaskQueue() : pool(CPPHTTPLIB_THREAD_POOL_COUNT) {}
  void enqueue(std::function<void()> serve_connection) override {
    metrics::connection_opened();
    pool.enqueue([serve_connection = std::move(serve_connection)] {
      serve_connection();
      metrics::connection_closed();
    });
  }
  void shutdown() override { pool.shutdown(); }

 private:
  httplib::ThreadPool pool;
};

void finish_answer(const httplib::Request& req, httplib::Response& res) {
  if (res.get_header_value("Connection") == "close") res.headers.erase("Keep-Alive");
  apply_byte_ranges(req, res);
}

}  // namespace

void configure_http_server(httplib::Server& server) {
  server.set_keep_alive_max_count(keep_alive_max_count);
  // The library writes an answer's head and body separately; without this
  // the body of a small answer waits for the client's delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler(prepare_request);
  server.set_post_routing_handler(finish_answer);
}

bool listen_with_full_backlog(httplib::Server& server, const std::string& host, int port) {
  auto listening_socket = std::make_shared<std::atomic<int>>(-1);
  server.set_socket_options([listening_socket](socket_t sock) {
    httplib::default_socket_options(sock);
    listening_socket->store(sock);
  });
  if (!server.bind_to_port(host, port, 0)) return false;
  // The library listens with a backlog of 5; listening again on the bound
  // socket raises it so bursts of connections are not reset.
  ::listen(listening_socket->load(), SOMAXCONN);
  return server.listen_after_bind();
}

httplib::Params parse_params(const std::string& text) {
  httplib::Params params;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty() && seen.insert(piece).second) {
      std::size_t equals = piece.find('=');
      std::string key = piece.substr(0, equals);
      std::string value = equals == std::string::npos ? "" : piece.substr(equals + 1);
      if (!key.empty()) params.emplace(percent_decode(key), percent_decode(value));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return params;
}

bool set_file_content(httplib::Response& res, const std::string& path,
                      const std::string& content_type) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return false;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size == 0) {
    // The library would wait forever on a provider of length 0.
    ::close(fd);
    res.set_content("", content_type);
    return true;
  }
  // One buffer serves every piece of this answer.
  auto buffer = std::make_shared<std::vector<char>>(std::min(size, file_read_chunk));
  res.set_content_provider(
      size, content_type,
      [fd, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        ssize_t got = ::pread(fd, buffer->data(), std::min(length, buffer->size()), static_cast<off_t>(offset));
        if (got <= 0) return false;
        return sink.write(buffer->data(), static_cast<std::size_t>(got));
      },
      [fd](bool) { ::close(fd); });
  return true;
}

bool discard_body(const httplib::Request& req, const httplib::ContentReader& reader,
                  std::uint64_t& size) {
  size = 0;
  auto count = [&size](const char*, std::size_t length) {
    size += length;
    return true;
  };
  if (req.is_multipart_form_data()) {
    return reader([](const httplib::MultipartFormData&) { return true; }, count);
  }
  return reader(count);
}

void set_closing_content(httplib::Response& res, int status, const std::string& body,
                         const std::string& content_type) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_header("Content-Length", std::to_string(body.size()));
  // A provider that fails after writing the body makes the library end the
  // connection once the answer is out.
  res.set_content_provider(content_type, [body](std::size_t offset, httplib::DataSink& sink) {
    if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
    return false;
  });
}

void count_connections(httplib::Server& server) {
  server.new_task_queue = [] { return new CountingTaskQueue(); };
}

bool is_form_body(const httplib::Request& req) {
  return req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
}

bool has_compressed_body(const httplib::Request& req) {
  const std::string encoding = req.get_header_value("Content-Encoding");
  return encoding == "gzip" || encoding == "deflate" || encoding.find("br") != std::string::npos;
}

}  // namespace crateward
