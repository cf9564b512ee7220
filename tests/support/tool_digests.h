// Expected SHA digests of files from the machine's own tools (sha256sum,
// sha512sum, openssl dgst with base64), independently of the service's
// digest code.
#pragma once

#include <filesystem>
#include <string>

namespace crateward::testing {

// The hexadecimal digest that `tool` ("sha256sum", "sha512sum") prints for
// the file; empty when the tool failed.
std::string tool_hex_digest(const std::string& tool, const std::filesystem::path& file);

// The file's digest as Content-Digest writes it, the raw digest in base64,
// from `openssl dgst -ALGORITHM -binary` and `base64`; `algorithm` is
// "sha256" or "sha512". Empty when a tool failed.
std::string openssl_base64_digest(const std::string& algorithm, const std::filesystem::path& file);

}  // namespace crateward::testing
