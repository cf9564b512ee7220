// A real browser for page tests: headless Chromium from the system, driven
// through the DevTools protocol by support/browser.py (see there for the
// steps it takes).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace crateward::testing {

// The browser to use: $CRATEWARD_CHROMIUM, else "chromium" or
// "chromium-browser" on the search path; nullopt when there is none.
std::optional<std::string> find_chromium();

struct BrowserReport {
  nlohmann::json results = nlohmann::json::array();  // one per "eval" step
  std::string failure;  // empty when every step ran
  nlohmann::json console = nlohmann::json::array();
  nlohmann::json errors = nlohmann::json::array();  // uncaught script errors
};

// Runs the steps in a new page of a fresh browser profile; `work` holds the
// step and result files.
BrowserReport run_browser(const std::string& chromium, const nlohmann::json& steps,
                          const std::filesystem::path& work);

}  // namespace crateward::testing
