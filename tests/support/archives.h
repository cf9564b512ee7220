// Archives for the tests, made with the real tar, gzip and Python
// in a scratch directory of their own: the one archive builder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch.h"

namespace crateward::testing {

// Every step throws when its tool does not succeed.
class ArchiveMaker {
 public:
  // A fresh, empty source directory.
  std::filesystem::path source(const std::string& name);
  // A path for an archive of this name (nothing is created).
  std::filesystem::path path(const std::string& name) const { return scratch / name; }

  // tar --create --gzip of `members` of `from`, with extra options before
  // the member list. The archive's path.
  std::filesystem::path tgz_file(const std::string& name, const std::filesystem::path& from,
                                 const std::vector<std::string>& members,
                                 const std::vector<std::string>& options = {});
  // The same; the archive's bytes.
  std::string tgz(const std::string& name, const std::filesystem::path& from, const std::vector<std::string>& members,
                  const std::vector<std::string>& options = {});
  // Appends members to an uncompressed tar file (created when missing).
  void append(const std::string& tar_name, const std::filesystem::path& from, const std::vector<std::string>& members);
  // A .tgz of one member holding `size` zero bytes (a multiple of 64 MiB),
  // made of concatenated gzip members without ever holding the zeros: about
  // 1030 times smaller than what it unpacks to. The archive's bytes.
  std::string zeros_bomb(const std::string& name, std::uint64_t size);
  // gzip of a file made here; the compressed bytes.
  std::string gzip(const std::string& name);

 private:
  ScratchDir scratch;
};

}  // namespace crateward::testing
