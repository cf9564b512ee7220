// The archive content hash of a gzip-compressed tar file: one value over the
// contents of the regular files the archive would unpack to, independent of
// compression, tar headers and member order. Computed from the stream;
// nothing is written to disk.
#pragma once

#include <cstdint>
#include <string>

namespace crateward {

// Reads the archive once and decides, member by member, what unpacking it
// with tar into an empty directory would leave at each path: a leading "/"
// is dropped, members with a ".." component are skipped, a later member
// replaces an earlier one, a hard link has its target's content, and a
// symbolic link counts with the regular file it resolves to inside the
// archive (links leading outside, to a directory, to a special file or
// nowhere count with nothing). The result is the XXH64 digest (seed 0) of
// the 8-byte little-endian XXH64 hashes of those files' contents, in
// byte-wise order of their paths.
//
// 0, with one line on standard error, when the file cannot be opened, is not
// intact gzip data (one or more members, each with a matching CRC and
// length, followed by nothing but zeros) holding a tar archive, cannot be
// read to its end, or unpacks to more than max(1 GiB, 1000 times its own
// size) or to more than 2^18 entries. As for tar, intact data shorter than
// one 512-byte tar block is an empty archive. Memory stays bounded; safe to
// call from several threads.
std::uint64_t get_hash_from_tgz(const std::string& path);

}  // namespace crateward
