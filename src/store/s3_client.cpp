#include "store/s3_client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/file_descriptor.h"
#include "util/string_utils.h"

namespace crateward {

namespace {

// Signed requests carry no digest of their body: the body is a file read
// while it is sent. libcurl signs this header's value as the payload hash.
constexpr const char* unsigned_payload = "x-amz-content-sha256: UNSIGNED-PAYLOAD";
constexpr const char* if_none_match = "If-None-Match: *";
constexpr const char* meta_size = "x-amz-meta-size";
constexpr const char* meta_sha256 = "x-amz-meta-sha256";

constexpr long transfer_buffer_size = 512 * 1024;
// A download gives its bytes in pieces of about this size.
constexpr std::size_t piece_limit = 512 * 1024;
// ... and holds back fewer bytes than this only while more arrive within a
// poll.
constexpr std::size_t min_piece = 128 * 1024;
// Calls of a small body end within the deadline as a whole.
constexpr std::uint64_t small_body = 1024 * 1024;
// Below this many bytes a second for the deadline's length, a transfer is
// given up.
constexpr long low_speed_limit = 1024;
// The longest single wait for a transfer's sockets; libcurl's own timeouts
// end a transfer on the next run after them.
constexpr int poll_slice_ms = 1000;
// Joining the parts of a multipart upload may keep the store silent for a
// while: it gets this many deadlines as a whole.
constexpr long join_deadlines = 10;
// Error bodies are short XML documents; more than this is not kept.
constexpr std::size_t max_error_body = 16 * 1024;
constexpr std::size_t max_parts = 10000;
constexpr std::uint64_t min_part_size = std::uint64_t{5} << 20;

constexpr long status_ok = 200;
constexpr long status_partial = 206;
constexpr long status_not_found = 404;
constexpr long status_precondition_failed = 412;

void initialise_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Percent-encodes everything but unreserved characters and "/", the form the
// signature's canonical path expects.
std::string encode_path(const std::string& key) { return utils::percent_encode(key, "-_.~/"); }

// The endpoint without credentials that a URL might carry, for messages.
std::string printable_endpoint(const std::string& endpoint) {
  const auto scheme_end = endpoint.find("://");
  const auto start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto at = endpoint.find('@', start);
  const auto slash = endpoint.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return endpoint;
  return endpoint.substr(0, start) + endpoint.substr(at + 1);
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The text of the first <tag> element, or empty.
std::string xml_element(const std::string& xml, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const auto start = xml.find(open);
  if (start == std::string::npos) return {};
  const auto end = xml.find("</" + tag + ">", start);
  if (end == std::string::npos) return {};
  return xml.substr(start + open.size(), end - start - open.size());
}

// The texts of every <tag> element, in order.
std::vector<std::string> xml_elements(const std::string& xml, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  std::vector<std::string> found;
  for (auto start = xml.find(open); start != std::string::npos; start = xml.find(open, start)) {
    const auto end = xml.find(close, start);
    if (end == std::string::npos) break;
    found.push_back(xml.substr(start + open.size(), end - start - open.size()));
    start = end + close.size();
  }
  return found;
}

// The five entities XML escapes text with.
std::string xml_text(const std::string& text) {
  static const std::pair<const char*, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [entity, c] : entities) {
      const std::size_t length = std::strlen(entity);
      if (text.compare(i, length, entity) == 0) {
        out += c;
        i += length;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

bool parse_size(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

// An easy handle with a multi handle of its own, through which it always
// runs: the multi handle keeps the open connections between requests.
struct S3Client::Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Handle() = default;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return multi && easy; }
};

// Handles that are not in use. Taking one usually means reusing one of its
// open connections.
class S3Client::HandlePool {
 public:
  explicit HandlePool(std::size_t kept) : kept(kept) {}
  std::unique_ptr<Handle> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        std::unique_ptr<Handle> handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return std::make_unique<Handle>();
  }
  void give_back(std::unique_ptr<Handle> handle) {
    curl_easy_reset(handle->easy);  // the multi handle keeps the connections
    std::lock_guard lock(mutex);
    if (idle.size() < kept) idle.push_back(std::move(handle));
  }

 private:
  const std::size_t kept;
  std::mutex mutex;
  std::vector<std::unique_ptr<Handle>> idle;  // guarded by mutex
};

struct S3Client::Request {
  std::string operation;  // for messages: "PUT", "HEAD", ...
  std::string url;
  std::vector<std::string> headers;
  bool head = false;
  bool remove = false;
  // An upload: `length` bytes of `fd` from `offset`.
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // A POST with this body.
  const std::string* post_body = nullptr;
  // Receives the body of an answer with sink_status; any other answer's body
  // is kept (bounded).
  const S3Sink* sink = nullptr;
  // Or: the body of such an answer is appended here, and the transfer is
  // paused while it holds piece_limit bytes or more.
  std::string* pieces = nullptr;
  long sink_status = 0;
  const S3Ready* ready = nullptr;  // told the length when the sink's answer begins
  bool bounded = false;  // the whole call must end within the deadline
  // When set: the whole call must end within this time, and no low-speed
  // limit applies (the store may say nothing while it works).
  long quiet_limit_ms = 0;
};

struct S3Client::Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // at most max_error_body bytes
  std::string error;                           // libcurl's text
  bool sink_stopped = false;
  int read_errno = 0;
  std::uint64_t received = 0;  // bytes of the body given to the sink
};

namespace {

// What the callbacks of one transfer work with.
struct Transfer {
  CURL* handle = nullptr;
  const S3Sink* sink = nullptr;
  std::string* pieces = nullptr;
  long sink_status = 0;
  const S3Ready* ready = nullptr;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
  std::map<std::string, std::string>* headers = nullptr;
  std::string* body = nullptr;
  bool* sink_stopped = nullptr;
  int* read_errno = nullptr;
  std::uint64_t* received = nullptr;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->headers->clear();  // a new answer (after 100 Continue)
  } else if (line == "\r\n" && transfer->ready && *transfer->ready) {
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    const auto length = transfer->headers->find("content-length");
    std::uint64_t size = 0;
    if (status == transfer->sink_status && length != transfer->headers->end() && parse_size(length->second, size)) {
      (*transfer->ready)(size);
    }
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    const std::string_view blanks = " \t\r\n";
    (*transfer->headers)[lowercase(utils::trim(line.substr(0, colon), blanks))] =
        utils::trim(line.substr(colon + 1), blanks);
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status == transfer->sink_status && transfer->pieces) {
    if (transfer->pieces->size() >= piece_limit) return CURL_WRITEFUNC_PAUSE;
    transfer->pieces->append(data, bytes);
    *transfer->received += bytes;
    return bytes;
  }
  if (status == transfer->sink_status && transfer->sink) {
    if ((*transfer->sink)(data, bytes)) {
      *transfer->received += bytes;
      return bytes;
    }
    *transfer->sink_stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const size_t room = max_error_body - std::min(max_error_body, transfer->body->size());
  transfer->body->append(data, std::min(room, bytes));
  return bytes;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(size * count, transfer->remaining));
  if (wanted == 0) return 0;
  ssize_t got = 0;
  do {
    got = ::pread(transfer->fd, buffer, wanted, static_cast<off_t>(transfer->offset));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // A file that shrank or cannot be read ends the request as failed.
    *transfer->read_errno = got < 0 ? errno : EIO;
    return CURL_READFUNC_ABORT;
  }
  transfer->offset += static_cast<std::uint64_t>(got);
  transfer->remaining -= static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

}  // namespace

// One request on a handle of the pool, from its start to its end: the
// handle goes back to the pool when the call is destroyed.
struct S3Client::Call {
  Call(HandlePool& pool, Request given) : pool(pool), handle(pool.take()), request(std::move(given)) {}
  ~Call() {
    if (!handle) return;
    if (added) curl_multi_remove_handle(handle->multi, handle->easy);
    if (handle->valid()) pool.give_back(std::move(handle));
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Runs what is ready; true while the transfer goes on. Once it ended,
  // reply holds the outcome.
  bool run() {
    int running = 0;
    const CURLMcode code = curl_multi_perform(handle->multi, &running);
    if (code != CURLM_OK) {
      reply.code = CURLE_RECV_ERROR;
      reply.error = curl_multi_strerror(code);
      return false;
    }
    if (running > 0) return true;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handle->multi, &left)) {
      if (message->msg == CURLMSG_DONE) reply.code = message->data.result;
    }
    curl_easy_getinfo(handle->easy, CURLINFO_RESPONSE_CODE, &reply.status);
    if (reply.error.empty()) reply.error = error_buffer;
    return false;
  }
  // Waits up to wait_ms for the transfer's sockets (or its next timeout);
  // true when one of them is ready.
  bool wait(int wait_ms) {
    int ready = 0;
    curl_multi_poll(handle->multi, nullptr, 0, wait_ms, &ready);
    return ready > 0;
  }

  HandlePool& pool;
  std::unique_ptr<Handle> handle;
  Request request;
  Reply reply;
  Transfer transfer;
  HeaderList headers;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool added = false;
};

S3Client::S3Client(S3Settings given)
    : settings(std::move(given)),
      signing("aws:amz:" + settings.access.region + ":s3"),
      handles(std::make_unique<HandlePool>(settings.connections)) {
  initialise_curl();
  while (!settings.access.endpoint.empty() && settings.access.endpoint.back() == '/') settings.access.endpoint.pop_back();
}

S3Client::~S3Client() = default;

std::string S3Client::object_url(const std::string& key) const {
  return settings.access.endpoint + "/" + encode_path(settings.access.bucket) + "/" + encode_path(key);
}

void S3Client::report(const std::string& operation, const std::string& key, const Reply& reply) const {
  std::string reason;
  if (reply.read_errno != 0) {
    reason = std::string("reading the file: ") + std::strerror(reply.read_errno);
  } else if (reply.code != CURLE_OK) {
    reason = reply.error.empty() ? curl_easy_strerror(reply.code) : reply.error;
  } else {
    reason = "HTTP " + std::to_string(reply.status);
    // Only the code: an error document may repeat request details.
    const std::string code = xml_element(reply.body, "Code");
    if (!code.empty()) reason += " " + code;
  }
  utils::print_error("S3 " + operation + " of " + settings.access.bucket + "/" + key + " at " +
                     printable_endpoint(settings.access.endpoint) + " failed: " + reason);
}

bool S3Client::start(Call& call) {
  if (!call.handle || !call.handle->valid()) {
    call.reply.code = CURLE_OUT_OF_MEMORY;
    return false;
  }
  const Request& request = call.request;
  Reply& reply = call.reply;
  CURL* handle = call.handle->easy;
  call.transfer = Transfer{handle,          request.sink,    request.pieces, request.sink_status, request.ready,
                           request.fd,      request.offset,  request.length, &reply.headers,      &reply.body,
                           &reply.sink_stopped, &reply.read_errno, &reply.received};
  call.headers.add(unsigned_payload);
  for (const auto& line : request.headers) call.headers.add(line);

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_AWS_SIGV4);
  curl_easy_setopt(handle, CURLOPT_AWS_SIGV4, signing.c_str());
  curl_easy_setopt(handle, CURLOPT_USERNAME, settings.access.access_key.c_str());
  curl_easy_setopt(handle, CURLOPT_PASSWORD, settings.access.secret_key.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, call.headers.list);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, call.error_buffer);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, settings.timeout_ms);
  if (request.quiet_limit_ms > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, request.quiet_limit_ms);
  } else {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, low_speed_limit);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, (settings.timeout_ms + 999) / 1000));
    if (request.bounded) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, settings.timeout_ms);
  }
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, transfer_buffer_size);
  curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, transfer_buffer_size);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &call.transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &call.transfer);
  if (request.head) {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.remove) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else if (request.fd >= 0) {
    curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.length));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(handle, CURLOPT_READDATA, &call.transfer);
  } else if (request.post_body) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.post_body->c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
  }
  const CURLMcode added = curl_multi_add_handle(call.handle->multi, handle);
  if (added != CURLM_OK) {
    reply.code = CURLE_FAILED_INIT;
    reply.error = curl_multi_strerror(added);
    return false;
  }
  call.added = true;
  return true;
}

bool S3Client::perform(Request& request, Reply& reply) {
  Call call(*handles, std::move(request));
  if (start(call)) {
    while (call.run()) call.wait(poll_slice_ms);
  }
  request = std::move(call.request);
  reply = std::move(call.reply);
  return reply.code == CURLE_OK;
}

S3Put S3Client::put_new(const std::string& key, const std::filesystem::path& file, const ObjectFacts& facts) {
  const FileDescriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (input.get() < 0 || ::fstat(input.get(), &status) != 0) {
    utils::print_error("S3 PUT of " + settings.access.bucket + "/" + key + " failed: cannot open " +
                       utils::quoted(file) + ": " + std::strerror(errno));
    return S3Put::failed;
  }
  if (static_cast<std::uint64_t>(status.st_size) != facts.size) {
    utils::print_error("S3 PUT of " + settings.access.bucket + "/" + key + " failed: " + utils::quoted(file) +
                       " holds " + std::to_string(status.st_size) + " bytes, not " + std::to_string(facts.size));
    return S3Put::failed;
  }
  // The checksum goes into a header line as it is.
  if (!std::all_of(facts.sha256.begin(), facts.sha256.end(), [](unsigned char c) { return std::isalnum(c); })) {
    utils::print_error("S3 PUT of " + settings.access.bucket + "/" + key + " failed: the checksum is not letters and digits");
    return S3Put::failed;
  }
  if (facts.size > settings.multipart_threshold) return put_multipart(key, input.get(), facts);
  return put_single(key, input.get(), facts);
}

namespace {

std::vector<std::string> fact_headers(const ObjectFacts& facts) {
  return {std::string(meta_size) + ": " + std::to_string(facts.size), std::string(meta_sha256) + ": " + facts.sha256};
}

}  // namespace

S3Put S3Client::put_single(const std::string& key, int fd, const ObjectFacts& facts) {
  Request request;
  request.operation = "PUT";
  request.url = object_url(key);
  request.headers = fact_headers(facts);
  request.headers.push_back(if_none_match);
  request.fd = fd;
  request.length = facts.size;
  request.bounded = facts.size <= small_body;
  Reply reply;
  if (perform(request, reply)) {
    if (reply.status == status_ok) return S3Put::stored;
    if (reply.status == status_precondition_failed) return S3Put::exists;
  }
  report(request.operation, key, reply);
  return S3Put::failed;
}

S3Put S3Client::put_multipart(const std::string& key, int fd, const ObjectFacts& facts) {
  // Some stores ignore If-None-Match when the parts are joined: look first.
  ObjectFacts stored;
  const Lookup before = head(key, stored);
  if (before == Lookup::found) return S3Put::exists;
  if (before == Lookup::failed) return S3Put::failed;

  Request start;
  start.operation = "multipart start";
  start.url = object_url(key) + "?uploads=";
  start.headers = fact_headers(facts);
  const std::string empty;
  start.post_body = &empty;
  start.bounded = true;
  Reply started;
  const std::string upload_id =
      perform(start, started) && started.status == status_ok ? xml_element(started.body, "UploadId") : "";
  if (upload_id.empty()) {
    report(start.operation, key, started);
    return S3Put::failed;
  }

  std::string parts_xml;
  if (!upload_parts(key, upload_id, fd, facts.size, parts_xml)) {
    abort_multipart(key, upload_id);
    return S3Put::failed;
  }

  Request finish;
  finish.operation = "multipart completion";
  finish.url = object_url(key) + "?uploadId=" + encode_path(upload_id);
  finish.headers.push_back(if_none_match);
  const std::string document = "<CompleteMultipartUpload>" + parts_xml + "</CompleteMultipartUpload>";
  finish.post_body = &document;
  // Joining large parts may take a while before the answer starts.
  finish.quiet_limit_ms = settings.timeout_ms * join_deadlines;
  Reply finished;
  const bool sent = perform(finish, finished);
  if (sent && finished.status == status_precondition_failed) {
    abort_multipart(key, upload_id);
    return S3Put::exists;
  }
  // A join that failed may still answer 200, with an error document.
  if (!sent || finished.status != status_ok || finished.body.find("<CompleteMultipartUploadResult") == std::string::npos) {
    report(finish.operation, key, finished);
    abort_multipart(key, upload_id);
    return S3Put::failed;
  }

  // Another writer may have joined its own parts under this name meanwhile.
  const Lookup after = head(key, stored);
  if (after == Lookup::failed) return S3Put::failed;
  if (after == Lookup::missing) {
    utils::print_error("S3 multipart upload of " + settings.access.bucket + "/" + key + " at " +
                       printable_endpoint(settings.access.endpoint) + " failed: the object is missing once joined");
    return S3Put::failed;
  }
  return stored.size == facts.size && stored.sha256 == facts.sha256 ? S3Put::stored : S3Put::exists;
}

bool S3Client::upload_parts(const std::string& key, const std::string& upload_id, int fd, std::uint64_t size,
                            std::string& parts_xml) {
  const std::uint64_t part_size =
      std::max({settings.part_size, min_part_size, (size + max_parts - 1) / max_parts});
  std::uint64_t offset = 0;
  for (std::size_t number = 1; offset < size; ++number) {
    Request part;
    part.operation = "multipart part " + std::to_string(number);
    part.url = object_url(key) + "?partNumber=" + std::to_string(number) + "&uploadId=" + encode_path(upload_id);
    part.fd = fd;
    part.offset = offset;
    part.length = std::min(part_size, size - offset);
    part.bounded = part.length <= small_body;
    Reply reply;
    const bool sent = perform(part, reply);
    const auto etag = reply.headers.find("etag");
    if (!sent || reply.status != status_ok || etag == reply.headers.end()) {
      report(part.operation, key, reply);
      return false;
    }
    parts_xml += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + etag->second +
                 "</ETag></Part>";
    offset += part.length;
  }
  return true;
}

void S3Client::abort_multipart(const std::string& key, const std::string& upload_id) {
  Request request;
  request.operation = "multipart abort";
  request.url = object_url(key) + "?uploadId=" + encode_path(upload_id);
  request.remove = true;
  request.bounded = true;
  Reply reply;
  // The store drops unfinished uploads itself in time; a failure is noted.
  if (!perform(request, reply) || reply.status / 100 != 2) report(request.operation, key, reply);
}

bool S3Client::ping() {
  Request request;
  request.operation = "HEAD";
  request.url = settings.access.endpoint + "/" + encode_path(settings.access.bucket);
  request.head = true;
  request.bounded = true;
  Reply reply;
  if (perform(request, reply) && reply.status == status_ok) return true;
  report(request.operation, "", reply);
  return false;
}

Lookup S3Client::head(const std::string& key, ObjectFacts& facts) {
  Request request;
  request.operation = "HEAD";
  request.url = object_url(key);
  request.head = true;
  request.bounded = true;
  Reply reply;
  if (perform(request, reply)) {
    if (reply.status == status_not_found) return Lookup::missing;
    std::uint64_t size = 0;
    const auto length = reply.headers.find("content-length");
    if (reply.status == status_ok && length != reply.headers.end() && parse_size(length->second, size)) {
      const auto checksum = reply.headers.find(meta_sha256);
      facts.size = size;
      facts.sha256 = checksum == reply.headers.end() ? "" : checksum->second;
      return Lookup::found;
    }
  }
  report(request.operation, key, reply);
  return Lookup::failed;
}

Lookup S3Client::get(const std::string& key, const std::optional<ByteRange>& range, const S3Sink& sink,
                       const S3Ready& ready) {
  Request request;
  request.operation = "GET";
  request.url = object_url(key);
  if (range) {
    request.headers.push_back("Range: bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last));
  }
  request.sink = &sink;
  request.sink_status = range ? status_partial : status_ok;
  request.ready = &ready;
  Reply reply;
  const bool sent = perform(request, reply);
  if (reply.sink_stopped) return Lookup::failed;
  if (sent) {
    if (reply.status == request.sink_status) return Lookup::found;
    // A missing bucket is a broken setting, not a missing object.
    if (reply.status == status_not_found && xml_element(reply.body, "Code") != "NoSuchBucket") {
      return Lookup::missing;
    }
  }
  report(request.operation, key, reply);
  return Lookup::failed;
}

std::unique_ptr<S3Download> S3Client::download(const std::string& key, const std::optional<ByteRange>& range) {
  Request request;
  request.operation = "GET";
  request.url = object_url(key);
  if (range) {
    request.headers.push_back("Range: bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last));
  }
  request.sink_status = range ? status_partial : status_ok;
  auto call = std::make_unique<Call>(*handles, std::move(request));
  return std::unique_ptr<S3Download>(new S3Download(*this, key, std::move(call)));
}

S3Download::S3Download(S3Client& client, std::string key, std::unique_ptr<S3Client::Call> given)
    : client(client), key(std::move(key)), call(std::move(given)), on_ready([this](std::uint64_t size) { length = size; }) {
  call->request.pieces = &buffer;
  call->request.ready = &on_ready;
  if (!client.start(*call)) finish();
}

S3Download::~S3Download() = default;

template <typename Enough>
void S3Download::drive(const Enough& enough) {
  while (!ended) {
    if (!call->run()) {
      finish();
      return;
    }
    if (enough()) return;
    // A piece goes out once no more bytes are ready at once, or, while it is
    // small, once none came within a poll.
    const bool ready = call->wait(buffer.size() >= min_piece ? 0 : poll_slice_ms);
    if (!ready && !buffer.empty()) return;
  }
}

void S3Download::finish() {
  ended = true;
  const S3Client::Reply& reply = call->reply;
  const bool answered = reply.code == CURLE_OK && reply.status == call->request.sink_status;
  whole = answered && length && reply.received == *length;
  if (whole) return;
  // A missing bucket is a broken setting, not a missing object.
  missing = reply.code == CURLE_OK && !length && reply.status == status_not_found &&
            xml_element(reply.body, "Code") != "NoSuchBucket";
  if (missing) return;
  if (answered && !length) {
    utils::print_error("S3 GET of " + client.settings.access.bucket + "/" + key + " answered without a Content-Length");
  } else {
    client.report(call->request.operation, key, reply);
  }
}

Lookup S3Download::begin(std::uint64_t& size) {
  drive([this] { return length.has_value(); });
  if (length) {
    size = *length;
    return Lookup::found;
  }
  return missing ? Lookup::missing : Lookup::failed;
}

bool S3Download::next(std::string& piece) {
  if (!ended) curl_easy_pause(call->handle->easy, CURLPAUSE_CONT);
  drive([this] { return buffer.size() >= piece_limit; });
  // Paused between calls: a reader that takes its time is no stalled store.
  if (!ended) curl_easy_pause(call->handle->easy, CURLPAUSE_RECV);
  if (buffer.empty()) return false;
  piece.append(buffer);
  buffer.clear();
  return true;
}

S3Settings s3_settings(const SharedObjectSettings& shared) {
  S3Settings settings;
  settings.access = shared;
  return settings;
}

bool S3Client::list(const ListSink& sink) {
  constexpr std::size_t page_keys = 1000;
  std::string token;
  std::vector<ListedObject> page;
  do {
    if (!list_page(token, page_keys, page)) return false;
    if (!sink(page)) return true;
  } while (!token.empty());
  return true;
}

bool S3Client::list_page(std::string& token, std::size_t max_keys, std::vector<ListedObject>& page) {
  page.clear();
  // The query is already in the canonical order and encoding that the
  // signature covers.
  std::string query = "?";
  if (!token.empty()) query += "continuation-token=" + utils::percent_encode(token, "-_.~") + "&";
  query += "list-type=2&max-keys=" + std::to_string(max_keys == 0 ? 1 : max_keys);
  std::string body;
  const S3Sink collect = [&body](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  };
  Request request;
  request.operation = "LIST";
  request.url = settings.access.endpoint + "/" + encode_path(settings.access.bucket) + query;
  request.sink = &collect;
  request.sink_status = status_ok;
  request.bounded = true;
  Reply reply;
  if (!perform(request, reply) || reply.status != status_ok) {
    report(request.operation, "", reply);
    return false;
  }
  for (const std::string& contents : xml_elements(body, "Contents")) {
    ListedObject object;
    object.key = xml_text(xml_element(contents, "Key"));
    parse_size(xml_element(contents, "Size"), object.size);
    page.push_back(std::move(object));
  }
  token = xml_element(body, "IsTruncated") == "true" ? xml_text(xml_element(body, "NextContinuationToken")) : "";
  return true;
}

}  // namespace crateward
