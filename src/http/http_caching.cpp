/*
 * Parses entity-tags and decides whether a request's condition matches the current one. A single
 * reader handles one tag and advances a position past it; the list reader calls it repeatedly, and
 * both comparisons build on these. If-None-Match compares weakly, ignoring the W/ mark, while
 * If-Range demands two strong tags. Text that does not parse counts as no match.
 */
#include "http/http_caching.h"

#include <optional>
#include <vector>

#include "util/string_utils.h"

namespace crateward {

namespace {

const std::string weak_prefix = "W/";

bool is_space(char c) { return c == ' ' || c == '\t'; }

// etagc: "!", "#" to "~", and every byte of obs-text (0x80 and above).
bool is_tag_char(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would fail these comparisons without
  // the cast. The quote, 0x22, is left out because it ends the tag.
  const auto byte = static_cast<unsigned char>(c);
  return byte == 0x21 || (byte >= 0x23 && byte <= 0x7e) || byte >= 0x80;
}

// Reads one entity-tag at `position`; nullopt when none starts there.
std::optional<EntityTag> read_tag(const std::string& text, std::size_t& position) {
  EntityTag tag;
  if (text.compare(position, weak_prefix.size(), weak_prefix) == 0) {
    tag.weak = true;
    position += weak_prefix.size();
  }
  if (position >= text.size() || text[position] != '"') return std::nullopt;
  const std::size_t open = position++;
  while (position < text.size() && is_tag_char(text[position])) ++position;
  if (position >= text.size() || text[position] != '"') return std::nullopt;
  ++position;
  // The quotes stay in the opaque part: W/"abc" gives "abc" with its quotes, weak set, and the
  // position at 7, just past the tag.
  tag.opaque = text.substr(open, position - open);
  return tag;
}

void skip_spaces(const std::string& text, std::size_t& position) {
  while (position < text.size() && is_space(text[position])) ++position;
}

// The tags of a list `#entity-tag` (empty elements allowed, as the list
// rule says); nullopt when the text is not such a list.
std::optional<std::vector<EntityTag>> read_tag_list(const std::string& text) {
  std::vector<EntityTag> tags;
  std::size_t position = 0;
  while (true) {
    skip_spaces(text, position);
    if (position == text.size()) break;
    // Skips separators and empty elements alike, so "a",,"b" yields two tags, and an empty text
    // yields an empty list rather than nullopt.
    if (text[position] == ',') {
      ++position;
      continue;
    }
    auto tag = read_tag(text, position);
    if (!tag) return std::nullopt;
    tags.push_back(*tag);
    skip_spaces(text, position);
    if (position == text.size()) break;
    // Two tags need a comma between them: "a" "b" makes the whole list invalid, not just its
    // second tag.
    if (text[position] != ',') return std::nullopt;
  }
  return tags;
}

}  // namespace

std::optional<std::vector<EntityTag>> entity_tag_list(const std::string& field_value) {
  return read_tag_list(field_value);
}

// Nothing is escaped: a hash text holding a quote or a space would not read back as one tag.
std::string entity_tag(const std::string& hash_text) { return "\"" + hash_text + "\""; }

bool if_none_match_matches(const std::string& field_value, const std::string& etag) {
  // Tested before the "*" below, so without a current tag even "*" does not match.
  if (etag.empty()) return false;
  if (utils::trim(field_value) == "*") return true;
  std::size_t position = 0;
  const auto current = read_tag(etag, position);
  const auto tags = read_tag_list(field_value);
  if (!current || !tags) return false;
  for (const auto& tag : *tags) {
    // The weak flag is left out of the comparison, so W/"a" matches "a".
    if (tag.opaque == current->opaque) return true;
  }
  return false;
}

bool if_range_matches(const std::string& field_value, const std::string& etag) {
  const std::string value = utils::trim(field_value);
  std::size_t position = 0;
  const auto tag = read_tag(value, position);
  // A date does not start with a quote and fails here, as does a list, whose first tag ends before
  // the value does.
  if (!tag || tag->weak || position != value.size()) return false;
  std::size_t current_position = 0;
  const auto current = read_tag(etag, current_position);
  return current && !current->weak && current_position == etag.size() &&
         current->opaque == tag->opaque;
}

}  // namespace crateward
