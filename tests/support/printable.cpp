/*
 * Builds the escaped text byte by byte, in a form that keeps different bytes distinguishable.
 */
#include "printable.h"

namespace crateward::testing {

std::string printable(const std::string& bytes, std::size_t limit) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c == '\\') {
      // Doubled, so that a backslash followed by n does not read like a newline.
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // `limit` counts input bytes: 200 bytes with a limit of 160 end in "...(200 bytes)".
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace crateward::testing
