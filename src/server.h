// The HTTP object service: its lifecycle, route table and request handlers
// over the object-store directory and its index.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config.h"
#include "database.h"
#include "metrics.h"
#include "store.h"

namespace crateward {

class Server {
 public:
  // Creates the object-store directory, takes it for this process (see
  // Store::open) and opens its index. A failure is reported on standard
  // error and leaves the server without an index, which start() then
  // refuses.
  explicit Server(const ServerConfig& config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves in the calling thread. False at once without an index, and when
  // binding, listening or accepting fails; true once stop() ended serving.
  bool start();
  // Ends serving; may be called from another thread while start() blocks.
  void stop();

  // The upload: the route's write token and label:tag key, then the body.
  void handle_put_object(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader);
  void handle_get_object(const httplib::Request& req, httplib::Response& res);
  void handle_get_hash(const httplib::Request& req, httplib::Response& res);
  void handle_get_directory(const httplib::Request& req, httplib::Response& res);
  void handle_get_metadata(const httplib::Request& req, httplib::Response& res);
  // One page of keys for the catalogue page, as JSON.
  void handle_get_catalogue_data(const httplib::Request& req, httplib::Response& res);
  // 200 "ok" when the index answers, 503 otherwise.
  void handle_get_health(httplib::Response& res);

  bool validate_write_token(const std::string& token) const;
  // (label, tag) split at the first ":", or two empty texts when the key has
  // no ":" or only one at its start or end.
  std::pair<std::string, std::string> parse_label_tag(const std::string& key) const;
  // Sets "file_size" and "file_modification_time" (seconds since the epoch)
  // of the file. Throws std::filesystem::filesystem_error when they cannot
  // be read.
  void add_file_metadata(const std::string& path, nlohmann::json& metadata) const;

 private:
  struct Refusal {
    int status = 0;
    std::string body;
  };

  bool init_db();
  void setup_routes();
  // The catalogue, metrics and health routes, and the counting of answers.
  void setup_client_routes();
  Refusal upload_refusal(const httplib::Request& req, const std::string& token,
                         const std::string& key) const;
  int answer_expect_continue(const httplib::Request& req, httplib::Response& res) const;
  void handle_unrouted_body(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader);
  nlohmann::json describe_upload(const std::optional<std::string>& filename,
                                const std::string& upload_path) const;
  void store_upload(const std::string& key, UploadFile& upload, const nlohmann::json& metadata,
                    httplib::Response& res, metrics::UploadOutcome& outcome);

  const ServerConfig& config;
  httplib::Server http_server;
  std::unique_ptr<Store> store;
  bool store_refused = false;
  std::unique_ptr<Database> database;
  std::atomic<bool> running{false};
};

}  // namespace crateward
