/*
 * Starts a program in a child process, collects its output and turns its wait status into one
 * number. The argument and environment arrays are built before the fork, so the child only
 * redirects its output and executes. The parent then polls for the child's end until a deadline.
 * Output comes back through a pseudo-terminal drained while the child runs, or from two scratch
 * files read once the wait is over.
 */
#include "command.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch.h"

extern char** environ;

namespace crateward::testing {

namespace {

// The map keeps one entry per name, so an option replaces the inherited value instead of adding a
// second NAME= entry. Removal happens last: a name whose final value is the marker is left out.
std::vector<std::string> environment_for(const CommandOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string item = *e;
    const auto eq = item.find('=');
    env[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  for (const auto& [name, value] : options.environment) env[name] = value;
  std::vector<std::string> text;
  for (const auto& [name, value] : env) {
    if (value != "\x01unset") text.push_back(name + "=" + value);
  }
  return text;
}

// The pointers lead into the strings of `items`, which must stay alive and unchanged until execve
// has used them; execve stops at the closing null.
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> result;
  for (auto& item : items) result.push_back(item.data());
  result.push_back(nullptr);
  return result;
}

// For example, exit status 3 gives 3, and death by SIGKILL (9) gives 137.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for the child, draining `terminal` (when open) into `out`.
int wait_for(pid_t child, int terminal, std::string& out, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (terminal >= 0) {
      pollfd ready{terminal, POLLIN, 0};
      if (::poll(&ready, 1, 10) > 0) {
        char buffer[4096];
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
      }
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      while (terminal >= 0) {  // what is left after the child ended
        char buffer[4096];
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
      }
      return decode(status);
    }
    // With a terminal, the 10 ms poll above already paces the loop.
    if (terminal < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return -1;
}

}  // namespace

// execve searches no PATH, so the first argument must be a path; when it cannot be executed, the
// status is 127.
CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
  std::vector<std::string> args;
  if (const char* emulator = std::getenv("CRATEWARD_EMULATOR"); emulator && *emulator && !options.host_program) {
    args.push_back(emulator);
  }
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> arg_pointers = pointers(args);
  std::vector<std::string> env = environment_for(options);
  std::vector<char*> env_pointers = pointers(env);

  ScratchDir scratch;
  const std::string out_path = (scratch / "out").string(), err_path = (scratch / "err").string();
  CommandResult result;
  int terminal = -1;
  // forkpty puts all three standard streams on the terminal, so both outputs end up mixed in `out`
  // and `err` stays empty.
  pid_t child = options.terminal ? ::forkpty(&terminal, nullptr, nullptr, nullptr) : ::fork();
  if (child == 0) {
    if (!options.terminal) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
    }
    ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
  if (child < 0) return result;
  result.status = wait_for(child, terminal, result.out, options.timeout);
  if (terminal >= 0) {
    ::close(terminal);
  } else {
    result.out = read_file(out_path);
    result.err = read_file(err_path);
  }
  return result;
}

}  // namespace crateward::testing
