#include "server.h"

#include <chrono>
#include <optional>
#include <regex>

#include "archive_hash.h"
#include "hash.h"
#include "http_compat.h"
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
  if (!discard_body(req, reader, size)) return set_closing_content(res, status, text, text_type);
  if (is_form_body(req) && size > form_body_limit) return void(res.status = 413);
  if (text.empty()) return void(res.status = status);
  answer_text(res, status, text);
}

bool is_body_method(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

// ---- lifecycle ----

Server::Server(const ServerConfig& config) : config(config) {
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
  const std::string token = req.matches[1];
  const std::string key = req.matches[2];
  const bool form = is_form_body(req);
  Refusal refusal = upload_refusal(req, token, key);
  if (refusal.status != 0) return refuse_body(req, res, reader, refusal.status, refusal.body);

  std::unique_ptr<UploadFile> upload = store->create_upload();
  if (!upload) return refuse_body(req, res, reader, 500, "Failed to create temporary file");

  ReceivedBody body = receive_body(reader, *upload, form);
  if (!body.complete) return set_closing_content(res, 400, "", text_type);
  if (form && body.size > form_body_limit) return void(res.status = 413);
  if (!upload->finish()) return answer_text(res, 500, "Failed to write temporary file");
  if (upload->hash() == 0) return answer_text(res, 500, "Failed to calculate hash");

  httplib::Params params = req.params;
  if (form) params.merge(parse_params(body.form_text));
  const std::optional<std::string> filename = first_param(params, "filename");
  if (filename && !utils::is_valid_utf8(*filename)) return answer_text(res, 400, "Invalid filename: not UTF-8");
  const nlohmann::json metadata = describe_upload(filename, upload->path().string());
  store_upload(key, *upload, metadata, res);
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
                          httplib::Response& res) {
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
    placement.undo();
    return answer_text(res, 500, "Failed to update database index");
  }
  res.set_content(text, text_type);
}

// ---- retrieval ----

void Server::handle_get_object(const httplib::Request& req, httplib::Response& res) {
  const std::string key = req.matches[1];
  std::string hash = key;
  if (!is_digits(key)) {
    const Lookup found = database->get_hash(key, hash);
    if (found == Lookup::failed) return answer_text(res, 500, "Database error");
    if (found == Lookup::missing) return answer_text(res, 404, "Object not found (label:tag)");
  }
  if (hash.empty()) return answer_text(res, 404, "Object hash could not be determined");
  const fs::path path = store->object_path(hash);
  // One status query: a missing path is not a regular file either.
  if (!fs::is_regular_file(path)) {
    return answer_text(res, 404, "Object file not found for hash: " + hash);
  }
  if (!set_file_content(res, path.string(), object_type)) res.status = 404;
}

void Server::handle_get_hash(const httplib::Request& req, httplib::Response& res) {
  const std::string key = req.matches[1];
  std::string hash;
  const Lookup found = database->get_hash(key, hash);
  if (found == Lookup::failed) return answer_text(res, 500, "Database error");
  if (found == Lookup::missing) return answer_text(res, 404, "Label:tag not found");
  res.set_content(hash, text_type);
}

void Server::handle_get_directory(const httplib::Request&, httplib::Response& res) {
  std::unique_ptr<Listing> listing = database->list();
  if (!listing) return answer_text(res, 500, "Database error retrieving directory");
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

}  // namespace crateward
