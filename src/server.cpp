/*
 * Serves an object store over HTTP: files named by the hash of their bytes, and a database that
 * maps label:tag keys to those hashes. An upload streams into a temporary file, hashed on the way,
 * which is synced and renamed to its hash before the index row is written. Downloads go from key
 * to hash to file. The constructor opens the database; start() refuses to run without it, which is
 * why the handlers use it unchecked, and then blocks until stop() ends the serving.
 */
#include "server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "compress.h"
#include "hash.h"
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
const char* const multipart_type = "multipart/form-data";

const char* const object_route = "/object/(.*)";
const char* const hash_route = "/hash/(.*)";
const char* const directory_route = "/dir";
// The first path segment is the write token and the rest is the key: /tok/app:1 gives "tok" and
// "app:1". The key may itself contain slashes.
const char* const upload_route = "/([^/]+)/(.*)";
const char* const metadata_route = "/meta/(.*)";

constexpr int upload_name_draws = 16;
constexpr std::size_t compare_chunk = 64 * 1024;
constexpr std::size_t upload_buffer_size = 1024 * 1024;
// A soft limit: a piece is ended once it reaches this size, so its last row may carry it past.
constexpr std::size_t listing_piece = 64 * 1024;
// The longest file name the store's file system takes.
constexpr std::size_t max_file_name = 255;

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
    // The number is forgotten even when close fails. Otherwise the destructor would close it
    // again, perhaps after the kernel had given it to another open file.
    int result = ::close(fd);
    fd = -1;
    return result == 0;
  }

 private:
  int fd;
};

// The empty text counts as digits; handle_get_object catches that case with its test for an empty
// hash.
bool is_digits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

http::Response text_answer(int status, const std::string& body) {
  http::Response res;
  res.set_text(status, body, text_type);
  return res;
}

void answer_text(http::Response& res, int status, const std::string& body) {
  res.set_text(status, body, text_type);
}

// A generator made for each call shares no state between threads. Two calls at the same clock
// reading draw the same number, which create_upload_file settles by drawing again.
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
    // O_EXCL makes the check for a free name and the creation one step, so two requests with the
    // same draw cannot both get the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Only a taken name is worth another draw. Any other error, such as a full disk, would come
    // back each time, so the invalid descriptor is returned at once.
    if (fd >= 0 || errno != EEXIST) return FileDescriptor(fd);
  }
  return FileDescriptor(-1);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    // A signal before any byte was written is no failure. A short write is none either: the loop
    // goes on with the rest.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// A rename is an entry in the directory, not in the file, so it outlasts a power loss only once
// the directory itself is synced.
bool sync_directory(const fs::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// Writes a body to its upload file in large pieces and hashes the same
// bytes on the way.
class UploadWriter {
 public:
  // The descriptor is borrowed: Upload owns it and must keep it open until finish() has returned.
  explicit UploadWriter(int fd) : fd(fd) { buffer.reserve(upload_buffer_size); }

  void add(const char* data, std::size_t length) {
    while (ok && length > 0) {
      // Takes no more than the buffer has room for. A body of 2.5 MiB given in one call is flushed
      // twice at 1 MiB, and the last half waits for finish().
      std::size_t take = std::min(length, upload_buffer_size - buffer.size());
      buffer.append(data, take);
      data += take;
      length -= take;
      if (buffer.size() == upload_buffer_size) flush();
    }
  }
  // Writes what is left; false when any write or hash step failed.
  bool finish() {
    // Must run before digest(), which otherwise lacks the bytes still in the buffer.
    flush();
    return ok;
  }
  std::uint64_t digest() const { return hasher.digest(); }

 private:
  void flush() {
    // After the first failure ok stays false, so nothing more is written or hashed and finish()
    // reports it.
    if (!ok || buffer.empty()) return;
    ok = write_all(fd, buffer.data(), buffer.size()) && hasher.update(buffer.data(), buffer.size());
    // Start writing back now, so the final fsync has little left to do.
    if (ok) ::sync_file_range(fd, written, static_cast<off_t>(buffer.size()), SYNC_FILE_RANGE_WRITE);
    // The file offset where the next piece begins, needed only for the write-back range; the
    // writes themselves follow the descriptor's own position.
    written += static_cast<off_t>(buffer.size());
    buffer.clear();
  }

  int fd;
  std::string buffer;
  StreamHasher hasher;
  off_t written = 0;
  bool ok = true;
};

// compare_stored returns the last three; store_upload sets missing itself when no file has the
// hash's name.
enum class StoredContent { missing, same, collision, damaged };

bool same_bytes(const fs::path& a, const fs::path& b) {
  FileDescriptor first(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  FileDescriptor second(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be opened or read counts as different, so a doubtful object is not taken
  // for a match; compare_stored then decides by its hash.
  if (!first.valid() || !second.valid()) return false;
  std::vector<char> left(compare_chunk), right(compare_chunk);
  while (true) {
    ssize_t got = ::read(first.get(), left.data(), left.size());
    if (got < 0) return false;
    // The second file is read until it has as many bytes as the first gave, since one read may
    // return fewer. Files of 100000 bytes are compared as 65536, then 34464, then the end.
    std::size_t wanted = static_cast<std::size_t>(got), have = 0;
    while (have < wanted) {
      ssize_t more = ::read(second.get(), right.data() + have, wanted - have);
      if (more <= 0) return false;
      have += static_cast<std::size_t>(more);
    }
    // The first file has ended. They are equal only if the second has no byte left either.
    if (got == 0) return ::read(second.get(), right.data(), 1) == 0;
    if (std::memcmp(left.data(), right.data(), wanted) != 0) return false;
  }
}

// An object file of the upload's hash exists already: it holds the same
// bytes, other bytes that share the hash, or bytes damaged since.
StoredContent compare_stored(const fs::path& object, const fs::path& upload, std::uint64_t hash) {
  std::error_code ec;
  // Something other than a regular file under the object's name counts as damaged, so store_upload
  // tries to rename the upload over it.
  if (!fs::is_regular_file(object, ec)) return StoredContent::damaged;
  // The sizes are compared first, as that spares reading both files when they differ.
  if (fs::file_size(object, ec) == fs::file_size(upload) && same_bytes(object, upload)) {
    return StoredContent::same;
  }
  // Different bytes alone do not tell which case it is. If the stored file still hashes to its own
  // name it is intact and the two contents collide; if not, it has changed since it was stored.
  return hash_file(object.string()) == hash ? StoredContent::collision : StoredContent::damaged;
}

}  // namespace

// ---- ScopeFileDeleter ----

ScopeFileDeleter::ScopeFileDeleter(const fs::path& path) : file_path(path) {}

// An exception leaving a destructor would end the program, so a failed removal is only printed. A
// file that is already gone is no error to fs::remove.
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
  try {
    fs::create_directories(config.object_store_path);
  } catch (const fs::filesystem_error& e) {
    utils::print_error("Failed to create object store directory: " +
                       utils::quoted(config.object_store_path) + " - " + e.what());
    // The database stays null here, as it does when init_db fails; the constructor does not throw,
    // and start() reports the failure.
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

bool Server::start(const http::Limits& limits) {
  if (!database) {
    utils::print_error("Database is not initialized. Cannot start server.");
    return false;
  }
  setup_routes();
  {
    // stop() may be called from another thread while the pointer is being set. The lock is dropped
    // before run(), which blocks; held any longer, it would keep stop() waiting for good.
    std::lock_guard<std::mutex> lock(http_server_mutex);
    http_server = std::make_unique<http::Server>(router, limits);
  }
  if (!http_server->listen(config.host, config.port)) {
    utils::print_error("Failed to listen on " + config.host + ":" + std::to_string(config.port));
    return false;
  }
  http_server->run();
  // The database is closed when serving ends, not when the object is destroyed, so a second
  // start() on the same object is refused.
  database.reset();
  utils::print_info("Server stopped.");
  return true;
}

void Server::stop() {
  std::lock_guard<std::mutex> lock(http_server_mutex);
  // Before start() has made the HTTP server there is nothing to stop, and the call is not
  // remembered: a later start() still runs.
  if (http_server) http_server->stop();
}

void Server::setup_routes() {
  // Starts from an empty router, so that calling start() again after a failed listen does not add
  // the routes twice.
  router = http::Router();
  const std::string page = index_page;
  auto index = [page](const http::Request&) {
    http::Response res;
    res.set_text(200, page, "text/html");
    return res;
  };
  router.get("/", index);
  router.get("/index.html", index);
  router.get(object_route, [this](const http::Request& req) { return handle_get_object(req); });
  router.get(hash_route, [this](const http::Request& req) { return handle_get_hash(req); });
  router.get(directory_route, [this](const http::Request& req) { return handle_get_directory(req); });
  router.put(upload_route, [this](const http::Request& req) { return handle_put_object(req); });
  router.get(metadata_route, [this](const http::Request& req) { return handle_get_metadata(req); });
}

// ---- upload ----

bool Server::validate_write_token(const std::string& token) const {
  // Every configured token is compared in full, without an early exit on a
  // differing byte, so the time taken tells nothing about a token.
  bool found = false;
  // With no tokens configured the loop does not run and every upload is refused.
  for (const auto& candidate : config.write_tokens) {
    // Unequal lengths must count by themselves: "abcd" agrees with the candidate "abc" on every
    // byte that the loop compares.
    unsigned char difference = candidate.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < candidate.size(); ++i) {
      difference |= static_cast<unsigned char>(candidate[i] ^ (i < token.size() ? token[i] : 0));
    }
    found |= difference == 0;
  }
  return found;
}

std::pair<std::string, std::string> Server::parse_label_tag(const std::string& key) const {
  // Splits at the first colon, so "app:1:2" gives "app" and "1:2". Without a colon, or with
  // nothing on one side of it, both parts are empty, which upload_refusal reads as invalid.
  auto colon = key.find(':');
  if (colon == std::string::npos || colon == 0 || colon == key.size() - 1) return {"", ""};
  return {key.substr(0, colon), key.substr(colon + 1)};
}

void Server::add_file_metadata(const std::string& path, nlohmann::json& metadata) const {
  metadata["file_size"] = static_cast<std::uint64_t>(fs::file_size(path));
  auto file_time = fs::last_write_time(path);
  auto file_now = fs::file_time_type::clock::now();
  auto system_now = std::chrono::system_clock::now();
  // The file clock may count from another epoch than the system clock, so only the file's age is
  // carried over: a file written 10 seconds ago gives system_now minus 10 seconds.
  auto system_time = system_now + std::chrono::duration_cast<std::chrono::nanoseconds>(file_time - file_now);
  metadata["file_modification_time"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(system_time.time_since_epoch()).count());
}

// Runs before any file is created, so a refused upload leaves nothing to clean up. The token comes
// first: without a valid one the answer is 403, whatever else is wrong. Status 0 means no refusal.
Server::Refusal Server::upload_refusal(const http::Request& req, const std::string& token,
                                       const std::string& key) const {
  if (!validate_write_token(token)) return {403, "Invalid write token"};
  // A NUL would cut the key short in the index, naming another key.
  if (parse_label_tag(key).first.empty() || key.find('\0') != std::string::npos) {
    return {400, "Invalid label:tag format"};
  }
  // Matches at the start only, because the type is normally followed by a boundary parameter.
  if (req.header("Content-Type").rfind(multipart_type, 0) == 0) {
    return {415, "Send the file as the request body, not as a multipart form"};
  }
  const std::string encoding = req.header("Content-Encoding");
  // The bytes are stored and hashed as they arrive, so an encoded body would be kept under the
  // hash of its encoded form.
  if (encoding == "gzip" || encoding == "deflate" || encoding.find("br") != std::string::npos) {
    return {415, "Send the file uncompressed, without a Content-Encoding"};
  }
  return {};
}

// An upload in progress: its file, written and hashed as the body arrives,
// and removed unless it became an object.
struct Server::Upload {
  Upload(const fs::path& store, std::string key, http::Params params)
      : file(create_upload_file(store, path)), guard(path), writer(file.get()), key(std::move(key)),
        params(std::move(params)) {
    // A name that could not be taken may belong to another upload.
    if (!file.valid()) guard.release();
  }

  // The order of these members matters, as they are initialised from top to bottom: creating the
  // file fills path, which guard then takes, and writer needs the open descriptor.
  fs::path path;
  FileDescriptor file;
  ScopeFileDeleter guard;
  UploadWriter writer;
  std::string key;
  http::Params params;
};

http::BodyAnswer Server::handle_put_object(const http::Request& req) {
  const std::string token = req.matches[0];
  const std::string key = req.matches[1];
  Refusal refusal = upload_refusal(req, token, key);
  if (refusal.status != 0) return text_answer(refusal.status, refusal.body);

  // Shared by both callbacks of the sink. If the request is dropped midway, the last of them to go
  // destroys the upload, and its guard removes the file.
  auto upload = std::make_shared<Upload>(config.object_store_path, key, req.params);
  if (!upload->file.valid()) return text_answer(500, "Failed to create temporary file");
  http::BodySink sink;
  // After a failed write the rest of the body is still taken, so that the
  // answer tells what happened.
  sink.write = [upload](const char* data, std::size_t size) {
    upload->writer.add(data, size);
    return true;
  };
  sink.finish = [this, upload](const http::Params& form) { return finish_upload(*upload, form); };
  return sink;
}

http::Response Server::finish_upload(Upload& upload, const http::Params& form) {
  http::Response res;
  const bool stored = upload.writer.finish();
  // The data must be on disk before the file can become an object.
  const bool durable = stored && ::fsync(upload.file.get()) == 0;
  // close() is called first so that it runs even when the sync failed; an error from either means
  // the bytes may not be on disk.
  if (!upload.file.close() || !durable) return text_answer(500, "Failed to write temporary file");
  const std::uint64_t hash = upload.writer.digest();
  // Zero is taken as the sign of a failed hash, so no object is ever stored under it.
  if (hash == 0) return text_answer(500, "Failed to calculate hash");

  http::Params params = upload.params;
  params.insert(form.begin(), form.end());
  // Must come before store_upload, which may rename the file away from the path that is read here.
  const nlohmann::json metadata = describe_upload(http::first_param(params, "filename"), upload.path.string());
  store_upload(upload.key, hash, metadata, upload.path, upload.guard, res);
  return res;
}

nlohmann::json Server::describe_upload(const std::optional<std::string>& filename,
                                       const std::string& upload_path) const {
  nlohmann::json metadata;
  if (filename) metadata["original_filename"] = *filename;
  // An upload without a filename is treated as an empty name, which does not end in the suffix, so
  // it gets no archive hash.
  if (utils::ends_with(filename.value_or(""), archive_suffix)) {
    metadata["tgz_content_hash"] = get_hash_from_tgz(upload_path);
  }
  add_file_metadata(upload_path, metadata);
  return metadata;
}

// One hash maps to the same lock every time, which is what store_upload relies on. Different
// hashes may share a lock and then merely wait for each other.
std::mutex& Server::lock_for(std::uint64_t hash) { return store_locks[hash % store_locks.size()]; }

void Server::store_upload(const std::string& key, std::uint64_t hash,
                          const nlohmann::json& metadata, const fs::path& upload_path,
                          ScopeFileDeleter& guard, http::Response& res) {
  const std::string text = hash_text(hash);
  const fs::path object_path = config.object_store_path / text;
  // Held from the check for the file to the index write. Without it, two uploads of the same bytes
  // could both find the file missing, and one that failed later could remove the object the other
  // had just indexed.
  std::lock_guard<std::mutex> lock(lock_for(hash));

  // Remembered for the failure paths below: only a file that this upload added may be removed
  // again. One that was there before may be named by other keys.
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
      // Both names lie in the store directory, so the rename replaces the target in one step and a
      // reader sees the old file or the new one, not a part of it.
      fs::rename(upload_path, object_path);
    } catch (const fs::filesystem_error& e) {
      utils::print_error(std::string("Error renaming temp file: ") + e.what());
      return answer_text(res, 500, "Failed to store object file");
    }
    // The upload's name is free again from here on, and another request could draw it; the guard
    // must no longer remove it.
    guard.release();
    if (!sync_directory(config.object_store_path)) {
      utils::print_error("Failed to sync object store directory: " +
                         utils::quoted(config.object_store_path));
      std::error_code ignored;
      // Without the sync the new name may not last, so it is withdrawn rather than indexed. A
      // replaced damaged file stays, being no worse than what it replaced.
      if (placed_new) fs::remove(object_path, ignored);
      return answer_text(res, 500, "Failed to store object file");
    }
  }

  dbEntry entry{key, text, metadata};
  // Comes last, so a key does not point to a file that is not yet in place. When the bytes were
  // already stored, this is the only change, and the guard removes the upload's copy.
  if (!database->update_or_insert(entry)) {
    std::error_code ignored;
    if (placed_new) fs::remove(object_path, ignored);
    return answer_text(res, 500, "Failed to update database index");
  }
  answer_text(res, 200, text);
}

// ---- retrieval ----

http::Response Server::handle_get_object(const http::Request& req) {
  const std::string key = req.matches[0];
  std::string hash = key;
  // Digits alone are taken as a hash and skip the index. Uploaded keys contain a colon, so none of
  // them can be mistaken for one.
  if (!is_digits(key)) {
    dbEntry entry;
    if (!database->get(key, entry)) return text_answer(404, "Object not found (label:tag)");
    hash = entry.hash;
  }
  if (hash.empty()) return text_answer(404, "Object hash could not be determined");
  const fs::path path = config.object_store_path / hash;
  // No file can have a name longer than the file system allows. One status
  // query: a missing path is not a regular file either.
  if (hash.size() > max_file_name || !fs::is_regular_file(path)) {
    return text_answer(404, "Object file not found for hash: " + hash);
  }
  http::Response res;
  // The file can still vanish or become unreadable after the check above, which ends as an empty
  // 404.
  if (!res.set_file(path.string(), object_type)) res.set_text(404, "", "");
  return res;
}

http::Response Server::handle_get_hash(const http::Request& req) {
  const std::string key = req.matches[0];
  dbEntry entry;
  if (!database->get(key, entry)) return text_answer(404, "Label:tag not found");
  return text_answer(200, entry.hash);
}

http::Response Server::handle_get_directory(const http::Request&) {
  auto entries = std::make_shared<std::vector<dbEntry>>();
  if (!database->list(*entries)) return text_answer(500, "Database error retrieving directory");
  http::StreamBody listing;
  // The total must equal what produce() writes, as it is fixed before the first piece. The 2 is
  // for the comma and the newline: "app:1" with hash "42" gives "app:1,42" and a newline, 5 + 2 +
  // 2 = 9 bytes.
  for (const auto& entry : *entries) listing.size += entry.label_tag.size() + entry.hash.size() + 2;
  auto next = std::make_shared<std::size_t>(0);
  // Called after this handler has returned, so the rows and the position live in shared pointers.
  // Each call goes on where the last one stopped.
  listing.produce = [entries, next](std::string& piece) {
    while (*next < entries->size() && piece.size() < listing_piece) {
      const dbEntry& entry = (*entries)[(*next)++];
      piece += entry.label_tag + "," + entry.hash + "\n";
    }
    // True while rows are left; for an empty index the first call adds nothing and returns false.
    return *next < entries->size();
  };
  http::Response res;
  res.set_stream(std::move(listing), text_type);
  return res;
}

http::Response Server::handle_get_metadata(const http::Request& req) {
  const std::string key = req.matches[0];
  dbEntry entry;
  if (!database->get(key, entry)) {
    return text_answer(404, "Metadata not found for label:tag: " + key);
  }
  try {
    http::Response res;
    // Written compactly on one line. The strict handler throws on text that is not valid UTF-8,
    // such as a filename in another encoding, and that becomes the 500 below.
    res.set_text(200, entry.metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict), json_type);
    return res;
  } catch (const nlohmann::json::exception& e) {
    utils::print_error("Error serializing metadata for " + key + ": " + e.what());
    return text_answer(500, "Internal server error: Failed to serialize metadata");
  }
}

}  // namespace crateward
