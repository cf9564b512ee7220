// File hashes, directory hashes and the hash text, on real files in a
// scratch directory. Expected digests come either from known XXH64 values or
// from the library's one-shot XXH64() over the same bytes in memory.
#include "util/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "digests.h"
#include "known_values.h"
#include "programs.h"
#include "scratch.h"
#include "unprivileged.h"
#include "xxhsum.h"

namespace crateward {
namespace {

namespace fs = std::filesystem;
using testing::run_unprivileged;
using testing::ScratchDir;
using testing::write_file;

using testing::tree_digest;
// These are short names for the stored digests. The two-file tree values differ only in which
// file's digest comes first, so a test has to know the listing order before it can choose one.
// KnownValuesAreWhatXxhsumPrints checks the stored numbers against xxhsum.
constexpr std::uint64_t kEmptyDigest = testing::known::empty_digest;
constexpr std::uint64_t kAbcDigest = testing::known::abc_digest;
constexpr std::uint64_t kOnlyAbcTree = testing::known::only_abc_tree;
constexpr std::uint64_t kAbcThenEmptyTree = testing::known::abc_then_empty_tree;
constexpr std::uint64_t kEmptyThenAbcTree = testing::known::empty_then_abc_tree;

// Byte i depends on i and, through i / 251, on how far along it lies, so 4096-byte blocks do not
// simply repeat. Byte 0 is 0, while byte 4096 is 16, because 4096 * 131 is a multiple of 256 and
// 4096 / 251 is 16. A block read twice, skipped or swapped therefore changes the input of the
// digest.
std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

std::uint64_t one_shot(const std::string& bytes) { return testing::one_shot_digest(bytes); }

// Which of the two names the file system lists first in `dir`.
bool listed_before(const fs::path& dir, const std::string& first, const std::string& second) {
  // The order of directory_iterator is unspecified, so it is read from the directory itself. The
  // tests rely on a second walk of the unchanged directory giving the same order as the walk
  // inside the hash.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == first) return true;
    if (name == second) return false;
  }
  // Reached only when neither name is present. The failure is recorded without stopping the test,
  // and the false returned after it carries no meaning.
  ADD_FAILURE() << "neither " << first << " nor " << second << " in " << dir;
  return false;
}

// Expected hash of a directory holding just an empty file and an abc file, whatever their names.
// Call it after the last change to the directory, since it reads the listing as it is now.
std::uint64_t empty_and_abc_expectation(const fs::path& dir, const std::string& empty_name,
                                        const std::string& abc_name) {
  return listed_before(dir, abc_name, empty_name) ? kAbcThenEmptyTree : kEmptyThenAbcTree;
}

TEST(HashFileTest, EqualsDigestOfTheBytesInOnePiece) {
  struct Case {
    std::string name;
    std::string bytes;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", kEmptyDigest},
      {"abc", "abc", kAbcDigest},
      {"1 byte", patterned_bytes(1), one_shot(patterned_bytes(1))},
      {"4095 bytes", patterned_bytes(4095), one_shot(patterned_bytes(4095))},
      {"4096 bytes", patterned_bytes(4096), one_shot(patterned_bytes(4096))},
      {"4097 bytes", patterned_bytes(4097), one_shot(patterned_bytes(4097))},
      {"8192 bytes", patterned_bytes(8192), one_shot(patterned_bytes(8192))},
      {"3 * 4096 + 1 bytes", patterned_bytes(3 * 4096 + 1), one_shot(patterned_bytes(3 * 4096 + 1))},
      {"1 MiB", patterned_bytes(1 << 20), one_shot(patterned_bytes(1 << 20))},
  };
  ScratchDir scratch;
  for (const Case& c : cases) {
    // All cases share one path, so each write has to replace the earlier content: the 1-byte case
    // comes right after the three bytes of "abc".
    const fs::path file = scratch / "input";
    write_file(file, c.bytes);
    EXPECT_EQ(hash_file(file.string()), c.expected) << c.name;
  }
}

TEST(HashFileTest, UnopenableFileGivesZeroAndOneLine) {
  ScratchDir scratch;
  const std::string missing = (scratch / "no such file").string();
  ::testing::internal::CaptureStderr();
  const std::uint64_t hash = hash_file(missing);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Zero is the failure value and differs from the digest of an empty file, which is kEmptyDigest,
  // so the two outcomes can be told apart.
  EXPECT_EQ(hash, 0u);
  // The whole captured text is compared, so a second line or a missing newline fails as well.
  EXPECT_EQ(err, "Failed to open file: " + missing + "\n");
}

// A read that failed once ended the file as if it were its end, so the
// digest of the bytes before the failure came back as the file's. A folder
// opens but cannot be read (EISDIR).
TEST(HashFileTest, FailedReadGivesZeroAndOneLineNotTheDigestOfWhatWasRead) {
  ScratchDir scratch;
  const std::string folder = (scratch / "folder").string();
  fs::create_directory(folder);
  ::testing::internal::CaptureStderr();
  const std::uint64_t hash = hash_file(folder);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(err, "Failed to read file: " + folder + ": " + std::strerror(EISDIR) + "\n");
}

// File permissions do not bind root: the hashing runs as nobody then.
TEST(HashFileTest, UnreadableFileGivesZero) {
  ScratchDir scratch;
  // Mode 0711 lets another user pass through the directory to the file. Without the execute bits
  // the open would already fail at the directory, and the mode of the file itself would not be
  // tested.
  fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path file = scratch / "locked";
  write_file(file, "abc");
  // The mode is taken away only after the content is written, because an ordinary user could not
  // open the file for writing afterwards.
  fs::permissions(file, fs::perms::none);
  // The checks inside return a text in place of using EXPECT. An empty text means that all of them
  // held; any other text appears in the failure of the final comparison.
  const std::string failure = run_unprivileged([&]() -> std::string {
    ::testing::internal::CaptureStderr();
    const std::uint64_t hash = hash_file(file.string());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (hash != 0) return "hash " + std::to_string(hash) + ", not 0";
    if (err != "Failed to open file: " + file.string() + "\n") return "standard error: " + err;
    return "";
  });
  EXPECT_EQ(failure, "");
}

// One directory layout and its hash. build receives a directory that already exists and is empty,
// and fills it.
struct TreeCase {
  std::string name;
  std::function<void(const fs::path& tree)> build;
  std::uint64_t expected;
};

TEST(DirectoryHashTest, KnownTrees) {
  const std::vector<TreeCase> cases = {
      {"empty directory", [](const fs::path&) {}, kEmptyDigest},
      {"only empty subdirectories",
       [](const fs::path& tree) {
         // Directories add nothing to the hash, so a tree without files hashes like zero bytes of
         // input.
         fs::create_directories(tree / "a" / "b" / "c");
         fs::create_directories(tree / "d");
       },
       kEmptyDigest},
      {"one abc file", [](const fs::path& tree) { write_file(tree / "abc.txt", "abc"); }, kOnlyAbcTree},
      {"one abc file deep below empty directories",
       [](const fs::path& tree) {
         fs::create_directories(tree / "x" / "y" / "z");
         fs::create_directories(tree / "w");
         // Expected to match the case with abc.txt at the top: neither the depth, the file name
         // nor the empty directories beside it enter the hash.
         write_file(tree / "x" / "y" / "abc", "abc");
       },
       kOnlyAbcTree},
      {"two abc files", [](const fs::path& tree) {
         // Both files hold the same bytes, so their digests are equal and the expected value holds
         // in either listing order.
         write_file(tree / "one", "abc");
         fs::create_directory(tree / "sub");
         write_file(tree / "sub" / "two", "abc");
       },
       tree_digest({kAbcDigest, kAbcDigest})},
  };
  for (const TreeCase& c : cases) {
    // A fresh scratch directory for each case keeps files of an earlier layout out of the next
    // hash.
    ScratchDir scratch;
    const fs::path tree = scratch / "tree";
    fs::create_directory(tree);
    c.build(tree);
    EXPECT_EQ(hash_directory_recursive(tree.string()), c.expected) << c.name;
  }
}

TEST(DirectoryHashTest, FollowsTheListingOrder) {
  ScratchDir scratch;
  write_file(scratch / "empty", "");
  write_file(scratch / "abc", "abc");
  // The expectation is worked out from the actual listing, so the test holds on file systems that
  // list in different orders. A hash that sorted the names would fail wherever the listing is not
  // sorted.
  EXPECT_EQ(hash_directory_recursive(scratch.path().string()), empty_and_abc_expectation(scratch.path(), "empty", "abc"))
      << "abc listed first: " << listed_before(scratch.path(), "abc", "empty");
}

TEST(DirectoryHashTest, NamesModesAndTimesDoNotEnter) {
  ScratchDir scratch;
  const fs::path tree = scratch.path();
  write_file(tree / "empty", "");
  write_file(tree / "abc", "abc");
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string abc_name;
  };
  // The steps run in order on the same tree and their effects add up. abc_name is the name the
  // file has after its step; the rename stands last because the steps before it still address the
  // file as abc.
  const std::vector<Step> steps = {
      {"as written", [] {}, "abc"},
      {"mode changed", [&] { fs::permissions(tree / "abc", fs::perms::owner_read); }, "abc"},
      {"time changed", [&] { fs::last_write_time(tree / "abc", fs::file_time_type{}); }, "abc"},
      {"renamed", [&] { fs::rename(tree / "abc", tree / "renamed-abc"); }, "renamed-abc"},
  };
  for (const Step& step : steps) {
    step.change();
    // The expectation is computed anew after each change, since a rename may move the entry to
    // another place in the listing.
    EXPECT_EQ(hash_directory_recursive(tree.string()), empty_and_abc_expectation(tree, "empty", step.abc_name))
        << step.name;
  }
}

TEST(DirectoryHashTest, LinksToFilesCountLinksToDirectoriesAreNotFollowed) {
  const std::vector<TreeCase> cases = {
      {"link to a file",
       [](const fs::path& tree) {
         write_file(tree / "abc", "abc");
         // A relative target is resolved from the directory that holds the link. The link counts
         // as a second file with the digest of its target, hence two equal digests.
         fs::create_symlink("abc", tree / "link");
       },
       tree_digest({kAbcDigest, kAbcDigest})},
      {"link to a directory",
       [](const fs::path& tree) {
         fs::create_directory(tree / "sub");
         write_file(tree / "sub" / "abc", "abc");
         // sub/abc is reachable by two paths but must count once. Following the link would add its
         // digest a second time.
         fs::create_directory_symlink("sub", tree / "link");
       },
       kOnlyAbcTree},
      {"dangling link", [](const fs::path& tree) {
         write_file(tree / "abc", "abc");
         // A dangling link adds nothing at all, unlike an unreadable regular file, which adds
         // eight zero bytes.
         fs::create_symlink("missing", tree / "link");
       },
       kOnlyAbcTree},
  };
  for (const TreeCase& c : cases) {
    ScratchDir scratch;
    c.build(scratch.path());
    EXPECT_EQ(hash_directory_recursive(scratch.path().string()), c.expected) << c.name;
  }
}

// As nobody when the tests run as root, whom permissions do not bind.
TEST(DirectoryHashTest, UnreadableFileContributesEightZeroBytes) {
  ScratchDir scratch;
  // Mode 0755: the walk has to list the directory, which needs read permission for the other user
  // in addition to the execute permission that is enough to open a file by its path.
  fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  const fs::path locked = scratch / "locked";
  write_file(locked, "abc");
  fs::permissions(locked, fs::perms::none);
  // The 0 that hash_file returns on failure goes in as if it were a digest. The result is the
  // XXH64 of eight zero bytes, which is neither 0 nor the hash of an empty tree.
  const std::uint64_t expected = tree_digest({0});
  const std::string failure = run_unprivileged([&]() -> std::string {
    ::testing::internal::CaptureStderr();
    const std::uint64_t hash = hash_directory_recursive(scratch.path().string());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (hash != expected) return "hash " + std::to_string(hash) + ", not " + std::to_string(expected);
    if (err != "Failed to open file: " + locked.string() + "\n") return "standard error: " + err;
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(DirectoryHashTest, BadStartPathGivesZeroAndFilesystemError) {
  ScratchDir scratch;
  write_file(scratch / "plain-file", "abc");
  // Two ways for a start path to be no directory: it does not exist, or it is a regular file.
  for (const std::string& start : {(scratch / "missing").string(), (scratch / "plain-file").string()}) {
    ::testing::internal::CaptureStderr();
    const std::uint64_t hash = hash_directory_recursive(start);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hash, 0u) << start;
    // rfind with position 0 can match only at the start, so this is a prefix check. The second,
    // lower-case "filesystem error: " is the beginning of the standard library's own exception
    // text.
    EXPECT_EQ(err.rfind("Filesystem error: filesystem error: ", 0), 0u) << start << ": " << err;
    EXPECT_NE(err.find(start), std::string::npos) << start << ": " << err;
    // The first newline must also be the last character. Empty text would pass here, as both sides
    // are then npos, but it fails the prefix check above.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
}

TEST(HashDemoTest, RawPrintsTheHashOrZero) {
  ScratchDir scratch;
  write_file(scratch / "abc", "abc");
  struct Case {
    std::string path;
    std::string output;
    int status;
  };
  // A failed hash still prints a line, "0", so the status of 1 is what marks the failure.
  const std::vector<Case> cases = {
      {scratch.path().string(), "12910299632472151329\n", 0},
      {(scratch / "missing").string(), "0\n", 1},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    const int status = hash_demo_raw(c.path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output) << c.path;
    EXPECT_EQ(status, c.status) << c.path;
  }
}

TEST(HashDemoTest, PrintsPathHashAndTime) {
  ScratchDir scratch;
  write_file(scratch / "abc", "abc");
  ::testing::internal::CaptureStdout();
  hash_demo(scratch.path().string());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string head = "Hashing directory: " + scratch.path().string() + "\nHash: 12910299632472151329 (took ";
  const std::string tail = "ms)\n";
  ASSERT_EQ(out.rfind(head, 0), 0u) << out;
  // The 1 demands at least one digit between head and tail. This and the check of head have to be
  // ASSERTs: in a shorter text the unsigned subtractions below would wrap around.
  ASSERT_GE(out.size(), head.size() + tail.size() + 1) << out;
  ASSERT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  const std::string millis = out.substr(head.size(), out.size() - head.size() - tail.size());
  // The time varies from run to run, so only its form is checked: digits alone, without sign,
  // point or space.
  EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos) << out;
}

TEST(HashTextTest, UnsignedDecimal) {
  // The values sit where a conversion tends to break: zero, the largest 64-bit value, both sides
  // of 2^63, and the step from 19 to 20 digits. Printed as signed, 2^63 would come out as
  // -9223372036854775808.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},
      {1, "1"},
      {10, "10"},
      {kEmptyDigest, "17241709254077376921"},
      {18446744073709551615ULL, "18446744073709551615"},
      {9223372036854775808ULL, "9223372036854775808"},
      {9223372036854775807ULL, "9223372036854775807"},
      {9999999999999999999ULL, "9999999999999999999"},
      {10000000000000000000ULL, "10000000000000000000"},
  };
  for (const auto& [hash, text] : cases) EXPECT_EQ(hash_text(hash), text) << hash;
}

// Reference digests of files: xxhsum prints each in hex, python3 turns the
// hex into decimal. Neither uses the code under test.
std::map<std::string, std::string> reference_hash_texts(const std::vector<fs::path>& files) {
  const std::optional<std::vector<std::string>> hex = testing::xxhsum_hex(files);
  if (!hex) {
    ADD_FAILURE() << "xxhsum -H64 did not hash the files (Debian package xxhash)";
    return {};
  }
  // Arguments after the script arrive in sys.argv[1:]. Python integers have no fixed width, so
  // digests of 2^63 and above convert without wrapping.
  std::vector<std::string> python = {"python3", "-c", "import sys\nfor h in sys.argv[1:]: print(int(h, 16))"};
  python.insert(python.end(), hex->begin(), hex->end());
  const std::optional<std::string> decimals = testing::program_output(python);
  if (!decimals) {
    ADD_FAILURE() << "python3 did not convert the digests";
    return {};
  }
  std::map<std::string, std::string> texts;
  std::istringstream numbers(*decimals);
  // Line i of the output belongs to files[i]. If the output is short, the key is still created
  // with an empty text, so the size matches and the later comparison fails.
  for (const auto& file : files) std::getline(numbers, texts[file.string()]);
  return texts;
}

// Writes each value as eight bytes, lowest byte first, using shifts so that the byte order of the
// machine does not matter. For example, 0x0102 becomes 02 01 followed by six zero bytes.
std::string little_endian(const std::vector<std::uint64_t>& values) {
  std::string bytes;
  for (std::uint64_t value : values) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
  return bytes;
}

// Sizes around XXH64's 32-byte stripes and the 4096-byte reads of hash_file,
// digests above and below 2^63.
TEST(HashTextTest, IsTheDecimalTextOfTheDigestXxhsumPrints) {
  ScratchDir scratch;
  // The one-byte string is built with a count because the literal "\0" would convert to an empty
  // string.
  std::vector<std::string> contents = {"", "abc", std::string(1, '\0'), "\xff"};
  for (std::size_t size : {31, 32, 33, 63, 64, 4095, 4096, 4097, 3 * 4096 + 17, 1 << 20}) {
    contents.push_back(patterned_bytes(size));
  }
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    files.push_back(scratch / ("content" + std::to_string(i)));
    write_file(files.back(), contents[i]);
  }
  const std::map<std::string, std::string> expected = reference_hash_texts(files);
  // Must stop the test here, since at() below throws for a path that is missing from the map.
  ASSERT_EQ(expected.size(), files.size());
  int high = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& text = expected.at(files[i].string());
    EXPECT_EQ(hash_text(hash_file(files[i].string())), text) << contents[i].size() << " bytes";
    // Counts digests of 2^63 or more. Every 20-digit number is above that limit, and for two texts
    // of 19 digits the order as text is the order as numbers.
    high += text.size() == 20 || (text.size() == 19 && text >= "9223372036854775808");
  }
  // Both halves of the range are covered, so a signed conversion would show.
  EXPECT_GT(high, 0);
  EXPECT_LT(high, static_cast<int>(files.size()));
}

// The digests the suite writes down (tests/support/known_values.h) are those
// of the reference tool.
TEST(HashTextTest, KnownValuesAreWhatXxhsumPrints) {
  using namespace testing::known;
  ScratchDir scratch;
  // A directory's hash is the XXH64 of its files' digests, eight little-endian bytes each, in
  // listing order. Writing those bytes to a plain file lets xxhsum compute the tree value: 8 bytes
  // for one file, 16 for two.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", empty_hash},
      {"abc", abc_hash},
      {little_endian({abc_digest}), std::to_string(only_abc_tree)},
      {little_endian({abc_digest, empty_digest}), std::to_string(abc_then_empty_tree)},
      {little_endian({empty_digest, abc_digest}), std::to_string(empty_then_abc_tree)},
  };
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files.push_back(scratch / ("known" + std::to_string(i)));
    write_file(files.back(), cases[i].first);
  }
  const std::map<std::string, std::string> reference = reference_hash_texts(files);
  ASSERT_EQ(reference.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(reference.at(files[i].string()), cases[i].second) << "case " << i;
  }
  // The text and the number of each digest are separate constants, so they are checked against
  // each other too.
  EXPECT_EQ(std::to_string(empty_digest), empty_hash);
  EXPECT_EQ(std::to_string(abc_digest), abc_hash);
}

TEST(StreamHasherTest, PiecesGiveTheFileHash) {
  const std::string bytes = patterned_bytes(3 * 4096 + 17);
  ScratchDir scratch;
  write_file(scratch / "data", bytes);
  const std::uint64_t file_hash = hash_file((scratch / "data").string());
  // Settles first that the file hash itself is right, so that a mismatch below points to the
  // pieces.
  ASSERT_EQ(file_hash, one_shot(bytes));
  // The data is 12305 bytes long. Pieces of 4096 leave a last one of 17 bytes, pieces of 4095
  // leave one of 20, and pieces of 7 leave one of 6; std::min cuts that last piece to what
  // remains.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4095}, std::size_t{4096},
                            std::size_t{4097}, bytes.size()}) {
    StreamHasher hasher;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      ASSERT_TRUE(hasher.update(bytes.data() + at, std::min(piece, bytes.size() - at))) << piece;
    }
    EXPECT_EQ(hasher.digest(), file_hash) << "pieces of " << piece;
  }
}

TEST(StreamHasherTest, NothingFedIsTheEmptyDigest) {
  StreamHasher hasher;
  // digest() must leave the state as it is: it is called twice before "abc" is fed, and the result
  // afterwards still has to be the digest of "abc" alone.
  EXPECT_EQ(hasher.digest(), kEmptyDigest);
  EXPECT_TRUE(hasher.update("", 0));
  EXPECT_EQ(hasher.digest(), kEmptyDigest);
  EXPECT_TRUE(hasher.update("abc", 3));
  EXPECT_EQ(hasher.digest(), kAbcDigest);
}

}  // namespace
}  // namespace crateward
