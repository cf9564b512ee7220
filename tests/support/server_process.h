// Runs the real crateward binary for a test: a fresh HOME with its own
// configuration, a free loopback port, its own store and TMPDIR; stopped by
// its process id when the test ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "scratch.h"

namespace crateward::testing {

// The version of the newest entry of the package's changelog ("0.2.0"),
// which the programs must report as theirs.
std::string release_version();

// A loopback port that nothing listens on right now.
int free_port();

// The files the service keeps beside the index and the objects while it
// runs: the store's lock file and the index's write-ahead log and its
// shared-memory file.
bool is_store_bookkeeping(const std::string& name);

// How long to wait for the server to come up; longer under an emulator.
std::chrono::milliseconds startup_timeout();

// Claims a fixed port the way free_port() claims the ports it hands out, for
// a test that must listen on that port: waits up to `wait` while another
// test holds it. The claim lasts until the process ends. False when the wait
// ran out.
bool claim_fixed_port(int port, std::chrono::milliseconds wait);

class ServerProcess;

// The value of one sample of the process's /metrics ("name{labels}" as the
// exposition writes it); -1 when it is absent.
double metric_value(const ServerProcess& server, const std::string& sample);

class ServerProcess {
 public:
  // Prepares HOME, TMPDIR, the store and a configuration with one write
  // token (`token`), host 127.0.0.1 and a free port. Nothing runs yet.
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The configuration document written before start(); change it freely.
  nlohmann::json config;
  // Extra or replaced environment variables for the process.
  std::map<std::string, std::string> environment;
  // Working directory of the process; the test's own when unset.
  std::optional<std::filesystem::path> working_directory;
  // Resource limits applied in the child before exec (e.g. RLIMIT_FSIZE).
  std::optional<unsigned long long> file_size_limit;
  // A command the binary is run under (fiu-run...), which must end by
  // executing its arguments in the same process.
  std::vector<std::string> launcher;
  // The arguments after the binary's name (none by default).
  std::vector<std::string> arguments;
  // The IPv4 address the test reaches the process at (its "host" may name
  // it otherwise, or be a wildcard).
  std::string address = "127.0.0.1";
  // The descriptor limit (RLIMIT_NOFILE, soft and hard) of the process.
  std::optional<unsigned long long> open_files_limit;

  // Writes the configuration (unless `raw_config` was set), starts the
  // binary and waits until it accepts connections. False when it exited or
  // never listened.
  bool start();
  // Starts the binary without waiting for it to listen.
  void launch();
  // Waits until standard output holds `text`; false when the process ended
  // or the wait timed out first.
  bool wait_for_output(const std::string& text);
  // The same for standard error.
  bool wait_for_error_output(const std::string& text);
  // Waits for the process to end by itself; its exit status, or -1 when it
  // was still running after `timeout` (it is then killed).
  int wait_for_exit(std::chrono::milliseconds timeout);
  // Kills the process (SIGKILL) and reaps it.
  void stop();
  // Sends a signal (SIGTERM for a graceful stop) without waiting.
  void send_signal(int signal);
  bool running();

  int port() const { return config.value("port", 0); }
  std::string token() const { return "test-token"; }
  const std::filesystem::path& home() const { return home_dir; }
  const std::filesystem::path& store() const { return store_dir; }
  const std::filesystem::path& tmp() const { return tmp_dir; }
  std::filesystem::path config_path() const;
  std::string stdout_text() const;
  std::string stderr_text() const;
  pid_t pid() const { return child; }
  // Peak resident memory (VmHWM) and current (VmRSS) in KiB; 0 if unknown.
  long peak_memory_kib() const;

  // Set to write these exact bytes as config.json instead of `config`.
  std::optional<std::string> raw_config;
  // Leave config.json alone (absent, or as a test left it).
  bool keep_config_file = false;

  // Convenience requests against this server.
  HttpResponse get(const std::string& target, const HeaderList& headers = {}) const;
  HttpResponse put(const std::string& key, const std::string& body,
                   const std::string& query = "", const HeaderList& headers = {}) const;

  // Object files, upload files and the index file as they are on disk; the
  // lock file and the index's log files are left out.
  std::vector<std::string> store_files(const std::string& prefix = "") const;
  // Whether the store holds no upload file within `wait`: a connection the
  // server ends removes its file as it unwinds, a moment after the close
  // that the client sees.
  bool upload_files_gone_within(std::chrono::milliseconds wait) const;

 private:
  bool start_once();
  ScratchDir scratch;
  std::filesystem::path home_dir, store_dir, tmp_dir;
  pid_t child = -1;
};

}  // namespace crateward::testing
