// The Content-Disposition written for any uploaded file name: the value
// never holds a control character (CR and LF included), its quoted
// filename is balanced and unescapes to one character per character of the
// name, and filename* decodes back to the valid-UTF-8 form of the name.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "service/content_disposition.h"

namespace {

using namespace crateward;
using crateward::fuzz::require;
using crateward::fuzz::utf8_code_points;

const std::string plain_prefix = "attachment; filename=\"";
const std::string extended_prefix = "; filename*=UTF-8''";

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 8187 value-chars: attr-char or "%" HEXDIG HEXDIG; nullopt otherwise.
std::optional<std::string> decode_extended(const std::string& text) {
  static const std::string attr_punctuation = "!#$&+-.^_`|~";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || attr_punctuation.find(c) != std::string::npos) {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The name as it would be saved: the part after the last separator, each
// byte that starts no valid UTF-8 character, and each control character,
// one "_".
std::string expected_name(const std::string& name) {
  const std::size_t separator = name.find_last_of("/\\");
  const std::string part = separator == std::string::npos ? name : name.substr(separator + 1);
  std::string out;
  for (std::size_t i = 0; i < part.size();) {
    bool taken = false;
    for (std::size_t length = 1; length <= 4 && i + length <= part.size() && !taken; ++length) {
      const auto points = utf8_code_points(std::string_view(part).substr(i, length));
      if (points && points->size() == 1) {
        const char32_t point = points->front();
        out += point < 0x20 || point == 0x7f ? std::string("_") : part.substr(i, length);
        i += length;
        taken = true;
      }
    }
    if (!taken) out += '_', ++i;
  }
  return out;
}

void check(const std::string& name) {
  const auto value = content_disposition(name);
  const std::string saved = expected_name(name);
  if (saved.empty() || saved == "." || saved == "..") {
    require(!value, "a name with nothing usable gets no header");
    return;
  }
  require(value.has_value(), "a usable name gets a header");
  for (unsigned char c : *value) require(c >= 0x20 && c < 0x7f, "the value is printable ASCII");
  require(value->rfind(plain_prefix, 0) == 0, "the value starts with the quoted filename");
  // The quoted string: backslash escapes, up to the closing quote.
  std::string unquoted;
  std::size_t at = plain_prefix.size();
  for (; at < value->size() && (*value)[at] != '"'; ++at) {
    if ((*value)[at] == '\\') ++at;
    require(at < value->size(), "an escape is followed by its character");
    unquoted += (*value)[at];
  }
  require(at < value->size(), "the quoted filename is closed");
  const auto points = utf8_code_points(saved);
  require(points.has_value(), "the saved name is valid UTF-8");
  require(unquoted.size() == points->size(), "the plain filename has one character per character of the name");
  const std::string rest = value->substr(at + 1);
  bool ascii = true;
  for (unsigned char c : saved) ascii = ascii && c < 0x80;
  if (ascii) {
    require(rest.empty() && unquoted == saved, "an ASCII name is the plain filename alone");
    return;
  }
  require(rest.rfind(extended_prefix, 0) == 0, "a non-ASCII name has filename* too");
  const auto decoded = decode_extended(rest.substr(extended_prefix.size()));
  require(decoded.has_value(), "filename* holds only attr-chars and escapes");
  require(*decoded == saved, "filename* decodes to the valid UTF-8 form of the name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  check(name);
  // Through the metadata document, where the name is a JSON text.
  nlohmann::json metadata = nlohmann::json::object();
  metadata["original_filename"] = name;
  require(download_disposition(metadata) == content_disposition(name), "the metadata's name gives the same header");
  require(!download_disposition(nlohmann::json(name)), "a document that is no object gives no header");
  return 0;
}
