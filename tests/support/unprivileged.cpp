/*
 * Forks a child that gives up root if the caller has it, calls the function there and sends the
 * returned text back through a pipe. The parent reads to end of file and then reaps the child.
 * Only that text crosses over: whatever the function changes in memory is lost with the child.
 */
#include "unprivileged.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crateward::testing {

namespace {

// Drops root's rights to the user's (looked up before the fork, since the
// user database is no place for a forked child of a threaded program).
std::string become(const UserIds& user) {
  // The user id goes last, since after setuid the process may no longer change its groups.
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
    return std::string("cannot become nobody: ") + std::strerror(errno);
  }
  return "";
}

// write may take only part of the text, so each round resumes at `done`; an error ends the
// attempt.
void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<UserIds> nobody_ids() {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return std::nullopt;
  return UserIds{nobody->pw_uid, nobody->pw_gid};
}

std::string run_unprivileged(const std::function<std::string()>& part) {
  const bool root = ::geteuid() == 0;
  const std::optional<UserIds> nobody = nobody_ids();
  if (root && !nobody) return "no user nobody to drop root's rights to";
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string outcome = root ? become(*nobody) : "";
    if (outcome.empty()) outcome = part();
    // An empty outcome writes nothing. _exit then skips the exit handlers and stream buffers
    // copied from the parent.
    write_all(pipe_fds[1], outcome);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string outcome;
  char buffer[4096];
  // Reading comes before waitpid, because a child with more text than the pipe holds would block
  // while the parent waited. End of file arrives only because the parent has closed its own write
  // end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    outcome.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "waitpid failed";
  // A child that crashed before writing would otherwise look like success, its outcome being
  // empty.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return outcome + " (the unprivileged child ended with status " + std::to_string(status) + ")";
  }
  return outcome;
}

}  // namespace crateward::testing
