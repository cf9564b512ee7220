#include "service/config.h"

#include <cmath>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "util/string_utils.h"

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
  if (!value.is_number_float()) return value.get<std::uint16_t>();
  double low = std::fmod(std::trunc(value.get<double>()), 65536.0);
  if (low < 0) low += 65536.0;
  return static_cast<std::uint16_t>(low);
}

std::string required_text(const nlohmann::json& object, const char* member, const std::string& where) {
  if (!object.is_object() || !object.contains(member) || !object.at(member).is_string() ||
      object.at(member).get<std::string>().empty()) {
    throw std::invalid_argument(where + " needs a non-empty text \"" + member + "\"");
  }
  return object.at(member).get<std::string>();
}

std::string postgres_from_json(const nlohmann::json& index) {
  if (!index.is_object() || index.size() != 1 || !index.contains("postgres")) {
    throw std::invalid_argument("\"index\" must be {\"postgres\": \"<connection string>\"}");
  }
  return required_text(index, "postgres", "\"index\"");
}

SharedObjectSettings objects_from_json(const nlohmann::json& objects) {
  if (!objects.is_object() || objects.size() != 1 || !objects.contains("s3")) {
    throw std::invalid_argument("\"objects\" must be {\"s3\": {…}}");
  }
  const nlohmann::json& s3 = objects.at("s3");
  const std::string where = "\"objects\".\"s3\"";
  return SharedObjectSettings{required_text(s3, "endpoint", where), required_text(s3, "bucket", where),
                              required_text(s3, "region", where), required_text(s3, "access_key", where),
                              required_text(s3, "secret_key", where)};
}

void apply_config(const nlohmann::json& document, ServerConfig& config) {
  if (!document.is_object()) return;
  if (document.contains("write_tokens")) {
    config.write_tokens = document.at("write_tokens").get<std::vector<std::string>>();
  }
  if (document.contains("object_store_path")) {
    config.object_store_path = document.at("object_store_path").get<std::string>();
  }
  if (document.contains("host")) config.host = document.at("host").get<std::string>();
  if (document.contains("port")) config.port = port_from_json(document.at("port"));
  if (document.contains("index")) config.postgres_index = postgres_from_json(document.at("index"));
  if (document.contains("objects")) config.shared_objects = objects_from_json(document.at("objects"));
}

// Whether a file that holds secrets can be read or changed by anyone but
// its owner.
bool open_to_others(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) != 0 || (status.st_mode & 077) != 0;
}

}  // namespace

bool config_permissions_allow_start(const std::string& path, const ServerConfig& config) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return true;
  if ((status.st_mode & S_IWOTH) != 0) {
    utils::print_error("Configuration file is writable by others: " + utils::quoted(path));
    return false;
  }
  if (!config.write_tokens.empty() && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    utils::print_error("Warning: the configuration file holds write tokens that others can read; make it mode 0600: " +
                       utils::quoted(path));
  }
  return true;
}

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
    if ((config.postgres_index || config.shared_objects) && open_to_others(path)) {
      utils::print_error("Config file holds secrets but others may read or change it; make it mode 0600: " +
                         utils::quoted(path));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    utils::print_error(std::string("Error parsing config file: ") + e.what());
    return false;
  }
}

}  // namespace crateward
