#include "string_utils.h"

#include <iostream>
#include <sstream>

namespace crateward::utils {

bool ends_with(const std::string& text, const std::string& suffix) {
  if (suffix.size() > text.size()) return false;
  return text.rfind(suffix) == text.size() - suffix.size();
}

std::string quoted(const std::filesystem::path& path) {
  std::ostringstream out;
  out << path;
  return out.str();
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
