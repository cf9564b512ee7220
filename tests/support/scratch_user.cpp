/*
 * Creates a throwaway system account through useradd and deletes it through userdel. The
 * constructor does not throw when a step fails: it records the reason and leaves the object
 * unusable, so a test has to ask usable() before it relies on the ids.
 */
#include "scratch_user.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <pwd.h>
#include <unistd.h>

#include "command.h"
#include "util/random.h"

namespace crateward::testing {

namespace {

// useradd and userdel refuse while another holds the account files' lock,
// as tests running side by side do.
constexpr int account_tool_attempts = 50;
constexpr auto account_tool_pause = std::chrono::milliseconds(100);

// Retries after every non-zero exit, not just a held lock, so a lasting failure costs 50 pauses of
// 100 ms, about 5 seconds. error keeps the latest failure, and may be filled even when a later
// attempt succeeds.
bool run_account_tool(const std::vector<std::string>& argv, std::string& error) {
  CommandOptions options;
  options.host_program = true;
  for (int attempt = 0; attempt < account_tool_attempts; ++attempt) {
    const CommandResult result = run_command(argv, options);
    if (result.status == 0) return true;
    error = argv[0] + " exited with " + std::to_string(result.status) + ": " + result.err;
    std::this_thread::sleep_for(account_tool_pause);
  }
  return false;
}

}  // namespace

std::string root_needed_reason() {
  return ::geteuid() == 0 ? "" : "needs root, to act on files that another user owns";
}

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The remainder has at most 12 digits, so the name has at most 18 characters, within the 32 that
// Linux account tools accept.
ScratchUser::ScratchUser() : user("cwtest" + std::to_string(utils::random_u64() % 1000000000000ULL)) {
  if (!root_needed_reason().empty()) {
    failure = root_needed_reason();
    return;
  }
  if (!run_account_tool({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                         "--shell", "/usr/sbin/nologin", user},
                        failure)) {
    return;
  }
  // Set before the lookup, so that the destructor removes the account even when its entry cannot
  // be read.
  made = true;
  const passwd* entry = ::getpwnam(user.c_str());
  if (entry == nullptr) {
    failure = "useradd made no entry for " + user;
    return;
  }
  user_id = entry->pw_uid;
  group_id = entry->pw_gid;
  ready = true;
}

ScratchUser::~ScratchUser() {
  if (!made) return;
  std::string error;
  run_account_tool({"/usr/sbin/userdel", user}, error);
}

}  // namespace crateward::testing
