// A uniquely named directory below the system's temporary directory, created
// (mode 0700) by the constructor and removed with all its contents by the
// destructor.
#pragma once

#include <filesystem>
#include <string>

namespace crateward {

class TempDirectory {
 public:
  // Creates `prefix` followed by a random number inside the system's
  // temporary directory. Throws std::runtime_error when no unused name is
  // found in 5 draws or the directory cannot be created.
  explicit TempDirectory(const std::string& prefix);
  // Removes the directory and everything below it; never throws.
  ~TempDirectory();

  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& path() const;
  std::string string() const;

 private:
  std::filesystem::path dir_path;
};

// Adds owner read permission to every regular file and full owner permission
// to every directory at or below `root`, without following links, so that a
// tree unpacked with restrictive modes can be read and removed. Errors are
// ignored: what cannot be changed stays as it was.
void grant_owner_access(const std::filesystem::path& root);

}  // namespace crateward
