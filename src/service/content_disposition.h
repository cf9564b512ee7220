// The Content-Disposition of a download under its own name: an attachment
// with a plain ASCII filename and, for other names, the UTF-8 filename*
// parameter beside it.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace crateward {

// The name to save a file as: what follows the last "/" or "\", with every
// control character and every byte that is not part of valid UTF-8 replaced
// by "_". nullopt when nothing usable is left ("", "." or "..").
std::optional<std::string> download_file_name(const std::string& name);

// The header value for a name, nullopt when download_file_name has none:
//   attachment; filename="ASCII"
// with quotes and backslashes escaped and every non-ASCII character replaced
// by "_", followed for a non-ASCII name by
//   ; filename*=UTF-8''PERCENT-ENCODED
std::optional<std::string> content_disposition(const std::string& name);

// The header value for a key whose metadata document names the uploaded
// file ("original_filename"). nullopt when there is no such string member,
// also when the document is damaged (not an object, a member of another
// type), so that the download goes ahead without the header.
std::optional<std::string> download_disposition(const nlohmann::json& metadata);

// The same from the document's stored text, which is parsed only when it
// may name the file: a member's name in JSON text is written as it is or
// with \u escapes, so a text with neither has no such member. Most keys
// have no name, and parsing their whole document took 1.6 % of the
// service's time at small GETs by key.
std::optional<std::string> download_disposition(const std::string& metadata_text);

}  // namespace crateward
