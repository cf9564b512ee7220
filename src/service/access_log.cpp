#include "service/access_log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "util/string_utils.h"

namespace crateward {

namespace {

const char* const kept_characters = "-._~!$&'()*+,;=:@/?%";
// The first path segments that name a retrieval route: never a token.
const char* const retrieval_segments[] = {"object", "hash", "meta"};
const char* const none = "-";

// Appends the time in RFC 3339 with milliseconds. The text of the whole
// second is kept per thread: at thousands of lines a second, formatting it
// for each line costs more than the rest of the line.
void append_rfc3339(std::string& line, std::chrono::system_clock::time_point now) {
  thread_local std::int64_t second = -1;
  thread_local char second_text[32];
  thread_local std::size_t second_length = 0;
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  if (seconds.count() != second) {
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    second_length = std::strftime(second_text, sizeof second_text, "%Y-%m-%dT%H:%M:%S", &utc);
    second = seconds.count();
  }
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(milliseconds));
  line.append(second_text, second_length).append(fraction);
}

void append_field(std::string& line, const std::string& text) {
  line += ' ';
  line += text.empty() ? none : text;
}

void append_number(std::string& line, std::uint64_t number) {
  line += ' ';
  line += std::to_string(number);
}

}  // namespace

std::string logged_target(const http::Request& request) {
  if (request.target.empty()) return none;
  std::string target = http::origin_form(request.target);
  if (target.empty() || target[0] != '/') return none;
  const std::size_t query = target.find('?');
  const std::size_t second = target.find('/', 1);
  if (second != std::string::npos && second < query) {
    const std::string first = target.substr(1, second - 1);
    bool retrieval = false;
    for (const char* segment : retrieval_segments) retrieval |= first == segment;
    if (!retrieval || (request.method != "GET" && request.method != "HEAD")) {
      std::string redacted = "/";
      redacted += none;
      redacted.append(target, second, std::string::npos);
      target = std::move(redacted);
    }
  }
  return utils::percent_encode(target, kept_characters);
}

std::string access_log_line(const http::Exchange& exchange, std::chrono::system_clock::time_point now) {
  const http::Request& request = exchange.request;
  // Whole microseconds written as milliseconds with three decimals, without
  // formatting a floating-point number for every request.
  const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(exchange.duration).count();
  const std::uint64_t elapsed = microseconds > 0 ? static_cast<std::uint64_t>(microseconds) : 0;
  const unsigned thousandths = static_cast<unsigned>(elapsed % 1000);
  const char fraction[] = {'.', static_cast<char>('0' + thousandths / 100), static_cast<char>('0' + thousandths / 10 % 10),
                           static_cast<char>('0' + thousandths % 10), '\0'};
  std::string line;
  line.reserve(128 + request.target.size());
  append_rfc3339(line, now);
  append_field(line, exchange.client);
  append_field(line, request.method);
  append_field(line, logged_target(request));
  append_number(line, static_cast<std::uint64_t>(exchange.response.status));
  append_number(line, exchange.body_sent);
  append_number(line, exchange.body_received);
  append_number(line, elapsed / 1000);
  line += fraction;
  const auto* hash = std::get_if<std::string>(&exchange.response.body);
  if (request.method == "PUT" && exchange.response.status == 200 && !request.matches.empty() && hash) {
    line += " key=" + utils::percent_encode(request.matches.back(), "-._~!$&'()*+,;=:@/?") + " hash=" + *hash;
  }
  line += '\n';
  return line;
}

namespace {

constexpr std::size_t pending_limit = std::size_t{8} << 20;
// Once a line is waiting, the writer gathers more for this long (or until
// this much waits) before it writes: woken for every line, it cost a
// wake-up and a task switch per request (a quarter of the rate of small
// GETs on two cores); gathered, it wakes at most a hundred times a second.
constexpr auto gather_time = std::chrono::milliseconds(10);
constexpr std::size_t gather_bytes = std::size_t{256} << 10;

// Writes all of `text` to standard output; false when it cannot.
bool write_out(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t now = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (now < 0 && errno == EINTR) continue;
    if (now <= 0) return false;
    written += static_cast<std::size_t>(now);
  }
  return true;
}

}  // namespace

AccessLogWriter::AccessLogWriter() : writer([this] { run(); }) {}

AccessLogWriter::~AccessLogWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ending = true;
  }
  wake.notify_one();
  writer.join();
}

void AccessLogWriter::add(const std::string& line) {
  bool first, full;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (pending.size() + line.size() > pending_limit) {
      ++dropped;
      return;
    }
    first = pending.empty();
    pending += line;
    full = pending.size() >= gather_bytes && pending.size() - line.size() < gather_bytes;
  }
  if (first || full) wake.notify_one();
}

void AccessLogWriter::run() {
  std::string batch;
  while (true) {
    std::uint64_t lost = 0;
    bool last;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [this] { return ending || !pending.empty(); });
      wake.wait_for(lock, gather_time, [this] { return ending || pending.size() >= gather_bytes; });
      batch.swap(pending);
      lost = dropped;
      dropped = 0;
      last = ending;
    }
    if (lost > 0) batch += "access log: " + std::to_string(lost) + " line(s) dropped while the output was blocked\n";
    write_out(batch);
    batch.clear();
    if (last) {
      std::lock_guard<std::mutex> lock(mutex);
      if (pending.empty()) return;
    }
  }
}

}  // namespace crateward
