// The object index: one SQLite file mapping each label:tag key to the hash
// text of its object file and its metadata document.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;

namespace crateward {

struct dbEntry {
  std::string label_tag;
  std::string hash;
  nlohmann::json metadata;
};

// One connection shared by every thread: SQLite's serialized mode holds the
// connection's mutex for each call, and every operation prepares and
// finalizes its own statement. Operations answer false on a database failure
// and print nothing; only the JSON library's errors leave them as exceptions.
class Database {
 public:
  // Opens or creates the file and brings its schema to version 1. Throws
  // std::runtime_error saying what failed.
  explicit Database(const std::filesystem::path& path);
  ~Database();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool insert(const dbEntry& entry);
  bool remove(const std::string& label_tag);
  // True with `entry` filled when the key is stored; false leaves it alone.
  bool get(const std::string& label_tag, dbEntry& entry);
  bool update(const std::string& label_tag, const dbEntry& entry);
  // Replaces `entries` with every row; false only when the query cannot be
  // prepared.
  bool list(std::vector<dbEntry>& entries);
  bool update_or_insert(const dbEntry& entry);
  // True when the index answers a trivial read of its table; false when it
  // cannot be read (locked, damaged, gone).
  bool ping();

 private:
  bool createVersionTable();
  bool getVersion(int& version);
  bool setVersion(int version);
  bool migrate(int from_version, int to_version);
  void createObjectsTable();

  std::filesystem::path db_path;
  sqlite3* db = nullptr;
};

}  // namespace crateward
