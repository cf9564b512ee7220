/*
 * Each function builds on the one before: a single run of the tool yields hex text, which becomes
 * numbers, then one number, then decimal text. A failure passes along as nullopt and ends as an
 * empty string.
 */
#include "xxhsum.h"

#include <iostream>
#include <sstream>

#include "programs.h"

namespace crateward::testing {

std::optional<std::vector<std::string>> xxhsum_hex(const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return std::vector<std::string>{};  // with no names xxhsum would read its input
  // The "--" keeps a file name that starts with a dash from being read as an option.
  std::vector<std::string> argv = {"xxhsum", "-H64", "--"};
  for (const auto& file : files) argv.push_back(file.string());
  const std::optional<std::string> listing = program_output(argv);
  if (!listing) {
    std::cerr << "xxhsum -H64 failed on " << files.size() << " files (Debian package xxhash)" << std::endl;
    return std::nullopt;
  }
  std::vector<std::string> digests;
  std::istringstream lines(*listing);
  for (std::string line; std::getline(lines, line);) {
    // A name with a backslash or a line break is escaped and the line marked with a leading backslash.
    const std::size_t start = !line.empty() && line[0] == '\\' ? 1 : 0;
    // For a line starting "\ab12 " start is 1 and the space is at 5, so four characters, "ab12",
    // are kept.
    digests.push_back(line.substr(start, line.find(' ', start) - start));
  }
  // Callers match digests to files by position alone, so one absent line would shift the later
  // ones to the wrong files.
  if (digests.size() != files.size()) {
    std::cerr << "xxhsum printed " << digests.size() << " lines for " << files.size() << " files" << std::endl;
    return std::nullopt;
  }
  return digests;
}

std::optional<std::vector<std::uint64_t>> xxhsum_digests(const std::vector<std::filesystem::path>& files) {
  const std::optional<std::vector<std::string>> hex = xxhsum_hex(files);
  if (!hex) return std::nullopt;
  std::vector<std::uint64_t> digests;
  // Base 16 turns "ff" into 255; stoull throws on a word that does not start as a hexadecimal
  // number.
  for (const std::string& digest : *hex) digests.push_back(std::stoull(digest, nullptr, 16));
  return digests;
}

std::optional<std::uint64_t> xxhsum_digest(const std::filesystem::path& file) {
  const std::optional<std::vector<std::uint64_t>> digests = xxhsum_digests({file});
  if (!digests) return std::nullopt;
  // xxhsum_hex has checked that one file gave one digest, so front() has an element.
  return digests->front();
}

std::string xxhsum_text(const std::filesystem::path& file) {
  const std::optional<std::uint64_t> digest = xxhsum_digest(file);
  return digest ? std::to_string(*digest) : "";
}

}  // namespace crateward::testing
