// The catalogue: a page that lists every key for people to look at, and the
// JSON it loads, one page of keys at a time in key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace crateward {

// The page: HTML with its own CSS, and the script it loads from
// /catalogue.js; nothing from elsewhere. The script loads /catalogue.json
// page by page and writes every key and name as text, never as markup; the
// page's filter and order live in the address after "#".
extern const std::string_view catalogue_page;
extern const std::string_view catalogue_script;
// The Content-Security-Policy the page is served with.
extern const std::string_view catalogue_page_policy;

// One page of the listing: the keys after `after` in byte order, at most
// `limit` of them.
struct CatalogueQuery {
  std::string after;
  std::size_t limit = 0;
};

inline constexpr std::size_t catalogue_default_limit = 1000;
inline constexpr std::size_t catalogue_max_limit = 10000;

// From the query parameters: `after` (absent: from the first key) and
// `limit` (absent: the default; above the maximum: the maximum). nullopt
// when the limit is not a decimal number of at least 1.
std::optional<CatalogueQuery> parse_catalogue_query(const std::optional<std::string>& after,
                                                    const std::optional<std::string>& limit);

// What the page shows of one key. Fields the metadata does not hold (or
// holds with another type, as in a damaged document) are absent.
struct CatalogueRow {
  std::string key;
  std::string hash;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> uploaded;  // seconds since the epoch
  std::optional<std::string> file_name;
  std::optional<std::string> archive_hash;  // decimal text
};

CatalogueRow catalogue_row(const std::string& key, const std::string& hash,
                           const nlohmann::json& metadata);

// The JSON of one page:
//   {"rows":[{"key":…,"object":"/object/…","size":…,"uploaded":…,
//             "file_name":…,"hash":…,"archive_hash":…},…],
//    "next_after":…}
// Absent fields are null. "object" is the download path with the key's
// bytes percent-encoded; "next_after" is the last key, percent-encoded for
// the next page's `after`, or null on the last page. Bytes that are not
// UTF-8 show as U+FFFD in the texts.
std::string catalogue_json(const std::vector<CatalogueRow>& rows, bool more);

// Every byte but the unreserved characters (letters, digits, "-._~")
// percent-encoded.
std::string percent_encode_all(std::string_view bytes);

}  // namespace crateward
