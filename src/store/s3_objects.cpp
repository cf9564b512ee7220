#include "store/s3_objects.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "util/digest.h"
#include "util/hash.h"
#include "util/string_utils.h"

namespace crateward {

namespace {

// How much of a download is held between the store and the client.
constexpr std::size_t read_ahead_limit = 1024 * 1024;

// One GET from the store, read by a thread of its own into a bounded
// buffer and taken from it piece by piece. Destroying it stops the
// transfer.
class RemoteRead {
 public:
  RemoteRead(S3Client& client, std::string key, std::optional<ByteRange> range)
      : reader([this, &client, key = std::move(key), range] { run(client, key, range); }) {}

  ~RemoteRead() {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
    }
    changed.notify_all();
    reader.join();
  }
  RemoteRead(const RemoteRead&) = delete;
  RemoteRead& operator=(const RemoteRead&) = delete;

  // Waits for the answer's head: the object's length when it is there;
  // nothing when it is missing or the request failed (see result()).
  std::optional<std::uint64_t> length() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return known_length || done; });
    return known_length;
  }
  Lookup result() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return done; });
    return outcome;
  }

  // Appends what arrived (waiting for something); false once the transfer
  // ended, or failed with nothing more to give.
  bool next(std::string& piece) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !buffer.empty() || done; });
    if (buffer.empty()) return false;
    piece.append(buffer);
    buffer.clear();
    lock.unlock();
    changed.notify_all();
    return true;
  }

 private:
  void run(S3Client& client, const std::string& key, const std::optional<ByteRange>& range) {
    const S3Sink sink = [this](const char* data, std::size_t size) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return buffer.size() < read_ahead_limit || cancelled; });
      if (cancelled) return false;
      buffer.append(data, size);
      lock.unlock();
      changed.notify_all();
      return true;
    };
    const S3Ready ready = [this](std::uint64_t size) {
      {
        std::lock_guard lock(mutex);
        known_length = size;
      }
      changed.notify_all();
    };
    const Lookup got = client.get(key, range, sink, ready);
    {
      std::lock_guard lock(mutex);
      outcome = got;
      done = true;
    }
    changed.notify_all();
  }

  // mutex guards the five fields below; `changed` tells of a change to any.
  std::mutex mutex;
  std::condition_variable changed;
  std::string buffer;
  std::optional<std::uint64_t> known_length;
  Lookup outcome = Lookup::failed;
  bool done = false;
  bool cancelled = false;
  std::thread reader;  // last: it starts once the rest is ready
};

// The reads of one answer's body: a whole-object read begun before the
// answer was made (its head told the length), used for the whole body, and
// ranged reads begun when a range is sent. Used by one connection at a time.
struct BodyReads {
  BodyReads(S3Client& client, std::string key, std::uint64_t size) : client(client), key(std::move(key)), size(size) {}

  PieceReader open(std::uint64_t first, std::uint64_t last) {
    std::shared_ptr<RemoteRead> read;
    if (first == 0 && last + 1 == size && begun) {
      read = std::move(begun);
    } else {
      // A range: the whole read would move bytes nobody asked for.
      begun.reset();
      std::optional<ByteRange> range;
      if (first != 0 || last + 1 != size) range = ByteRange{first, last};
      read = std::make_shared<RemoteRead>(client, key, range);
    }
    return [read](std::string& piece) { return read->next(piece); };
  }

  S3Client& client;
  std::string key;
  std::uint64_t size;
  std::shared_ptr<RemoteRead> begun;
};

class S3Objects final : public Objects {
 public:
  explicit S3Objects(S3Settings settings) : bucket(settings.access.bucket), client(std::move(settings)) {}

  Placement place(UploadFile& upload) override {
    const std::string key = hash_text(upload.hash());
    const ObjectFacts facts{upload.size(), sha256_file(upload.path())};
    if (facts.sha256.empty()) return Placement::settled(PlaceOutcome::failed);
    // An object removed between the refused store and the look at it gets
    // one more try.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const S3Put put = client.put_new(key, upload.path(), facts);
      if (put == S3Put::stored) return Placement::settled(PlaceOutcome::stored);
      if (put == S3Put::failed) return Placement::settled(PlaceOutcome::failed);
      ObjectFacts stored;
      const Lookup there = client.head(key, stored);
      if (there == Lookup::failed) return Placement::settled(PlaceOutcome::failed);
      if (there == Lookup::missing) continue;
      if (stored.size == facts.size && stored.sha256 == facts.sha256) {
        return Placement::settled(PlaceOutcome::already_present);
      }
      utils::print_error("Content hash collision: " + key + " is stored in bucket " + utils::quoted(bucket) +
                         " with different bytes; upload refused");
      return Placement::settled(PlaceOutcome::collision);
    }
    utils::print_error("Failed to store object " + key + " in bucket " + utils::quoted(bucket) +
                       ": it was refused as present but is not there");
    return Placement::settled(PlaceOutcome::failed);
  }

  ObjectSource open(const std::string& hash_text, const ReadIntent& intent) override {
    ObjectSource source;
    if (hash_text.size() > max_object_name) return source;
    std::shared_ptr<RemoteRead> begun;
    std::uint64_t size = 0;
    // A conditional GET most often ends as 304, without a body.
    if (intent.body && !intent.ranged && !intent.conditional) {
      // One request: the GET's head gives the length the answer needs.
      begun = std::make_shared<RemoteRead>(client, hash_text, std::nullopt);
      const std::optional<std::uint64_t> length = begun->length();
      if (!length) {
        const Lookup found = begun->result();
        if (found == Lookup::missing) return source;
        if (found == Lookup::found) {
          utils::print_error("S3 GET of " + bucket + "/" + hash_text + " answered without a Content-Length");
        }
        source.opened = Lookup::failed;
        return source;
      }
      size = *length;
    } else {
      ObjectFacts facts;
      const Lookup found = client.head(hash_text, facts);
      if (found == Lookup::missing) return source;
      if (found == Lookup::failed) {
        source.opened = Lookup::failed;
        return source;
      }
      size = facts.size;
    }
    auto reads = std::make_shared<BodyReads>(client, hash_text, size);
    reads->begun = std::move(begun);
    source.opened = Lookup::found;
    source.size = size;
    source.ranges = [reads](std::uint64_t first, std::uint64_t last) { return reads->open(first, last); };
    return source;
  }

  bool ping() override { return client.ping(); }

 private:
  std::string bucket;
  S3Client client;
};

}  // namespace

std::unique_ptr<Objects> s3_objects(S3Settings settings) { return std::make_unique<S3Objects>(std::move(settings)); }

}  // namespace crateward
