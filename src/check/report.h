// The one way the checks print what they find: lines on standard output,
// apart from the one-line errors on standard error.
#pragma once

#include <iostream>

namespace crateward {

// Prints the parts as one line (a line feed is added).
template <typename... Parts>
void report_line(const Parts&... parts) {
  (std::cout << ... << parts) << '\n';
}

// Sends what was printed on at once: before a long step, and at the end.
inline void report_flush() { std::cout << std::flush; }

}  // namespace crateward
