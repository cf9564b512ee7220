#include "store/s3_objects.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "store/object_cache.h"
#include "util/digest.h"
#include "util/hash.h"
#include "util/string_utils.h"

namespace crateward {

namespace {

// The reads of one answer's body: a whole-object download begun before the
// answer was made (its head told the length), used for the whole body, and
// ranged downloads begun when a range is sent. Each runs only while the
// answer asks for its next piece, on the thread that asks. Used by one
// connection at a time.
struct BodyReads {
  BodyReads(S3Client& client, std::string key, std::uint64_t size) : client(client), key(std::move(key)), size(size) {}

  // The whole download, copied into `fill` on the way; the copy is put in
  // place once the last byte arrived, and dropped when the body is cut.
  static PieceReader copied(std::shared_ptr<S3Download> read, std::shared_ptr<CacheFill> fill) {
    return [read, fill](std::string& piece) {
      const std::size_t before = piece.size();
      const bool more = read->next(piece);
      if (fill) {
        fill->append(piece.data() + before, piece.size() - before);
        // The answer takes no more pieces once it has its length.
        if (fill->whole()) fill->commit();
      }
      return more;
    };
  }

  PieceReader open(std::uint64_t first, std::uint64_t last) {
    const bool whole = first == 0 && last + 1 == size;
    if (whole && begun) return copied(std::move(begun), std::move(fill));
    // A range: the whole download would move bytes nobody asked for.
    begun.reset();
    fill.reset();
    std::optional<ByteRange> range;
    if (!whole) range = ByteRange{first, last};
    std::shared_ptr<S3Download> read = client.download(key, range);
    std::uint64_t length = 0;
    if (read->begin(length) != Lookup::found || length != last - first + 1) {
      return [](std::string&) { return false; };
    }
    return [read](std::string& piece) { return read->next(piece); };
  }

  S3Client& client;
  std::string key;
  std::uint64_t size;
  std::shared_ptr<S3Download> begun;
  std::shared_ptr<CacheFill> fill;  // for the begun download, when it is cached
};

class S3Objects final : public Objects {
 public:
  S3Objects(S3Settings settings, std::optional<CacheSettings> cached)
      : bucket(settings.access.bucket), client(std::move(settings)) {
    if (cached) cache = std::make_unique<ObjectCache>(std::move(*cached));
  }

  Placement place(UploadFile& upload) override {
    const std::string key = hash_text(upload.hash());
    const ObjectFacts facts{upload.size(), sha256_file(upload.path())};
    if (facts.sha256.empty()) return Placement::settled(PlaceOutcome::failed);
    // An object removed between the refused store and the look at it gets
    // one more try.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const S3Put put = client.put_new(key, upload.path(), facts);
      if (put == S3Put::stored) {
        if (cache) cache->add_file(key, upload.path(), upload.size());
        return Placement::settled(PlaceOutcome::stored);
      }
      if (put == S3Put::failed) return Placement::settled(PlaceOutcome::failed);
      ObjectFacts stored;
      const Lookup there = client.head(key, stored);
      if (there == Lookup::failed) return Placement::settled(PlaceOutcome::failed);
      if (there == Lookup::missing) continue;
      if (stored.size == facts.size && stored.sha256 == facts.sha256) {
        if (cache) cache->add_file(key, upload.path(), upload.size());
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

  ObjectSource open_kept_copy(const std::string& hash_text) override {
    if (!cache || hash_text.size() > max_object_name) return ObjectSource{};
    return cache->open(hash_text);
  }

  ObjectSource open(const std::string& hash_text, const ReadIntent& intent) override {
    ObjectSource source;
    if (hash_text.size() > max_object_name) return source;
    ObjectSource copy = open_kept_copy(hash_text);
    if (copy.opened == Lookup::found) return copy;
    std::shared_ptr<S3Download> begun;
    std::uint64_t size = 0;
    // A conditional GET most often ends as 304, without a body.
    if (intent.body && !intent.ranged && !intent.conditional) {
      // One request: the GET's head gives the length the answer needs.
      begun = client.download(hash_text, std::nullopt);
      const Lookup found = begun->begin(size);
      if (found != Lookup::found) {
        source.opened = found;
        return source;
      }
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
    if (begun && cache) reads->fill = cache->fill(hash_text, size);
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
  std::unique_ptr<ObjectCache> cache;
};

}  // namespace

std::unique_ptr<Objects> s3_objects(S3Settings settings, std::optional<CacheSettings> cache) {
  return std::make_unique<S3Objects>(std::move(settings), std::move(cache));
}

}  // namespace crateward
