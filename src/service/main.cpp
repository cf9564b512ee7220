// Entry point: locates and loads the configuration, then runs the server in
// the foreground until it ends.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "service/backends.h"
#include "service/config.h"
#include "service/service.h"
#include "util/string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

namespace {

// Creates the configuration directory (mode 0700 when it is new) with every
// missing parent.
bool create_config_directory(const fs::path& directory) {
  try {
    if (directory.has_parent_path()) fs::create_directories(directory.parent_path());
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create directory", directory,
                                 std::error_code(errno, std::generic_category()));
    }
    if (!fs::is_directory(directory)) {
      throw fs::filesystem_error("cannot create directory", directory,
                                 std::make_error_code(std::errc::not_a_directory));
    }
    return true;
  } catch (const fs::filesystem_error& e) {
    utils::print_error("Failed to create configuration directory: " + utils::quoted(directory) +
                       " - " + e.what());
    return false;
  }
}

// The template holds write tokens once the operator adds them, so only the
// owner may read it. False when it could not be created.
bool write_first_run_config(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = first_run_config;
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
  return true;
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  // A client or pipe that goes away makes a write fail; it never ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    utils::print_error("HOME is not set; cannot locate the configuration file");
    return 1;
  }
  const fs::path config_path = fs::path(home) / config_relative_path;
  if (!create_config_directory(config_path.parent_path())) return 1;

  ServerConfig config;
  std::error_code ec;
  bool loaded = load_config(config_path.string(), config);
  // Loaded again only when a first-run file was written: an error already
  // printed is not printed twice.
  if (!loaded && !fs::exists(config_path, ec) && !ec && write_first_run_config(config_path)) {
    loaded = load_config(config_path.string(), config);
  }
  if (!loaded) {
    utils::print_error("Failed to load configuration at " + utils::quoted(config_path));
    return 1;
  }
  if (!config_permissions_allow_start(config_path.string(), config)) return 1;
  utils::print_info("Starting server at " + config.host + ":" + std::to_string(config.port));
  utils::print_info("Object store path: " + utils::quoted(config.object_store_path));
  if (config.postgres_index || config.shared_objects) utils::print_info(describe_backends(config));

  Service server(config);
  if (!server.start(http::limits_from_environment())) {
    utils::print_error("Failed to start server");
    return 1;
  }
  return 0;
}

}  // namespace crateward

int main(int argc, char** argv) { return crateward::main(argc, argv); }
