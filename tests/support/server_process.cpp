/*
 * Starts the server binary in a child process and lets a test watch and talk to it. launch()
 * writes the configuration and forks; start() adds probing until a connection succeeds. The
 * child's output goes to files in the scratch directory, which the waiting functions read again
 * and again. The member child ties the rest together: it is the pid while a process is unreaped
 * and -1 otherwise, and whichever method reaps the process resets it.
 */
#include "server_process.h"

#include <functional>
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace crateward::testing {

namespace fs = std::filesystem;

namespace {

// Binding port 0 makes the kernel pick a port, which getsockname then reads back. The socket is
// closed again, so the result is only a candidate until claim_port() has locked it.
int kernel_chosen_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Test processes run side by side and may pick the same free port before
// either binds it. A port counts as ours only while this process holds the
// lock file named after it; the lock goes with the process.
bool claim_port(int port) {
  const fs::path directory = "/tmp/crateward-test-ports";
  std::error_code ignored;
  fs::create_directories(directory, ignored);
  // Mode 1777, set explicitly because the umask trims what create_directories asks for: test runs
  // of different users can then all add lock files here.
  fs::permissions(directory, fs::perms::all | fs::perms::sticky_bit, ignored);
  // O_CLOEXEC keeps a program started by the test from inheriting the descriptor, and with it the
  // lock, beyond the life of this process.
  const int fd = ::open((directory / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // held, deliberately, until the process ends
}

}  // namespace

bool is_store_bookkeeping(const std::string& name) {
  return name == "store.lock" || name == "index.db-wal" || name == "index.db-shm";
}

// Takes the text between the first parentheses in the first 200 bytes. For "crateward (0.2.0)
// stable" they stand at 10 and 16, so 5 characters from 11 on give 0.2.0. Empty when there is no
// such pair.
std::string release_version() {
  const std::string first_line = read_file(CRATEWARD_CHANGELOG).substr(0, 200);
  const std::size_t open = first_line.find('('), close = first_line.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return first_line.substr(open + 1, close - open - 1);
}

int free_port() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = kernel_chosen_port();
    if (claim_port(port)) return port;
  }
  // After 100 candidates that could not be claimed, the caller gets a port without a lock.
  return kernel_chosen_port();
}

bool claim_fixed_port(int port, std::chrono::milliseconds wait) {
  // A second lock of the same file from this process would wait for itself.
  static std::set<int> claimed;
  if (claimed.count(port)) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The claim is tried before the clock is read, so a wait of zero still makes one attempt.
  while (!claim_port(port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  claimed.insert(port);
  return true;
}

std::chrono::milliseconds startup_timeout() {
  const char* slow = std::getenv("CRATEWARD_SLOW_TESTS");
  return std::chrono::milliseconds(slow && *slow ? 120000 : 20000);
}

ServerProcess::ServerProcess() {
  // Only home and tmp are created; the store directory does not exist until something else makes
  // it, which store_files() allows for.
  home_dir = scratch / "home";
  store_dir = scratch / "store";
  tmp_dir = scratch / "tmp";
  fs::create_directories(home_dir);
  fs::create_directories(tmp_dir);
  config = {{"write_tokens", {token()}},
            {"object_store_path", store_dir.string()},
            {"host", "127.0.0.1"},
            {"port", free_port()}};
}

ServerProcess::~ServerProcess() { stop(); }

fs::path ServerProcess::config_path() const { return home_dir / ".config/crateward/config.json"; }

// Everything that allocates memory is done before the fork, so the child only makes system calls
// on prepared strings until it execs. Call it only when no process is running: the new pid
// replaces the old one in child, and the old process could no longer be stopped or reaped.
void ServerProcess::launch() {
  if (!keep_config_file) {
    fs::create_directories(config_path().parent_path());
    write_file(config_path(), raw_config ? *raw_config : config.dump(2));
    // The configuration holds the write token: private to the home's owner,
    // who runs the service.
    fs::permissions(config_path(), fs::perms::owner_read | fs::perms::owner_write);
    struct stat owner {};
    // The home may have been given to another user. The file is readable by its owner alone, so it
    // has to belong to that user too.
    if (::stat(home_dir.c_str(), &owner) == 0 && ::lchown(config_path().c_str(), owner.st_uid, owner.st_gid) != 0) {
      throw std::runtime_error("cannot give the configuration to the home's owner");
    }
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string item = *e;
    auto eq = item.find('=');
    env[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  env["HOME"] = home_dir.string();
  env["TMPDIR"] = tmp_dir.string();
  // Applied last, so a test can override even HOME and TMPDIR.
  for (const auto& [name, value] : environment) env[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) {
    // A variable set to this marker is left out of the child's environment altogether, which
    // differs from setting it to an empty value.
    if (value != "\x01unset") env_text.push_back(name + "=" + value);
  }
  // The pointers are taken once env_text is complete, because a growing vector would move its
  // strings and leave them dangling. The same holds for args and argv below.
  std::vector<char*> envp;
  for (auto& item : env_text) envp.push_back(item.data());
  envp.push_back(nullptr);

  std::string out = (scratch / "stdout.txt").string(), err = (scratch / "stderr.txt").string();
  std::string binary = CRATEWARD_BINARY;
  // The command line is launcher, emulator, binary, arguments, in that order. execve does not
  // search PATH, so whichever comes first must be given as a path.
  std::vector<std::string> args = launcher;
  // Under an emulator the binary is run through it.
  if (const char* emulator = std::getenv("CRATEWARD_EMULATOR"); emulator && *emulator) {
    args.push_back(emulator);
  }
  args.push_back(binary);
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto limit = file_size_limit;
  auto files_limit = open_files_limit;
  std::string cwd = working_directory ? working_directory->string() : "";
  child = ::fork();
  if (child == 0) {
    // Status 126 means the working directory could not be entered and 127 that exec failed;
    // wait_for_exit() returns them like the server's own exit codes.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // O_TRUNC drops the output of an earlier launch, so that start() judges a failed attempt by
    // its own messages.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The server starts with 0, 1 and 2 only, whatever the test runner left
    // open.
    ::close_range(3, ~0u, 0);
    // An ignored signal stays ignored across exec, so a write beyond the limit fails with EFBIG
    // instead of killing the server.
    if (limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit rl{*limit, *limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (files_limit) {
      rlimit rl{*files_limit, *files_limit};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

// Not a pure query: it reaps a process that has ended and drops its status, after which
// wait_for_exit() can only return -1.
bool ServerProcess::running() {
  if (child <= 0) return false;
  int status;
  if (::waitpid(child, &status, WNOHANG) != child) return true;
  child = -1;
  return false;
}

namespace {

bool wait_for_text(ServerProcess& server, const std::function<std::string()>& output, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + startup_timeout();
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    // Looks once more after the exit, because the process may have written the text between the
    // last read and its end.
    if (!server.running()) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

bool ServerProcess::wait_for_output(const std::string& text) {
  return wait_for_text(*this, [this] { return stdout_text(); }, text);
}

bool ServerProcess::wait_for_error_output(const std::string& text) {
  return wait_for_text(*this, [this] { return stderr_text(); }, text);
}

bool ServerProcess::start() {
  // A port picked as free may be taken by a parallel test before the server
  // binds it; pick another and try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start_once()) return true;
    // Only a failed listen is worth another port. Any other failure, or a timeout, is returned at
    // once with the output left for the test to show.
    if (stderr_text().find("Failed to listen on") == std::string::npos) return false;
    config["port"] = free_port();
  }
  return false;
}

bool ServerProcess::start_once() {
  launch();
  auto deadline = std::chrono::steady_clock::now() + startup_timeout();
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    pid_t done = ::waitpid(child, &status, WNOHANG);
    // Checked in each round, so a server that dies early ends the wait without using up the
    // timeout. On a timeout the process is left running, and running() then tells the two cases
    // apart.
    if (done == child) {
      child = -1;
      return false;
    }
    HttpConnection probe(address, port());
    if (probe.connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A process killed by a signal gives 128 plus its number: SIGTERM, 15, becomes 143. The result is
// also -1 when nothing was running.
int ServerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (child > 0 && std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(child, &status, WNOHANG) == child) {
      child = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return -1;
}

void ServerProcess::stop() {
  if (child <= 0) return;
  ::kill(child, SIGKILL);
  int status;
  ::waitpid(child, &status, 0);
  // Forgetting the pid matters because the kernel may give it to an unrelated process once it is
  // reaped.
  child = -1;
}

void ServerProcess::send_signal(int signal) {
  // Without the check, a child of -1 would send the signal to every process the caller may signal.
  if (child > 0) ::kill(child, signal);
}

std::string ServerProcess::stdout_text() const {
  return fs::exists(scratch / "stdout.txt") ? read_file(scratch / "stdout.txt") : "";
}

std::string ServerProcess::stderr_text() const {
  return fs::exists(scratch / "stderr.txt") ? read_file(scratch / "stderr.txt") : "";
}

long ServerProcess::peak_memory_kib() const {
  std::ifstream status("/proc/" + std::to_string(child) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; atol then passes over the blanks and stops at the
    // unit, so "VmHWM:    5120 kB" gives 5120. With no process the file cannot be opened and the
    // result is 0.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

HttpResponse ServerProcess::get(const std::string& target, const HeaderList& headers) const {
  return http_request(address, port(), "GET", target, "", headers);
}

HttpResponse ServerProcess::put(const std::string& key, const std::string& body,
                                const std::string& query, const HeaderList& headers) const {
  // Key and query are joined in as they are, so the caller supplies any percent-encoding they
  // need.
  std::string target = "/" + token() + "/" + key + (query.empty() ? "" : "?" + query);
  return http_request(address, port(), "PUT", target, body, headers);
}

std::vector<std::string> ServerProcess::store_files(const std::string& prefix) const {
  std::vector<std::string> names;
  if (!fs::exists(store_dir)) return names;
  for (const auto& entry : fs::directory_iterator(store_dir)) {
    std::string name = entry.path().filename().string();
    if (is_store_bookkeeping(name)) continue;
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  // Directory order is unspecified; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

bool ServerProcess::upload_files_gone_within(std::chrono::milliseconds wait) const {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  while (!store_files("temp_").empty() && std::chrono::steady_clock::now() < give_up) ::usleep(20000);
  // Lists the store afresh, so a file that vanished right at the deadline still counts as gone.
  return store_files("temp_").empty();
}

double metric_value(const ServerProcess& server, const std::string& sample) {
  std::istringstream lines(server.get("/metrics").body);
  std::string line;
  while (std::getline(lines, line)) {
    // The space belongs to the match, so "up" finds the line "up 3" and returns 3, but does not
    // match "uptime 9".
    if (line.compare(0, sample.size() + 1, sample + " ") == 0) return std::stod(line.substr(sample.size() + 1));
  }
  return -1;
}

}  // namespace crateward::testing
