/*
 * Turns the file name kept in a key's metadata into the header value a download is saved under.
 * Stored text goes through a cheap search, then a parse, and the member's value is then cut to its
 * last path part, cleaned and quoted. A missing or unusable name becomes nullopt, which the
 * callers pass on. The cleaning in download_file_name has to come before the quoting, which relies
 * on valid UTF-8 without control characters.
 */
#include "service/content_disposition.h"

#include "util/string_utils.h"

namespace crateward {

namespace {

const char* const filename_member = "original_filename";
const char replacement = '_';

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

std::string last_path_part(const std::string& name) {
  const std::size_t separator = name.find_last_of("/\\");
  return separator == std::string::npos ? name : name.substr(separator + 1);
}

// The plain form: printable ASCII kept, quote and backslash escaped, every
// other character one replacement.
std::string ascii_quoted(const std::string& name) {
  // The name must be valid UTF-8, as download_file_name leaves it: a sequence length of 0 would
  // keep i where it is and the loop would never end.
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = utils::utf8_sequence_length(name, i);
    if (length == 1) {
      if (name[i] == '"' || name[i] == '\\') out += '\\';
      out += name[i];
    } else {
      out += replacement;
    }
    i += length;
  }
  return out + "\"";
}

// attr-char of RFC 8187, besides letters and digits.
const char* const attr_punctuation = "!#$&+-.^_`|~";

bool is_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> download_file_name(const std::string& name) {
  const std::string part = last_path_part(name);
  std::string out;
  for (std::size_t i = 0; i < part.size();) {
    const std::size_t length = utils::utf8_sequence_length(part, i);
    if (length == 0 || (length == 1 && is_control(static_cast<unsigned char>(part[i])))) {
      out += replacement;
      i += 1;
    } else {
      out.append(part, i, length);
      i += length;
    }
  }
  // Checked after the cut, so "a/.." and "a/" are caught too.
  if (out.empty() || out == "." || out == "..") return std::nullopt;
  return out;
}

std::optional<std::string> content_disposition(const std::string& name) {
  const auto file_name = download_file_name(name);
  if (!file_name) return std::nullopt;
  std::string value = "attachment; filename=" + ascii_quoted(*file_name);
  // For "é.txt" the value is attachment; filename="_.txt"; filename*=UTF-8''%C3%A9.txt.
  if (!is_ascii(*file_name)) value += "; filename*=UTF-8''" + utils::percent_encode(*file_name, attr_punctuation);
  return value;
}

std::optional<std::string> download_disposition(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  const auto member = metadata.find(filename_member);
  if (member == metadata.end() || !member->is_string()) return std::nullopt;
  return content_disposition(member->get<std::string>());
}

std::optional<std::string> download_disposition(const std::string& metadata_text) {
  if (metadata_text.find(filename_member) == std::string::npos && metadata_text.find("\\u") == std::string::npos) {
    return std::nullopt;
  }
  // A damaged document only costs the download its file name.
  const nlohmann::json document = nlohmann::json::parse(metadata_text, nullptr, false);
  // The parse is told not to throw, so damaged text shows up as a discarded value.
  if (document.is_discarded()) return std::nullopt;
  return download_disposition(document);
}

}  // namespace crateward
