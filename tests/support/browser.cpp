/*
 * Locates a Chromium binary and runs page steps in it through a Python driver, with one JSON file
 * carrying the steps there and another the results back. Whether a report can be built depends on
 * the result file, not on the driver's exit.
 */
#include "browser.h"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "programs.h"
#include "scratch.h"

namespace crateward::testing {

namespace fs = std::filesystem;

std::optional<std::string> find_chromium() {
  if (const char* set = std::getenv("CRATEWARD_CHROMIUM"); set && *set) {
    // A set variable settles the matter: if it names nothing executable, the search path is not
    // tried.
    return ::access(set, X_OK) == 0 ? std::optional<std::string>(set) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const fs::path candidate = fs::path(folder) / name;
      if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return std::nullopt;
}

BrowserReport run_browser(const std::string& chromium, const nlohmann::json& steps,
                          const fs::path& work) {
  const fs::path steps_file = work / "browser-steps.json", results_file = work / "browser-results.json";
  write_file(steps_file, steps.dump());
  // Results of an earlier run in the same directory would otherwise pass for this one's.
  fs::remove(results_file);
  run_program({"python3", CRATEWARD_BROWSER_DRIVER, chromium, steps_file.string(), results_file.string()});
  BrowserReport report;
  if (!fs::exists(results_file)) {
    report.failure = "the browser driver wrote no results";
    return report;
  }
  const nlohmann::json written = nlohmann::json::parse(read_file(results_file));
  // A key the driver leaves out becomes an empty value here, not an exception.
  report.results = written.value("results", nlohmann::json::array());
  report.failure = written.value("failure", "");
  report.console = written.value("console", nlohmann::json::array());
  report.errors = written.value("errors", nlohmann::json::array());
  return report;
}

}  // namespace crateward::testing
