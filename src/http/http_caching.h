// HTTP caching and conditional requests over entity tags: the tag of a
// content hash, If-None-Match (weak comparison) and If-Range (strong
// comparison), and the Cache-Control texts of the object routes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace crateward {

// For a name that can never change its bytes (an object by its hash text).
inline constexpr const char* immutable_cache_control = "public, max-age=31536000, immutable";
// For a name that may be given other bytes (a key): caches revalidate first.
inline constexpr const char* revalidate_cache_control = "no-cache";

// The strong entity tag of content whose hash text is `hash_text`: the text
// in double quotes.
std::string entity_tag(const std::string& hash_text);

// One entity-tag of a field value.
struct EntityTag {
  bool weak = false;
  std::string opaque;  // with its quotes
};

// The tags of a comma-separated list of entity-tags, as If-Match and
// If-None-Match hold when they are not "*"; nullopt when the value is not
// such a list.
std::optional<std::vector<EntityTag>> entity_tag_list(const std::string& field_value);

// True when an If-None-Match field value matches the current entity tag
// `etag` (a strong tag, quotes included), so that a GET or HEAD answers 304:
// "*", or a comma-separated list holding a tag that compares weakly equal
// (a "W/" prefix on either side is ignored). A malformed field value matches
// nothing, as if it were absent.
bool if_none_match_matches(const std::string& field_value, const std::string& etag);

// True when an If-Range field value lets a Range apply to the answer whose
// entity tag is `etag`: only a strong tag that equals `etag` exactly. A
// weak tag, a date or an answer without an entity tag never does, and the
// whole content is sent instead.
bool if_range_matches(const std::string& field_value, const std::string& etag);

}  // namespace crateward
