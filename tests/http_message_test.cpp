// The parts of HTTP that need no socket, in-process: parameters,
// percent-decoding, the route table and the reading of Range headers.
#include <gtest/gtest.h>

#include <regex>

#include "http/http_message.h"

namespace crateward::testing {
namespace {

using http::ByteRange;
using http::RangeRequest;

// Expected pairs are listed in the order in which http::Params iterates, sorted by name. A
// repeated name keeps its different values, so "a=1&b=2&a=3" yields both values of a and then b,
// while an exact repeat such as "a=1&a=1" collapses to one pair. A piece with an empty name is
// dropped, and a name without "=" gets an empty value.
TEST(ParseParams, SplitsAtFirstEqualsAndDecodes) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"filename=a=b.tgz", {{"filename", "a=b.tgz"}}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"a", "3"}, {"b", "2"}}},
      {"a=1&a=1", {{"a", "1"}}},
      {"=x&&flag", {{"flag", ""}}},
      {"n%61me=x+y%20z%2", {{"name", "x y z%2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    http::Params params = http::parse_params(c.text);
    // Copying into a vector makes the comparison cover order and count as well as content.
    std::vector<std::pair<std::string, std::string>> got(params.begin(), params.end());
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(PercentDecode, PathsKeepPlusFormsMakeItASpace) {
  struct Case {
    const char* text;
    bool plus_is_space;
    std::string expected;
  };
  // A malformed or cut-off escape stays in the text as it stands: "%zz%2" comes back unchanged.
  // The row with %00 builds its expected string with an explicit length of 3, because construction
  // from a plain literal would stop at the NUL and expect just "x".
  const Case cases[] = {
      {"a%3Ab", false, "a:b"},   {"a+b", false, "a+b"},     {"a+b", true, "a b"},
      {"%2F%2e", false, "/."},   {"%zz%2", false, "%zz%2"}, {"%", false, "%"},
      {"%4", false, "%4"},       {"%41", false, "A"},       {"x%00y", false, std::string("x\0y", 3)},
      {"%C3%A9", false, "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::percent_decode(c.text, c.plus_is_space), c.expected) << c.text;
  }
}

TEST(Router, FirstMatchingRouteWinsAndHeadTakesGetRoutes) {
  http::Router router;
  std::vector<std::string> called;
  // The returned handler captures its name by value, since the parameter is gone once named()
  // returns, but the log by reference, so that all handlers append to the same vector.
  auto named = [&called](const std::string& name) {
    return [&called, name](const http::Request&) {
      called.push_back(name);
      return http::Response{};
    };
  };
  router.get("/", named("index"));
  router.get("/object/(.*)", named("object"));
  // This pattern also matches "/" and "/object/a:b", so it has to be registered after the two
  // specific routes; earlier, it would take their requests.
  router.get("/(.*)", named("any"));
  router.put("/([^/]+)/(.*)", [](const http::Request&) { return http::BodyAnswer(http::Response{}); });

  struct Case {
    const char* method;
    const char* path;
    const char* handler;  // nullptr: a body route; "": no route
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      {"GET", "/", "index", {}},
      {"HEAD", "/object/a:b", "object", {"a:b"}},
      // "." takes no line break: no pattern matches.
      {"GET", "/object/a\nb", "", {}},
      {"GET", "/else", "any", {"else"}},
      {"PUT", "/token/dir/a:b", nullptr, {"token", "dir/a:b"}},
      {"PUT", "/single", "", {}},
      {"POST", "/", "", {}},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.path = c.path;
    called.clear();
    // find() also fills request.matches with the captured groups, which is why the request is not
    // const. For "/token/dir/a:b" the first group stops at the first slash, leaving "dir/a:b" for
    // the second.
    const auto match = router.find(request);
    const std::string shown = std::string(c.method) + " " + c.path;
    if (c.handler == nullptr) {
      EXPECT_NE(match.body_handler, nullptr) << shown;
      EXPECT_EQ(request.matches, c.matches) << shown;
    } else if (*c.handler == '\0') {
      EXPECT_EQ(match.handler, nullptr) << shown;
      EXPECT_EQ(match.body_handler, nullptr) << shown;
    } else {
      // A fatal assertion, because the next step dereferences the pointer.
      ASSERT_NE(match.handler, nullptr) << shown;
      (*match.handler)(request);
      EXPECT_EQ(called, std::vector<std::string>{c.handler}) << shown;
      if (std::string(c.handler) != "any") {
        EXPECT_EQ(request.matches, c.matches) << shown;
      }
    }
  }
}

// The standard library's regular expressions are the oracle: each route
// pattern must match exactly the paths, and give exactly the groups, that
// std::regex_match does.
TEST(PathPattern, MatchesAsRegularExpressionsDo) {
  const std::vector<std::string> patterns = {"/", "/index.html", "/object/(.*)", "/([^/]+)/(.*)", "/dir"};
  // Line breaks separate the two kinds of group: "[^/]" accepts them and "." does not. So "/t\n/k"
  // matches "/([^/]+)/(.*)" while "/t/k\n" does not. The dot in "/index.html" is a wildcard too,
  // hence "/indexXhtml".
  const std::vector<std::string> paths = {
      "/", "", "/index.html", "/index.htm", "/indexXhtml", "/index\nhtml", "/object/", "/object/a:b", "/object/a\nb", "/object/a\rb",
      "/object/a/b:c", "/t/k", "/t/", "//k", "/t\n/k", "/t/k\n", "/a/b/c", "/dir", "/dir/", "/objectx",
      "/t/" + std::string(2000, 'k'), std::string(2000, '/')};
  for (const auto& pattern : patterns) {
    const http::PathPattern ours(pattern);
    const std::regex oracle(pattern);
    for (const auto& path : paths) {
      std::vector<std::string> groups;
      const bool matched = ours.match(path, groups);
      std::smatch match;
      const bool expected = std::regex_match(path, match, oracle);
      EXPECT_EQ(matched, expected) << pattern << " on " << path.substr(0, 40);
      // Groups are comparable only when both sides matched; a disagreement has already been
      // reported above.
      if (!matched || !expected) continue;
      std::vector<std::string> expected_groups;
      // Starts at 1 because match[0] is the whole path, not a group.
      for (std::size_t i = 1; i < match.size(); ++i) expected_groups.push_back(match[i]);
      EXPECT_EQ(groups, expected_groups) << pattern << " on " << path.substr(0, 40);
    }
  }
  // An operator outside the supported subset is refused at construction instead of being taken as
  // a literal character.
  EXPECT_THROW(http::PathPattern("/a?"), std::invalid_argument);
}

// Turns a result into one comparable text, such as "0-0,10-19" with inclusive last positions. The
// kind is tested first, so ranges are listed only for a request that is to be honoured.
std::string shown(const RangeRequest& request) {
  if (request.kind == RangeRequest::Kind::ignored) return "ignored";
  if (request.kind == RangeRequest::Kind::unsatisfiable) return "416";
  std::string text;
  for (const auto& range : request.ranges) {
    text += (text.empty() ? "" : ",") + std::to_string(range.first) + "-" + std::to_string(range.last);
  }
  return text;
}

// Rows written from the rules of RFC 9110, section 14, for content of 100
// bytes (and of 0 bytes where said).
TEST(ResolveRanges, UnknownUnitsAndBadSyntaxAreIgnoredOnlyUnsatisfiableRangesRefused) {
  struct Case {
    std::string header;
    std::uint64_t length;
    std::string expected;
  };
  // A suffix counts from the end: "-10" of 100 starts at 100 - 10 = 90, and "-1000" is cut to the
  // whole content. A last position past the end becomes 99. Descending sets and four ranges that
  // all overlap are refused with 416 although each range alone is satisfiable; three overlapping
  // ones pass. One malformed element, as in "0-9,x", voids the whole header.
  const std::vector<Case> cases = {
      {"bytes=0-9", 100, "0-9"},
      {"bytes=90-", 100, "90-99"},
      {"bytes=-10", 100, "90-99"},
      {"bytes=-1000", 100, "0-99"},
      {"bytes=95-200", 100, "95-99"},
      {"bytes=99-99", 100, "99-99"},
      {"bytes=0-0, 10-19", 100, "0-0,10-19"},
      {"bytes=0-99999999999999999999", 100, "0-99"},
      {"bytes=100-", 100, "416"},
      {"bytes=18446744073709551616-", 100, "416"},
      {"bytes=-0", 100, "416"},
      {"bytes=0-0", 0, "416"},
      {"bytes=-5", 0, "416"},
      {"bytes=10-19,0-9", 100, "416"},
      {"bytes=0-50,10-60,20-70,30-80", 100, "416"},
      {"bytes=0-50,10-60,20-70", 100, "0-50,10-60,20-70"},
      // A set is satisfiable when any range of it is; the others are left out.
      {"bytes=0-0,100-200", 100, "0-0"},
      {"bytes=150-,5-9,-0,90-", 100, "5-9,90-99"},
      {"bytes=100-,-0", 100, "416"},
      {"bytes=0-0,-5", 0, "416"},
      // Another unit, or no valid byte-range syntax: the header is ignored.
      {"items=0-9", 100, "ignored"},
      {"Bytes=0-9", 100, "0-9"},
      {"bytes 0-9", 100, "ignored"},
      {"bytes=", 100, "ignored"},
      {"bytes=-", 100, "ignored"},
      {"bytes=5-2", 100, "ignored"},
      {"bytes=0--1", 100, "ignored"},
      {"bytes=--1", 100, "ignored"},
      {"bytes=a-b", 100, "ignored"},
      {"bytes=0-9,x", 100, "ignored"},
      {"bytes=0x10-", 100, "ignored"},
      {"", 100, "ignored"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(http::resolve_ranges(c.header, c.length)), c.expected) << c.header << " of " << c.length;
  }
  // Single-byte ranges, ascending, disjoint and all inside the 2000 bytes, so that only their
  // number can cause a refusal. Neighbours are not merged: 1024 come back, and one more turns the
  // answer into 416 rather than a shortened list.
  std::string many = "bytes=0-0";
  for (int i = 1; i < 1024; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
  EXPECT_EQ(http::resolve_ranges(many, 2000).ranges.size(), 1024u);
  EXPECT_EQ(shown(http::resolve_ranges(many + ",1024-1024", 2000)), "416");
}

// Found by fuzz/ranges: both positions saturated at 2^64 - 1, so that the
// last one no longer compared below the first, and the header was answered
// 416 instead of being ignored.
TEST(ResolveRanges, LastPositionBeforeTheFirstBeyond64BitsIsIgnoredNotUnsatisfiable) {
  EXPECT_EQ(shown(http::resolve_ranges("bytes=30000000000000000000-20000000000000000000", 100)), "ignored");
  // Here the order is right, so the syntax is valid, and the start merely lies beyond the 100
  // bytes.
  EXPECT_EQ(shown(http::resolve_ranges("bytes=20000000000000000000-20000000000000000001", 100)), "416");
  // Leading zeros do not count as overflow: the last position is still 5.
  EXPECT_EQ(shown(http::resolve_ranges("bytes=5-00000000000000000000005", 100)), "5-5");
}

}  // namespace
}  // namespace crateward::testing
