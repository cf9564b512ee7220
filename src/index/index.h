// What the service asks of its object index, whichever keeps it: the SQLite
// file in the store directory, or PostgreSQL shared by several processes.
// The one is chosen at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/index_row.h"
#include "index/write_condition.h"
#include "util/lookup.h"

namespace crateward {

// The metadata document as every index stores it and /meta sends it:
// compact, members in key order, raw UTF-8. Invalid UTF-8 throws the JSON
// library's type_error.
inline std::string metadata_text(const nlohmann::json& metadata) {
  return metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// One snapshot of every key with its hash, ordered by key: the lines
// "key,hash\n", handed out in pieces and never held whole. `next` appends
// the next lines, at least one and about `limit` bytes, to `piece`; it
// answers false once no line is left, or when the read failed (one line was
// then printed). It holds what it reads from until it is destroyed, which
// must come before the index goes.
struct KeyListing {
  std::uint64_t size = 0;  // of all lines, exactly
  std::function<bool(std::string& piece, std::size_t limit)> next;
};

class Index {
 public:
  virtual ~Index() = default;

  // The key's hash text, without reading the metadata.
  virtual Lookup get_hash(const std::string& label_tag, std::string& hash) = 0;
  // The key's hash text and its metadata document as stored, unparsed.
  virtual Lookup get_hash_and_metadata(const std::string& label_tag, std::string& hash,
                                       std::string& metadata) = 0;
  // Creates the key's row or replaces it whole when `condition` holds for
  // the row as it is inside the transaction that writes it: of writes to one
  // key, the last to commit wins, and a condition sees every write committed
  // before it. A refused write changes nothing and fails alone, whatever
  // else commits with it. The row's metadata is the text metadata_text made.
  virtual WriteOutcome write_row(const IndexRow& row, const WriteCondition& condition) = 0;
  // The write without a condition: true once committed and durable.
  bool update_or_insert(const IndexRow& row) { return write_row(row, WriteCondition{}) == WriteOutcome::written; }
  // Replaces `rows` with at most `limit` rows whose keys follow `after`, in
  // key order. False when the read failed.
  virtual bool page(const std::string& after, std::size_t limit, std::vector<IndexRow>& rows) = 0;
  // Every key and hash as one snapshot; nothing when it cannot be read.
  virtual std::optional<KeyListing> list_keys() = 0;
  // True when the index answers a trivial read.
  virtual bool ping() = 0;
};

}  // namespace crateward
