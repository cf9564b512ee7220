// A Range header against content of any length, resolved and planned as an
// answer: every part lies inside the content, there are never more parts
// than the limit, and the answer is 416 exactly when no range can be
// satisfied (or the set is refused for its order or size). The expected
// ranges come from a reading of the header of this file's own.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "http/answer_plan.h"
#include "http/http_message.h"

namespace {

using namespace crateward;
using crateward::fuzz::require;

// Counts the comma-separated elements of the header, including those that start past the end of
// the content; one more than this makes expect() answer unsatisfiable.
constexpr std::size_t most_ranges = 1024;
constexpr int most_overlaps = 2;

// The kinds are compared with http::RangeRequest::Kind by number, so their order must match that
// enum. The ranges are filled in only for satisfiable.
struct Expected {
  enum Kind { ignored, unsatisfiable, satisfiable } kind = ignored;
  std::vector<ByteRange> ranges;
};

// Empty text is not a number, so "bytes=-" counts as malformed.
bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal position, compared with the length as text so that no number
// overflows: nullopt when it is at least `length`.
std::optional<std::uint64_t> below(const std::string& digits, std::uint64_t length) {
  // For text of zeros only the search gives npos; std::min turns that into the size, so substr
  // returns an empty string instead of throwing.
  std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  if (significant.empty()) significant = "0";
  const std::string limit = std::to_string(length);
  // Without leading zeros a shorter number is the smaller one, and numbers of equal length order
  // as text does: for length 100, "0099" becomes "99" and is below, "100" is not.
  if (significant.size() > limit.size() || (significant.size() == limit.size() && significant >= limit)) {
    return std::nullopt;
  }
  // Cannot overflow, because the value is already known to be less than a 64-bit length.
  return std::stoull(significant);
}

// Compares numbers of any size without converting them. Equal values are not less, whatever their
// leading zeros, so "5-05" stays a valid range of one byte.
bool less_by_text(const std::string& a, const std::string& b) {
  const std::string x = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string y = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  return x.size() != y.size() ? x.size() < y.size() : x < y;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Works in two stages. While elements are read, the kind stays ignored, so one malformed element
// discards the whole header, even after valid ones. Once all have been read, the set is judged by
// size, order and overlaps.
Expected expect(const std::string& header, std::uint64_t length) {
  Expected result;
  std::string unit = header.substr(0, 6);
  std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
  if (unit != "bytes=") return result;
  std::vector<std::string> elements;
  std::string current;
  for (char c : header.substr(6)) {
    if (c == ',') {
      elements.push_back(current), current.clear();
    } else {
      current += c;
    }
  }
  // The text after the last comma is an element even when empty, so "bytes=" and "bytes=0-1," both
  // hold an element without a dash and are ignored.
  elements.push_back(current);
  std::vector<ByteRange> satisfiable;
  for (const std::string& raw : elements) {
    const std::string element = trimmed(raw);
    const std::size_t dash = element.find('-');
    if (dash == std::string::npos) return result;
    // Splits at the first dash; a second one lands in the last position and fails the digit check,
    // as in "1-2-3".
    const std::string first = element.substr(0, dash), last = element.substr(dash + 1);
    if (first.empty()) {
      if (!all_digits(last)) return result;
      // The last N bytes; N = 0 or empty content asks for nothing.
      if (length == 0 || last.find_first_not_of('0') == std::string::npos) continue;
      const auto n = below(last, length);
      // A suffix as long as the content or longer takes all of it: for length 100, "-30" gives
      // 70-99 and "-500" gives 0-99.
      satisfiable.push_back({n ? length - *n : 0, length - 1});
      continue;
    }
    if (!all_digits(first) || (!last.empty() && !all_digits(last))) return result;
    // Tested before the length is considered, so "9-3" is malformed even when the content has only
    // 5 bytes.
    if (!last.empty() && less_by_text(last, first)) return result;
    const auto start = below(first, length);
    if (!start) continue;
    const auto end = last.empty() ? std::nullopt : below(last, length);
    // An open or too distant end is cut to the last byte: for length 100, "90-" and "90-200" both
    // give 90-99.
    satisfiable.push_back({*start, end ? *end : length - 1});
  }
  // Every element is well formed from here on, so the early returns below mean 416 and no longer
  // an ignored header.
  result.kind = Expected::unsatisfiable;
  if (elements.size() > most_ranges || satisfiable.empty()) return result;
  int overlaps = 0;
  for (std::size_t i = 1; i < satisfiable.size(); ++i) {
    if (satisfiable[i].first < satisfiable[i - 1].first) return result;
    // Only neighbours are compared, and ends are inclusive: 0-4,5-9 do not overlap, 0-5,5-9 do.
    // Four copies of 0-9 make three overlaps and are refused.
    if (satisfiable[i].first <= satisfiable[i - 1].last && ++overlaps > most_overlaps) return result;
  }
  result.kind = Expected::satisfiable;
  result.ranges = satisfiable;
  return result;
}

bool same(const std::vector<ByteRange>& a, const std::vector<ByteRange>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const ByteRange& x, const ByteRange& y) { return x.first == y.first && x.last == y.last; });
}

std::string describe(const std::vector<ByteRange>& ranges) {
  std::string text;
  for (const auto& r : ranges) text += std::to_string(r.first) + "-" + std::to_string(r.last) + " ";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Mostly small lengths, which the ranges reach; sometimes any.
  const std::uint64_t length = input.ConsumeBool() ? input.ConsumeIntegral<std::uint64_t>()
                                                   : input.ConsumeIntegralInRange<std::uint64_t>(0, 4096);
  // Must come after the length is drawn, since it takes all the input that is left.
  const std::string header = input.ConsumeRemainingBytesAsString();

  const http::RangeRequest resolved = http::resolve_ranges(header, length);
  const Expected expected = expect(header, length);
  require(static_cast<int>(resolved.kind) == static_cast<int>(expected.kind), "the header is read as expected",
          std::to_string(static_cast<int>(resolved.kind)) + " against " +
              std::to_string(static_cast<int>(expected.kind)));
  require(resolved.ranges.size() <= most_ranges, "never more ranges than the limit");
  if (resolved.kind == http::RangeRequest::Kind::ranges) {
    require(same(resolved.ranges, expected.ranges), "the ranges are those expected",
            describe(resolved.ranges) + "against " + describe(expected.ranges));
    for (const auto& range : resolved.ranges) {
      require(range.first <= range.last && range.last < length, "every range lies inside the content");
    }
  } else {
    require(resolved.ranges.empty(), "no ranges without a satisfiable set");
  }

  // The answer planned for a GET of a streamed body of that length.
  http::Request request;
  request.method = "GET";
  request.headers.emplace("Range", header);
  http::Response response;
  http::StreamBody body;
  body.size = length;
  // The checks below look only at sizes, offsets and headers, so the producers supply no data.
  body.produce = [](std::string&) { return false; };
  body.produce_range = [](std::uint64_t, std::uint64_t) { return http::StreamBody::Producer(); };
  response.set_stream(std::move(body), "application/octet-stream");
  const http::BodyPlan plan = http::plan_body(request, response);
  std::uint64_t total = 0;
  std::vector<ByteRange> parts;
  for (const auto& segment : plan.segments) {
    total += segment.size;
    if (segment.literal) {
      require(segment.text.size() == segment.size, "a literal segment is as long as its text");
    } else {
      // Subtracting avoids the wrap that offset + size could have near the 64-bit maximum, and
      // offset < length must be tested first for it to hold. A size above zero also keeps the
      // inclusive end computed next from falling before the offset.
      require(segment.size > 0 && segment.offset < length && segment.size <= length - segment.offset,
              "every part lies inside the content");
      parts.push_back({segment.offset, segment.offset + segment.size - 1});
    }
  }
  // Literal segments count towards the size but are not among the parts compared with the ranges.
  require(total == plan.size, "the plan's size is that of its segments");
  switch (resolved.kind) {
    case http::RangeRequest::Kind::ignored:
      require(response.status == 200 && plan.size == length, "an ignored Range gets the whole content");
      break;
    case http::RangeRequest::Kind::unsatisfiable:
      require(response.status == 416 && plan.size == 0 &&
                  response.header("Content-Range") == "bytes */" + std::to_string(length),
              "an unsatisfiable Range gets 416 and the length");
      break;
    case http::RangeRequest::Kind::ranges:
      require(response.status == 206 && same(parts, resolved.ranges), "a satisfiable Range gets 206 and its parts");
      // The parts equal the expected ranges, which are not empty for a satisfiable set, so the
      // other branch has at least two.
      if (parts.size() == 1) {
        require(response.header("Content-Range") == "bytes " + std::to_string(parts[0].first) + "-" +
                                                        std::to_string(parts[0].last) + "/" + std::to_string(length),
                "one part has its Content-Range");
      } else {
        // Searching backwards from position 0 tests for a prefix; the boundary itself is left
        // open.
        require(response.header("Content-Type").rfind("multipart/byteranges; boundary=", 0) == 0,
                "several parts go as multipart/byteranges");
      }
      break;
  }
  return 0;
}
