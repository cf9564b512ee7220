/*
 * Takes write access away on construction and gives it back once, in lift() or the destructor;
 * `active` records whether there is anything to undo.
 */
#include "write_protection.h"

#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "scratch.h"

namespace crateward::testing {

WriteProtection::WriteProtection(std::filesystem::path path) : path(std::move(path)) {
  if (::geteuid() == 0) {
    immutable = true;
    // The plain name `path` is the parameter, already moved from.
    active = set_immutable_flag(this->path, true);
  } else {
    struct stat status {};
    active = ::stat(this->path.c_str(), &status) == 0;
    saved_mode = status.st_mode & 07777;
    // Clears the three write bits: 0644 becomes 0444.
    active = active && ::chmod(this->path.c_str(), saved_mode & ~0222) == 0;
  }
}

WriteProtection::~WriteProtection() { lift(); }

void WriteProtection::lift() {
  if (!active) return;
  if (immutable) set_immutable_flag(path, false);
  else ::chmod(path.c_str(), saved_mode);
  active = false;
}

}  // namespace crateward::testing
