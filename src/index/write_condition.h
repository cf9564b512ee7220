// Conditional writes of a key's row: what the row must be when the write
// commits (absent, present, naming one of some hashes, naming none of them),
// decided by every index inside the transaction that writes the row.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace crateward {

// Every part that is set must hold. The default asks nothing.
struct WriteCondition {
  bool must_be_absent = false;
  bool must_exist = false;
  // The key must name one of these hashes; not set: any hash, or none.
  std::optional<std::vector<std::string>> one_of;
  // The key, when it exists, must name none of these hashes.
  std::vector<std::string> none_of;

  bool asks_nothing() const { return !must_be_absent && !must_exist && !one_of && none_of.empty(); }
};

// What a conditional write came to.
enum class WriteOutcome {
  written,      // committed and durable
  key_exists,   // refused: the key was to be absent, or not to name its hash
  key_changed,  // refused: the key no longer names a hash it was to name
  key_missing,  // refused: the key was to exist
  failed,       // not written; one line was printed
};

// The refusal the condition gives a key whose current hash is `current`
// (nullptr when the key does not exist); nullopt when the condition holds.
std::optional<WriteOutcome> condition_refusal(const WriteCondition& condition, const std::string* current);

}  // namespace crateward
