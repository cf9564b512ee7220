// Small text helpers shared by every module: suffix tests, trimming,
// case-blind comparison, UTF-8 checks, quoted paths and one-line console
// messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace crateward::utils {

// True when `text` ends with `suffix`, compared byte by byte; an empty suffix
// ends every text.
bool ends_with(const std::string& text, const std::string& suffix);

// `text` without the leading and trailing bytes of `blanks`.
std::string trim(std::string_view text, std::string_view blanks = " \t");

// True when the two texts are equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// `text` with its trailing line ends dropped and every other CR and LF made a
// space, for a message that must stay on one line.
std::string one_line(std::string text);

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no
// surrogates, nothing above U+10FFFF, no cut sequence.
bool is_valid_utf8(const std::string& text);

// The length of the valid UTF-8 sequence starting at `text[at]`, or 0 when
// the bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t utf8_sequence_length(const std::string& text, std::size_t at);

// The path in double quotes, with a backslash before every double quote and
// backslash inside it.
std::string quoted(const std::filesystem::path& path);

// Every byte as %XX (upper-case hex digits) but ASCII letters, digits and
// the characters of `kept`.
std::string percent_encode(std::string_view bytes, std::string_view kept);

// The positive decimal number in the environment variable `name`, or
// `fallback` when it is unset or holds anything else.
long env_positive_number(const char* name, long fallback);

// Write one line to standard error (or output), ended by a line feed and
// flushed at once. Safe to call from several threads; lines do not mix.
void print_error(const std::string& line);
void print_info(const std::string& line);

}  // namespace crateward::utils
