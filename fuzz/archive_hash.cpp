// The archive content hash over any bytes. The first input byte picks how
// the rest is used: as the file itself (gzip framing, damage, trailing
// bytes), or as the tar data, compressed here (the tar semantics: repeated
// members, links, "..", limits). The hash is a value or 0, always the same
// for the same file, and for tar data the same whatever the compression:
// another level, or the data split into two gzip members.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/archive_hash.h"
#include "fuzz_support.h"

namespace {

using namespace crateward;
using crateward::fuzz::CapturedErrors;
using crateward::fuzz::MemoryFile;
using crateward::fuzz::require;

// One gzip member holding `bytes`, at compression `level`.
std::string gzip(std::string_view bytes, int level) {
  z_stream stream{};
  require(deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflate starts");
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  require(deflate(&stream, Z_FINISH) == Z_STREAM_END, "deflate finishes");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::uint64_t hash_of(const std::string& file_bytes, std::string& errors) {
  const MemoryFile file(file_bytes);
  CapturedErrors captured;
  const std::uint64_t hash = get_hash_from_tgz(file.path());
  errors = captured.str();
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool raw = (data[0] & 1) == 0;
  const std::string file = raw ? std::string(rest) : gzip(rest, 6);

  std::string errors, again_errors;
  const std::uint64_t hash = hash_of(file, errors);
  require(hash != 0 || !errors.empty(), "a refusal says why");
  require(hash == 0 || errors.empty(), "a hash comes without complaint", errors);
  require(errors.empty() || errors.find('\n') == errors.size() - 1, "a refusal is one line", errors);
  require(hash_of(file, again_errors) == hash, "the same file gives the same hash");
  if (raw) return 0;

  std::string ignored;
  require(hash_of(gzip(rest, 1), ignored) == hash, "the hash does not depend on the compression level");
  const std::size_t half = rest.size() / 2;
  require(hash_of(gzip(rest.substr(0, half), 9) + gzip(rest.substr(half), 0), ignored) == hash,
          "the hash does not depend on how the data is split into gzip members");
  return 0;
}
