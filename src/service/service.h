// The HTTP object service: its lifecycle, route table and request handlers
// over the object-store directory and its index.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http_message.h"
#include "http/http_server.h"
#include "index/index.h"
#include "service/access_log.h"
#include "service/config.h"
#include "service/metrics.h"
#include "service/upload_checks.h"
#include "store/objects.h"
#include "store/store.h"
#include "util/prober.h"

namespace crateward {

// Blocks SIGHUP in the calling thread and in the threads it starts later,
// so that the reload watcher alone takes it; called before any thread starts.
void block_reload_signal();

class Service {
 public:
  // Creates the object-store directory, takes it for this process (see
  // Store::open) and opens the index and the objects' place that the
  // configuration selects. A failure is reported on standard
  // error and leaves the server without an index, which start() then
  // refuses. `config_path` is the file that a reload reads again (none:
  // SIGHUP is then only ignored).
  explicit Service(const ServerConfig& config, std::filesystem::path config_path = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves in the calling thread until a stop signal or stop(), then closes
  // the index and prints "Server stopped.". False at once without an index,
  // and when binding or listening fails; true once serving ended. While it
  // serves, SIGHUP reloads the configuration (see reload()).
  bool start(const http::Limits& limits = http::Limits{});
  // Reads the configuration file again and applies the write tokens and
  // access_log for the requests that follow, and the TLS certificate and
  // key for the connections that follow (a pair that cannot be used keeps
  // the one in force, with one line); no connection is closed. A
  // changed member that needs a restart is reported in one line and keeps
  // its running value; a file that fails its checks changes nothing and is
  // reported in one line. True when the file was applied.
  bool reload();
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
  // 200 "ok" when the index and the objects' place answer, 503 otherwise;
  // a shared engine that does not answer its ping within health_wait (or
  // whose ping from before still hangs) does not answer.
  http::Response handle_get_health();

  // Whether `token` is one of the write tokens in force.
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

  // Waits for SIGHUP (blocked in every thread) and reloads, until stopped.
  void watch_reload_signal();
  // Makes new HTTPS connections use the pair the settings name; false, with
  // one line, when it cannot be used.
  bool reload_tls(const TlsSettings& settings);
  http::Observer observer();
  void log_exchange(const http::Exchange& exchange) const;

  const ServerConfig& config;
  const std::filesystem::path config_path;
  mutable std::mutex settings_mutex;
  std::shared_ptr<const std::vector<std::string>> write_tokens;  // guarded by settings_mutex
  // The access log takes the requests whose heads arrive from `log_from`
  // until `log_until` (steady-clock ticks): a reload applies to the
  // requests that follow it, not to those it finds in progress.
  std::atomic<std::int64_t> log_from;
  std::atomic<std::int64_t> log_until{never};
  static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
  std::unique_ptr<AccessLogWriter> access_log_writer;  // while start() serves
  std::thread reload_watcher;
  std::atomic<bool> reload_watch_ends{false};
  http::Router router;
  std::mutex http_server_mutex;
  std::unique_ptr<http::Server> http_server;  // guarded by http_server_mutex
  // The certificate and key that new HTTPS connections take (none for HTTP).
  std::shared_ptr<http::TlsCredentials> tls_credentials;
  std::unique_ptr<Store> store;  // upload files, and the local objects
  bool store_refused = false;
  std::unique_ptr<Objects> objects;
  std::unique_ptr<Index> index;
  // The pings of the shared engines (none for the store directory's own),
  // and how long /healthz waits for them: its answer comes within a second.
  static constexpr std::chrono::milliseconds health_wait{900};
  std::unique_ptr<Prober> index_prober;
  std::unique_ptr<Prober> objects_prober;
};

}  // namespace crateward
