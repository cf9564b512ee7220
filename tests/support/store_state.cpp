/*
 * Checks that the server's listing and the files in its store agree. An object file is named by
 * the decimal hash of its contents, so every key must lead to such a file and every such file must
 * hash to its own name. store_problems() gets the listing over HTTP, so the server has to be
 * running, reads the directory itself, and has xxhsum compute the hashes. It returns one sentence
 * per problem, and an empty list means that both sides match.
 */
#include "store_state.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "printable.h"
#include "xxhsum.h"

namespace crateward::testing {

namespace fs = std::filesystem;

namespace {

// The decimal digest of each regular file among `names` in the store, by
// xxhsum; a name that is no regular file is left out. Nullopt when xxhsum
// failed.
std::optional<std::map<std::string, std::string>> object_hashes(const ServerProcess& server,
                                                                const std::vector<std::string>& names) {
  std::vector<std::string> files;
  std::vector<fs::path> paths;
  for (const std::string& name : names) {
    std::error_code error;
    if (!fs::is_regular_file(server.store() / name, error)) continue;
    files.push_back(name);
    paths.push_back(server.store() / name);
  }
  const std::optional<std::vector<std::uint64_t>> digests = xxhsum_digests(paths);
  if (!digests) return std::nullopt;
  std::map<std::string, std::string> hashes;
  // files and paths grow together, so the digest at position i belongs to files[i].
  for (std::size_t i = 0; i < files.size(); ++i) hashes[files[i]] = std::to_string((*digests)[i]);
  return hashes;
}

}  // namespace

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

Listing read_listing(const ServerProcess& server) {
  Listing listing;
  HttpResponse res = server.get("/dir");
  if (res.status != 200 || !res.ok) return listing;
  listing.ok = true;
  std::size_t start = 0;
  while (start < res.body.size()) {
    std::size_t end = res.body.find('\n', start);
    // Each row must end in a newline; a last line without one means a cut-off listing.
    if (end == std::string::npos) {
      listing.ok = false;
      break;
    }
    const std::string line = res.body.substr(start, end - start);
    // Splits at the last comma because a key may contain commas: "a,b,42" is key "a,b" with hash
    // 42.
    const std::size_t comma = line.rfind(',');
    if (comma == std::string::npos || !all_digits(line.substr(comma + 1))) listing.ok = false;
    // A row with a bad hash is kept although ok is now false, so that store_problems() can name
    // its key.
    if (comma != std::string::npos) {
      listing.rows.emplace_back(line.substr(0, comma), line.substr(comma + 1));
      listing.hashes[line.substr(0, comma)] = line.substr(comma + 1);
    }
    start = end + 1;
  }
  return listing;
}

// The prefix also covers files that SQLite keeps beside the database, such as index.db-wal.
bool is_index_file(const std::string& name) { return name.rfind("index.db", 0) == 0; }

bool is_upload_file(const std::string& name) { return name.rfind("temp_", 0) == 0 && all_digits(name.substr(5)); }

std::vector<std::string> store_problems(const ServerProcess& server, bool allow_upload_files) {
  std::vector<std::string> problems;
  const Listing listing = read_listing(server);
  if (!listing.ok) problems.push_back("the listing cannot be read or parsed");
  std::vector<std::string> objects;  // every name an object file may have
  for (const auto& [key, hash] : listing.rows) {
    if (all_digits(hash)) objects.push_back(hash);
  }
  std::vector<std::string> entries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(server.store(), error)) {
    const std::string name = entry.path().filename().string();
    entries.push_back(name);
    if (all_digits(name)) objects.push_back(name);
  }
  if (error) problems.push_back("the store cannot be listed: " + error.message());
  // A hash usually arrives twice, from the listing and from the directory, and several keys may
  // share one; removing duplicates has each file hashed once.
  std::sort(objects.begin(), objects.end());
  objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
  const std::optional<std::map<std::string, std::string>> content_hash = object_hashes(server, objects);
  if (!content_hash) {
    problems.push_back("xxhsum could not hash the object files");
    // Stops here, since without hashes each object would be reported as missing or wrong.
    return problems;
  }
  // An empty result means that no regular file has that name; a real digest has at least one
  // digit.
  auto hash_of = [&](const std::string& name) {
    auto it = content_hash->find(name);
    return it == content_hash->end() ? std::string() : it->second;
  };
  for (const auto& [key, hash] : listing.rows) {
    if (!all_digits(hash)) {
      problems.push_back("key " + printable(key) + " has hash " + printable(hash));
      continue;
    }
    const std::string actual = hash_of(hash);
    if (actual.empty()) problems.push_back("key " + printable(key) + ": no object file " + hash);
    // Compared as text, so a name with leading zeros does not match: a file called 007 never
    // equals a digest of 7.
    if (!actual.empty() && actual != hash) {
      problems.push_back("key " + printable(key) + ": object file " + hash + " hashes to " + actual);
    }
  }
  // The opposite direction: finds files that no key refers to but whose contents are wrong, and
  // entries that do not belong in a store. An intact object without a key is not a problem.
  for (const std::string& name : entries) {
    if (is_index_file(name) || is_store_bookkeeping(name)) continue;
    if (is_upload_file(name)) {
      if (!allow_upload_files) problems.push_back("upload file left behind: " + name);
      continue;
    }
    if (!all_digits(name)) {
      problems.push_back("unexpected entry in the store: " + printable(name));
      continue;
    }
    const std::string actual = hash_of(name);
    // A directory with an all-digit name ends up here too, with an empty actual hash.
    if (actual != name) problems.push_back("object file " + name + " holds bytes hashing to " + actual);
  }
  return problems;
}

// A directory that cannot be opened gives an empty list, just like an empty one.
std::vector<std::string> tmp_entries(const ServerProcess& server) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(server.tmp(), error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace crateward::testing
