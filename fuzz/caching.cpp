// If-None-Match and If-Range against an entity tag, both from the input:
// If-None-Match compares weakly ("W/" ignored on either side) over a list,
// If-Range strongly over one tag. The expected answers come from regular
// expressions of the field grammars (RFC 9110 8.8.3, 13.1.2, 13.1.5).
#include <cstdint>
#include <regex>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "http/http_caching.h"

namespace {

using namespace crateward;
using crateward::fuzz::require;

// entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE; etagc = %x21 / %x23-7E / obs-text
// Bytes of obs-text are matched as "~" (std::regex ranges are of signed
// chars), see valid().
const std::string opaque = "\"[\\x21\\x23-\\x7e]*\"";
const std::regex strong_tag("^" + opaque + "$");
const std::regex any_tag("^(W/)?" + opaque + "$");
// #entity-tag, empty elements allowed, optional whitespace around commas.
const std::regex tag_list("^[ \\t]*(,[ \\t]*)*((W/)?" + opaque + "[ \\t]*(,[ \\t]*((W/)?" + opaque +
                          "[ \\t]*)?)*)?$");

bool valid(const std::string& text, const std::regex& grammar) {
  std::string mapped = text;
  for (char& c : mapped) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '~';
  }
  return std::regex_match(mapped, grammar);
}

std::string without_weak(const std::string& tag) { return tag.rfind("W/", 0) == 0 ? tag.substr(2) : tag; }

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether a valid list holds a tag whose opaque part is `wanted`, read by
// walking the quotes: inside a list a tag ends at its second quote.
bool list_holds(const std::string& list, const std::string& wanted) {
  for (std::size_t at = 0; (at = list.find('"', at)) != std::string::npos;) {
    const std::size_t end = list.find('"', at + 1);
    if (list.substr(at, end - at + 1) == wanted) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // std::regex recurses over the text: inputs stay short.
  if (size > 400) return 0;
  FuzzedDataProvider input(data, size);
  // The current tag is one of ours: none, a strong or a weak tag.
  const int kind = input.ConsumeIntegralInRange(0, 2);
  std::string etag;
  if (kind > 0) {
    for (char c : input.ConsumeRandomLengthString(64)) {
      if (c != '"' && static_cast<unsigned char>(c) > 0x20 && c != 0x7f) etag += c;
    }
    etag = (kind == 2 ? "W/\"" : "\"") + etag + "\"";
  }
  const std::string field = input.ConsumeRemainingBytesAsString();

  // If-Range: a strong tag equal to a strong current tag, nothing else.
  const bool range_expected =
      valid(etag, strong_tag) && valid(trim(field), strong_tag) && trim(field) == etag;
  require(if_range_matches(field, etag) == range_expected, "If-Range holds exactly for the same strong tag");

  // If-None-Match: "*", or a list holding the tag, weakly compared.
  const bool current_valid = valid(etag, any_tag);
  const bool list_valid = valid(field, tag_list);
  const bool none_expected =
      !etag.empty() && (trim(field) == "*" || (current_valid && list_valid && list_holds(field, without_weak(etag))));
  require(if_none_match_matches(field, etag) == none_expected, "If-None-Match holds exactly for a listed tag",
          "field [" + field + "] tag [" + etag + "]");

  if (current_valid) {
    // Weak comparison ignores "W/" on either side; a strong match is a weak one.
    const std::string strong = without_weak(etag);
    require(if_none_match_matches(field, strong) == if_none_match_matches(field, "W/" + strong),
            "the current tag's weakness does not matter to If-None-Match");
    if (list_valid && trim(field) != "*") {
      require(if_none_match_matches(field + ", W/" + strong, etag) && if_none_match_matches(field + "," + strong, etag),
              "adding the tag to a list makes it match");
    }
    if (if_range_matches(field, etag)) require(if_none_match_matches(field, etag), "a strong match is a weak one");
  }
  // The tag of a hash text (never a quote or a control character in it)
  // matches itself either way.
  std::string text;
  for (char c : field) {
    if (c != '"' && static_cast<unsigned char>(c) > 0x20 && c != 0x7f) text += c;
  }
  require(if_none_match_matches(entity_tag(text), entity_tag(text)) &&
              if_range_matches(entity_tag(text), entity_tag(text)),
          "the tag of a hash text matches itself");
  return 0;
}
