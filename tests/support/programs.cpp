/*
 * Starts programs with posix_spawnp, waits for them and turns the way they ended into a bool, an
 * exception or the collected output. A runner adds its redirections to a SpawnSetup, passes that
 * to start() and gives the child's id to succeeded(), which reaps it. When output is collected,
 * the pipe is drained between those two steps. The directory guard changes state of the whole
 * process, so children started in its scope inherit that directory.
 */
#include "programs.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace crateward::testing {

namespace {

// Owns the spawn attributes and file actions of one child: the default
// SIGPIPE disposition and an empty signal mask, as if started from a shell.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so a test process that ignores SIGPIPE would
    // otherwise pass that on to the child.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    // The two sets stored above have no effect unless their flags are set here.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void send_output_to(const std::filesystem::path& file) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // The duplicate made by dup2 lacks close-on-exec, so it survives in the child even when
  // `descriptor` itself is closed at exec.
  void send_output_to(int descriptor) { posix_spawn_file_actions_adddup2(&actions, descriptor, STDOUT_FILENO); }
  void drop_errors() { posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0); }

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

// Starts `argv` (not empty) as set up; the child's id, or -1 with one line
// on standard error.
pid_t start(const std::vector<std::string>& argv, SpawnSetup& setup) {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t child = 0;
  // The error number is the return value; errno is not the place to look.
  const int error = ::posix_spawnp(&child, arguments[0], &setup.actions, &setup.attributes, arguments.data(), environ);
  if (error != 0) {
    std::cerr << "Failed to start " << argv[0] << ": " << std::strerror(error) << std::endl;
    return -1;
  }
  return child;
}

// True for a normal exit with status 0.
bool succeeded(pid_t child) {
  int status = 0;
  // A signal can interrupt the wait, which is then repeated; any other failure counts as not
  // succeeded.
  while (::waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& argument : argv) text += (text.empty() ? "" : " ") + argument;
  return text;
}

}  // namespace

bool run_program(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& output) {
  if (argv.empty()) return false;
  SpawnSetup setup;
  if (output) setup.send_output_to(*output);
  const pid_t child = start(argv, setup);
  // The check also keeps -1 away from waitpid, where it would mean any child.
  return child > 0 && succeeded(child);
}

void run_or_throw(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& output) {
  if (!run_program(argv, output)) throw std::runtime_error("failed: " + command_text(argv));
}

std::optional<std::string> program_output(const std::vector<std::string>& argv) {
  int pipe_ends[2];
  if (argv.empty() || ::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  SpawnSetup setup;
  setup.send_output_to(pipe_ends[1]);
  setup.drop_errors();
  // The write end is closed right after this, started or not: while the parent held it, the read
  // loop would never see end of file.
  const pid_t child = start(argv, setup);
  ::close(pipe_ends[1]);
  std::string output;
  char buffer[4096];
  // Reading comes before waiting because a child that fills the pipe blocks until someone reads
  // it.
  for (ssize_t got; child > 0 && (got = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
    else if (errno != EINTR) break;
  }
  ::close(pipe_ends[0]);
  if (child <= 0 || !succeeded(child)) return std::nullopt;
  return output;
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : saved(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  // The error_code overload keeps a failed change back from throwing out of the destructor.
  std::error_code error;
  std::filesystem::current_path(saved, error);
}

}  // namespace crateward::testing
