/*
 * Counts what the service does in one process-wide Registry and writes the counts out as
 * Prometheus text. Counting calls only change atomics, some picking an array slot from an enum's
 * value, a status class or a duration. exposition() walks the same arrays and finds the text for a
 * slot in the tables below by its index, so enums, counts and tables must keep one order. It reads
 * the counters one after another while other threads may be adding, so its text is no snapshot of
 * a single moment.
 */
#include "service/metrics.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "service/command_line.h"

namespace crateward::metrics {

namespace {

// Indexed by Route's value. A new route needs its name at the same position and a larger
// route_count; a name left out would be a null pointer, which label() cannot take.
constexpr std::array<const char*, route_count> route_names = {
    "index", "object", "hash", "meta", "dir", "upload",
    "catalogue", "catalogue_data", "metrics", "health", "other"};
constexpr std::array<const char*, 5> status_classes = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr std::array<const char*, upload_outcome_count> outcome_names = {
    "stored", "already_present", "refused"};
// The bucket bounds as the exposition writes them.
constexpr std::array<const char*, upload_duration_bounds.size()> bound_texts = {
    "0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "30", "60", "300"};

const char* const switch_off_variable = "CRATEWARD_TEST_NO_METRICS";

// 404 gives 404 / 100 - 1 = 3, the slot of "4xx". The range check also keeps a status such as 0 or
// 700 from indexing outside the five slots.
std::size_t status_class(int status) {
  if (status < 100 || status > 599) return 4;
  return static_cast<std::size_t>(status / 100 - 1);
}

// The shortest text that reads back as the same value.
std::string number_text(double value) {
  // to_chars writes no terminating zero, hence the string built from the end pointer; the shortest
  // form of a double fits well within 64 characters.
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Goes once before the family's samples. The help text is written unescaped, so it must hold no
// backslash or line feed.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, const std::string& name, const std::string& labels,
            const std::string& value) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  out += ' ';
  out += value;
  out += '\n';
}

std::string label(const char* name, std::string_view value) {
  return std::string(name) + "=\"" + escape_label_value(value) + "\"";
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

Registry::Registry(double start_time) : start_time(start_time) {}

void Registry::request_answered(Route route, int status) {
  requests[static_cast<std::size_t>(route)][status_class(status)].add(1);
}

void Registry::bytes_received(std::uint64_t count) { received.add(count); }
void Registry::bytes_sent(std::uint64_t count) { sent.add(count); }

void Registry::upload_finished(UploadOutcome outcome, std::chrono::nanoseconds duration) {
  uploads[static_cast<std::size_t>(outcome)].add(1);
  // A negative duration would turn into a huge number in the unsigned sum, so it counts as 0.
  const auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration.count()));
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  // A duration equal to a bound stays in that bound's bucket, as "le" means. 0.03 s passes 0.005,
  // 0.01 and 0.025 and stops at index 3 (0.05); 400 s passes all 14 and lands in index 14, the
  // +Inf bucket.
  std::size_t bucket = 0;
  while (bucket < upload_duration_bounds.size() && seconds > upload_duration_bounds[bucket]) ++bucket;
  duration_buckets[bucket].add(1);
  duration_sum_ns.add(nanoseconds);
}

void Registry::index_error() { index_errors.add(1); }
void Registry::object_store_error() { object_store_errors.add(1); }

void Registry::connection_opened() { open_connections.fetch_add(1, std::memory_order_relaxed); }
void Registry::connection_closed() { open_connections.fetch_sub(1, std::memory_order_relaxed); }

std::string Registry::exposition() const {
  std::string out;
  family(out, "crateward_build_info", "gauge", "The version of this build, as its label; always 1.");
  sample(out, "crateward_build_info", label("version", version), "1");
  family(out, "crateward_http_requests_total", "counter", "HTTP requests answered, by route and status class.");
  for (std::size_t route = 0; route < route_count; ++route) {
    for (std::size_t status = 0; status < status_classes.size(); ++status) {
      sample(out, "crateward_http_requests_total",
             label("route", route_names[route]) + "," + label("status_class", status_classes[status]),
             std::to_string(requests[route][status].get()));
    }
  }
  family(out, "crateward_http_received_bytes_total", "counter", "Bytes of request bodies received.");
  sample(out, "crateward_http_received_bytes_total", "", std::to_string(received.get()));
  family(out, "crateward_http_sent_bytes_total", "counter", "Bytes of answer bodies sent.");
  sample(out, "crateward_http_sent_bytes_total", "", std::to_string(sent.get()));

  family(out, "crateward_uploads_total", "counter",
         "Uploads by outcome: stored as new content, content already present, refused or failed.");
  for (std::size_t outcome = 0; outcome < upload_outcome_count; ++outcome) {
    sample(out, "crateward_uploads_total", label("outcome", outcome_names[outcome]),
           std::to_string(uploads[outcome].get()));
  }

  family(out, "crateward_upload_duration_seconds", "histogram",
         "Time from an upload's request head to its answer.");
  // Stored buckets hold only their own uploads, while the format wants running totals: 2, 0, 3 is
  // written as 2, 2, 5.
  std::uint64_t cumulative = 0;
  for (std::size_t bucket = 0; bucket < duration_buckets.size(); ++bucket) {
    cumulative += duration_buckets[bucket].get();
    const char* bound = bucket < bound_texts.size() ? bound_texts[bucket] : "+Inf";
    sample(out, "crateward_upload_duration_seconds_bucket", label("le", bound), std::to_string(cumulative));
  }
  sample(out, "crateward_upload_duration_seconds_sum", "",
         number_text(static_cast<double>(duration_sum_ns.get()) / 1e9));
  // Taken from the buckets just added up, so the count equals the +Inf bucket even when uploads
  // finish during the walk.
  sample(out, "crateward_upload_duration_seconds_count", "", std::to_string(cumulative));

  family(out, "crateward_index_errors_total", "counter", "Index operations that failed.");
  sample(out, "crateward_index_errors_total", "", std::to_string(index_errors.get()));
  family(out, "crateward_object_store_errors_total", "counter",
         "Objects that could not be stored or read (the store directory or the shared object store).");
  sample(out, "crateward_object_store_errors_total", "", std::to_string(object_store_errors.get()));
  family(out, "crateward_http_open_connections", "gauge", "Client connections open now.");
  sample(out, "crateward_http_open_connections", "",
         std::to_string(open_connections.load(std::memory_order_relaxed)));
  family(out, "crateward_start_time_seconds", "gauge", "Start time of the service, seconds since the epoch.");
  sample(out, "crateward_start_time_seconds", "", number_text(start_time));
  return out;
}

Registry& registry() {
  static Registry instance(std::chrono::duration<double>(
                               std::chrono::system_clock::now().time_since_epoch()).count());
  return instance;
}

bool enabled() {
  // Read once, at the first call: a later change of the environment has no effect. The variable
  // counts as set even when its value is empty.
  static const bool on = std::getenv(switch_off_variable) == nullptr;
  return on;
}

}  // namespace crateward::metrics
