#include "server.h"

#include <chrono>
#include <optional>
#include <regex>

#include "archive_hash.h"
#include "catalogue.h"
#include "content_disposition.h"
#include "hash.h"
#include "http_caching.h"
#include "http_compat.h"
#include "metrics.h"
#include "string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

namespace {

const char* const index_page = "<html><body><h1>crateward Template Registry</h1></body></html>";
const char* const index_file_name = "index.db";
const char* const archive_suffix = ".tgz";
const char* const text_type = "text/plain";
const char* const object_type = "application/octet-stream";
const char* const json_type = "application/json";

const char* const object_route = "/object/(.*)";
const char* const hash_route = "/hash/(.*)";
const char* const directory_route = "/dir";
const char* const upload_route = "/([^/]+)/(.*)";
const char* const metadata_route = "/meta/(.*)";
const char* const catalogue_route = "/catalogue";
const char* const catalogue_data_route = "/catalogue.json";
const char* const metrics_route = "/metrics";
const char* const health_route = "/healthz";
const char* const html_type = "text/html; charset=utf-8";
// Matches every path, line breaks included, for bodies that no route takes.
const char* const any_path = "[\\s\\S]*";

// The size of the pieces in which a listing is sent.
constexpr std::size_t listing_piece_size = 64 * 1024;

bool is_digits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first value given for `name`; repeated parameters keep their order.
std::optional<std::string> first_param(const httplib::Params& params, const std::string& name) {
  auto it = params.lower_bound(name);
  if (it == params.end() || it->first != name) return std::nullopt;
  return it->second;
}

void answer_text(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, text_type);
}

// What arrived of an upload's body: written to the upload file as it came,
// hashed on the way, and kept in memory only as far as a form needs it.
struct ReceivedBody {
  bool complete = false;  // the body was read to its end
  std::uint64_t size = 0;
  std::string form_text;
};

ReceivedBody receive_body(const httplib::ContentReader& reader, UploadFile& upload, bool keep_form) {
  ReceivedBody body;
  // After a failed write the rest of the body is still read, so the
  // connection stays in step for the answer.
  body.complete = reader([&](const char* data, std::size_t length) {
    body.size += length;
    if (keep_form && body.form_text.size() <= form_body_limit) {
      body.form_text.append(data, std::min<std::size_t>(length, form_body_limit + 1));
    }
    upload.add(data, length);
    return true;
  });
  return body;
}

// A listing sent as the library asks for it, at growing offsets: lines are
// made piece by piece, and only the current piece is held.
class ListingStream {
 public:
  explicit ListingStream(std::unique_ptr<Listing> listing) : listing(std::move(listing)) {}

  // Writes from `offset` on, at most `length` bytes.
  bool write_from(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    while (offset >= piece_start + piece.size()) {
      piece_start += piece.size();
      piece.clear();
      if (!listing->next(piece, listing_piece_size)) return false;
    }
    // The stream only moves forward; an earlier offset cannot be served.
    if (offset < piece_start) return false;
    const std::size_t within = offset - piece_start;
    return sink.write(piece.data() + within, std::min(length, piece.size() - within));
  }

 private:
  std::unique_ptr<Listing> listing;
  std::string piece;
  std::size_t piece_start = 0;
};

// Answers a request whose body will not be stored, once the body has been
// read and dropped. A body that cannot be read to its end leaves the
// connection out of step, so the answer then ends it. A form body over the
// limit is answered 413, as for every route.
void refuse_body(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader, int status, const std::string& text) {
  std::uint64_t size = 0;
  const bool complete = discard_body(req, reader, size);
  metrics::bytes_received(size);
  if (!complete) return set_closing_content(res, status, text, text_type);
  if (is_form_body(req) && size > form_body_limit) return void(res.status = 413);
  if (text.empty()) return void(res.status = status);
  answer_text(res, status, text);
}

bool is_body_method(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// ---- caching and counting ----

// Every line of a header joined as one list, as repeated lines mean.
std::string joined_header(const httplib::Request& req, const std::string& name) {
  std::string value;
  for (std::size_t i = 0; i < req.get_header_value_count(name); ++i) {
    value += (i == 0 ? "" : ", ") + req.get_header_value(name, i);
  }
  return value;
}

void set_cache_headers(httplib::Response& res, const std::string& etag, const char* cache_control) {
  res.set_header("ETag", etag);
  res.set_header("Cache-Control", cache_control);
}

// True, with a 304 answer made, when the client's copy is current. The
// Content-Length is the one the full answer would have.
bool answer_not_modified(const httplib::Request& req, httplib::Response& res,
                         const std::string& etag, const char* cache_control, std::uint64_t length) {
  if (!if_none_match_matches(joined_header(req, "If-None-Match"), etag)) return false;
  res.status = 304;
  set_cache_headers(res, etag, cache_control);
  res.set_header("Content-Length", std::to_string(length));
  return true;
}

std::uint64_t body_length(const httplib::Response& res) {
  const std::string length = res.get_header_value("Content-Length");
  if (length.empty() || length.size() > 19 || !is_digits(length)) return 0;
  return std::stoull(length);
}

void count_answer(const httplib::Request& req, const httplib::Response& res) {
  metrics::request_answered(metrics::route_of(req.method, req.path), res.status);
  metrics::bytes_received(req.body.size());
  const bool bodiless = req.method == "HEAD" || res.status == 304 || res.status == 204 || res.status < 200;
  if (!bodiless) metrics::bytes_sent(body_length(res));
}

// Counts an upload by its outcome and duration when the handler returns.
struct UploadRecord {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  metrics::UploadOutcome outcome = metrics::UploadOutcome::refused;
  ~UploadRecord() { metrics::upload_finished(outcome, std::chrono::steady_clock::now() - started); }
};

}  // namespace

// ---- lifecycle ----

Server::Server(const ServerConfig& config) : config(config) {
  metrics::registry();  // the start time
  configure_http_server(http_server);
  try {
    fs::create_directories(config.object_store_path);
  } catch (const fs::filesystem_error& e) {
    utils::print_error("Failed to create object store directory: " +
                       utils::quoted(config.object_store_path) + " - " + e.what());
    return;
  }
  store = Store::open(config.object_store_path);
  if (!store) {
    store_refused = true;
    return;
  }
  init_db();
}

Server::~Server() {
  try {
    stop();
    database.reset();
    store.reset();
  } catch (...) {
  }
}

bool Server::init_db() {
  try {
    database = std::make_unique<Database>(config.object_store_path / index_file_name);
    return true;
  } catch (const std::runtime_error& e) {
    utils::print_error(std::string("Database initialization error: ") + e.what());
    return false;
  }
}

bool Server::start() {
  // A store that could not be taken has said why already.
  if (store_refused) return false;
  if (!database) {
    utils::print_error("Database is not initialized. Cannot start server.");
    return false;
  }
  setup_routes();
  running = true;
  if (!listen_with_full_backlog(http_server, config.host, config.port)) {
    running = false;
    utils::print_error("Failed to listen on " + config.host + ":" + std::to_string(config.port));
    return false;
  }
  return true;
}

void Server::stop() {
  if (!running.exchange(false)) return;
  http_server.stop();
  utils::print_info("Server stopped.");
}

void Server::setup_routes() {
  const std::string page = index_page;
  http_server.Get("/", [page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html");
  });
  http_server.Get("/index.html", [page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html");
  });
  http_server.Get(object_route, [this](const httplib::Request& req, httplib::Response& res) {
    handle_get_object(req, res);
  });
  http_server.Get(hash_route, [this](const httplib::Request& req, httplib::Response& res) {
    handle_get_hash(req, res);
  });
  http_server.Get(directory_route, [this](const httplib::Request& req, httplib::Response& res) {
    handle_get_directory(req, res);
  });
  http_server.Put(upload_route, [this](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    handle_put_object(req, res, reader);
  });
  http_server.Get(metadata_route, [this](const httplib::Request& req, httplib::Response& res) {
    handle_get_metadata(req, res);
  });
  setup_client_routes();

  // Bodies that no route takes are read and dropped as they arrive, never
  // held in memory.
  auto unrouted = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    handle_unrouted_body(req, res, reader);
  };
  http_server.Post(any_path, unrouted);
  http_server.Put(any_path, unrouted);
  http_server.Patch(any_path, unrouted);
  http_server.Delete(any_path, unrouted);
  http_server.set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        return answer_expect_continue(req, res);
      });
}

// ---- upload ----

bool Server::validate_write_token(const std::string& token) const {
  // Every configured token is compared in full, without an early exit on a
  // differing byte, so the time taken tells nothing about a token.
  bool found = false;
  for (const auto& candidate : config.write_tokens) {
    unsigned char difference = candidate.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < candidate.size(); ++i) {
      difference |= static_cast<unsigned char>(candidate[i] ^ (i < token.size() ? token[i] : 0));
    }
    found |= difference == 0;
  }
  return found;
}

std::pair<std::string, std::string> Server::parse_label_tag(const std::string& key) const {
  auto colon = key.find(':');
  if (colon == std::string::npos || colon == 0 || colon == key.size() - 1) return {"", ""};
  return {key.substr(0, colon), key.substr(colon + 1)};
}

void Server::add_file_metadata(const std::string& path, nlohmann::json& metadata) const {
  metadata["file_size"] = static_cast<std::uint64_t>(fs::file_size(path));
  auto file_time = fs::last_write_time(path);
  auto file_now = fs::file_time_type::clock::now();
  auto system_now = std::chrono::system_clock::now();
  auto system_time = system_now + std::chrono::duration_cast<std::chrono::nanoseconds>(file_time - file_now);
  metadata["file_modification_time"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(system_time.time_since_epoch()).count());
}

Server::Refusal Server::upload_refusal(const httplib::Request& req, const std::string& token,
                                       const std::string& key) const {
  if (!validate_write_token(token)) return {403, "Invalid write token"};
  // A NUL would cut the key short in the index, naming another key.
  if (parse_label_tag(key).first.empty() || key.find('\0') != std::string::npos) {
    return {400, "Invalid label:tag format"};
  }
  if (req.is_multipart_form_data()) {
    return {415, "Send the file as the request body, not as a multipart form"};
  }
  if (has_compressed_body(req)) return {415, "Send the file uncompressed, without a Content-Encoding"};
  return {};
}

int Server::answer_expect_continue(const httplib::Request& req, httplib::Response& res) const {
  static const std::regex upload_pattern(upload_route);
  std::smatch match;
  Refusal refusal;
  if (req.method == "PUT" && std::regex_match(req.path, match, upload_pattern)) {
    refusal = upload_refusal(req, match[1], match[2]);
  } else if (is_body_method(req.method)) {
    refusal = {404, ""};
  }
  if (refusal.status == 0) return 100;
  // Answered before the client sends its body, so the connection ends here.
  set_closing_content(res, refusal.status, refusal.body, text_type);
  return refusal.status;
}

void Server::handle_unrouted_body(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
  refuse_body(req, res, reader, 404, "");
}

void Server::handle_put_object(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
  UploadRecord record;
  const std::string token = req.matches[1];
  const std::string key = req.matches[2];
  const bool form = is_form_body(req);
  Refusal refusal = upload_refusal(req, token, key);
  if (refusal.status != 0) return refuse_body(req, res, reader, refusal.status, refusal.body);

  std::unique_ptr<UploadFile> upload = store->create_upload();
  if (!upload) return refuse_body(req, res, reader, 500, "Failed to create temporary file");

  ReceivedBody body = receive_body(reader, *upload, form);
  metrics::bytes_received(body.size);
  if (!body.complete) return set_closing_content(res, 400, "", text_type);
  if (form && body.size > form_body_limit) return void(res.status = 413);
  if (!upload->finish()) return answer_text(res, 500, "Failed to write temporary file");
  if (upload->hash() == 0) return answer_text(res, 500, "Failed to calculate hash");

  httplib::Params params = req.params;
  if (form) params.merge(parse_params(body.form_text));
  const std::optional<std::string> filename = first_param(params, "filename");
  if (filename && !utils::is_valid_utf8(*filename)) return answer_text(res, 400, "Invalid filename: not UTF-8");
  const nlohmann::json metadata = describe_upload(filename, upload->path().string());
  store_upload(key, *upload, metadata, res, record.outcome);
}

nlohmann::json Server::describe_upload(const std::optional<std::string>& filename,
                                       const std::string& upload_path) const {
  nlohmann::json metadata;
  if (filename) metadata["original_filename"] = *filename;
  if (utils::ends_with(filename.value_or(""), archive_suffix)) {
    metadata["tgz_content_hash"] = get_hash_from_tgz(upload_path);
  }
  add_file_metadata(upload_path, metadata);
  return metadata;
}

void Server::store_upload(const std::string& key, UploadFile& upload, const nlohmann::json& metadata,
                          httplib::Response& res, metrics::UploadOutcome& outcome) {
  const std::string text = hash_text(upload.hash());
  Placement placement = store->place(upload);
  switch (placement.outcome()) {
    case PlaceOutcome::collision:
      return answer_text(res, 409, "Content hash collides with a different stored object");
    case PlaceOutcome::failed:
      return answer_text(res, 500, "Failed to store object file");
    case PlaceOutcome::stored:
    case PlaceOutcome::already_present:
      break;
  }
  if (!database->update_or_insert(dbEntry{key, text, metadata})) {
    metrics::index_error();
    placement.undo();
    return answer_text(res, 500, "Failed to update database index");
  }
  res.set_content(text, text_type);
  outcome = placement.outcome() == PlaceOutcome::stored ? metrics::UploadOutcome::stored
                                                         : metrics::UploadOutcome::already_present;
}

// ---- retrieval ----

void Server::handle_get_object(const httplib::Request& req, httplib::Response& res) {
  const std::string key = req.matches[1];
  const bool by_hash = is_digits(key);
  std::string hash = key;
  std::optional<std::string> disposition;
  if (!by_hash) {
    std::string metadata;
    const Lookup found = database->get_hash_and_metadata(key, hash, metadata);
    if (found == Lookup::failed) {
      metrics::index_error();
      return answer_text(res, 500, "Database error");
    }
    if (found == Lookup::missing) return answer_text(res, 404, "Object not found (label:tag)");
    // A damaged document only costs the download its file name.
    const nlohmann::json document = nlohmann::json::parse(metadata, nullptr, false);
    if (!document.is_discarded()) disposition = download_disposition(document);
  }
  if (hash.empty()) return answer_text(res, 404, "Object hash could not be determined");
  const fs::path path = store->object_path(hash);
  // One status query: a missing path is not a regular file either.
  if (!fs::is_regular_file(path)) {
    return answer_text(res, 404, "Object file not found for hash: " + hash);
  }
  const std::string etag = entity_tag(hash);
  const char* cache_control = by_hash ? immutable_cache_control : revalidate_cache_control;
  std::error_code ignored;
  if (answer_not_modified(req, res, etag, cache_control, fs::file_size(path, ignored))) return;
  if (!set_file_content(res, path.string(), object_type)) return void(res.status = 404);
  set_cache_headers(res, etag, cache_control);
  if (disposition) res.set_header("Content-Disposition", *disposition);
}

void Server::handle_get_hash(const httplib::Request& req, httplib::Response& res) {
  const std::string key = req.matches[1];
  std::string hash;
  const Lookup found = database->get_hash(key, hash);
  if (found == Lookup::failed) {
    metrics::index_error();
    return answer_text(res, 500, "Database error");
  }
  if (found == Lookup::missing) return answer_text(res, 404, "Label:tag not found");
  const std::string etag = entity_tag(hash);
  if (answer_not_modified(req, res, etag, revalidate_cache_control, hash.size())) return;
  res.set_content(hash, text_type);
  set_cache_headers(res, etag, revalidate_cache_control);
}

void Server::handle_get_directory(const httplib::Request&, httplib::Response& res) {
  std::unique_ptr<Listing> listing = database->list();
  if (!listing) {
    metrics::index_error();
    return answer_text(res, 500, "Database error retrieving directory");
  }
  const std::size_t length = listing->size();
  // The library would wait forever on a provider of length 0.
  if (length == 0) return res.set_content("", text_type);
  auto stream = std::make_shared<ListingStream>(std::move(listing));
  res.set_content_provider(length, text_type,
                           [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return stream->write_from(offset, length, sink);
                           });
}

void Server::handle_get_metadata(const httplib::Request& req, httplib::Response& res) {
  const std::string key = req.matches[1];
  dbEntry entry;
  const Lookup found = database->get(key, entry);
  if (found == Lookup::failed) return answer_text(res, 500, "Database error");
  if (found == Lookup::missing) return answer_text(res, 404, "Metadata not found for label:tag: " + key);
  try {
    res.set_content(entry.metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict),
                    json_type);
  } catch (const nlohmann::json::exception& e) {
    utils::print_error("Error serializing metadata for " + key + ": " + e.what());
    answer_text(res, 500, "Internal server error: Failed to serialize metadata");
  }
}

// ---- catalogue, metrics and health ----

void Server::setup_client_routes() {
  http_server.Get(catalogue_route, [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", std::string(catalogue_page_policy));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::string(catalogue_page), html_type);
  });
  http_server.Get(catalogue_data_route, [this](const httplib::Request& req, httplib::Response& res) {
    handle_get_catalogue_data(req, res);
  });
  http_server.Get(metrics_route, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::registry().exposition(), metrics::exposition_type);
  });
  http_server.Get(health_route, [this](const httplib::Request&, httplib::Response& res) {
    handle_get_health(res);
  });
  if (!metrics::enabled()) return;
  http_server.set_logger(count_answer);
  count_connections(http_server);
}

void Server::handle_get_catalogue_data(const httplib::Request& req, httplib::Response& res) {
  const auto query =
      parse_catalogue_query(first_param(req.params, "after"), first_param(req.params, "limit"));
  if (!query) return answer_text(res, 400, "Invalid limit");
  // One row more than the page tells whether another page follows.
  std::vector<IndexRow> found;
  if (!database->page(query->after, query->limit + 1, found)) {
    metrics::index_error();
    return answer_text(res, 500, "Database error retrieving the catalogue");
  }
  const bool more = found.size() > query->limit;
  if (more) found.pop_back();
  std::vector<CatalogueRow> rows;
  rows.reserve(found.size());
  for (const IndexRow& row : found) {
    const nlohmann::json document = nlohmann::json::parse(row.metadata, nullptr, false);
    rows.push_back(catalogue_row(row.label_tag, row.hash, document.is_discarded() ? nlohmann::json() : document));
  }
  res.set_content(catalogue_json(rows, more), json_type);
}

void Server::handle_get_health(httplib::Response& res) {
  if (database->ping()) return res.set_content("ok", text_type);
  metrics::index_error();
  answer_text(res, 503, "Index does not answer");
}

}  // namespace crateward
