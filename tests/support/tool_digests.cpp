/*
 * Runs command-line digest tools and keeps the first word of their output, or an empty string when
 * there is none.
 */
#include "tool_digests.h"

#include <optional>

#include "programs.h"

namespace crateward::testing {

namespace {

std::string first_word(const std::optional<std::string>& output) {
  if (!output) return {};
  return output->substr(0, output->find_first_of(" \n"));
}

}  // namespace

std::string tool_hex_digest(const std::string& tool, const std::filesystem::path& file) {
  return first_word(program_output({tool, file.string()}));
}

std::string openssl_base64_digest(const std::string& algorithm, const std::filesystem::path& file) {
  // The file name travels as $1 (the second "sh" is $0), so the shell never parses spaces or
  // quotes in it.
  const std::string pipeline = "openssl dgst -" + algorithm + " -binary \"$1\" | base64 -w0";
  return first_word(program_output({"sh", "-c", pipeline, "sh", file.string()}));
}

}  // namespace crateward::testing
