// Objects in an S3-compatible store: path-style requests to one bucket,
// signed with AWS Signature Version 4, for storing object files by name
// without ever replacing one, reading them back whole or by range, and
// asking what was recorded about them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/s3_settings.h"
#include "util/byte_range.h"
#include "util/lookup.h"

namespace crateward {

struct S3Settings {
  SharedObjectSettings access;  // requests go to endpoint/bucket/key
  // Larger objects are sent in parts of part_size bytes (the store's own
  // limit for one request is 5 GiB; parts below 5 MiB are refused).
  std::uint64_t multipart_threshold = std::uint64_t{5} << 30;
  std::uint64_t part_size = std::uint64_t{64} << 20;
  // The deadline of every call: connecting, a transfer that moves less
  // than a KiB a second for this long, and the whole of a call that moves
  // no large body (HEAD, DELETE, small PUT, starting a multipart upload, a
  // listing page). A download goes on as long as its bytes keep coming;
  // joining a multipart upload gets ten deadlines as a whole.
  long timeout_ms = 3000;
  // Connections kept open for reuse.
  std::size_t connections = 16;
};

// The settings of the configuration's "objects" member, with the defaults.
S3Settings s3_settings(const SharedObjectSettings& shared);

// What is recorded with an object when it is stored, and read back by head():
// its size and the SHA-256 of its content as 64 lowercase hex digits.
struct ObjectFacts {
  std::uint64_t size = 0;
  std::string sha256;
};

enum class S3Put { stored, exists, failed };

// One object of a listing.
struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
};
// Receives a listing's objects a page at a time; false stops the listing.
using ListSink = std::function<bool(const std::vector<ListedObject>& page)>;

// Receives a GET's body piece by piece; false stops the transfer.
using S3Sink = std::function<bool(const char* data, std::size_t size)>;
// Told a GET's length once the answer's head shows the object is there,
// before any byte of its body.
using S3Ready = std::function<void(std::uint64_t length)>;

class S3Download;

// Thread-safe: requests from many threads run side by side, each on a
// connection of its own that is kept open and reused by later requests.
// Every failure prints one line on standard error naming the request, the
// bucket, the key and what the store or the network answered, never a key
// of the credentials.
class S3Client {
 public:
  explicit S3Client(S3Settings settings);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Stores `file` under `key` unless an object of that name exists
  // (If-None-Match: *), recording `facts`: stored, exists (the object there
  // was left untouched) or failed. Above the multipart threshold the object
  // is sent in parts; a store that does not honour the condition when the
  // parts are joined is checked before and after, so `exists` is also the
  // answer when another writer's object under the same name ended up there.
  // failed when facts.size is not the file's size or the checksum holds
  // anything but letters and digits.
  S3Put put_new(const std::string& key, const std::filesystem::path& file, const ObjectFacts& facts);

  // The object's size and recorded checksum (empty when none was recorded).
  Lookup head(const std::string& key, ObjectFacts& facts);

  // Streams the object, or only `range` of it, into `sink`. A sink that
  // stops the transfer gets failed, with no line printed.
  Lookup get(const std::string& key, const std::optional<ByteRange>& range, const S3Sink& sink,
               const S3Ready& ready = {});

  // Begins a GET of the object (or of `range` of it) that is moved forward
  // only by the calls of its caller, on the caller's thread; see S3Download.
  std::unique_ptr<S3Download> download(const std::string& key, const std::optional<ByteRange>& range);

  // True when the bucket answers a HEAD.
  bool ping();

  // Every object of the bucket in key order, in pages of up to 1000. True
  // when all were delivered or the sink stopped.
  bool list(const ListSink& sink);

  // One page of up to `max_keys` objects, in UTF-8 byte order of the keys:
  // the first when `token` is empty, else the one `token` continues to.
  // `token` becomes the next page's, empty after the last page. False (one
  // line printed) when the page could not be had.
  bool list_page(std::string& token, std::size_t max_keys, std::vector<ListedObject>& page);

 private:
  friend class S3Download;
  class HandlePool;
  struct Handle;
  struct Request;
  struct Reply;
  struct Call;

  bool start(Call& call);
  bool perform(Request& request, Reply& reply);
  S3Put put_single(const std::string& key, int fd, const ObjectFacts& facts);
  S3Put put_multipart(const std::string& key, int fd, const ObjectFacts& facts);
  bool upload_parts(const std::string& key, const std::string& upload_id, int fd,
                    std::uint64_t size, std::string& parts_xml);
  void abort_multipart(const std::string& key, const std::string& upload_id);
  std::string object_url(const std::string& key) const;
  void report(const std::string& operation, const std::string& key, const Reply& reply) const;

  S3Settings settings;
  std::string signing;  // "aws:amz:REGION:s3"
  std::unique_ptr<HandlePool> handles;
};

// One GET in progress. Nothing runs between calls: each call drives the
// transfer on the calling thread, within the client's deadline, and the
// transfer is paused in between (a slow reader never trips the deadline).
// Used by one thread at a time; destroying it stops the transfer. The
// client must outlive it.
class S3Download {
 public:
  ~S3Download();
  S3Download(const S3Download&) = delete;
  S3Download& operator=(const S3Download&) = delete;

  // Waits for the answer's head: found with the length of the body, missing
  // when there is no such object, failed (with one line printed) otherwise.
  Lookup begin(std::uint64_t& length);
  // Appends the next piece of the body to `piece` (waiting for it); false
  // once the body ended, or the transfer failed (one line printed) with
  // nothing more to give.
  bool next(std::string& piece);

 private:
  friend class S3Client;
  S3Download(S3Client& client, std::string key, std::unique_ptr<S3Client::Call> call);
  // Drives the transfer until `enough` holds or it ended.
  template <typename Enough>
  void drive(const Enough& enough);
  void finish();

  S3Client& client;
  std::string key;
  std::unique_ptr<S3Client::Call> call;
  std::string buffer;  // what arrived and was not given yet
  std::optional<std::uint64_t> length;
  S3Ready on_ready;
  bool ended = false;
  bool whole = false;
  bool missing = false;
};

}  // namespace crateward
