// Rows written straight into a store's index file, as another tool might:
// damaged documents, many keys at once, changed upload times.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace crateward::testing {

struct IndexRow {
  std::string key, hash, metadata;  // metadata: the document's text, as stored
};

// Inserts or replaces the rows in one transaction; false on any failure.
bool write_index_rows(const std::filesystem::path& index, const std::vector<IndexRow>& rows);

// Sets "file_modification_time" in the key's document; false unless exactly
// one row changed.
bool set_index_upload_time(const std::filesystem::path& index, const std::string& key,
                           std::int64_t seconds);

// Every key in SQLite's own byte order (COLLATE BINARY).
std::vector<std::string> index_keys_in_order(const std::filesystem::path& index);

}  // namespace crateward::testing
