#include "server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "catalogue.h"
#include "compress.h"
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
const char* const upload_file_prefix = "temp_";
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

constexpr int upload_name_draws = 16;
constexpr std::size_t compare_chunk = 64 * 1024;
constexpr std::size_t upload_buffer_size = 1024 * 1024;

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  // False when the kernel reports an error for data written earlier.
  bool close() {
    if (fd < 0) return true;
    int result = ::close(fd);
    fd = -1;
    return result == 0;
  }

 private:
  int fd;
};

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

std::uint64_t draw_random_number() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::mt19937_64 generator(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  std::uniform_int_distribution<std::uint64_t> distribution;
  return distribution(generator);
}

// Creates a fresh upload file that no other request can hold: the name must
// not exist yet, and a name that is taken is drawn again.
FileDescriptor create_upload_file(const fs::path& store, fs::path& path) {
  for (int draw = 0; draw < upload_name_draws; ++draw) {
    path = store / (upload_file_prefix + std::to_string(draw_random_number()));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return FileDescriptor(fd);
  }
  return FileDescriptor(-1);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool sync_directory(const fs::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// What arrived of an upload's body: written to the upload file as it came,
// hashed on the way, and kept in memory only as far as a form needs it.
struct ReceivedBody {
  bool complete = false;  // the body was read to its end
  bool stored = true;     // every byte reached the upload file
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  std::string form_text;
};

// Writes a body to its upload file in large pieces and hashes the same
// bytes on the way. The library delivers a body a few KiB at a time; one
// write per piece would cost far more than the copy into the buffer.
class UploadWriter {
 public:
  explicit UploadWriter(int fd) : fd(fd) { buffer.reserve(upload_buffer_size); }

  void add(const char* data, std::size_t length) {
    while (ok && length > 0) {
      std::size_t take = std::min(length, upload_buffer_size - buffer.size());
      buffer.append(data, take);
      data += take;
      length -= take;
      if (buffer.size() == upload_buffer_size) flush();
    }
  }
  // Writes what is left; false when any write or hash step failed.
  bool finish() {
    flush();
    return ok;
  }
  std::uint64_t digest() const { return hasher.digest(); }

 private:
  void flush() {
    if (!ok || buffer.empty()) return;
    ok = write_all(fd, buffer.data(), buffer.size()) && hasher.update(buffer.data(), buffer.size());
    // Start writing back now, so the final fsync has little left to do.
    if (ok) ::sync_file_range(fd, written, static_cast<off_t>(buffer.size()), SYNC_FILE_RANGE_WRITE);
    written += static_cast<off_t>(buffer.size());
    buffer.clear();
  }

  int fd;
  std::string buffer;
  StreamHasher hasher;
  off_t written = 0;
  bool ok = true;
};

ReceivedBody receive_body(const httplib::ContentReader& reader, int fd, bool keep_form) {
  ReceivedBody body;
  UploadWriter writer(fd);
  // After a failed write the rest of the body is still read, so the
  // connection stays in step for the answer.
  body.complete = reader([&](const char* data, std::size_t length) {
    body.size += length;
    if (keep_form && body.form_text.size() <= form_body_limit) {
      body.form_text.append(data, std::min<std::size_t>(length, form_body_limit + 1));
    }
    writer.add(data, length);
    return true;
  });
  body.stored = writer.finish();
  body.hash = writer.digest();
  return body;
}

enum class StoredContent { missing, same, collision, damaged };

bool same_bytes(const fs::path& a, const fs::path& b) {
  FileDescriptor first(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  FileDescriptor second(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!first.valid() || !second.valid()) return false;
  std::vector<char> left(compare_chunk), right(compare_chunk);
  while (true) {
    ssize_t got = ::read(first.get(), left.data(), left.size());
    if (got < 0) return false;
    std::size_t wanted = static_cast<std::size_t>(got), have = 0;
    while (have < wanted) {
      ssize_t more = ::read(second.get(), right.data() + have, wanted - have);
      if (more <= 0) return false;
      have += static_cast<std::size_t>(more);
    }
    if (got == 0) return ::read(second.get(), right.data(), 1) == 0;
    if (std::memcmp(left.data(), right.data(), wanted) != 0) return false;
  }
}

// An object file of the upload's hash exists already: it holds the same
// bytes, other bytes that share the hash, or bytes damaged since.
StoredContent compare_stored(const fs::path& object, const fs::path& upload, std::uint64_t hash) {
  std::error_code ec;
  if (!fs::is_regular_file(object, ec)) return StoredContent::damaged;
  if (fs::file_size(object, ec) == fs::file_size(upload) && same_bytes(object, upload)) {
    return StoredContent::same;
  }
  return hash_file(object.string()) == hash ? StoredContent::collision : StoredContent::damaged;
}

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

// ---- ScopeFileDeleter ----

ScopeFileDeleter::ScopeFileDeleter(const fs::path& path) : file_path(path) {}

ScopeFileDeleter::~ScopeFileDeleter() {
  if (released) return;
  try {
    fs::remove(file_path);
  } catch (const fs::filesystem_error& e) {
    utils::print_error("Error deleting temp file: " + utils::quoted(file_path) + " - " + e.what());
  } catch (...) {
  }
}

void ScopeFileDeleter::release() { released = true; }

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
  init_db();
}

Server::~Server() {
  try {
    stop();
    database.reset();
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

  fs::path upload_path;
  FileDescriptor upload = create_upload_file(config.object_store_path, upload_path);
  if (!upload.valid()) return refuse_body(req, res, reader, 500, "Failed to create temporary file");
  ScopeFileDeleter guard(upload_path);

  ReceivedBody body = receive_body(reader, upload.get(), form);
  metrics::bytes_received(body.size);
  if (!body.complete) return set_closing_content(res, 400, "", text_type);
  if (form && body.size > form_body_limit) return void(res.status = 413);
  // The data must be on disk before the file can become an object.
  bool durable = body.stored && ::fsync(upload.get()) == 0;
  if (!upload.close() || !durable) return answer_text(res, 500, "Failed to write temporary file");
  if (body.hash == 0) return answer_text(res, 500, "Failed to calculate hash");

  httplib::Params params = req.params;
  if (form) params.merge(parse_params(body.form_text));
  const nlohmann::json metadata = describe_upload(first_param(params, "filename"), upload_path.string());
  store_upload(key, body.hash, metadata, upload_path, guard, res, record.outcome);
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

std::mutex& Server::lock_for(std::uint64_t hash) { return store_locks[hash % store_locks.size()]; }

void Server::store_upload(const std::string& key, std::uint64_t hash,
                          const nlohmann::json& metadata, const fs::path& upload_path,
                          ScopeFileDeleter& guard, httplib::Response& res,
                          metrics::UploadOutcome& outcome) {
  const std::string text = hash_text(hash);
  const fs::path object_path = config.object_store_path / text;
  std::lock_guard<std::mutex> lock(lock_for(hash));

  const bool placed_new = !fs::exists(object_path);
  const StoredContent stored =
      placed_new ? StoredContent::missing : compare_stored(object_path, upload_path, hash);
  if (stored == StoredContent::collision) {
    utils::print_error("Content hash collision: " + text +
                       " is stored with different bytes; upload refused");
    return answer_text(res, 409, "Content hash collides with a different stored object");
  }
  // A missing or damaged object file is (re)placed; identical bytes are kept.
  if (stored == StoredContent::missing || stored == StoredContent::damaged) {
    try {
      fs::rename(upload_path, object_path);
    } catch (const fs::filesystem_error& e) {
      utils::print_error(std::string("Error renaming temp file: ") + e.what());
      return answer_text(res, 500, "Failed to store object file");
    }
    guard.release();
    if (!sync_directory(config.object_store_path)) {
      utils::print_error("Failed to sync object store directory: " +
                         utils::quoted(config.object_store_path));
      std::error_code ignored;
      if (placed_new) fs::remove(object_path, ignored);
      return answer_text(res, 500, "Failed to store object file");
    }
  }

  dbEntry entry{key, text, metadata};
  if (!database->update_or_insert(entry)) {
    metrics::index_error();
    std::error_code ignored;
    if (placed_new) fs::remove(object_path, ignored);
    return answer_text(res, 500, "Failed to update database index");
  }
  res.set_content(text, text_type);
  outcome = placed_new || stored == StoredContent::damaged ? metrics::UploadOutcome::stored
                                                           : metrics::UploadOutcome::already_present;
}

// ---- retrieval ----

void Server::handle_get_object(const httplib::Request& req, httplib::Response& res) {
  const std::string key = req.matches[1];
  const bool by_hash = is_digits(key);
  std::string hash = key;
  std::optional<std::string> disposition;
  if (!by_hash) {
    dbEntry entry;
    if (!database->get(key, entry)) return answer_text(res, 404, "Object not found (label:tag)");
    hash = entry.hash;
    disposition = download_disposition(entry.metadata);
  }
  if (hash.empty()) return answer_text(res, 404, "Object hash could not be determined");
  const fs::path path = config.object_store_path / hash;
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
  dbEntry entry;
  if (!database->get(key, entry)) return answer_text(res, 404, "Label:tag not found");
  const std::string etag = entity_tag(entry.hash);
  if (answer_not_modified(req, res, etag, revalidate_cache_control, entry.hash.size())) return;
  res.set_content(entry.hash, text_type);
  set_cache_headers(res, etag, revalidate_cache_control);
}

void Server::handle_get_directory(const httplib::Request&, httplib::Response& res) {
  std::vector<dbEntry> entries;
  if (!database->list(entries)) {
    metrics::index_error();
    return answer_text(res, 500, "Database error retrieving directory");
  }
  std::string listing;
  for (const auto& entry : entries) listing += entry.label_tag + "," + entry.hash + "\n";
  res.set_content(listing, text_type);
}

void Server::handle_get_metadata(const httplib::Request& req, httplib::Response& res) {
  const std::string key = req.matches[1];
  dbEntry entry;
  if (!database->get(key, entry)) {
    return answer_text(res, 404, "Metadata not found for label:tag: " + key);
  }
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
  std::vector<dbEntry> entries;
  if (!database->list(entries)) {
    metrics::index_error();
    return answer_text(res, 500, "Database error retrieving the catalogue");
  }
  std::vector<std::string_view> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(entry.label_tag);
  bool more = false;
  std::vector<CatalogueRow> rows;
  for (std::size_t i : select_catalogue_page(keys, *query, more)) {
    rows.push_back(catalogue_row(entries[i].label_tag, entries[i].hash, entries[i].metadata));
  }
  res.set_content(catalogue_json(rows, more), json_type);
}

void Server::handle_get_health(httplib::Response& res) {
  if (database->ping()) return res.set_content("ok", text_type);
  metrics::index_error();
  answer_text(res, 503, "Index does not answer");
}

}  // namespace crateward
