// Metrics and the health check: the registry and its exposition, read by a
// strict parser of the text format 0.0.4 written here; then /metrics and
// /healthz of the real binary, with counts that move as requests are made.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <sstream>
#include <thread>

#include "service/metrics.h"
#include "budget.h"
#include "printable.h"
#include "server_process.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;
using Labels = std::map<std::string, std::string>;

// ---- a strict reader of the text format, version 0.0.4 ----

struct Sample {
  std::string name;
  Labels labels;
  // Holds 0 when the value text is not a float; the error list tells that case from a real 0.
  double value = 0;
};

// Samples stay in the order of the text. Type and help stay empty when no TYPE or HELP line filled
// this entry.
struct Family {
  std::string name, type, help;
  std::vector<Sample> samples;
};

// Filled as far as the text can be read even when there are errors, so a test checks errors before
// it relies on the values. A family name has more than one entry when lines of another family
// stand between its own.
struct Exposition {
  std::vector<Family> families;
  std::vector<std::string> errors;  // empty when the text is well-formed

  // Gives the first entry of that name, or nullptr. The pointer leads into this object's vector,
  // so it must not outlive the Exposition.
  const Family* family(const std::string& name) const {
    for (const auto& f : families) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  // The value of one series; NaN when there is none.
  double value(const std::string& name, const Labels& labels = {}) const {
    for (const auto& f : families) {
      for (const auto& s : f.samples) {
        // The whole label set must match: asking for a labelled series with fewer labels than it
        // has finds nothing.
        if (s.name == name && s.labels == labels) return s.value;
      }
    }
    // NaN equals nothing, itself included, so an EXPECT_EQ on a series that is absent fails
    // instead of passing as 0.
    return std::nan("");
  }
};

// Metric names may hold a colon and label names may not; the callers choose with the flag.
bool is_name_start(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool is_name_char(char c, bool colon) { return is_name_start(c, colon) || (c >= '0' && c <= '9'); }

// Reads the longest name that begins at the position and moves the position to the first character
// after it. From 0 in h_bucket{le="1"} it returns h_bucket and leaves the position at 8, on the
// brace. When no name begins there, the position is not moved.
std::optional<std::string> read_name(const std::string& line, std::size_t& at, bool colon) {
  if (at >= line.size() || !is_name_start(line[at], colon)) return std::nullopt;
  const std::size_t begin = at;
  while (at < line.size() && is_name_char(line[at], colon)) ++at;
  return line.substr(begin, at - begin);
}

// A float as the format allows it: decimal or exponent notation, NaN, +Inf,
// -Inf.
std::optional<double> read_float(const std::string& text) {
  // The special values are matched by exact spelling before the number parser runs, because
  // from_chars would also take forms such as inf or nan in any case. The character filter below
  // keeps those out.
  if (text == "+Inf" || text == "Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  if (text.empty()) return std::nullopt;
  const std::size_t start = text[0] == '+' || text[0] == '-' ? 1 : 0;
  // Refuses a lone sign, and any character that has no place in a decimal or exponent number.
  if (start == text.size() || text.find_first_not_of("0123456789.eE+-", start) != std::string::npos) {
    return std::nullopt;
  }
  double value = 0;
  // from_chars does not accept a leading plus, so that sign is stepped over here; a leading minus
  // is left for it to read.
  const auto [end, error] = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), value);
  // The whole text must be used up: 1.2.3 passes the character filter, but parsing stops at the
  // second dot. A number out of range for a double, such as 1e999, comes back as an error and is
  // refused too.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The family a sample name belongs to, given the families declared so far.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
  // The suffix is cut off only if the rest is already declared with a fitting type. With h
  // declared as a histogram, h_bucket belongs to h; with h declared as a gauge, h_count remains a
  // family of its own. A summary has no buckets, so _bucket is not cut for it.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    // The name must be longer than the suffix, so the base is never empty.
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      const std::string base = name.substr(0, name.size() - s.size());
      auto it = types.find(base);
      if (it != types.end() && (it->second == "histogram" || (it->second == "summary" && s != "_bucket"))) {
        return base;
      }
    }
  }
  return name;
}

// Checks one histogram family after all its samples are read. Samples are grouped by their labels
// without le, since each such label set is a histogram of its own with its own buckets, sum and
// count.
void check_histograms(const Family& family, std::vector<std::string>& errors) {
  // The pairs are (le, cumulative count), kept in the order of the text, so the order of the lines
  // is itself checked.
  std::map<Labels, std::vector<std::pair<double, double>>> buckets;
  std::map<Labels, double> sums, counts;
  for (const auto& s : family.samples) {
    Labels rest = s.labels;
    if (s.name == family.name + "_bucket") {
      auto le = rest.find("le");
      if (le == rest.end()) {
        errors.push_back(family.name + ": a bucket without le");
        continue;
      }
      auto bound = read_float(le->second);
      // A bound that cannot be read is reported and then stored as 0, so it may cause an ordering
      // error as well.
      if (!bound) errors.push_back(family.name + ": le is not a float: " + le->second);
      // With le removed, the buckets share their key with the _sum and _count lines, which carry
      // no le.
      rest.erase(le);
      buckets[rest].emplace_back(bound.value_or(0), s.value);
    } else if (s.name == family.name + "_sum") {
      sums[rest] = s.value;
    } else if (s.name == family.name + "_count") {
      counts[rest] = s.value;
    } else {
      errors.push_back(family.name + ": a sample of another name: " + s.name);
    }
  }
  if (buckets.empty()) errors.push_back(family.name + ": a histogram without buckets");
  for (const auto& [labels, list] : buckets) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      // Written as a negated comparison so that a NaN bound is reported too; a plain <= would be
      // false for NaN and let it through. Equal bounds are also refused.
      if (!(list[i].first > list[i - 1].first)) errors.push_back(family.name + ": le not increasing");
      if (list[i].second < list[i - 1].second) errors.push_back(family.name + ": buckets not cumulative");
    }
    // A list comes into being with its first bucket, so back() is valid here. Strictly rising
    // bounds leave the end as the one place where +Inf can stand.
    if (list.back().first != HUGE_VAL) errors.push_back(family.name + ": no +Inf bucket");
    if (!sums.count(labels)) errors.push_back(family.name + ": no _sum");
    // The count must equal the +Inf bucket: with buckets 1 and 2, an h_count of 3 is an error. The
    // comparison is skipped when there is no count at all.
    if (!counts.count(labels)) errors.push_back(family.name + ": no _count");
    else if (counts[labels] != list.back().second) errors.push_back(family.name + ": _count differs from +Inf");
  }
}

// Reads the text line by line and collects errors instead of stopping at the first. Header lines
// declare families, sample lines are attached to them, and the histogram checks run at the end,
// when each family has its samples.
Exposition parse_exposition(const std::string& text) {
  Exposition out;
  auto fail = [&out](std::size_t line_number, const std::string& why) {
    out.errors.push_back("line " + std::to_string(line_number) + ": " + why);
  };
  if (!text.empty() && text.back() != '\n') out.errors.push_back("the text does not end with a line feed");
  std::map<std::string, std::string> types;
  // Three sets for things that may occur once: families that had a HELP, families whose run of
  // samples has ended, and series already seen.
  std::set<std::string> helped, finished, series;
  std::string current;  // the family samples are being read for
  std::size_t start = 0, number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed is still parsed; the missing line feed has been reported
    // above. The next start then lies past the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.empty()) continue;
    if (line[0] == '#') {
      const bool help = line.rfind("# HELP ", 0) == 0, type = line.rfind("# TYPE ", 0) == 0;
      if (!help && !type) continue;  // a comment
      // Both prefixes, "# HELP " and "# TYPE ", are 7 characters long, so the metric name begins
      // at index 7.
      std::size_t at = 7;
      auto name = read_name(line, at, true);
      // The name must be followed by a space. This also catches names that begin with a digit, as
      // in "# TYPE 1c counter".
      if (!name || at >= line.size() || line[at] != ' ') {
        fail(number, "no metric name and space after HELP or TYPE");
        continue;
      }
      const std::string rest = line.substr(at + 1);
      if (help) {
        if (!helped.insert(*name).second) fail(number, "second HELP for " + *name);
        std::string doc;
        for (std::size_t i = 0; i < rest.size(); ++i) {
          // Undoes the HELP escapes, where a backslash may be followed by a backslash or by n.
          // Unlike in label values, an escaped quote is an error here.
          if (rest[i] != '\\') {
            doc += rest[i];
          } else if (i + 1 < rest.size() && (rest[i + 1] == '\\' || rest[i + 1] == 'n')) {
            // The increment steps over the second character of the pair, so the backslash in it is
            // not taken for the start of another escape.
            doc += rest[++i] == 'n' ? '\n' : '\\';
          } else {
            fail(number, "a backslash that escapes nothing in HELP");
          }
        }
        // HELP and TYPE lines that follow each other for one name share an entry, whichever comes
        // first; a different name before them starts a new one.
        if (out.families.empty() || out.families.back().name != *name) out.families.push_back({*name, "", "", {}});
        out.families.back().help = doc;
      } else {
        static const std::set<std::string> kinds = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kinds.count(rest)) fail(number, "unknown type " + rest);
        if (types.count(*name)) fail(number, "second TYPE for " + *name);
        // TYPE must come before the samples. The current family is tested as well because it
        // enters the finished set only when another family's sample appears.
        if (finished.count(*name) || current == *name) fail(number, "TYPE after samples of " + *name);
        // The type is recorded even after an error, so the samples that follow are not also
        // reported as undeclared.
        types[*name] = rest;
        if (out.families.empty() || out.families.back().name != *name) out.families.push_back({*name, "", "", {}});
        out.families.back().type = rest;
      }
      continue;
    }
    Sample sample;
    std::size_t at = 0;
    auto name = read_name(line, at, true);
    if (!name) {
      fail(number, "no metric name");
      continue;
    }
    sample.name = *name;
    if (at < line.size() && line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        auto label = read_name(line, at, false);
        // The bound is at + 1 because two characters, the equals sign and the opening quote, are
        // looked at.
        if (!label || at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"') {
          fail(number, "a label is not name=\"value\"");
          // Leaves just the label loop; the rest of the line is still examined from this position
          // and may add further errors.
          break;
        }
        if (label->rfind("__", 0) == 0) fail(number, "reserved label name " + *label);
        // Steps over the equals sign and the opening quote.
        at += 2;
        std::string value;
        bool closed = false;
        while (at < line.size()) {
          const char c = line[at++];
          // A bare quote ends the value. An escaped one does not get here, since the branch for
          // backslashes below consumes both of its characters.
          if (c == '"') {
            closed = true;
            break;
          }
          if (c != '\\') {
            value += c;
            continue;
          }
          // When the backslash is the last character of the line, the zero character stands in for
          // the next one; it matches no escape and is reported, followed by the unterminated
          // value.
          const char next = at < line.size() ? line[at++] : '\0';
          if (next == '\\' || next == '"') value += next;
          else if (next == 'n') value += '\n';
          else fail(number, "a backslash that escapes nothing in a label value");
        }
        if (!closed) fail(number, "an unterminated label value");
        // emplace keeps the first value when a label is repeated, so the second is reported and
        // dropped.
        if (!sample.labels.emplace(*label, value).second) fail(number, "label " + *label + " twice");
        // The comma may also stand after the last label, as in {a="x",}; the loop then meets the
        // brace and ends.
        if (at < line.size() && line[at] == ',') ++at;
      }
      if (at >= line.size()) {
        fail(number, "labels not closed");
        continue;
      }
      ++at;  // '}'
    }
    if (at >= line.size() || (line[at] != ' ' && line[at] != '\t')) {
      fail(number, "no space before the value");
      continue;
    }
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t value_end = line.find_first_of(" \t", at);
    // The value ends at the next blank or at the end of the line; what follows the blank is a
    // timestamp.
    auto value = read_float(line.substr(at, value_end == std::string::npos ? std::string::npos : value_end - at));
    if (!value) fail(number, "not a float: " + line.substr(at));
    // The timestamp is optional. It is checked for its characters and then dropped, as Sample has
    // no place for it.
    if (value_end != std::string::npos) {
      const std::string stamp = line.substr(line.find_first_not_of(" \t", value_end));
      if (stamp.find_first_not_of("-0123456789") != std::string::npos) fail(number, "not a timestamp: " + stamp);
    }
    sample.value = value.value_or(0);
    // Uses the types declared up to this line, so an h_bucket that comes before the TYPE of h
    // counts as a family of its own and is reported as undeclared.
    const std::string family = family_of(sample.name, types);
    if (!types.count(family)) fail(number, "a sample before the TYPE of " + family);
    // A change of family closes the previous one for good. In the order c, d, c the first d puts c
    // among the finished, and the second c is then an error.
    if (family != current) {
      if (finished.count(family)) fail(number, "samples of " + family + " are not together");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    // The labels come from a sorted map, so {a="1",b="2"} and {b="2",a="1"} give the same key and
    // count as one series. The \x01 byte marks where each label begins.
    std::string key = sample.name;
    for (const auto& [k, v] : sample.labels) key += "\x01" + k + "=" + v;
    if (!series.insert(key).second) fail(number, "the same series twice: " + sample.name);
    // Indexing the map adds an empty type for an undeclared family, so a missing TYPE is reported
    // at its first sample and not again at the later ones.
    if (types[family] == "counter" && sample.value < 0) fail(number, "a negative counter");
    // A sample with no matching header just before it gets an entry with empty type and help, so
    // its value can still be looked up.
    if (out.families.empty() || out.families.back().name != family) out.families.push_back({family, "", "", {}});
    out.families.back().samples.push_back(sample);
  }
  // Must wait for the end of the text, since _sum and _count come after the buckets they are
  // compared with.
  for (const auto& family : out.families) {
    if (family.type == "histogram") check_histograms(family, out.errors);
  }
  return out;
}

// Ends each line with a line feed, the last one included, as the parser demands.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Proves the parser strict, since the tests below rest on its empty error list. Each bad text has
// to give at least one error; which one is not checked.
TEST(ExpositionParser, RejectsWhatTheFormatForbids) {
  const std::string good = "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 2\n";
  // Compared with an empty list rather than tested with empty(), so that a failure prints the
  // errors themselves.
  EXPECT_EQ(parse_exposition(good).errors, std::vector<std::string>{});
  const std::string bad[] = {
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 3\nh_count 1\n",                          // no +Inf
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 3\nh_count 1\n",  // falling
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 3\n",  // count
      "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_count 2\n",                                  // no sum
      "c_total 1\n",                                                                                // no TYPE
      "# TYPE c counter\nc 1",                                                                      // no line feed
      "# TYPE c counter\nc{a=\"x\\y\"} 1\n",                                                        // bad escape
      "# TYPE c counter\nc{a=\"x} 1\n",
      "# TYPE c counter\nc{a=\"x\",a=\"y\"} 1\n",
      "# TYPE c counter\nc 1\nc 2\n",
      "# TYPE c counter\nc -1\n",
      "# TYPE c counter\nc one\n",
      "# TYPE c counter\n# TYPE c counter\nc 1\n",
      "# TYPE c counter\n# TYPE d counter\nc 1\nd 1\nc{x=\"1\"} 1\n",                             // apart
      "# TYPE c kind\nc 1\n",
      "# TYPE 1c counter\n",
      "# TYPE c counter\nc{__x=\"1\"} 1\n",
      "# HELP c a \\t tab\n# TYPE c counter\nc 1\n",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_exposition(text).errors.empty()) << printable(text);
  // One text with the legal but rare forms: escapes in HELP and in a label value, a comma after
  // the last label, an exponent and a timestamp. 1.5e3 must read as 1500, with the timestamp
  // ignored.
  const Exposition escapes = parse_exposition(joined({"# HELP c back\\\\slash \\n line", "# TYPE c counter",
                                                      "c{a=\"q\\\"b\\\\n\\n\",} 1.5e3 1700000000000"}));
  EXPECT_EQ(escapes.errors, std::vector<std::string>{});
  EXPECT_EQ(escapes.families.at(0).help, "back\\slash \n line");
  EXPECT_EQ(escapes.value("c", {{"a", "q\"b\\n\n"}}), 1500);
}

// ---- the registry ----

TEST(Metrics, LabelValueEscapes) {
  EXPECT_EQ(metrics::escape_label_value("plain"), "plain");
  EXPECT_EQ(metrics::escape_label_value("a\\b"), "a\\\\b");
  EXPECT_EQ(metrics::escape_label_value("say \"x\""), "say \\\"x\\\"");
  EXPECT_EQ(metrics::escape_label_value("two\nlines"), "two\\nlines");
  // Bytes outside ASCII and a tab pass unchanged; backslash, quote and line feed are what gets
  // escaped.
  EXPECT_EQ(metrics::escape_label_value("\xc3\xa9\t"), "\xc3\xa9\t");
}

TEST(Metrics, ExpositionOfAFreshRegistry) {
  // A quarter is exact in binary, so the start time can be compared for equality below; the
  // exposition must print enough digits to keep it.
  metrics::Registry registry(1700000000.25);
  const Exposition parsed = parse_exposition(registry.exposition());
  ASSERT_EQ(parsed.errors, std::vector<std::string>{}) << registry.exposition();
  // The order counts too: families are compared by position.
  const std::vector<std::pair<std::string, std::string>> families = {
      {"crateward_build_info", "gauge"},
      {"crateward_http_requests_total", "counter"},     {"crateward_http_received_bytes_total", "counter"},
      {"crateward_http_sent_bytes_total", "counter"},   {"crateward_uploads_total", "counter"},
      {"crateward_upload_duration_seconds", "histogram"}, {"crateward_index_errors_total", "counter"},
      {"crateward_object_store_errors_total", "counter"},
      {"crateward_http_open_connections", "gauge"},     {"crateward_start_time_seconds", "gauge"}};
  // Fatal on a mismatch, because the loop below indexes the parsed families up to this size.
  ASSERT_EQ(parsed.families.size(), families.size());
  for (std::size_t i = 0; i < families.size(); ++i) {
    EXPECT_EQ(parsed.families[i].name, families[i].first);
    EXPECT_EQ(parsed.families[i].type, families[i].second);
    EXPECT_FALSE(parsed.families[i].help.empty()) << families[i].first;
  }
  // Eleven routes times five status classes: each combination is exposed from the start, before
  // any request.
  EXPECT_EQ(parsed.family("crateward_http_requests_total")->samples.size(), 11u * 5u);
  EXPECT_EQ(parsed.value("crateward_start_time_seconds"), 1700000000.25);
  EXPECT_EQ(parsed.value("crateward_build_info", {{"version", release_version()}}), 1);
  // Expecting 0 also proves the series is there, as an absent one would read as NaN.
  EXPECT_EQ(parsed.value("crateward_http_requests_total", {{"route", "object"}, {"status_class", "2xx"}}), 0);
}

TEST(Metrics, CountsLandInTheirSeries) {
  using namespace std::chrono;
  metrics::Registry registry(0);
  registry.request_answered(metrics::Route::object, 200);
  registry.request_answered(metrics::Route::object, 206);
  registry.request_answered(metrics::Route::object, 304);
  registry.request_answered(metrics::Route::upload, 413);
  registry.request_answered(metrics::Route::other, 99);  // out of range: 5xx
  registry.request_answered(metrics::Route::other, 600);
  registry.request_answered(metrics::Route::health, 503);
  registry.request_answered(metrics::Route::catalogue, 101);
  registry.bytes_received(10);
  registry.bytes_received(5);
  registry.bytes_sent(7);
  registry.upload_finished(metrics::UploadOutcome::stored, nanoseconds(0));
  registry.upload_finished(metrics::UploadOutcome::stored, milliseconds(5));  // on a bound: in that bucket
  registry.upload_finished(metrics::UploadOutcome::already_present, milliseconds(5) + nanoseconds(1));
  registry.upload_finished(metrics::UploadOutcome::refused, seconds(400));  // beyond the last bound
  registry.upload_finished(metrics::UploadOutcome::refused, nanoseconds(-5));  // a clock step: 0
  registry.index_error();
  registry.connection_opened();
  registry.connection_opened();
  registry.connection_closed();
  const Exposition parsed = parse_exposition(registry.exposition());
  ASSERT_EQ(parsed.errors, std::vector<std::string>{});
  auto requests = [&](const char* route, const char* status) {
    return parsed.value("crateward_http_requests_total", {{"route", route}, {"status_class", status}});
  };
  EXPECT_EQ(requests("object", "2xx"), 2);
  EXPECT_EQ(requests("object", "3xx"), 1);
  EXPECT_EQ(requests("upload", "4xx"), 1);
  // Both statuses outside the valid range, 99 and 600, land in 5xx.
  EXPECT_EQ(requests("other", "5xx"), 2);
  EXPECT_EQ(requests("health", "5xx"), 1);
  EXPECT_EQ(requests("catalogue", "1xx"), 1);
  EXPECT_EQ(requests("index", "2xx"), 0);
  EXPECT_EQ(parsed.value("crateward_http_received_bytes_total"), 15);
  EXPECT_EQ(parsed.value("crateward_http_sent_bytes_total"), 7);
  EXPECT_EQ(parsed.value("crateward_uploads_total", {{"outcome", "stored"}}), 2);
  EXPECT_EQ(parsed.value("crateward_uploads_total", {{"outcome", "already_present"}}), 1);
  EXPECT_EQ(parsed.value("crateward_uploads_total", {{"outcome", "refused"}}), 2);
  // Buckets are cumulative. The two durations of 0 and the 5 ms one are within 0.005, which makes
  // 3; 5 ms plus 1 ns is first counted at 0.01, which makes 4; 400 s is beyond 300 and adds the
  // fifth at +Inf.
  const std::vector<std::pair<std::string, double>> buckets = {
      {"0.005", 3}, {"0.01", 4}, {"0.025", 4}, {"1", 4}, {"300", 4}, {"+Inf", 5}};
  for (const auto& [le, count] : buckets) {
    EXPECT_EQ(parsed.value("crateward_upload_duration_seconds_bucket", {{"le", le}}), count) << le;
  }
  EXPECT_EQ(parsed.value("crateward_upload_duration_seconds_count"), 5);
  // 0 + 0.005 + 0.005000001 + 400 + 0, the negative duration counting as 0. The tolerance allows
  // for rounding in the sum.
  EXPECT_NEAR(parsed.value("crateward_upload_duration_seconds_sum"), 400.010000001, 1e-9);
  EXPECT_EQ(parsed.value("crateward_index_errors_total"), 1);
  EXPECT_EQ(parsed.value("crateward_http_open_connections"), 1);
}

TEST(Metrics, CountingFromManyThreadsLosesNothing) {
  metrics::Registry registry(0);
  // The number of rounds comes from budget, so the expected totals below are computed from it and
  // not written as constants.
  const int threads = 8, rounds = budget(20000);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&registry, rounds] {
      for (int i = 0; i < rounds; ++i) {
        registry.request_answered(metrics::Route::object, 200);
        registry.bytes_sent(3);
        registry.connection_opened();
        registry.connection_closed();
        if (i % 100 == 0) registry.upload_finished(metrics::UploadOutcome::stored, std::chrono::milliseconds(1));
      }
    });
  }
  // All workers must have ended before the exposition is taken; otherwise the totals would still
  // be moving.
  for (auto& worker : workers) worker.join();
  const Exposition parsed = parse_exposition(registry.exposition());
  ASSERT_EQ(parsed.errors, std::vector<std::string>{});
  const double total = static_cast<double>(threads) * rounds;
  EXPECT_EQ(parsed.value("crateward_http_requests_total", {{"route", "object"}, {"status_class", "2xx"}}), total);
  EXPECT_EQ(parsed.value("crateward_http_sent_bytes_total"), 3 * total);
  EXPECT_EQ(parsed.value("crateward_http_open_connections"), 0);
  // Uploads happen at i = 0, 100, 200 and so on, which is rounds / 100 rounded up. With 250 rounds
  // that is 3 per thread, and (250 + 99) / 100 gives 3.
  EXPECT_EQ(parsed.value("crateward_upload_duration_seconds_count"), threads * ((rounds + 99) / 100));
}

// ---- over the real binary ----

class MetricsEndpoint : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
  // did not start. The fixture is built anew for each test, which gives each its own server and
  // fresh counts.
  void SetUp() override { ASSERT_TRUE(server.start()) << server.stderr_text(); }
  // Each call is itself a request and moves the counters it reads. The checks are EXPECT because
  // the fatal ASSERT forms cannot be used in a function that returns a value.
  Exposition read_metrics(HttpConnection& connection, std::string* body = nullptr) {
    HttpResponse res = connection.request("GET", "/metrics");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    Exposition parsed = parse_exposition(res.body);
    EXPECT_EQ(parsed.errors, std::vector<std::string>{}) << res.body;
    if (body) *body = res.body;
    return parsed;
  }
  // Polls until the open-connection gauge reads `wanted`; the last value read.
  double wait_for_connections(HttpConnection& connection, double wanted) {
    // No gauge should read -1, so the first read takes place. An absent gauge gives NaN, which
    // differs from any wanted value and keeps the loop polling.
    double value = -1;
    // At most 200 reads with 25 ms between them, so about 5 seconds plus the time of the requests.
    for (int i = 0; i < 200 && value != wanted; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      value = read_metrics(connection).value("crateward_http_open_connections");
    }
    return value;
  }
  ServerProcess server;
};

TEST_F(MetricsEndpoint, CountsMoveAsRequestsAreMade) {
  // Taken after SetUp has started the server, so the server's start time must not be later than
  // this.
  const double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Every exchange on one connection: each answer is counted before the
  // next request is read.
  HttpConnection connection(server.port());
  ASSERT_TRUE(connection.connected());
  std::string first_body;
  const Exposition before = read_metrics(connection, &first_body);
  EXPECT_GE(before.value("crateward_start_time_seconds"), started - 60);
  EXPECT_LE(before.value("crateward_start_time_seconds"), started);

  const std::string body(1000, 'x');
  // The counts are of bytes on the wire. The first read's request came in
  // before its counts were taken, its answer went out after; the last read's
  // request is counted, its answer not.
  const std::uint64_t written_before = connection.bytes_written();
  auto exchange = [&](const std::string& method, const std::string& target, const std::string& upload, int status) {
    HttpResponse res = connection.request(method, target, upload);
    EXPECT_EQ(res.status, status) << method << " " << target;
  };
  exchange("PUT", "/test-token/m:1", body, 200);        // stored
  exchange("PUT", "/test-token/m:2", body, 200);        // already present
  exchange("PUT", "/wrong-token/m:3", "refused", 403);  // refused, its body read all the same
  exchange("GET", "/object/m:1", "", 200);
  exchange("GET", "/object/m:1", "", 200);
  exchange("HEAD", "/object/m:1", "", 200);
  exchange("GET", "/hash/missing:1", "", 404);
  exchange("GET", "/nowhere", "", 404);
  exchange("GET", "/healthz", "", 200);
  exchange("GET", "/catalogue", "", 200);
  exchange("GET", "/catalogue.json", "", 200);
  exchange("GET", "/", "", 200);
  // Taken before the last read, so that its answer is left out, while the answer to the first read
  // is included.
  const std::uint64_t sent = connection.bytes_read();
  const Exposition after = read_metrics(connection);
  // Taken after the last read, whose request is already in the counts it returns.
  const std::uint64_t received = connection.bytes_written() - written_before;

  // Works on differences, so what the server counted before the first read does not matter. A
  // series absent from either read gives NaN and fails the comparison.
  auto moved = [&](const std::string& name, const Labels& labels = {}) {
    return after.value(name, labels) - before.value(name, labels);
  };
  auto requests = [&](const char* route, const char* status) {
    return moved("crateward_http_requests_total", {{"route", route}, {"status_class", status}});
  };
  EXPECT_EQ(requests("upload", "2xx"), 2);
  EXPECT_EQ(requests("upload", "4xx"), 1);
  // Two GETs and one HEAD; HEAD counts under the same route as GET.
  EXPECT_EQ(requests("object", "2xx"), 3);
  EXPECT_EQ(requests("hash", "4xx"), 1);
  EXPECT_EQ(requests("other", "4xx"), 1);
  EXPECT_EQ(requests("health", "2xx"), 1);
  EXPECT_EQ(requests("catalogue", "2xx"), 1);
  EXPECT_EQ(requests("catalogue_data", "2xx"), 1);
  EXPECT_EQ(requests("index", "2xx"), 1);
  EXPECT_EQ(requests("metrics", "2xx"), 1);  // the first read, counted once answered
  EXPECT_EQ(requests("object", "5xx"), 0);
  EXPECT_EQ(moved("crateward_uploads_total", {{"outcome", "stored"}}), 1);
  EXPECT_EQ(moved("crateward_uploads_total", {{"outcome", "already_present"}}), 1);
  EXPECT_EQ(moved("crateward_uploads_total", {{"outcome", "refused"}}), 1);
  // The refused upload is timed as well, so all three outcomes add to the histogram.
  EXPECT_EQ(moved("crateward_upload_duration_seconds_count"), 3);
  EXPECT_EQ(moved("crateward_upload_duration_seconds_bucket", {{"le", "+Inf"}}), 3);
  EXPECT_GT(moved("crateward_upload_duration_seconds_sum"), 0);
  EXPECT_EQ(moved("crateward_http_received_bytes_total"), static_cast<double>(received));
  EXPECT_EQ(moved("crateward_http_sent_bytes_total"), static_cast<double>(sent));
  EXPECT_EQ(moved("crateward_index_errors_total"), 0);
}

// Each request is counted under the route that took it; one no route took
// is "other". The token and header forms of an upload are both "upload".
TEST_F(MetricsEndpoint, RequestsAreCountedByTheRouteThatTookThem) {
  struct Row {
    const char* method;
    const char* target;
    const char* route;
  };
  // A row names the route and not the status. Targets are matched after the query is cut off and
  // percent escapes are decoded: %63 is the letter c, so /%63atalogue is the catalogue page.
  const Row rows[] = {{"GET", "/", "index"},
                      {"HEAD", "/index.html", "index"},
                      {"GET", "/object/a:b", "object"},
                      {"GET", "/object/", "object"},
                      {"GET", "/object", "other"},
                      {"GET", "/hash/a:b", "hash"},
                      {"GET", "/meta/a:b", "meta"},
                      {"GET", "/dir", "dir"},
                      {"GET", "/dir/", "other"},
                      {"GET", "/dir?x=1", "dir"},
                      {"GET", "/%63atalogue", "catalogue"},
                      {"GET", "/catalogue.js", "catalogue"},  // the page's script
                      {"GET", "/catalogue.json", "catalogue_data"},
                      {"GET", "/healthz", "health"},
                      {"PUT", "/test-token/a:b", "upload"},
                      {"PUT", "/object/a:b", "upload"},  // the token is "object"
                      {"PUT", "/token", "upload"},       // the header form, refused for its key
                      {"PUT", "/a:b", "upload"},
                      {"PUT", "//a:b", "other"},
                      {"POST", "/object/a:b", "other"},
                      {"DELETE", "/dir", "other"},
                      {"GET", "/favicon.ico", "other"}};
  // The metrics are read on a connection apart from the one under test. Those reads count under
  // the route metrics, which is therefore not in the list checked below.
  HttpConnection reader(server.port());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    const Exposition before = read_metrics(reader);
    HttpConnection connection(server.port());
    const bool with_body = std::string(row.method) == "PUT" || std::string(row.method) == "POST";
    HttpResponse res = connection.request(row.method, row.target, with_body ? "x" : "");
    EXPECT_GT(res.status, 0);
    const Exposition after = read_metrics(reader);
    for (const char* route : {"index", "object", "hash", "meta", "dir", "upload", "catalogue", "catalogue_data",
                              "health", "other"}) {
      // Summed over the status classes, so a row passes whatever status its request is answered
      // with.
      double moved = 0;
      for (const char* status : {"1xx", "2xx", "3xx", "4xx", "5xx"}) {
        const Labels labels = {{"route", route}, {"status_class", status}};
        moved += after.value("crateward_http_requests_total", labels) -
                 before.value("crateward_http_requests_total", labels);
      }
      // Checks the other routes as well: the request must add 1 to its own route and nothing to
      // the rest.
      EXPECT_EQ(moved, std::string(route) == row.route ? 1 : 0) << route;
    }
  }
}

// Bodies that outgrow what arrives with the head are read straight from the
// socket, and those bytes used to go uncounted when the body had a
// Content-Length. The count is that of the bytes this client wrote.
TEST_F(MetricsEndpoint, ReceivedBytesCountLargeBodiesWithALengthOrChunked) {
  HttpConnection connection(server.port());
  const Exposition before = read_metrics(connection);
  // Taken after the first read, whose request is already in its own counts; the request of the
  // last read is in both the difference and the bytes written.
  const std::uint64_t written_before = connection.bytes_written();
  const std::string body = random_bytes(1000000, 6);
  EXPECT_EQ(connection.request("PUT", "/test-token/received:1", body).status, 200);
  std::string chunked;
  // 1000000 bytes make 16 chunks: 15 of 65536 bytes, announced as 10000 in hexadecimal, and a last
  // one of 16960, announced as 4240.
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    const std::string piece = body.substr(at, 65536);
    std::ostringstream size;
    size << std::hex << piece.size();
    chunked += size.str() + "\r\n" + piece + "\r\n";
  }
  // A chunk of size zero and an empty line end a chunked body; without them the server would go on
  // waiting for more.
  chunked += "0\r\n\r\n";
  EXPECT_EQ(connection.request("PUT", "/test-token/received:2", chunked, {{"Transfer-Encoding", "chunked"}}).status,
            200);
  const Exposition after = read_metrics(connection);
  const std::uint64_t written = connection.bytes_written() - written_before;
  // Guards the comparison below: the client's own count must include both bodies, and the heads
  // and chunk framing on top of them.
  EXPECT_GT(written, 2 * body.size());
  EXPECT_EQ(after.value("crateward_http_received_bytes_total") - before.value("crateward_http_received_bytes_total"),
            static_cast<double>(written));
}

TEST_F(MetricsEndpoint, OpenConnectionsFollowTheClients) {
  HttpConnection watcher(server.port());
  ASSERT_TRUE(watcher.connected());
  // The watcher's own connection is the one that is counted here.
  EXPECT_EQ(wait_for_connections(watcher, 1), 1);
  {
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<HttpConnection>(server.port()));
      // An answer shows that the server took the connection.
      EXPECT_EQ(clients.back()->request("GET", "/healthz").status, 200);
    }
    // Three clients and the watcher.
    EXPECT_EQ(wait_for_connections(watcher, 4), 4);
  }
  // The clients went out of scope with the block. The gauge is polled because the server may
  // notice the closed connections a little later.
  EXPECT_EQ(wait_for_connections(watcher, 1), 1);
}

// The same fixture under another suite name.
class Health : public MetricsEndpoint {};

TEST_F(Health, OkWhileTheIndexAnswers) {
  HttpResponse res = server.get("/healthz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(res.header("Content-Type"), "text/plain");
  EXPECT_EQ(http_request(server.port(), "HEAD", "/healthz").status, 200);
}

// Another process holds the index file locked for writing: reads fail.
// Readers of the index never wait for a writer, so an outside write
// transaction leaves the service healthy.
TEST_F(Health, AnswersWhileAnotherProcessHoldsAWriteTransaction) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((server.store() / "index.db").c_str(), &db), SQLITE_OK);
  // In SQLite's write-ahead log mode an exclusive transaction keeps out other writers but not
  // readers, so the health check can still read the index.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  HttpResponse res = server.get("/healthz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The index file is overwritten with bytes that are no database; this
// binds root as well as any user.
TEST_F(Health, UnavailableWhenTheIndexFileIsDamaged) {
  // Both requests must succeed first, so that the 503 below can be put down to the damage.
  ASSERT_EQ(server.put("a:b", "abc").status, 200);
  ASSERT_EQ(server.get("/healthz").status, 200);
  HttpConnection connection(server.port());
  const double errors = read_metrics(connection).value("crateward_index_errors_total");
  // The index and its log, written in place: the server's open descriptors
  // see the new bytes.
  for (const char* name : {"index.db", "index.db-wal"}) {
    const fs::path file_path = server.store() / name;
    // As long as the file itself, so the overwrite replaces all of its bytes and leaves its size
    // unchanged.
    const std::string garbage(static_cast<std::size_t>(fs::file_size(file_path)), '\x5a');
    // Mode r+b opens the existing file without truncating it; w+b would first cut it to zero
    // length.
    FILE* file = std::fopen(file_path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(garbage.data(), 1, garbage.size(), file), garbage.size());
    std::fclose(file);
  }
  HttpResponse res = server.get("/healthz");
  // The failed health check must count as exactly one index error, and /metrics must still answer
  // with the index damaged.
  EXPECT_EQ(read_metrics(connection).value("crateward_index_errors_total"), errors + 1);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "Index does not answer");
}

}  // namespace
}  // namespace crateward::testing
