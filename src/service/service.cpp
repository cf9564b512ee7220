/*
 * Serves templates over HTTP: an index maps a label:tag key to a content hash and its metadata,
 * and an object store holds the bytes under that hash. The constructor opens the store, the index
 * and the objects; start() then builds the routes and blocks while the server runs. A download
 * goes from key to hash to object. An upload is judged by its head, written and hashed as the body
 * arrives, then placed as an object before its index row is written. Meanwhile a thread waiting
 * for SIGHUP may swap write tokens, access log window and TLS certificate.
 */
#include "service/service.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <iterator>
#include <optional>
#include <pthread.h>

#include "archive/archive_hash.h"
#include "http/http_caching.h"
#include "service/access_log.h"
#include "service/backends.h"
#include "service/catalogue.h"
#include "service/content_disposition.h"
#include "service/engine_bounds.h"
#include "service/routes.h"
#include "util/hash.h"
#include "util/string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

namespace {

const char* const index_page = "<html><body><h1>crateward Template Registry</h1></body></html>";
const char* const archive_suffix = ".tgz";
const char* const text_type = "text/plain";
const char* const object_type = "application/octet-stream";
const char* const json_type = "application/json";
const char* const html_type = "text/html; charset=utf-8";
const char* const script_type = "text/javascript; charset=utf-8";
const char* const multipart_type = "multipart/form-data";

// Must stay in lower case: bearer_token lowers the header's letters only, not these.
const char* const bearer_scheme = "bearer";

// The size of the pieces in which a listing is sent.
constexpr std::size_t listing_piece_size = 64 * 1024;

// Tells a hash from a label:tag key in handle_get_object. Empty text counts as digits too, so an
// empty key skips the index and is answered 404 there for its empty hash.
bool is_digits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The answer whose body is the object's bytes: sent from its file, or read
// range by range from the store that holds it.
http::Response object_answer(ObjectSource source) {
  http::Response res;
  if (source.file.valid()) {
    res.set_file(http::FileBody(std::move(source.file), source.size), object_type);
  } else {
    http::StreamBody stream;
    stream.size = source.size;
    stream.produce_range = std::move(source.ranges);
    res.set_stream(std::move(stream), object_type);
  }
  return res;
}

http::Response text_answer(int status, const std::string& body) {
  http::Response res;
  res.set_text(status, body, text_type);
  return res;
}

// The answer to a call its engine's bulkhead refused, counted as the
// engine's failures are.
http::Response refusal_answer(Engine engine) {
  const bool of_index = engine == Engine::index;
  if (of_index) {
    metrics::index_error();
  } else {
    metrics::object_store_error();
  }
  http::Response res = text_answer(503, of_index ? "Index does not answer" : "Object store does not answer");
  // Asks the client to wait one second before it tries again.
  res.headers.emplace("Retry-After", "1");
  return res;
}

// Runs `call`, answering a refused engine call with 503.
template <typename Answer, typename Call>
Answer answering_refusals(const Call& call) {
  // Only EngineRefusal is caught; other exceptions pass on to the caller. Answer is http::Response
  // or http::BodyAnswer, and the 503 response converts to either.
  try {
    return call();
  } catch (const EngineRefusal& refusal) {
    return refusal_answer(refusal.engine);
  }
}

// The service's handler, with its refused engine calls answered with 503.
template <typename Answer>
std::function<Answer(const http::Request&)> refusals_answered(Service* service,
                                                              Answer (Service::*handler)(const http::Request&)) {
  // The handler keeps a plain pointer, so the service must outlive the router and server that hold
  // it.
  return [service, handler](const http::Request& req) {
    return answering_refusals<Answer>([&] { return (service->*handler)(req); });
  };
}

// The token of the one "Authorization: Bearer TOKEN" header (the scheme's
// case does not matter); nullopt when the header is missing or repeated,
// names another scheme, or holds no token or more than one word.
std::optional<std::string> bearer_token(const http::Request& req) {
  auto [first, last] = req.headers.equal_range("Authorization");
  if (first == last || std::next(first) != last) return std::nullopt;
  const std::string& value = first->second;
  const std::string scheme = bearer_scheme;
  // The size test comes first because it makes value[scheme.size()] a valid read. "Bearer" alone
  // ends here; "Bearer " passes and is turned away below, where no character but spaces is found.
  if (value.size() <= scheme.size() || value[scheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7f may
    // be.
    if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return std::nullopt;
  }
  const std::size_t start = value.find_first_not_of(' ', scheme.size());
  if (start == std::string::npos) return std::nullopt;
  std::string token = value.substr(start);
  for (unsigned char c : token) {
    // Turns away inner and trailing spaces, control characters and DEL. "Bearer  abc" gives "abc",
    // as several spaces before the token are skipped, while "Bearer abc " gives nullopt.
    if (c <= ' ' || c == 0x7f) return std::nullopt;
  }
  return token;
}

// ---- caching and counting ----

// Every line of a header joined as one list, as repeated lines mean.
std::string joined_header(const http::Request& req, const std::string& name) {
  std::string value;
  auto [first, last] = req.headers.equal_range(name);
  // Two lines holding "a" and "b" give "a, b"; an absent header gives empty text, which
  // header_list tells apart from a header that is there but empty.
  for (auto it = first; it != last; ++it) value += (it == first ? "" : ", ") + it->second;
  return value;
}

// The header's lines joined as one list; nullopt when it is absent.
std::optional<std::string> header_list(const http::Request& req, const std::string& name) {
  if (!req.has_header(name)) return std::nullopt;
  return joined_header(req, name);
}

void set_cache_headers(http::Response& res, const std::string& etag, const char* cache_control) {
  res.headers.emplace("ETag", etag);
  res.headers.emplace("Cache-Control", cache_control);
}

// A 304 answer when the client's copy is current. Its Content-Length is the
// one the full answer would have.
std::optional<http::Response> not_modified(const http::Request& req, const std::string& etag,
                                           const char* cache_control, std::uint64_t length) {
  if (!if_none_match_matches(joined_header(req, "If-None-Match"), etag)) return std::nullopt;
  http::Response res;
  res.status = 304;
  set_cache_headers(res, etag, cache_control);
  res.headers.emplace("Content-Length", std::to_string(length));
  return res;
}

// Counts an upload by its outcome and duration when it ends, however it ends.
struct UploadRecord {
  // Copying is off so that one upload is counted once. The outcome starts as refused, so a return
  // before store_upload succeeds is counted as a refusal without setting anything.
  UploadRecord() = default;
  UploadRecord(const UploadRecord&) = delete;
  UploadRecord& operator=(const UploadRecord&) = delete;
  ~UploadRecord() { metrics::upload_finished(outcome, std::chrono::steady_clock::now() - started); }

  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  metrics::UploadOutcome outcome = metrics::UploadOutcome::refused;
};

using metrics::Route;

// The label a route's requests are counted by.
int counted_as(Route route) { return static_cast<int>(route); }

// What the HTTP layer reports as it serves, counted.
http::Observer counting_observer() {
  http::Observer observer;
  // With metrics off the callbacks stay empty; Service::observer still adds its own for the access
  // log, which does not depend on metrics.
  if (!metrics::enabled()) return observer;
  observer.connection_opened = [] { metrics::connection_opened(); };
  observer.connection_closed = [] { metrics::connection_closed(); };
  observer.received = [](std::uint64_t bytes) { metrics::bytes_received(bytes); };
  observer.sent = [](std::uint64_t bytes) { metrics::bytes_sent(bytes); };
  observer.answered = [](const http::Request& req, int status) {
    // A request that matched no route has no label to cast back, so it is counted as other.
    const metrics::Route route = req.route == http::Request::no_route ? Route::other : static_cast<Route>(req.route);
    metrics::request_answered(route, status);
  };
  return observer;
}

}  // namespace

// ---- lifecycle ----

void block_reload_signal() {
  // The mask belongs to the calling thread and is inherited by threads created afterwards, so call
  // this before starting them. A thread that leaves SIGHUP unblocked can receive it, and its
  // default action ends the process before sigwait sees it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The failures handled here do not throw: they are printed and leave index or objects null, which
// start() turns into false. The order matters, as the objects are opened on the store and the
// probers call the index and the objects. With the access log on, log_from is the smallest time,
// so no request is too early to be logged; otherwise it is never.
Service::Service(const ServerConfig& config, fs::path config_path)
    : config(config),
      config_path(std::move(config_path)),
      write_tokens(std::make_shared<const std::vector<std::string>>(config.write_tokens)),
      log_from(config.access_log ? std::numeric_limits<std::int64_t>::min() : never) {
  metrics::registry();  // the start time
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
  if (!init_db()) return;
  try {
    objects = open_objects(config, *store);
  } catch (const std::runtime_error& e) {
    utils::print_error(std::string("Object store initialization error: ") + e.what());
    index.reset();
    return;
  }
  // A shared engine may stop answering: /healthz asks it on a thread of its
  // own and waits a bounded time.
  if (config.postgres_index) index_prober = std::make_unique<Prober>([this] { return index->ping(); }, health_wait);
  if (config.shared_objects) {
    objects_prober = std::make_unique<Prober>([this] { return objects->ping(); }, health_wait);
  }
}

Service::~Service() {
  // A destructor must not let an exception out, which would end the process, so whatever the
  // shutdown throws is swallowed.
  try {
    stop();
    // The probers go first because their callbacks use index and objects; the store goes last
    // because objects was opened on it.
    index_prober.reset();
    objects_prober.reset();
    index.reset();
    objects.reset();
    store.reset();
  } catch (...) {
  }
}

bool Service::init_db() {
  try {
    index = open_index(config);
    return true;
  } catch (const std::runtime_error& e) {
    utils::print_error(std::string("Database initialization error: ") + e.what());
    return false;
  }
}

// Blocks while the server runs. False means it never served; true means it ran and has been taken
// down. The index is released at the end, so the same object cannot be started a second time.
bool Service::start(const http::Limits& limits) {
  // A store that could not be taken has said why already.
  if (store_refused) return false;
  if (!index || !objects) {
    utils::print_error("Database is not initialized. Cannot start server.");
    return false;
  }
  if (config.tls) {
    std::vector<std::string> problems;
    std::shared_ptr<const http::TlsContext> context = http::TlsContext::load(config.tls->certificate, config.tls->key, problems);
    // Problems are printed even when a context was loaded; only a null context stops the start.
    for (const auto& problem : problems) utils::print_error("TLS: " + problem);
    if (!context) return false;
    // Kept as a member so that reload_tls can later put a new context into the credentials the
    // server was given.
    tls_credentials = std::make_shared<http::TlsCredentials>(std::move(context));
  }
  // Comes before the server is made, because the server is constructed from the finished router.
  setup_routes();
  {
    // stop() may run on another thread, so the pointer is set and reset under the mutex. run()
    // below is called without it; otherwise stop() would wait for the very run it has to end.
    std::lock_guard<std::mutex> lock(http_server_mutex);
    http_server = std::make_unique<http::Server>(router, limits, observer());
    if (tls_credentials) http_server->serve_tls(tls_credentials);
  }
  std::string why;
  if (!http_server->listen(config.host, config.port, why)) {
    utils::print_error("Failed to listen on " + config.host + ":" + std::to_string(config.port) + ": " + why);
    return false;
  }
  // Has to come before the watcher thread is made: the thread inherits this mask, and sigwait
  // needs the signal blocked in the thread that waits.
  block_reload_signal();
  access_log_writer = std::make_unique<AccessLogWriter>();
  reload_watch_ends = false;
  reload_watcher = std::thread([this] { watch_reload_signal(); });
  http_server->run();
  // The flag is set before the signal is sent. The other way round, the watcher could wake, still
  // read false, and go back to waiting, and join() would not return.
  reload_watch_ends = true;
  pthread_kill(reload_watcher.native_handle(), SIGHUP);
  reload_watcher.join();
  {
    // What the connections still held (a listing's reader among them) goes
    // before the index it reads.
    std::lock_guard<std::mutex> lock(http_server_mutex);
    http_server.reset();
  }
  // Goes after the server, whose observer calls log_exchange, which writes through this pointer.
  access_log_writer.reset();
  index.reset();
  utils::print_info("Server stopped.");
  return true;
}

// Does nothing when there is no server, as before start() or after the run has ended.
void Service::stop() {
  std::lock_guard<std::mutex> lock(http_server_mutex);
  if (http_server) http_server->stop();
}

void Service::watch_reload_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  while (true) {
    int signal = 0;
    // sigwait takes a pending SIGHUP without running a handler and returns an error number on
    // failure, in which case the thread simply waits again.
    if (sigwait(&set, &signal) != 0) continue;
    // Tested after each wake, since start() sends the same signal to end this thread as an
    // operator sends to ask for a reload.
    if (reload_watch_ends) return;
    // Without a configuration file there is nothing to read again, and the signal is used up
    // without effect.
    if (config_path.empty()) continue;
    reload();
  }
}

// Runs on the watcher thread. A file with a problem changes nothing at all. Once the file passes,
// the parts are applied one by one, and a certificate that fails to load keeps the old one without
// undoing the new tokens.
bool Service::reload() {
  ConfigReading reading = read_config(config_path.string());
  std::vector<std::string> warnings;
  // When the file gave a configuration, the list is replaced by what the fuller check finds. The
  // code after the refusal reads *reading.config, so a reading without a configuration has to
  // reach it with at least one problem.
  if (reading.config) reading.problems = config_file_problems(config_path.string(), *reading.config, warnings);
  if (reading.unreadable) reading.problems.push_back("cannot open the file");
  if (!reading.problems.empty()) {
    // Only the first problem is printed in full: three problems give the first one and "and 2
    // more".
    const std::size_t more = reading.problems.size() - 1;
    utils::print_error("Reload refused, nothing changed: " + config_path.string() + ": " + reading.problems.front() +
                       (more > 0 ? " (and " + std::to_string(more) + " more; see --check-config)" : ""));
    return false;
  }
  for (const auto& line : warnings) utils::print_error(line);
  // Compared with the configuration the service was started with, which a reload leaves as it is,
  // so the same names are reported at each reload until a restart.
  const std::vector<std::string> restart_only = restart_only_changes(config, *reading.config);
  if (!restart_only.empty()) {
    std::string names;
    for (const auto& name : restart_only) names += (names.empty() ? "" : ", ") + name;
    utils::print_error("Reload: " + names + " changed; a restart applies it, the running value is kept");
  }
  {
    // A new list replaces the old one instead of being edited in place. A token check already
    // under way holds the old list through its own shared pointer and finishes with it.
    std::lock_guard<std::mutex> lock(settings_mutex);
    write_tokens = std::make_shared<const std::vector<std::string>>(reading.config->write_tokens);
  }
  // The files are read again even when their paths are unchanged, so a renewed certificate is
  // picked up. A service started without TLS has no credentials to renew and skips this.
  const bool new_pair = reading.config->tls && tls_credentials && reload_tls(*reading.config->tls);
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Logging covers arrivals from log_from up to, but not including, log_until. Switched on at 500
  // and off at 900, it takes a request that arrived at 700 even if it ends at 950, and leaves out
  // one that arrived at 900.
  const bool logging = log_from != never && log_until == never;
  if (reading.config->access_log && !logging) {
    // log_from is set first. With an old window of 500 to 900 and now at 1200, the window is then
    // empty until log_until opens it. The other order would for a moment give 500 to never, which
    // takes in a request that arrived at 1000, while logging was off.
    log_from = now;
    log_until = never;
  } else if (!reading.config->access_log && logging) {
    log_until = now;
  }
  utils::print_info("Configuration reloaded: " + std::to_string(reading.config->write_tokens.size()) +
                    " write token(s), access log " + (reading.config->access_log ? "on" : "off") +
                    (new_pair ? ", TLS certificate read again" : ""));
  return true;
}

bool Service::reload_tls(const TlsSettings& settings) {
  std::vector<std::string> problems;
  // The new pair is loaded completely before anything is replaced, so a failure leaves the running
  // certificate in use. The caller makes sure that tls_credentials is not null.
  std::shared_ptr<const http::TlsContext> context = http::TlsContext::load(settings.certificate, settings.key, problems);
  if (!context) {
    utils::print_error("Reload: the TLS certificate in use is kept: " + (problems.empty() ? "" : problems.front()));
    return false;
  }
  tls_credentials->replace(std::move(context));
  return true;
}

http::Observer Service::observer() {
  http::Observer observer = counting_observer();
  observer.exchanged = [this](const http::Exchange& exchange) { log_exchange(exchange); };
  return observer;
}

void Service::log_exchange(const http::Exchange& exchange) const {
  // A request without an arrival time holds the zero time point; its start is then counted back
  // from now, so an exchange that took 3 seconds is taken to have arrived 3 seconds ago.
  const auto head_arrived = exchange.request.arrived == std::chrono::steady_clock::time_point{}
                                ? std::chrono::steady_clock::now() - exchange.duration
                                : exchange.request.arrived;
  const std::int64_t arrived = head_arrived.time_since_epoch().count();
  // Both sides are steady clock ticks, as reload() stores them, so setting the system clock does
  // not move the window. Only the time written in the line comes from the system clock.
  if (arrived < log_from || arrived >= log_until || !access_log_writer) return;
  access_log_writer->add(access_log_line(exchange, std::chrono::system_clock::now()));
}

void Service::setup_routes() {
  router = http::Router();
  // Calls to PostgreSQL or S3 wait on the network; SQLite and local files do
  // not wait on anything but the disk.
  router.set_handlers_block(config.postgres_index.has_value() || config.shared_objects.has_value());
  router.set_handler_threads(handler_threads(config));
  const std::string page = index_page;
  // This local handler hides the member index for the rest of the method.
  auto index = [page](const http::Request&) {
    http::Response res;
    res.set_text(200, page, "text/html");
    return res;
  };
  router.get("/", index, counted_as(Route::index));
  router.get("/index.html", index, counted_as(Route::index));
  // Each handler that calls an engine answers its bulkhead's refusals.
  router.get(object_route, refusals_answered(this, &Service::handle_get_object),
             counted_as(Route::object));
  router.get(hash_route, refusals_answered(this, &Service::handle_get_hash), counted_as(Route::hash));
  router.get(directory_route, refusals_answered(this, &Service::handle_get_directory),
             counted_as(Route::dir));
  // PUT "/TOKEN/a:b/c" gives the matches "TOKEN" and "a:b/c". PUT "/a:b" has no second slash, so
  // it falls to the header form below, with the key as its only match.
  router.put(upload_route, refusals_answered(this, &Service::handle_put_object),
             counted_as(Route::upload));
  router.put(header_upload_route, refusals_answered(this, &Service::handle_put_with_header),
             counted_as(Route::upload));
  router.get(metadata_route, refusals_answered(this, &Service::handle_get_metadata),
             counted_as(Route::meta));
  setup_client_routes();
}

// ---- upload ----

bool Service::validate_write_token(const std::string& token) const {
  // Every configured token is compared in full, without an early exit on a
  // differing byte, so the time taken tells nothing about a token.
  std::shared_ptr<const std::vector<std::string>> tokens;
  {
    // Held only to copy the pointer, so the comparison below neither delays a reload nor sees its
    // list change.
    std::lock_guard<std::mutex> lock(settings_mutex);
    tokens = write_tokens;
  }
  bool found = false;
  for (const auto& candidate : *tokens) {
    // Unequal lengths start at 1, and since bits are only ever added the token can no longer
    // match. For the candidate "abc", "ab" is filled up with a zero byte, and "abcd" agrees in the
    // three bytes compared but fails by this 1.
    unsigned char difference = candidate.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < candidate.size(); ++i) {
      difference |= static_cast<unsigned char>(candidate[i] ^ (i < token.size() ? token[i] : 0));
    }
    found |= difference == 0;
  }
  return found;
}

std::pair<std::string, std::string> Service::parse_label_tag(const std::string& key) const {
  // The namespace is needed: the bare name would find this member and call itself without end.
  return crateward::parse_label_tag(key);
}

// Needs the file to exist, as file_size and last_write_time throw filesystem_error otherwise.
void Service::add_file_metadata(const std::string& path, nlohmann::json& metadata) const {
  metadata["file_size"] = static_cast<std::uint64_t>(fs::file_size(path));
  auto file_time = fs::last_write_time(path);
  auto file_now = fs::file_time_type::clock::now();
  auto system_now = std::chrono::system_clock::now();
  // File times may use a clock with another zero point, so the file's age is carried over to the
  // system clock: written 5 seconds ago, the difference is -5 s, and a system time of 1000 s gives
  // 995.
  auto system_time = system_now + std::chrono::duration_cast<std::chrono::nanoseconds>(file_time - file_now);
  metadata["file_modification_time"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(system_time.time_since_epoch()).count());
}

// Status 0 means the upload may go on. The token is tested first, so a caller without one learns
// nothing about keys, and the condition last, since it may need an index lookup.
Service::Refusal Service::upload_refusal(const http::Request& req, const std::string& token, const std::string& key,
                                       UploadTerms& terms) const {
  if (!validate_write_token(token)) return {403, "Invalid write token"};
  if (!valid_upload_key(key)) {
    return {400, "Invalid label:tag format"};
  }
  // A prefix test, because the type is normally followed by a boundary parameter:
  // "multipart/form-data; boundary=x" is caught as well.
  if (req.header("Content-Type").rfind(multipart_type, 0) == 0) {
    return {415, "Send the file as the request body, not as a multipart form"};
  }
  const std::string encoding = req.header("Content-Encoding");
  if (encoding == "gzip" || encoding == "deflate" || encoding.find("br") != std::string::npos) {
    return {415, "Send the file uncompressed, without a Content-Encoding"};
  }
  // An absent header is passed as nullopt and an empty one as empty text, so the two can be judged
  // differently. A null result means the headers could not be accepted.
  auto condition = write_condition(header_list(req, "If-Match"), header_list(req, "If-None-Match"));
  if (!condition) return {400, "Invalid If-Match or If-None-Match"};
  auto digests = expected_digests(header_list(req, "Content-Digest"), header_list(req, "X-Checksum-Sha256"));
  if (!digests) return {400, "Invalid Content-Digest or X-Checksum-Sha256"};
  // Filled before the last check, which reads terms.condition: the local condition has been moved
  // from by then.
  terms = UploadTerms{std::move(*condition), std::move(*digests)};
  return condition_refusal_now(key, terms.condition);
}

namespace {

// The status and text of the answer to a write its condition refused.
struct RefusedWrite {
  int status = 412;
  const char* body = "";
};

std::optional<RefusedWrite> refused_write(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::key_exists:
      return RefusedWrite{412, "Key already exists"};
    case WriteOutcome::key_changed:
      return RefusedWrite{412, "Key has changed"};
    case WriteOutcome::key_missing:
      return RefusedWrite{412, "Key does not exist"};
    case WriteOutcome::written:
    case WriteOutcome::failed:
      break;
  }
  // Neither written nor failed is a refusal by the condition; store_upload tells these two apart
  // itself.
  return std::nullopt;
}

}  // namespace

// A condition the key fails already is refused before the body comes; one
// it meets now is decided again with the write.
Service::Refusal Service::condition_refusal_now(const std::string& key, const WriteCondition& condition) const {
  // An upload without a condition is spared the index lookup.
  if (condition.asks_nothing()) return {};
  std::string current;
  const Lookup found = index->get_hash(key, current);
  if (found == Lookup::failed) {
    metrics::index_error();
    return {500, "Database error"};
  }
  // A missing key is passed as a null pointer, which keeps it distinct from a key with some hash.
  const auto refusal = condition_refusal(condition, found == Lookup::found ? &current : nullptr);
  if (!refusal) return {};
  // Taking the value relies on condition_refusal giving only key_exists, key_changed or
  // key_missing; refused_write has no answer for the other outcomes.
  const RefusedWrite answer = *refused_write(*refusal);
  return {answer.status, answer.body};
}

// An upload in progress: its file, written and hashed as the body arrives
// and removed unless it became an object, and its record for the metrics.
struct Service::Upload {
  Upload(std::unique_ptr<UploadFile> file, std::string key, http::Params params, UploadTerms terms)
      : file(std::move(file)),
        key(std::move(key)),
        params(std::move(params)),
        condition(std::move(terms.condition)),
        verifier(std::move(terms.digests)) {}

  // Declared first and therefore destroyed last, so the duration it counts includes clearing away
  // the upload file.
  UploadRecord record;
  std::unique_ptr<UploadFile> file;
  std::string key;
  http::Params params;
  WriteCondition condition;
  BodyVerifier verifier;  // the digests the head announced
};

http::BodyAnswer Service::handle_put_object(const http::Request& req) {
  return start_upload(req, req.matches[0], req.matches[1]);
}

http::BodyAnswer Service::handle_put_with_header(const http::Request& req) {
  const std::string& key = req.matches[0];
  // One segment that is no key, without a token, is no upload: answered as
  // a path no route takes.
  if (!req.has_header("Authorization") && key.find(':') == std::string::npos) {
    http::Response unrouted;
    unrouted.set_text(404, "", "");
    return unrouted;
  }
  const std::optional<std::string> token = bearer_token(req);
  if (!token) return text_answer(403, "Invalid write token");
  return start_upload(req, *token, key);
}

http::BodyAnswer Service::start_upload(const http::Request& req, const std::string& token, const std::string& key) {
  UploadTerms terms;
  Refusal refusal = upload_refusal(req, token, key, terms);
  if (refusal.status != 0) {
    // Counts the refusal when it goes out of scope at the return; no Upload exists yet that could
    // do so.
    UploadRecord refused;
    return text_answer(refusal.status, refusal.body);
  }

  std::unique_ptr<UploadFile> file = store->create_upload();
  if (!file) {
    UploadRecord refused;
    return text_answer(500, "Failed to create temporary file");
  }
  // Shared by both callbacks of the sink, which run after this method has returned, so it holds
  // its own key and parameters. When the last callback is dropped, even after a broken connection,
  // the file is cleared away and the upload is counted.
  auto upload = std::make_shared<Upload>(std::move(file), key, req.params, std::move(terms));
  http::BodySink sink;
  // After a failed write the rest of the body is still taken, so that the
  // answer tells what happened.
  sink.write = [upload](const char* data, std::size_t size) {
    upload->file->add(data, size);
    upload->verifier.add(data, size);
    return true;
  };
  sink.finish = [this, upload](const http::Params& form) {
    // Runs after the handler has returned, outside the catch that refusals_answered put around it,
    // so an engine's refusal needs its own here.
    return answering_refusals<http::Response>([&] { return finish_upload(*upload, form); });
  };
  return sink;
}

http::Response Service::finish_upload(Upload& upload, const http::Params& form) {
  UploadFile& file = *upload.file;
  // The sink does not look at how add() went, so this is where a failed write gets its answer.
  if (!file.finish()) return text_answer(500, "Failed to write temporary file");
  // Zero is taken to mean that no hash was computed, so nothing is stored under the hash 0.
  if (file.hash() == 0) return text_answer(500, "Failed to calculate hash");
  // The upload file goes with the upload: nothing is stored.
  if (!upload.verifier.matches()) return text_answer(400, "Content digest does not match");

  http::Params params = upload.params;
  // The filename may come from the request's parameters or from the form, so both are joined in a
  // copy before it is looked up.
  params.insert(form.begin(), form.end());
  const std::optional<std::string> filename = http::first_param(params, "filename");
  // The name goes into a JSON document, and the JSON library by default throws when it writes out
  // text that is not UTF-8.
  if (filename && !utils::is_valid_utf8(*filename)) return text_answer(400, "Invalid filename: not UTF-8");
  // Done before store_upload hands the file to the object store, while it still lies at its upload
  // path.
  const nlohmann::json metadata = describe_upload(filename, file.path().string());
  return store_upload(upload.key, upload.condition, file, metadata, upload.record.outcome);
}

nlohmann::json Service::describe_upload(const std::optional<std::string>& filename,
                                       const std::string& upload_path) const {
  nlohmann::json metadata;
  if (filename) metadata["original_filename"] = *filename;
  // "box.tgz" also gets a hash of the archive's content; a missing filename is read as empty text
  // and gets none.
  if (utils::ends_with(filename.value_or(""), archive_suffix)) {
    metadata["tgz_content_hash"] = get_hash_from_tgz(upload_path);
  }
  add_file_metadata(upload_path, metadata);
  return metadata;
}

http::Response Service::store_upload(const std::string& key, const WriteCondition& condition, UploadFile& upload,
                                    const nlohmann::json& metadata, metrics::UploadOutcome& outcome) {
  const std::string text = hash_text(upload.hash());
  const IndexRow row{key, text, metadata_text(metadata)};
  // The object is placed before the row is written, so that a key does not come to name bytes that
  // are not there yet. The price is that a refused or failed row has to undo the placement.
  Placement placement = objects->place(upload);
  switch (placement.outcome()) {
    case PlaceOutcome::collision:
      return text_answer(409, "Content hash collides with a different stored object");
    case PlaceOutcome::failed:
      metrics::object_store_error();
      return text_answer(500, "Failed to store object file");
    case PlaceOutcome::stored:
    case PlaceOutcome::already_present:
      break;
  }
  WriteOutcome written = WriteOutcome::failed;
  try {
    written = index->write_row(row, condition);
  } catch (const EngineRefusal&) {
    // Refused as a failed write is: the object goes unless it is kept.
    placement.undo();
    // Passed on so that the wrapper around finish_upload answers 503.
    throw;
  }
  if (auto refused = refused_write(written)) {
    // As after a failed write: an object no key names may stay where
    // another upload or the shared store keeps it.
    placement.undo();
    return text_answer(refused->status, refused->body);
  }
  if (written == WriteOutcome::failed) {
    metrics::index_error();
    placement.undo();
    return text_answer(500, "Failed to update database index");
  }
  // Set only here, after both object and row are in place; the earlier returns leave the record at
  // refused.
  outcome = placement.outcome() == PlaceOutcome::stored ? metrics::UploadOutcome::stored
                                                         : metrics::UploadOutcome::already_present;
  return text_answer(200, text);
}

// ---- retrieval ----

http::Response Service::handle_get_object(const http::Request& req) {
  const std::string key = req.matches[0];
  // "/object/123" goes straight to the object store, while "/object/a:1" first asks the index for
  // the hash and the metadata that names the download.
  const bool by_hash = is_digits(key);
  std::string hash = key;
  std::optional<std::string> disposition;
  if (!by_hash) {
    std::string metadata;
    const Lookup found = index->get_hash_and_metadata(key, hash, metadata);
    if (found == Lookup::failed) {
      metrics::index_error();
      return text_answer(500, "Database error");
    }
    if (found == Lookup::missing) return text_answer(404, "Object not found (label:tag)");
    disposition = download_disposition(metadata);
  }
  if (hash.empty()) return text_answer(404, "Object hash could not be determined");
  const ReadIntent intent{req.method == "GET", req.has_header("Range"), req.has_header("If-None-Match")};
  // Opened before If-None-Match is looked at: a missing object has to be a 404 even for a client
  // with a copy, and a 304 needs the body's size.
  ObjectSource source = objects->open(hash, intent);
  switch (source.opened) {
    case Lookup::found:
      break;
    case Lookup::missing:
      return text_answer(404, "Object file not found for hash: " + hash);
    case Lookup::failed:
      metrics::object_store_error();
      return text_answer(500, "Failed to read object");
  }
  http::Response res = object_answer(std::move(source));
  const std::string etag = entity_tag(hash);
  // The bytes under a hash stay the same, so that answer may be cached for good. A key can be
  // pointed at another hash by a later upload, so its answer has to be checked again.
  const char* cache_control = by_hash ? immutable_cache_control : revalidate_cache_control;
  if (auto current = not_modified(req, etag, cache_control, res.body_size())) return *current;
  set_cache_headers(res, etag, cache_control);
  if (disposition) res.headers.emplace("Content-Disposition", *disposition);
  return res;
}

http::Response Service::handle_get_hash(const http::Request& req) {
  const std::string key = req.matches[0];
  std::string hash;
  const Lookup found = index->get_hash(key, hash);
  if (found == Lookup::failed) {
    metrics::index_error();
    return text_answer(500, "Database error");
  }
  if (found == Lookup::missing) return text_answer(404, "Label:tag not found");
  const std::string etag = entity_tag(hash);
  // The body is the hash text itself, so its size is the length the full answer would have.
  if (auto current = not_modified(req, etag, revalidate_cache_control, hash.size())) return *current;
  http::Response res = text_answer(200, hash);
  set_cache_headers(res, etag, revalidate_cache_control);
  return res;
}

http::Response Service::handle_get_directory(const http::Request&) {
  std::optional<KeyListing> listing = index->list_keys();
  if (!listing) {
    metrics::index_error();
    return text_answer(500, "Database error retrieving directory");
  }
  http::StreamBody stream;
  stream.size = listing->size;
  // One snapshot, sent as it is read: only the current piece is held.
  stream.produce = [next = std::move(listing->next)](std::string& piece) { return next(piece, listing_piece_size); };
  http::Response res;
  res.set_stream(std::move(stream), text_type);
  return res;
}

http::Response Service::handle_get_metadata(const http::Request& req) {
  const std::string key = req.matches[0];
  std::string hash, stored;
  const Lookup found = index->get_hash_and_metadata(key, hash, stored);
  if (found == Lookup::failed) return text_answer(500, "Database error");
  if (found == Lookup::missing) return text_answer(404, "Metadata not found for label:tag: " + key);
  // A stored document that is not JSON throws the JSON library's parse_error.
  const nlohmann::json metadata = nlohmann::json::parse(stored);
  try {
    http::Response res;
    // The document is written out again from its parsed form, so the client gets metadata_text's
    // layout, not the stored bytes.
    res.set_text(200, metadata_text(metadata), json_type);
    return res;
  } catch (const nlohmann::json::exception& e) {
    utils::print_error("Error serializing metadata for " + key + ": " + e.what());
    return text_answer(500, "Internal server error: Failed to serialize metadata");
  }
}

// ---- catalogue, metrics and health ----

void Service::setup_client_routes() {
  router.get(catalogue_route, [](const http::Request&) {
    http::Response res;
    res.set_text(200, std::string(catalogue_page), html_type);
    res.headers.emplace("Content-Security-Policy", std::string(catalogue_page_policy));
    // Keeps a browser from guessing a type other than the one declared.
    res.headers.emplace("X-Content-Type-Options", "nosniff");
    return res;
  }, counted_as(Route::catalogue));
  router.get(catalogue_script_route, [](const http::Request&) {
    http::Response res;
    res.set_text(200, std::string(catalogue_script), script_type);
    res.headers.emplace("X-Content-Type-Options", "nosniff");
    return res;
  }, counted_as(Route::catalogue));
  router.get(catalogue_data_route, refusals_answered(this, &Service::handle_get_catalogue_data),
             counted_as(Route::catalogue_data));
  router.get(metrics_route, [](const http::Request&) {
    http::Response res;
    res.set_text(200, metrics::registry().exposition(), metrics::exposition_type);
    return res;
  }, counted_as(Route::metrics));
  router.get(health_route, [this](const http::Request&) { return handle_get_health(); }, counted_as(Route::health));
}

http::Response Service::handle_get_catalogue_data(const http::Request& req) {
  const auto query =
      parse_catalogue_query(http::first_param(req.params, "after"), http::first_param(req.params, "limit"));
  if (!query) return text_answer(400, "Invalid limit");
  // One row more than the page tells whether another page follows.
  std::vector<IndexRow> found;
  if (!index->page(query->after, query->limit + 1, found)) {
    metrics::index_error();
    return text_answer(500, "Database error retrieving the catalogue");
  }
  // With a limit of 2, three rows are asked for: three found means another page follows and the
  // third is dropped, two or fewer means this is the last page.
  const bool more = found.size() > query->limit;
  if (more) found.pop_back();
  std::vector<CatalogueRow> rows;
  rows.reserve(found.size());
  for (const IndexRow& row : found) {
    // Parsed without exceptions: a row whose metadata is not JSON is shown with a null document
    // instead of failing the whole page.
    const nlohmann::json document = nlohmann::json::parse(row.metadata, nullptr, false);
    rows.push_back(catalogue_row(row.label_tag, row.hash, document.is_discarded() ? nlohmann::json() : document));
  }
  http::Response res;
  res.set_text(200, catalogue_json(rows, more), json_type);
  return res;
}

http::Response Service::handle_get_health() {
  // Both pings run at once, each on its engine's prober.
  const auto deadline = std::chrono::steady_clock::now() + health_wait;
  const std::uint64_t index_ticket = index_prober ? index_prober->begin() : 0;
  const std::uint64_t objects_ticket = objects_prober ? objects_prober->begin() : 0;
  // An engine without a prober is pinged directly on this thread, and its ticket of 0 goes unused.
  // A failed index is answered at once, without waiting for the object store's result.
  if (!(index_prober ? index_prober->passed(index_ticket, deadline) : index->ping())) {
    metrics::index_error();
    return text_answer(503, "Index does not answer");
  }
  if (!(objects_prober ? objects_prober->passed(objects_ticket, deadline) : objects->ping())) {
    metrics::object_store_error();
    return text_answer(503, "Object store does not answer");
  }
  return text_answer(200, "ok");
}

}  // namespace crateward
