/*
 * Small text helpers that test suffixes, quote paths, percent-encode bytes and print whole lines
 * to the two standard streams.
 */
#include "string_utils.h"

#include <iostream>
#include <sstream>

namespace crateward::utils {

bool ends_with(const std::string& text, const std::string& suffix) {
  if (suffix.size() > text.size()) return false;
  // rfind gives the last match, so equality means the suffix ends the text; the size check above
  // keeps the subtraction from wrapping.
  return text.rfind(suffix) == text.size() - suffix.size();
}

std::string quoted(const std::filesystem::path& path) {
  std::ostringstream out;
  out << path;
  return out.str();
}

// With "/" kept, "a b/c" becomes "a%20b/c". A zero byte is encoded even when kept lists it.
std::string percent_encode(std::string_view bytes, std::string_view kept) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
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
  stream << (line + '\n');
  stream.flush();
}
}  // namespace

void print_error(const std::string& line) { print_line(std::cerr, line); }
void print_info(const std::string& line) { print_line(std::cout, line); }

}  // namespace crateward::utils
