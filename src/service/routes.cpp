/*
 * Splits a key at its first colon, so "a:b:c" gives "a" and "b:c", and refuses upload keys lacking
 * either half or holding a NUL.
 */
#include "service/routes.h"

namespace crateward {

std::pair<std::string, std::string> parse_label_tag(const std::string& key) {
  const auto colon = key.find(':');
  if (colon == std::string::npos || colon == 0 || colon == key.size() - 1) return {"", ""};
  return {key.substr(0, colon), key.substr(colon + 1)};
}

bool valid_upload_key(const std::string& key) {
  return !parse_label_tag(key).first.empty() && key.find('\0') == std::string::npos;
}

}  // namespace crateward
