// Entry point of crateward-check: finds the store (from the service's
// configuration or --store) and checks it, or repairs it with --repair.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <unistd.h>

#include "service/command_line.h"
#include "service/config.h"
#ifdef CRATEWARD_WITH_BACKENDS
#include "check/shared_check.h"
#endif
#include "check/store_check.h"
#include "util/string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

namespace {

// The exit status for a run that never reached a verdict on the store: arguments not understood,
// no usable configuration, or a shared backend this program can't check. It stays apart from 1,
// which the usage text reserves for a problem that was found.
constexpr int could_not_run = 2;

const char* const usage =
    "Usage: crateward-check [--config PATH] [--check-config] [--store PATH] [--repair]\n"
    "Checks a crateward store: every object file holds the bytes its name (the\n"
    "hash text) promises, every index row names an object that exists and holds\n"
    "metadata that parses. Lists leftover upload files and the objects no key\n"
    "names. Changes nothing unless --repair is given. When the configuration\n"
    "keeps the index in PostgreSQL and the objects in an S3 store, checks those\n"
    "instead: rows naming a missing object, and objects no key names. Run by\n"
    "root, it first switches to the user and group owning the store directory.\n"
    "\n"
    "  --config PATH   the service's configuration (default:\n"
    "                  $HOME/.config/crateward/config.json)\n"
    "  --check-config  check that configuration as the service would, and stop\n"
    "  --store PATH    the store directory (default: object_store_path from the\n"
    "                  configuration)\n"
    "  --repair        take the store's lock (refused while the service runs),\n"
    "                  move damaged object files into damaged/ and remove\n"
    "                  leftover upload files; content is never deleted, rows\n"
    "                  never edited\n"
    "  -V, --version   show the version\n"
    "  -h, --help      show this text\n"
    "\n"
    "Exit status: 0 the store is sound, 1 a problem was found (or remains after\n"
    "--repair), 2 the check could not run.\n";

// Filled by parse_arguments. The store is left unset unless --store was given, and main uses that
// difference to decide whether to read a configuration at all.
struct Arguments {
  CommonOptions common;
  std::optional<fs::path> store;
  bool repair = false;
};

#ifdef CRATEWARD_WITH_BACKENDS
constexpr bool backends_built = true;
#else
constexpr bool backends_built = false;
#endif

// False (with one line and the usage on standard error) for an argument
// that is not understood.
bool parse_arguments(int argc, char** argv, Arguments& arguments) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::string store_prefix = "--store=";
    // The shared options get the first look at each argument, so the branches below see only what
    // they neither took nor rejected.
    const OptionTaken common = take_common_option(argc, argv, i, arguments.common);
    if (common == OptionTaken::invalid) {
      std::cerr << usage << std::flush;
      return false;
    }
    if (common == OptionTaken::taken) {
      continue;
    } else if (argument == "--repair") {
      arguments.repair = true;
    } else if (argument == "--store" && i + 1 < argc) {
      arguments.store = argv[++i];
    } else if (argument.rfind(store_prefix, 0) == 0) {
      arguments.store = argument.substr(store_prefix.size());
    } else {
      utils::print_error(argument == "--store" ? "--store needs a path"
                                               : "Unknown argument: " + utils::quoted(argument));
      std::cerr << usage << std::flush;
      return false;
    }
  }
  // Checked once after the loop, so it covers both spellings and judges the last --store given,
  // which replaces earlier ones.
  if (arguments.store && arguments.store->empty()) {
    utils::print_error("--store needs a path");
    return false;
  }
  return true;
}

// The service's configuration.
std::optional<ServerConfig> service_config(const CommonOptions& options) {
  const std::optional<fs::path> path = config_path(options);
  if (!path) return std::nullopt;
  ServerConfig config;
  if (!load_config(path->string(), config)) return std::nullopt;
  // This comes before main looks at the backends, so a configuration that selects both shared
  // backends must name a store directory too.
  if (config.object_store_path.empty()) {
    utils::print_error("The configuration " + utils::quoted(*path) + " names no object_store_path");
    return std::nullopt;
  }
  return config;
}

// A configuration of shared backends: both are checked together, the
// store directory (upload files only) not at all.
int check_shared(const ServerConfig& config, bool repair, bool show_progress) {
  // Refused before any backend is contacted, rather than running the check and silently leaving
  // the repair out.
  if (repair) {
    utils::print_error("--repair works on a store directory; the shared index and bucket are only checked");
    return could_not_run;
  }
  // main calls this when at least one backend is selected, so the test is true when exactly one
  // is. With rows in PostgreSQL but no shared objects, for example, there is no bucket to compare
  // them with.
  if (!config.postgres_index || !config.shared_objects) {
    utils::print_error("The configuration selects one shared backend only; give --store to check the store directory");
    return could_not_run;
  }
#ifdef CRATEWARD_WITH_BACKENDS
  return check_shared_store(config, show_progress);
#else
  (void)show_progress;
  utils::print_error("This build has no shared backends (build with -DCRATEWARD_BACKENDS=ON)");
  return could_not_run;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (crateward-check | head) makes a write fail; it never ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  Arguments arguments;
  if (!parse_arguments(argc, argv, arguments)) return could_not_run;
  // The whole command line has been parsed by now, so an unknown argument ends with status 2 even
  // next to --help. Help wins over --version, and both win over --check-config.
  if (arguments.common.help) {
    std::cout << usage << std::flush;
    return 0;
  }
  if (arguments.common.version) {
    std::cout << "crateward-check " << version << std::endl;
    return 0;
  }
  // Ends the run before a store is chosen, so --store and --repair have no effect beside it.
  if (arguments.common.check_config) {
    const std::optional<fs::path> path = config_path(arguments.common);
    return path ? check_config_file(*path, backends_built) : 1;
  }
  // Standard error is tested because progress is drawn there: redirecting the report on standard
  // output keeps the progress line, while a redirected standard error gets none.
  const bool show_progress = ::isatty(STDERR_FILENO) == 1;
  fs::path store;
  // With --store the configuration is never read, so the directory is checked even where the
  // configuration selects shared backends.
  if (arguments.store) {
    store = *arguments.store;
  } else {
    const std::optional<ServerConfig> config = service_config(arguments.common);
    if (!config) return could_not_run;
    // One selected backend is enough to leave the directory path; check_shared then refuses a
    // configuration with only one.
    if (config->postgres_index || config->shared_objects) return check_shared(*config, arguments.repair, show_progress);
    store = config->object_store_path;
  }

  CheckOptions options;
  options.store = store;
  options.repair = arguments.repair;
  options.show_progress = show_progress;
  return exit_status(check_store(options));
}

}  // namespace crateward

int main(int argc, char** argv) { return crateward::main(argc, argv); }
