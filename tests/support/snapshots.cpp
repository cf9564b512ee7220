/*
 * Reduces a directory tree to a map of text values, so that two states can be compared entry by
 * entry. Modes, sizes, contents and link targets count; timestamps and owners do not.
 */
#include "snapshots.h"

#include <stdexcept>

#include <sys/stat.h>

#include "digests.h"
#include "scratch.h"

namespace crateward::testing {

namespace fs = std::filesystem;

namespace {

std::string content_digest(const fs::path& file) {
  try {
    return digest_text(read_file(file));
  } catch (const std::runtime_error&) {
    // An unreadable file still gets an entry, so its mode and size remain compared.
    return "unreadable";
  }
}

}  // namespace

Snapshot snapshot(const fs::path& root, const std::set<std::string>& skip) {
  Snapshot result;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path relative = fs::relative(it->path(), root);
    // Skipping works on names directly below root; the same name deeper down is recorded.
    if (it.depth() == 0 && skip.count(relative.string())) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0) continue;
    // st_mode is written in decimal and holds type and permissions together: a regular file with
    // mode 0644 gives 33188.
    std::string text = std::to_string(status.st_mode) + " ";
    if (S_ISREG(status.st_mode)) {
      text += std::to_string(status.st_size) + " " + content_digest(it->path());
    } else if (S_ISLNK(status.st_mode)) {
      text += fs::read_symlink(it->path(), error).string();
    }
    result[relative.string()] = text;
  }
  // Recorded as an entry, so a walk that broke off shows up in the difference.
  if (error) result["(walk failed)"] = error.message();
  return result;
}

// The first pass finds removed and changed entries, the second added ones; equal snapshots give an
// empty string.
std::string snapshot_difference(const Snapshot& before, const Snapshot& after) {
  std::string text;
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end()) text += "removed " + name + "; ";
    else if (it->second != value) text += "changed " + name + "; ";
  }
  for (const auto& [name, value] : after) {
    if (!before.count(name)) text += "added " + name + "; ";
  }
  return text;
}

}  // namespace crateward::testing
