// Runs a part of a test without root's rights: root passes every permission
// check, so a test of what a refused permission does runs that part in a
// child process as the user nobody when the tests run as root (and as the
// same user otherwise). The paths the part uses must be reachable by nobody.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace crateward::testing {

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// The user nobody's ids, which every part of a test run without root's
// rights uses; nullopt when the machine has no such user.
std::optional<UserIds> nobody_ids();

// Runs `part` in a child process, as nobody when the caller is root. The
// result is what `part` returned ("" for success, else what went wrong), or
// why the child could not run it or did not finish.
std::string run_unprivileged(const std::function<std::string()>& part);

}  // namespace crateward::testing
