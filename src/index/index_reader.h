// A read-only reader of the SQLite index, for the store check beside a
// running service: every row, read by a name below a folder's descriptor so
// that neither a swapped folder nor a link can redirect it, and without
// leaving files behind beside an index no process has open.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "index/index_row.h"

namespace crateward {

// Reads every row of the index file `name` below the open folder `folder`.
// False with `error` set when the file cannot be opened or read, or is a
// link or no regular file.
bool read_index_rows_below(int folder, const std::string& name, std::vector<IndexRow>& rows, std::string& error);

// The same for the index file at `path`.
bool read_index_rows(const std::filesystem::path& path, std::vector<IndexRow>& rows, std::string& error);

}  // namespace crateward
