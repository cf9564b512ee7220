// The HTTP object service: its lifecycle, route table and request handlers
// over the object-store directory and its index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http_message.h"
#include "http/http_server.h"
#include "index/index.h"
#include "service/config.h"
#include "service/metrics.h"
#include "service/upload_checks.h"
#include "store/objects.h"
#include "store/store.h"

namespace crateward {

class Service {
 public:
  // Creates the object-store directory, takes it for this process (see
  // Store::open) and opens the index and the objects' place that the
  // configuration selects. A failure is reported on standard
  // error and leaves the server without an index, which start() then
  // refuses.
  explicit Service(const ServerConfig& config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves in the calling thread until a stop signal or stop(), then closes
  // the index and prints "Server stopped.". False at once without an index,
  // and when binding or listening fails; true once serving ended.
  bool start(const http::Limits& limits = http::Limits{});
  // Begins the graceful stop; may be called from another thread while
  // start() blocks.
  void stop();

  // The upload: the route's write token and label:tag key are checked from
  // the request head; the answer is a refusal or the sink for the body.
  http::BodyAnswer handle_put_object(const http::Request& req);
  // The same upload to "/label:tag" with the token in an "Authorization:
  // Bearer TOKEN" header; a missing, repeated or malformed header is a
  // wrong token.
  http::BodyAnswer handle_put_with_header(const http::Request& req);
  http::Response handle_get_object(const http::Request& req);
  http::Response handle_get_hash(const http::Request& req);
  http::Response handle_get_directory(const http::Request& req);
  http::Response handle_get_metadata(const http::Request& req);
  // One page of keys for the catalogue page, as JSON.
  http::Response handle_get_catalogue_data(const http::Request& req);
  // 200 "ok" when the index and the objects' place answer, 503 otherwise.
  http::Response handle_get_health();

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
  // What the head asks of the upload beyond its token and key.
  struct UploadTerms {
    WriteCondition condition;
    std::vector<ExpectedDigest> digests;
  };
  struct Upload;

  bool init_db();
  void setup_routes();
  // The catalogue, metrics and health routes.
  void setup_client_routes();
  // Checks the token and the key, then takes the body.
  http::BodyAnswer start_upload(const http::Request& req, const std::string& token, const std::string& key);
  // The refusal the head alone decides: a wrong token or key, a form or
  // compressed body, malformed conditions or digests, a condition the key
  // fails already. `terms` gets the conditions and digests.
  Refusal upload_refusal(const http::Request& req, const std::string& token, const std::string& key,
                         UploadTerms& terms) const;
  Refusal condition_refusal_now(const std::string& key, const WriteCondition& condition) const;
  http::Response finish_upload(Upload& upload, const http::Params& form);
  nlohmann::json describe_upload(const std::optional<std::string>& filename,
                                const std::string& upload_path) const;
  http::Response store_upload(const std::string& key, const WriteCondition& condition, UploadFile& upload,
                              const nlohmann::json& metadata, metrics::UploadOutcome& outcome);

  const ServerConfig& config;
  http::Router router;
  std::mutex http_server_mutex;
  std::unique_ptr<http::Server> http_server;  // guarded by http_server_mutex
  std::unique_ptr<Store> store;  // upload files, and the local objects
  bool store_refused = false;
  std::unique_ptr<Objects> objects;
  std::unique_ptr<Index> index;
};

}  // namespace crateward
