/*
 * Puts a generated shell script in front of the server binary, so that the server runs as nobody
 * while the test stays root. The constructor hands over the scratch tree, writes the script,
 * probes access as nobody and only then sets CRATEWARD_EMULATOR. Each early failure leaves
 * usable() false, with a reason and the variable untouched. The destructor restores the variable
 * but not the ownership.
 */
#include "unprivileged_server.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "programs.h"
#include "unprivileged.h"

namespace crateward::testing {

UnprivilegedServer::UnprivilegedServer(ServerProcess& server) {
  // There are no rights to drop here; `routed` stays false, so the destructor leaves the
  // environment alone.
  if (::geteuid() != 0) {
    ready = true;
    return;
  }
  const std::optional<UserIds> nobody = nobody_ids();
  const std::string setpriv = "/usr/bin/setpriv";
  if (!nobody || ::access(setpriv.c_str(), X_OK) != 0) {
    why = "no user nobody or no " + setpriv + " to run the server unprivileged";
    return;
  }
  const std::filesystem::path root = server.home().parent_path();
  // lchown changes a symbolic link itself, not its target, which may lie outside the scratch tree.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ::lchown(entry.path().c_str(), nobody->uid, nobody->gid);
  }
  ::lchown(root.c_str(), nobody->uid, nobody->gid);
  const char* previous = std::getenv("CRATEWARD_EMULATOR");
  // Copied, because the setenv below may invalidate the pointer from getenv.
  if (previous) saved = previous;
  const std::string drop = setpriv + " --reuid=" + std::to_string(nobody->uid) +
                           " --regid=" + std::to_string(nobody->gid) + " --clear-groups";
  const std::filesystem::path launcher = root / "unprivileged-launcher";
  // With "wrap" as the earlier value, the script runs setpriv, then wrap, then the server's
  // command line. exec replaces the shell, so the process id stays that of the launched script.
  write_file(launcher, "#!/bin/sh\nexec " + drop + " " + (saved ? *saved + " " : "") + "\"$@\"\n");
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
  // The user must reach the binary and the scratch directory.
  const std::vector<std::string> probe = {setpriv, "--reuid=" + std::to_string(nobody->uid),
                                          "--regid=" + std::to_string(nobody->gid), "--clear-groups",
                                          "/usr/bin/test", "-x", CRATEWARD_BINARY, "-a", "-w",
                                          server.tmp().string()};
  if (!run_program(probe)) {
    why = "user nobody cannot reach the server binary or the scratch directory";
    return;
  }
  ::setenv("CRATEWARD_EMULATOR", launcher.c_str(), 1);
  routed = true;
  ready = true;
}

UnprivilegedServer::~UnprivilegedServer() {
  if (!routed) return;
  if (saved) ::setenv("CRATEWARD_EMULATOR", saved->c_str(), 1);
  else ::unsetenv("CRATEWARD_EMULATOR");
}

}  // namespace crateward::testing
