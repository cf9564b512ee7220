// Raw bytes shown in assertion messages.
#pragma once

#include <cstddef>
#include <string>

namespace crateward::testing {

// Control and non-ASCII bytes as \xHH (\r, \n, \t and \0 by name), cut
// after `limit` bytes.
std::string printable(const std::string& bytes, std::size_t limit = 160);

}  // namespace crateward::testing
