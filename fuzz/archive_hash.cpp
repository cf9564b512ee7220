// The archive content hash over any bytes. The first input byte's lowest
// bit picks how the rest is used: as the file itself (gzip framing, damage,
// trailing bytes), or as the tar data, compressed here (the tar semantics:
// repeated members, links, "..", limits); its second bit has the target
// make the tar headers' checksums right first, its third has it write the
// tar data from a description of members (see members_from). The hash is a value or 0,
// always the same for the same file, and for tar data the same whatever the
// compression: another level, or the data split into two gzip members.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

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

// The tar data with the checksum of every header block made right, so that
// mutated headers reach the member semantics instead of failing the check.
// The headers are found as a reader finds them: each is followed by the
// blocks of its size (octal, bytes 124-135); a block of zeros is skipped.
std::string with_checksums(std::string tar) {
  constexpr std::size_t block = 512, checksum_at = 148, checksum_size = 8, size_at = 124, size_size = 12;
  for (std::size_t at = 0; at + block <= tar.size();) {
    char* header = tar.data() + at;
    if (std::string_view(header, block).find_first_not_of('\0') == std::string_view::npos) {
      at += block;
      continue;
    }
    std::memset(header + checksum_at, ' ', checksum_size);
    unsigned sum = 0;
    for (std::size_t i = 0; i < block; ++i) sum += static_cast<unsigned char>(header[i]);
    std::snprintf(header + checksum_at, checksum_size, "%06o", sum & 0777777);
    std::uint64_t size = 0;
    for (std::size_t i = size_at; i < size_at + size_size && header[i] >= '0' && header[i] <= '7'; ++i) {
      size = size * 8 + static_cast<std::uint64_t>(header[i] - '0');
    }
    if (size > tar.size()) break;
    at += block + (size + block - 1) / block * block;
  }
  return tar;
}

// A ustar archive of the members the bytes describe, each a type (file,
// hard link, symbolic link, directory, device), a name and a link target
// spelled from "a", "b", "/" and "." (so that "..", loops and chains come
// often) and, for a file, its content.
std::string members_from(std::string_view bytes) {
  constexpr std::size_t block = 512;
  FuzzedDataProvider input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const auto spelled = [&input](std::size_t most) {
    std::string text;
    for (char c : input.ConsumeRandomLengthString(most)) text += "ab/."[static_cast<unsigned char>(c) % 4];
    return text;
  };
  std::string tar;
  while (input.remaining_bytes() > 0) {
    static const char types[] = {'0', '1', '2', '5', '3'};
    const char type = types[input.ConsumeIntegralInRange<std::size_t>(0, sizeof(types) - 1)];
    const std::string name = spelled(99), link = type == '1' || type == '2' ? spelled(99) : "";
    const std::string content = type == '0' ? input.ConsumeRandomLengthString(256) : "";
    std::string header(block, '\0');
    std::memcpy(header.data(), name.data(), name.size());
    std::snprintf(header.data() + 100, 8, "%07o", type == '5' ? 0755 : 0644);
    std::snprintf(header.data() + 108, 8, "%07o", 0);
    std::snprintf(header.data() + 116, 8, "%07o", 0);
    std::snprintf(header.data() + 124, 12, "%011zo", content.size());
    std::snprintf(header.data() + 136, 12, "%011o", 0);
    header[156] = type;
    std::memcpy(header.data() + 157, link.data(), link.size());
    std::memcpy(header.data() + 257, "ustar\0" "00", 8);
    tar += header;
    tar += content;
    tar.append((block - content.size() % block) % block, '\0');
  }
  tar.append(2 * block, '\0');
  return with_checksums(tar);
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
  const std::string tar = (data[0] & 4)   ? members_from(rest)
                          : (data[0] & 2) ? with_checksums(std::string(rest))
                                          : std::string(rest);
  const std::string file = raw ? tar : gzip(tar, 6);

  std::string errors, again_errors;
  const std::uint64_t hash = hash_of(file, errors);
  require(hash != 0 || !errors.empty(), "a refusal says why");
  require(hash == 0 || errors.empty(), "a hash comes without complaint", errors);
  require(errors.empty() || errors.find('\n') == errors.size() - 1, "a refusal is one line", errors);
  require(hash_of(file, again_errors) == hash, "the same file gives the same hash");
  if (raw) return 0;

  std::string ignored;
  require(hash_of(gzip(tar, 1), ignored) == hash, "the hash does not depend on the compression level");
  const std::string_view data_view(tar);
  const std::size_t half = tar.size() / 2;
  require(hash_of(gzip(data_view.substr(0, half), 9) + gzip(data_view.substr(half), 0), ignored) == hash,
          "the hash does not depend on how the data is split into gzip members");
  return 0;
}
