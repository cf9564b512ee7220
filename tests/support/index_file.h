// Index files written and damaged from outside, as another tool or a failing
// disk would: SQL run on a connection of its own, rows written straight in
// (damaged documents, many keys at once, changed upload times), pages
// overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace crateward::testing {

// Runs `sql` on a fresh connection to the file (created when missing).
// Throws std::runtime_error with the database's message when it fails.
void run_index_sql(const std::filesystem::path& index, const std::string& sql);

// Overwrites `count` pages of 4096 bytes from page `first` (counted from 1)
// with bytes that no SQLite page holds.
void damage_index_pages(const std::filesystem::path& index, int first, int count);

// An index of version 1 with one row, ("a:b", the hash of "abc", "{}"), laid
// out in pages of 4096 bytes: 1 the schema, 2 version_info, 3 objects, 4 the
// key index of objects.
void write_small_index(const std::filesystem::path& index);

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
