/*
 * Decides whether a conditional write may go ahead, by testing the row's present hash against each
 * part of the condition in turn.
 */
#include "index/write_condition.h"

#include <algorithm>

namespace crateward {

namespace {

bool listed(const std::vector<std::string>& hashes, const std::string& hash) {
  return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
}

}  // namespace

std::optional<WriteOutcome> condition_refusal(const WriteCondition& condition, const std::string* current) {
  // An absent key meets must_be_absent and none_of by itself, so only these two parts can refuse
  // it.
  if (!current) {
    if (condition.must_exist) return WriteOutcome::key_missing;
    if (condition.one_of) return WriteOutcome::key_changed;
    return std::nullopt;
  }
  if (condition.one_of && !listed(*condition.one_of, *current)) return WriteOutcome::key_changed;
  if (condition.must_be_absent || listed(condition.none_of, *current)) return WriteOutcome::key_exists;
  return std::nullopt;
}

}  // namespace crateward
