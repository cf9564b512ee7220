// The store check: verifies that every object file of a store holds the bytes
// its name promises, that every index row names a sound object and carries a
// document that parses, and lists leftovers and what no key names; on request
// it repairs what can be repaired without deleting content or editing rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "index/index_reader.h"

namespace crateward {

// True when `name` is the hash text of some 64-bit hash: decimal digits, no
// leading zero, at most 18446744073709551615.
bool is_hash_text(const std::string& name);

// A size for people: "512 bytes", "4.7 KiB", "1.2 GiB".
std::string size_text(std::uint64_t bytes);

struct CheckOptions {
  std::filesystem::path store;
  bool repair = false;
  // Progress (bytes hashed, rate, time left) on standard error.
  bool show_progress = false;
};

// What a check found; the lines describing each finding were printed.
struct CheckResult {
  bool ran = false;            // false: the check could not run (reason on standard error)
  std::uint64_t problems = 0;  // findings that remain after any repair
};

// Checks the store, printing each finding and a summary on standard output.
// With `repair` it first takes the store's lock (refused while another
// process holds it), moves damaged object files into the store's damaged
// folder and removes leftover upload files.
CheckResult check_store(const CheckOptions& options);

// The exit status for a result: 0 sound, 1 problems found, 2 could not run.
int exit_status(const CheckResult& result);

}  // namespace crateward
