/*
 * Stateless text helpers that work on their arguments alone, apart from the console writers and
 * the environment reader. is_valid_utf8 walks a text by the lengths that utf8_sequence_length
 * returns, and both console writers go through print_line.
 */
#include "util/string_utils.h"

#include <cctype>
#include <cstdlib>

#include <iostream>
#include <sstream>

namespace crateward::utils {

std::string trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // A byte that is no blank exists here, so the second search cannot fail: "  ab " has first 2 and
  // last 3, so length 2.
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF; the cast keeps bytes from 0x80 up
    // in range.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  // Without this a suffix one byte longer than the text could pass: rfind gives npos, and the size
  // difference wraps to the same value.
  if (suffix.size() > text.size()) return false;
  return text.rfind(suffix) == text.size() - suffix.size();
}

std::size_t utf8_sequence_length(const std::string& text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // After e0, a second byte below a0 would encode a value under U+0800, which fits in two bytes.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    const unsigned char min = i == 1 ? low : 0x80, max = i == 1 ? high : 0xbf;
    if (byte < min || byte > max) return 0;
  }
  return length;
}

bool is_valid_utf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string quoted(const std::filesystem::path& path) {
  std::ostringstream out;
  out << path;
  return out.str();
}

std::string percent_encode(std::string_view bytes, std::string_view kept) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // A zero byte is encoded even when `kept` contains one.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       (c != 0 && kept.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {
void print_line(std::ostream& stream, const std::string& line) {
  // The line feed is joined on first, so the line goes out in one insertion, not two that another
  // thread could come between.
  stream << (line + '\n');
  stream.flush();
}
}  // namespace

void print_error(const std::string& line) { print_line(std::cerr, line); }
void print_info(const std::string& line) { print_line(std::cout, line); }

long env_positive_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must be consumed: "12x" leaves `end` at the x and gives the fallback.
  return end && *end == '\0' && value > 0 ? value : fallback;
}

}  // namespace crateward::utils
