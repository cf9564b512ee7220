/*
 * Turns an upload's header values into a write condition and a list of expected digests, and
 * checks such digests against a body that arrives in pieces. A small parser walks the dictionary
 * syntax by moving one position through the text, and a read that succeeds leaves it just past
 * what it accepted. Malformed values become nullopt, which keeps them apart from headers that are
 * absent. The verifier owns one running hash per expected digest; it must be fed the pieces in
 * order and asked for the result once, at the end.
 */
#include "service/upload_checks.h"

#include <cctype>
#include <cstring>
#include <map>

#include "http/http_caching.h"
#include "util/string_utils.h"

namespace crateward {

namespace {

const char* const sha256_member = "sha-256";
const char* const sha512_member = "sha-512";
const char* const base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ---- conditions ----

// The hash texts of the tags, their quotes taken off; weak tags too unless
// `strong_only`.
std::vector<std::string> tag_hashes(const std::vector<EntityTag>& tags, bool strong_only) {
  // The opaque text must still carry both of its quotes, since its first and last characters are
  // cut off unseen.
  std::vector<std::string> hashes;
  for (const EntityTag& tag : tags) {
    if (strong_only && tag.weak) continue;
    hashes.push_back(tag.opaque.substr(1, tag.opaque.size() - 2));
  }
  return hashes;
}

// A condition header's value: "*" (any), or a list of tags.
struct ConditionValue {
  bool any = false;
  std::vector<EntityTag> tags;
};

// nullopt when the value is neither "*" nor a list of at least one tag.
std::optional<ConditionValue> condition_value(const std::string& value) {
  if (utils::trim(value) == "*") return ConditionValue{true, {}};
  auto tags = entity_tag_list(value);
  if (!tags || tags->empty()) return std::nullopt;
  return ConditionValue{false, std::move(*tags)};
}

// ---- Content-Digest: a dictionary of structured fields ----

std::optional<std::string> decode_base64(const std::string& text) {
  std::string bytes;
  // Each character adds six bits at the low end, and a byte is taken off whenever at least eight
  // are waiting. "TWE=" brings 18 bits, so it gives the two bytes "Ma" and the last two bits are
  // dropped.
  unsigned int buffer = 0;
  int bits = 0;
  // Up to two "=" are taken off the end; a third would stay and fail the alphabet lookup. Padding
  // may be left out, so "TWE" reads like "TWE=", but a single character over a group of four is
  // refused because six bits cannot fill a byte.
  std::size_t end = text.size();
  while (end > 0 && text.size() - end < 2 && text[end - 1] == '=') --end;
  // Padding, when present, completes the last group of four.
  if (end % 4 == 1 || (end != text.size() && text.size() % 4 != 0)) return std::nullopt;
  for (std::size_t i = 0; i < end; ++i) {
    const char* at = std::strchr(base64_alphabet, text[i]);
    // strchr also finds the alphabet's terminating zero, so a zero byte in the text needs its own
    // test.
    if (!at || text[i] == '\0') return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned int>(at - base64_alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return bytes;
}

bool is_lcalpha(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return is_lcalpha(c) || (c >= 'A' && c <= 'Z'); }
bool is_tchar(char c) { return is_alpha(c) || is_digit(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c)); }

// Reads the structured-field syntax the members of a dictionary use; each
// read answers false on text that is not that syntax.
struct FieldReader {
  // Held by reference, so the text must outlive the reader.
  const std::string& text;
  std::size_t at = 0;

  bool ended() const { return at == text.size(); }
  // The '\0' at the end lets the reads below look at the next character without a bounds check of
  // their own.
  char next() const { return ended() ? '\0' : text[at]; }
  void skip(const char* blanks) {
    while (!ended() && std::strchr(blanks, text[at])) ++at;
  }

  bool key(std::string& out) {
    if (!is_lcalpha(next()) && next() != '*') return false;
    const std::size_t start = at;
    while (is_lcalpha(next()) || is_digit(next()) || (next() != '\0' && std::strchr("_-.*", next()))) ++at;
    out = text.substr(start, at - start);
    return true;
  }

  // A bare item; the content of a byte sequence goes to `bytes`.
  bool bare_item(std::optional<std::string>& bytes) {
    const char c = next();
    if (c == ':') {
      const std::size_t close = text.find(':', at + 1);
      if (close == std::string::npos) return false;
      // An empty sequence, "::", decodes to an empty string, which is a value; only a failed
      // decode leaves `bytes` without one and fails the item.
      bytes = decode_base64(text.substr(at + 1, close - at - 1));
      at = close + 1;
      return bytes.has_value();
    }
    if (c == '"') return string();
    if (c == '?') {
      // With "?" as the last character this steps past the end, so the size is compared before
      // text[at - 1] is read.
      at += 2;
      return at <= text.size() && (text[at - 1] == '0' || text[at - 1] == '1');
    }
    if (c == '-' || is_digit(c)) return number();
    if (c == '*' || is_alpha(c)) {
      while (is_tchar(next()) || next() == ':' || next() == '/') ++at;
      return true;
    }
    return false;
  }

  bool string() {
    for (++at; !ended(); ++at) {
      // Where char is signed, bytes above 0x7f are negative and fail the lower bound below; where
      // it is unsigned they fail the upper one. Either way only printable ASCII passes.
      const char c = text[at];
      if (c == '"') {
        ++at;
        return true;
      }
      if (c == '\\') {
        // The loop's own step passes the escaped character. A backslash that ends the text meets
        // '\0' here and is refused.
        ++at;
        if (next() != '"' && next() != '\\') return false;
      } else if (c < 0x20 || c > 0x7e) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    if (next() == '-') ++at;
    const std::size_t start = at;
    while (is_digit(next())) ++at;
    if (at == start) return false;
    // A whole number ends here. After a point at least one digit must follow, so "1.5" passes and
    // "1." fails.
    if (next() != '.') return true;
    ++at;
    const std::size_t fraction = at;
    while (is_digit(next())) ++at;
    return at > fraction;
  }

  bool parameters() {
    while (next() == ';') {
      ++at;
      skip(" ");
      std::string name;
      if (!key(name)) return false;
      std::optional<std::string> ignored;
      // The comma operator steps over "=" before the value is read; a name without "=" is a
      // complete parameter.
      if (next() == '=' && (++at, !bare_item(ignored))) return false;
    }
    return true;
  }

  bool inner_list() {
    ++at;
    while (true) {
      skip(" ");
      if (next() == ')') {
        ++at;
        return parameters();
      }
      std::optional<std::string> ignored;
      if (!bare_item(ignored) || !parameters()) return false;
      // Items need a space between them: (1 2) passes, ("a""b") does not. A list that is never
      // closed ends the loop too, because bare_item() fails on the '\0' at the end.
      if (next() != ' ' && next() != ')') return false;
    }
  }

  // A member's value after "=": an item or an inner list, with parameters.
  bool member_value(std::optional<std::string>& bytes) {
    // An inner list leaves `bytes` empty, so add_member() refuses a digest given in that form.
    if (next() == '(') return inner_list();
    return bare_item(bytes) && parameters();
  }
};

// The dictionary's members, each with the bytes of its value when that is
// a byte sequence; nullopt when the text is not a dictionary.
std::optional<std::map<std::string, std::optional<std::string>>> read_dictionary(const std::string& text) {
  std::map<std::string, std::optional<std::string>> members;
  FieldReader reader{text};
  reader.skip(" \t");
  while (!reader.ended()) {
    std::string name;
    if (!reader.key(name)) return std::nullopt;
    std::optional<std::string> bytes;
    if (reader.next() == '=') {
      ++reader.at;
      if (!reader.member_value(bytes)) return std::nullopt;
    } else if (!reader.parameters()) {
      return std::nullopt;
    }
    // The assignment replaces an earlier member of the same name even when the later one has no
    // bytes: "a=:TWE=:, a" leaves a without a value.
    members[name] = bytes;
    reader.skip(" \t");
    if (reader.ended()) break;
    if (reader.next() != ',') return std::nullopt;
    ++reader.at;
    reader.skip(" \t");
    // A comma promises another member, so a trailing one makes the whole text malformed.
    if (reader.ended()) return std::nullopt;
  }
  return members;
}

std::optional<std::string> decode_hex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    // Both characters are tested first because std::stoi would also accept a sign or a leading
    // blank, as in "+f".
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  }
  if (text.size() % 2 != 0) return std::nullopt;
  return bytes;
}

bool add_member(const std::map<std::string, std::optional<std::string>>& members, const char* name,
                DigestAlgorithm algorithm, std::vector<ExpectedDigest>& out) {
  const auto member = members.find(name);
  // An absent member asks for nothing and is no error. One that is present must be a byte sequence
  // of the algorithm's exact length, 32 bytes for sha-256.
  if (member == members.end()) return true;
  if (!member->second || member->second->size() != digest_size(algorithm)) return false;
  out.push_back({algorithm, *member->second});
  return true;
}

}  // namespace

std::optional<WriteCondition> write_condition(const std::optional<std::string>& if_match,
                                              const std::optional<std::string>& if_none_match) {
  WriteCondition condition;
  // An absent header takes the empty ConditionValue, so nullopt below can only mean a malformed
  // value.
  const auto match = if_match ? condition_value(*if_match) : ConditionValue{};
  const auto none_match = if_none_match ? condition_value(*if_none_match) : ConditionValue{};
  if (!match || !none_match) return std::nullopt;
  if (if_match) {
    condition.must_exist = match->any;
    if (!match->any) condition.one_of = tag_hashes(match->tags, true);
  }
  condition.must_be_absent = none_match->any;
  condition.none_of = tag_hashes(none_match->tags, false);
  return condition;
}

std::optional<std::vector<ExpectedDigest>> expected_digests(const std::optional<std::string>& content_digest,
                                                            const std::optional<std::string>& checksum_sha256) {
  std::vector<ExpectedDigest> expected;
  if (content_digest) {
    const auto members = read_dictionary(*content_digest);
    if (!members || !add_member(*members, sha256_member, DigestAlgorithm::sha256, expected) ||
        !add_member(*members, sha512_member, DigestAlgorithm::sha512, expected)) {
      return std::nullopt;
    }
  }
  if (checksum_sha256) {
    const std::string hex = utils::trim(*checksum_sha256);
    const auto bytes = decode_hex(hex);
    if (!bytes || bytes->size() != digest_size(DigestAlgorithm::sha256)) return std::nullopt;
    // Added beside a sha-256 from Content-Digest, not in place of it: when both headers are given,
    // the body must match both.
    expected.push_back({DigestAlgorithm::sha256, *bytes});
  }
  return expected;
}

BodyVerifier::BodyVerifier(std::vector<ExpectedDigest> expected) {
  for (ExpectedDigest& digest : expected) {
    auto running = std::make_unique<Digest>(digest.algorithm);
    checks.push_back({std::move(digest), std::move(running)});
  }
}

void BodyVerifier::add(const char* data, std::size_t size) {
  for (Check& check : checks) check.digest->update(data, size);
}

bool BodyVerifier::matches() {
  bool all = true;
  // The &= does not stop at the first mismatch, so every digest is finished.
  for (Check& check : checks) all &= check.digest->finish() == check.expected.bytes;
  return all;
}

}  // namespace crateward
