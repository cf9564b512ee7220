/*
 * Checks the SHA-256 and SHA-512 code against standard vectors and against the system's own
 * checksum programs. A digest object takes its bytes through one or more update calls and is then
 * read once, with hex_digest or finish. The same message is fed whole and in pieces that do not
 * line up with the hash blocks, so bytes wrongly carried from one update to the next show as a
 * different digest. Whole files go through sha256_file, which answers a failure with an empty
 * string and a line on standard error.
 */
#include "util/digest.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch.h"
#include "tool_digests.h"

namespace crateward {
namespace {

using testing::ScratchDir;
using testing::tool_hex_digest;
using testing::write_file;

struct Vector {
  std::string message;
  const char* digest;
};

// The examples of FIPS 180-2 (appendix B) and the empty message.
const std::vector<Vector> standard_vectors = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(DigestTest, Sha256StandardVectorsInOnePieceAndInPieces) {
  for (const Vector& vector : standard_vectors) {
    SCOPED_TRACE(vector.message.substr(0, 60));
    Digest whole(DigestAlgorithm::sha256);
    ASSERT_TRUE(whole.update(vector.message.data(), vector.message.size()));
    EXPECT_EQ(whole.hex_digest(), vector.digest);

    Digest pieces(DigestAlgorithm::sha256);
    // Seven does not divide SHA-256's 64-byte block, so pieces straddle block boundaries. The
    // empty message gets no update call at all.
    for (std::size_t at = 0; at < vector.message.size(); at += 7) {
      ASSERT_TRUE(pieces.update(vector.message.data() + at, std::min<std::size_t>(7, vector.message.size() - at)));
    }
    EXPECT_EQ(pieces.hex_digest(), vector.digest);
  }
}

// The file is larger than one read; sha256sum gives the expected digest.
TEST(DigestTest, Sha256FileDigestMatchesSha256sum) {
  ScratchDir scratch;
  std::string bytes;
  for (std::size_t i = 0; bytes.size() < (3 << 20) + 5; ++i) bytes += std::to_string(i * 2654435761u) + "\n";
  write_file(scratch / "data", bytes);
  const std::string expected = tool_hex_digest("sha256sum", scratch / "data");
  // Stops here when the tool gave no digest; otherwise a failed sha256_file, which returns "",
  // could equal an empty expectation.
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(sha256_file(scratch / "data"), expected);
}

// sha512sum, fed the same bytes through a file, is the oracle; the bytes
// are fed to the digest in uneven pieces.
TEST(DigestTest, Sha512MatchesSha512sum) {
  ScratchDir scratch;
  for (const std::string& message : {std::string(), std::string("abc"), std::string(200001, 'q')}) {
    SCOPED_TRACE(message.size());
    write_file(scratch / "data", message);
    const std::string expected = tool_hex_digest("sha512sum", scratch / "data");
    ASSERT_EQ(expected.size(), 128u);
    Digest digest(DigestAlgorithm::sha512);
    // 200001 bytes make 48 pieces of 4099 and a last one of 3249; 4099 is odd, so the pieces drift
    // across SHA-512's 128-byte blocks.
    for (std::size_t at = 0; at < message.size(); at += 4099) {
      ASSERT_TRUE(digest.update(message.data() + at, std::min<std::size_t>(4099, message.size() - at)));
    }
    const std::string raw = digest.finish();
    EXPECT_EQ(raw.size(), digest_size(DigestAlgorithm::sha512));
    EXPECT_EQ(hex_text(raw), expected);
  }
}

TEST(DigestTest, MissingFileGivesEmptyDigestAndOneLine) {
  ScratchDir scratch;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sha256_file(scratch / "absent"), "");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("absent"), std::string::npos) << errors;
  // The newline count also proves that the line is finished.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

}  // namespace
}  // namespace crateward
