// The path patterns of the service's routes (see http::PathPattern) and the
// rule an upload's key must follow, apart from the service so that they can
// be checked on their own.
#pragma once

#include <string>
#include <utility>

namespace crateward {

inline constexpr const char* object_route = "/object/(.*)";
inline constexpr const char* hash_route = "/hash/(.*)";
inline constexpr const char* directory_route = "/dir";
// The token in the path: "/TOKEN/KEY", the key slashes and all.
inline constexpr const char* upload_route = "/([^/]+)/(.*)";
// The token in an "Authorization: Bearer TOKEN" header: "/KEY", one segment,
// so that no key is taken for a token. Tried after the path form.
inline constexpr const char* header_upload_route = "/([^/]+)";
inline constexpr const char* metadata_route = "/meta/(.*)";
inline constexpr const char* catalogue_route = "/catalogue";
inline constexpr const char* catalogue_script_route = "/catalogue.js";
inline constexpr const char* catalogue_data_route = "/catalogue.json";
inline constexpr const char* metrics_route = "/metrics";
inline constexpr const char* health_route = "/healthz";

// (label, tag) split at the first ":", or two empty texts when the key has
// no ":" or only one at its start or end.
std::pair<std::string, std::string> parse_label_tag(const std::string& key);

// Whether an upload may be stored under `key`: "LABEL:TAG" as
// parse_label_tag reads it, and no NUL, which would cut the key short in
// the index, naming another key.
bool valid_upload_key(const std::string& key);

}  // namespace crateward
