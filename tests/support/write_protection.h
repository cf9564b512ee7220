// A file or directory made unwritable for the server while a test's fault
// lasts, in a way that binds root too.
#pragma once

#include <filesystem>

#include <sys/types.h>

namespace crateward::testing {

// The immutable attribute when the tests run as root, the permission bits
// otherwise. `binds()` is false when that could not be arranged. Permission
// bits do not stop writes through descriptors opened before, so
// `binds_open_files()` tells whether it does.
class WriteProtection {
 public:
  explicit WriteProtection(std::filesystem::path path);
  ~WriteProtection();
  WriteProtection(const WriteProtection&) = delete;
  WriteProtection& operator=(const WriteProtection&) = delete;

  bool binds() const { return active; }
  bool binds_open_files() const { return active && immutable; }
  void lift();

 private:
  std::filesystem::path path;
  bool immutable = false;
  bool active = false;
  mode_t saved_mode = 0;
};

}  // namespace crateward::testing
