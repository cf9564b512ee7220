/*
 * Fills a ServerConfig from a JSON file. The loader parses the whole document before it copies the
 * known members one by one, so a syntax error changes nothing, while a member of the wrong type
 * stops the copy partway. Exceptions from parsing and conversion end in the loader, which prints
 * them and returns false.
 */
#include "config.h"

#include <cmath>
#include <exception>
#include <fstream>

#include <nlohmann/json.hpp>

#include "string_utils.h"

namespace crateward {

const char* const config_relative_path = ".config/crateward/config.json";

const char* const first_run_config =
    "\n"
    "{\n"
    "    \"write_tokens\": [\n"
    "    ],\n"
    "    \"object_store_path\": \"/home/svc/.crateward/\",\n"
    "    \"host\": \"0.0.0.0\",\n"
    "    \"port\": 8123\n"
    "}\n";

namespace {

// Ports keep only their low 16 bits, after a fraction is dropped. A double is
// reduced exactly with fmod, so no value takes an undefined conversion.
std::uint16_t port_from_json(const nlohmann::json& value) {
  // Integers take the library's own conversion, where 65537 becomes 1; a string throws and fails
  // the load.
  if (!value.is_number_float()) return value.get<std::uint16_t>();
  double low = std::fmod(std::trunc(value.get<double>()), 65536.0);
  // fmod keeps the sign: -1.5 is cut to -1 and becomes 65535 here, while 70000.9 is already 4464.
  if (low < 0) low += 65536.0;
  return static_cast<std::uint16_t>(low);
}

void apply_config(const nlohmann::json& document, ServerConfig& config) {
  // Valid JSON that is no object, such as an array, sets nothing, yet the load still succeeds.
  if (!document.is_object()) return;
  if (document.contains("write_tokens")) {
    config.write_tokens = document.at("write_tokens").get<std::vector<std::string>>();
  }
  if (document.contains("object_store_path")) {
    config.object_store_path = document.at("object_store_path").get<std::string>();
  }
  if (document.contains("host")) config.host = document.at("host").get<std::string>();
  if (document.contains("port")) config.port = port_from_json(document.at("port"));
}

}  // namespace

bool load_config(const std::string& path, ServerConfig& config) {
  try {
    std::ifstream in(path);
    if (!in) {
      utils::print_error("Failed to open config file: " + path);
      return false;
    }
    nlohmann::json document;
    in >> document;
    apply_config(document, config);
    return true;
  } catch (const std::exception& e) {
    utils::print_error(std::string("Error parsing config file: ") + e.what());
    return false;
  }
}

}  // namespace crateward
