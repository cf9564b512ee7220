// A request target as a connection reads it: its path percent-decoded and
// matched against the service's route table, its query split into
// parameters, the catalogue's `after` and `limit` read from them, and the
// key of an upload route held to the key rule. The route table must pick
// what a regular expression engine picks, a key it accepts never holds a
// NUL, and percent-decoding undoes percent-encoding.
#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "http/http_message.h"
#include "service/catalogue.h"
#include "service/routes.h"
#include "util/string_utils.h"

namespace {

using namespace crateward;
using crateward::fuzz::require;

struct RouteEntry {
  const char* method;
  const char* pattern;
};

// The table of Service::setup_routes, in its order.
const RouteEntry route_table[] = {
    {"GET", "/"},
    {"GET", "/index.html"},
    {"GET", object_route},
    {"GET", hash_route},
    {"GET", directory_route},
    {"PUT", upload_route},
    {"PUT", header_upload_route},
    {"GET", metadata_route},
    {"GET", catalogue_route},
    {"GET", catalogue_data_route},
    {"GET", metrics_route},
    {"GET", health_route},
};
constexpr int route_count = sizeof(route_table) / sizeof(route_table[0]);

struct Table {
  http::Router router;
  std::vector<std::regex> expressions;
  int last_matched = -1;
};

Table& table() {
  static Table* made = [] {
    auto* t = new Table;
    for (int i = 0; i < route_count; ++i) {
      const RouteEntry& entry = route_table[i];
      if (std::string(entry.method) == "GET") {
        t->router.get(entry.pattern, [t, i](const http::Request&) { return t->last_matched = i, http::Response{}; });
      } else {
        t->router.put(entry.pattern,
                      [t, i](const http::Request&) { return t->last_matched = i, http::BodyAnswer{http::Response{}}; });
      }
      t->expressions.emplace_back(entry.pattern, std::regex::ECMAScript);
    }
    return t;
  }();
  return *made;
}

// The route an ECMAScript regular expression engine picks, and its groups;
// -1 for none.
int expected_route(const std::string& method, const std::string& path, std::vector<std::string>& groups) {
  const std::string wanted = method == "HEAD" ? "GET" : method;
  for (int i = 0; i < route_count; ++i) {
    std::smatch found;
    if (wanted != route_table[i].method || !std::regex_match(path, found, table().expressions[i])) continue;
    groups.assign(found.begin() + 1, found.end());
    return i;
  }
  return -1;
}

void check_route(const std::string& method, const std::string& target) {
  http::Request request;
  request.method = method;
  request.target = target;
  const std::string origin = http::origin_form(target);
  const std::size_t query = origin.find('?');
  request.path = http::percent_decode(origin.substr(0, query), false);
  if (query != std::string::npos) request.params = http::parse_params(origin.substr(query + 1));

  Table& routes = table();
  routes.last_matched = -1;
  const http::Router::Match match = routes.router.find(request);
  if (match.handler) (void)(*match.handler)(request);
  if (match.body_handler) (void)(*match.body_handler)(request);
  require((match.handler != nullptr) + (match.body_handler != nullptr) == (routes.last_matched >= 0),
          "a match names one handler");
  // std::regex recurses over the text: only short paths are compared.
  if (request.path.size() <= 512) {
    std::vector<std::string> groups;
    const int expected = expected_route(method, request.path, groups);
    require(expected == routes.last_matched, "the route table picks what a regular expression engine picks",
            std::to_string(expected) + " against " + std::to_string(routes.last_matched));
    if (expected >= 0) require(groups == request.matches, "the groups are those of the regular expression engine");
  }
  const int route = routes.last_matched;
  if (route >= 0 && route_table[route].pattern == upload_route) {
    const std::string& key = request.matches.at(1);
    if (valid_upload_key(key)) {
      const auto [label, tag] = parse_label_tag(key);
      require(key.find('\0') == std::string::npos, "an accepted key holds no NUL");
      require(!label.empty() && !tag.empty() && label + ":" + tag == key && label.find(':') == std::string::npos,
              "an accepted key is LABEL:TAG split at its first colon");
    }
  }
  for (const auto& [name, value] : request.params) require(!name.empty(), "a parameter has a name");

  const auto after = http::first_param(request.params, "after"), limit = http::first_param(request.params, "limit");
  const auto catalogue = parse_catalogue_query(after, limit);
  if (!limit) {
    require(catalogue && catalogue->limit == catalogue_default_limit, "no limit is the default limit");
  } else {
    const bool digits = !limit->empty() && limit->find_first_not_of("0123456789") == std::string::npos;
    const bool positive = digits && limit->find_first_not_of('0') != std::string::npos;
    require(catalogue.has_value() == positive, "a limit is a positive decimal number");
    if (catalogue) {
      // The value, compared digit by digit with the maximum.
      const std::string significant = limit->substr(limit->find_first_not_of('0'));
      const std::string maximum = std::to_string(catalogue_max_limit);
      const bool above = significant.size() != maximum.size() ? significant.size() > maximum.size()
                                                               : significant > maximum;
      require(catalogue->limit == (above ? catalogue_max_limit : std::stoul(significant)),
              "a limit is taken as it is, up to the maximum");
    }
  }
  if (catalogue) require(catalogue->after == after.value_or(""), "after is taken as it is");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static const char* const methods[] = {"GET", "HEAD", "PUT", "POST"};
  const std::string method = methods[input.ConsumeIntegralInRange<int>(0, 3)];
  const std::string target = input.ConsumeRemainingBytesAsString();
  check_route(method, target);

  // Encoding keeps letters, digits and what it is told to; decoding brings
  // back every byte, with or without "+" as a space.
  const std::string encoded = utils::percent_encode(target, "-._~");
  require(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") ==
              std::string::npos,
          "percent-encoding leaves only unreserved characters and escapes");
  require(http::percent_decode(encoded, false) == target, "percent-decoding undoes percent-encoding");
  require(http::percent_decode(encoded, true) == target, "percent-decoding a form undoes percent-encoding");
  const std::string decoded = http::percent_decode(target, false);
  require(decoded.size() <= target.size(), "decoding never makes a text longer");
  require(http::percent_decode(utils::percent_encode(decoded, "-._~"), false) == decoded,
          "a decoded path encodes and decodes back to itself");
  return 0;
}
