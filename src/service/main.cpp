// Entry point: reads the command line, locates and loads the configuration,
// then runs the server in the foreground until it ends.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "service/backends.h"
#include "service/command_line.h"
#include "service/config.h"
#include "service/service.h"
#include "util/string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

namespace {

const char* const usage =
    "Usage: crateward [--config PATH] [--check-config]\n"
    "Serves the object store that the configuration names, in the foreground,\n"
    "until SIGTERM or SIGINT; SIGHUP reloads the configuration.\n"
    "\n"
    "  --config PATH   the configuration file (default:\n"
    "                  $HOME/.config/crateward/config.json, written with\n"
    "                  defaults on a first run)\n"
    "  --check-config  check the configuration, the store directory's access\n"
    "                  and the backends' settings without serving; prints\n"
    "                  \"configuration ok\" or each problem\n"
    "  -V, --version   show the version\n"
    "  -h, --help      show this text\n"
    "\n"
    "Exit status: 0 stopped (or the configuration is ok), 1 could not start\n"
    "(or a problem was found), 2 the command line was not understood.\n";

#ifdef CRATEWARD_WITH_BACKENDS
constexpr bool backends_built = true;
#else
constexpr bool backends_built = false;
#endif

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

// The configuration at `path`; on a first run at the default place the
// template is written there first.
bool load_startup_config(const fs::path& path, bool first_run_allowed, ServerConfig& config) {
  if (first_run_allowed && !create_config_directory(path.parent_path())) return false;
  std::error_code ec;
  bool loaded = load_config(path.string(), config);
  // Loaded again only when a first-run file was written: an error already
  // printed is not printed twice.
  if (!loaded && first_run_allowed && !fs::exists(path, ec) && !ec && write_first_run_config(path)) {
    loaded = load_config(path.string(), config);
  }
  if (!loaded) {
    utils::print_error("Failed to load configuration at " + utils::quoted(path));
    return false;
  }
  std::vector<std::string> warnings;
  const std::vector<std::string> problems = config_file_problems(path.string(), config, warnings);
  for (const auto& line : problems) utils::print_error(line);
  if (!problems.empty()) return false;
  for (const auto& line : warnings) utils::print_error(line);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A client or pipe that goes away makes a write fail; it never ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGHUP reloads: blocked in every thread, a watcher waits for it.
  block_reload_signal();
  CommonOptions options;
  for (int i = 1; i < argc; ++i) {
    const OptionTaken taken = take_common_option(argc, argv, i, options);
    if (taken == OptionTaken::taken) continue;
    if (taken == OptionTaken::not_common) utils::print_error("Unknown argument: " + utils::quoted(argv[i]));
    std::cerr << usage << std::flush;
    return usage_status;
  }
  if (options.help) {
    std::cout << usage << std::flush;
    return 0;
  }
  if (options.version) {
    std::cout << "crateward " << version << std::endl;
    return 0;
  }
  const std::optional<fs::path> path = config_path(options);
  if (!path) return 1;
  if (options.check_config) return check_config_file(*path, backends_built);

  ServerConfig config;
  if (!load_startup_config(*path, !options.config, config)) return 1;
  utils::print_info("Starting crateward " + std::string(version) + " at " + config.host + ":" +
                    std::to_string(config.port) + (config.tls ? " (HTTPS)" : ""));
  utils::print_info("Object store path: " + utils::quoted(config.object_store_path));
  if (config.postgres_index || config.shared_objects) utils::print_info(describe_backends(config));

  Service server(config, *path);
  http::Limits limits = http::limits_from_environment();
  limits.server_name = "crateward/" + std::string(version);
  if (!server.start(limits)) {
    utils::print_error("Failed to start server");
    return 1;
  }
  return 0;
}

}  // namespace crateward

int main(int argc, char** argv) { return crateward::main(argc, argv); }
