// Snapshots of directory trees that must stay untouched, and the
// difference between two of them for assertion messages.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace crateward::testing {

// Every entry below `root` (symbolic links not followed), relative path ->
// type, permission bits and content digest or link target. Top-level names
// in `skip` are left out with everything below them.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const std::filesystem::path& root, const std::set<std::string>& skip = {});

// Lists the differences between two snapshots.
std::string snapshot_difference(const Snapshot& before, const Snapshot& after);

}  // namespace crateward::testing
