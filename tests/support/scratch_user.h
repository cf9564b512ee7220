// A user account made for one test and removed when the test ends, for
// tests that run as root against files another user owns; and the rule
// for tests that need root (skipped outside root, never under CI=true).
#pragma once

#include <string>

#include <sys/types.h>

namespace crateward::testing {

// Empty when the caller is root; otherwise why a test that needs root
// cannot run here.
std::string root_needed_reason();
// Whether the tests run in CI, where nothing may be skipped.
bool running_in_ci();

class ScratchUser {
 public:
  // Adds a system user with a fresh name, no home and no login shell.
  // usable() is false (with reason()) when that failed.
  ScratchUser();
  ~ScratchUser();
  ScratchUser(const ScratchUser&) = delete;
  ScratchUser& operator=(const ScratchUser&) = delete;

  bool usable() const { return ready; }
  const std::string& reason() const { return failure; }
  const std::string& name() const { return user; }
  uid_t uid() const { return user_id; }
  gid_t gid() const { return group_id; }

 private:
  std::string user;
  uid_t user_id = 0;
  gid_t group_id = 0;
  bool made = false;   // the account exists and is removed at the end
  bool ready = false;  // and its ids are known
  std::string failure;
};

}  // namespace crateward::testing
