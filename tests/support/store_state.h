// What a running server's store holds, seen from outside: the listing of
// /dir, the entries of the store directory, and the checks that the store
// and the index agree (object files hashed by xxhsum) and that the server's
// TMPDIR stays empty.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server_process.h"

namespace crateward::testing {

bool all_digits(const std::string& text);

// The listing of /dir, key by key. `ok` is false when the listing could not
// be read or a line is not "key,hash text".
struct Listing {
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> rows;
  std::map<std::string, std::string> hashes;
};

Listing read_listing(const ServerProcess& server);

// Whether a store entry belongs to the index (the database file and the
// journal files SQLite keeps beside it).
bool is_index_file(const std::string& name);

bool is_upload_file(const std::string& name);

// Everything that is wrong with the store, one line each: a listing that
// cannot be read, a key whose object file is missing or does not hash to
// the key's hash, an object file whose bytes do not hash to its name (a
// partial object), an upload file left behind (unless allowed), or any other
// entry. Empty when store and index agree.
std::vector<std::string> store_problems(const ServerProcess& server, bool allow_upload_files = false);

// The names in the server's own TMPDIR, where the service itself writes nothing.
std::vector<std::string> tmp_entries(const ServerProcess& server);

}  // namespace crateward::testing
