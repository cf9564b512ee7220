// The archive content hash, in-process, over archives that the tests build
// with GNU tar, Python's tarfile and bsdtar. The oracle is independent of the
// code under test: GNU tar unpacks the archive into a scratch directory, the
// unpacked tree is walked in byte-wise path order, and xxhsum hashes each
// regular file (a link counts when it resolves to a regular file inside).
#include "archive/archive_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archives.h"
#include "digests.h"
#include "programs.h"
#include "scratch.h"
#include "util/string_utils.h"
#include "xxhsum.h"

namespace crateward {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_or_throw;
using testing::run_program;
using testing::ScopedCwd;
using testing::ScratchDir;
using testing::tree_digest;
using testing::write_file;

// Writes entries into a gzip-compressed tar with Python's tarfile, exactly in
// the order given. One entry a line: kind, tab, name, tab, payload (the
// content of a file "f", the target of a symbolic link "l" or a hard link
// "h"); "d" is a directory, "c" a character device, "p" a FIFO.
const char* const tarfile_writer = R"(import io, sys, tarfile
formats = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}
kinds = {"f": tarfile.REGTYPE, "d": tarfile.DIRTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE,
         "c": tarfile.CHRTYPE, "p": tarfile.FIFOTYPE}
with open(sys.argv[1], "rb") as members, tarfile.open(sys.argv[2], "w:gz", format=formats[sys.argv[3]]) as out:
    for line in members.read().split(b"\n"):
        if not line:
            continue
        kind, name, payload = line.split(b"\t")
        info = tarfile.TarInfo(name.decode("utf-8", "surrogateescape"))
        info.type = kinds[kind.decode()]
        info.mode = 0o644
        if info.type in (tarfile.SYMTYPE, tarfile.LNKTYPE):
            info.linkname = payload.decode("utf-8", "surrogateescape")
        if info.type == tarfile.REGTYPE:
            info.size = len(payload)
            out.addfile(info, io.BytesIO(payload))
        else:
            out.addfile(info)
)";

// One line of the list that tarfile_writer reads. Neither name nor payload may hold a tab or a
// line feed, since the script splits on both.
struct Entry {
  char kind;
  std::string name;
  std::string payload;
};

// Builds archives in a scratch directory and offers two ways to a value: get_hash_from_tgz, the
// code under test, and oracle, which relies on outside programs. gtest makes a new fixture for
// each test, so the counter and last_error start over.
class ArchiveTest : public ::testing::Test {
 protected:
  fs::path bsdtar(const std::string& name, const fs::path& from, const std::vector<std::string>& members,
                  const std::string& format) {
    const fs::path archive = scratch / name;
    std::vector<std::string> command = {"bsdtar", "--create", "--gzip", "--format", format,
                                        "--file", archive.string(), "-C", from.string()};
    command.insert(command.end(), members.begin(), members.end());
    run_or_throw(command);
    return archive;
  }

  // Writes the entries to a list and has the script turn it into the archive. The script opens its
  // output for writing from the start, so a second call with the same name replaces the archive.
  fs::path python_tar(const std::string& name, const std::vector<Entry>& entries, const std::string& format = "gnu") {
    const fs::path script = scratch / "tarfile_writer.py";
    if (!fs::exists(script)) write_file(script, tarfile_writer);
    std::string members;
    // Both tabs stay even when the payload is empty, because the script unpacks exactly three
    // fields.
    for (const Entry& entry : entries) members += std::string(1, entry.kind) + "\t" + entry.name + "\t" + entry.payload + "\n";
    const fs::path members_file = scratch / (name + ".members");
    write_file(members_file, members);
    const fs::path archive = scratch / name;
    run_or_throw({"python3", script.string(), members_file.string(), archive.string(), format});
    return archive;
  }

  // What GNU tar leaves in an empty directory, hashed by xxhsum in byte-wise
  // path order; 0 when gzip finds the data damaged.
  std::uint64_t oracle(const fs::path& archive) {
    ::testing::internal::CaptureStderr();
    // Damage is settled before unpacking: the status of tar is ignored below, and a cut archive
    // could still leave some files behind.
    const bool intact = run_program({"gzip", "--test", "--quiet", "--", archive.string()});
    ::testing::internal::GetCapturedStderr();
    if (!intact) return 0;
    // A new directory for each call keeps the files of an earlier archive out of this one.
    const fs::path dir = scratch / ("unpacked-" + std::to_string(++unpacked));
    fs::create_directories(dir);
    // tar's status only says that it skipped members; what it left counts.
    ::testing::internal::CaptureStderr();
    // Run as root, tar would by default hand the files to the owners named in the archive;
    // --no-same-owner prevents that.
    run_program({"tar", "--extract", "--gzip", "--no-same-owner", "--file", archive.string(), "--directory",
                 dir.string()});
    ::testing::internal::GetCapturedStderr();
    // python_tar gives every member mode 0644, directories included, so without this an ordinary
    // user could not walk into them. The capital X makes directories searchable.
    run_or_throw({"chmod", "-R", "u+rwX", dir.string()});
    // The link targets below are canonical, so the root must be too; a symbolic link in the
    // scratch path would otherwise break the comparison of prefixes.
    const fs::path root = fs::canonical(dir);
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      fs::path content = entry.path();
      if (entry.is_symlink()) {
        std::error_code error;
        content = fs::canonical(entry.path(), error);
        // The paths are compared by component, and the content is inside only when the whole root
        // is its prefix. With root /s/u, /s/u/a counts but /s/u2/a does not. Dangling links and
        // loops arrive here with `error` set.
        const auto [end, unused] = std::mismatch(root.begin(), root.end(), content.begin(), content.end());
        if (error || end != root.end()) continue;
      }
      // Directories, FIFOs and devices drop out here, and so do links that resolve to them.
      if (fs::is_regular_file(fs::symlink_status(content))) {
        // A link takes its place in the order by its own path, not its target's.
        // lexically_relative works on the text alone, whereas fs::relative would resolve the link.
        files.emplace_back(entry.path().lexically_relative(dir).string(), content);
      }
    }
    // Strings compare byte by byte, so "a-b" (2d) comes before "a/x" (2f). Sorting fs::path values
    // would go by component and put a/x first.
    std::sort(files.begin(), files.end());
    std::vector<fs::path> contents;
    for (const auto& [relative, content] : files) contents.push_back(content);
    const std::optional<std::vector<std::uint64_t>> hashes = testing::xxhsum_digests(contents);
    if (!hashes) throw std::runtime_error("xxhsum could not hash the unpacked files of " + archive.string());
    // Only the digests go in, not the names: a renamed file matters only when its place in the
    // order changes.
    return tree_digest(*hashes);
  }

  // Keeps what the call writes to standard error in last_error for the test to check. gtest allows
  // one such capture at a time, so this must not run inside another.
  std::uint64_t hash_quietly(const fs::path& archive) {
    ::testing::internal::CaptureStderr();
    const std::uint64_t hash = get_hash_from_tgz(archive.string());
    last_error = ::testing::internal::GetCapturedStderr();
    return hash;
  }

  testing::ArchiveMaker maker;
  ScratchDir scratch;
  int unpacked = 0;
  std::string last_error;
};

// The rows hold the edges: a text equal to the suffix, one shorter than it, a suffix that occurs
// twice, a difference in case, and empty strings.
TEST(EndsWithTest, SuffixTable) {
  struct Case {
    std::string text;
    std::string suffix;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"a.tgz", ".tgz", true}, {".tgz", ".tgz", true},  {"a.TGZ", ".tgz", false}, {"a.tar.gz", ".tgz", false},
      {"tgz", ".tgz", false},  {"", ".tgz", false},     {"a.tgz.tgz", ".tgz", true}, {"a.tgzx", ".tgz", false},
      {"anything", "", true},  {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::ends_with(c.text, c.suffix), c.expected) << '"' << c.text << "\" ends with \"" << c.suffix << '"';
  }
}

// The values every earlier release gave stay as they were.
TEST_F(ArchiveTest, KnownValues) {
  // The same content at two depths: archived apart, as abc and as d, both must give only_abc_tree,
  // since names do not enter the value.
  const fs::path abc = maker.source("abc");
  write_file(abc / "abc", "abc");
  fs::create_directories(abc / "d" / "e");
  write_file(abc / "d" / "e" / "abc", "abc");
  const fs::path links = maker.source("links");
  write_file(links / "abc", "abc");
  fs::create_symlink("abc", links / "inside");
  // The target is a real file, written below, so code that followed this link out of the archive
  // would give another value.
  fs::create_symlink(scratch / "secret", links / "absolute-outside");
  fs::create_symlink("../secret", links / "relative-outside");
  fs::create_symlink("/etc/passwd", links / "system-file");
  write_file(scratch / "secret", "secret");
  const fs::path dirs = maker.source("dirs");
  fs::create_directories(dirs / "a" / "b" / "c");
  fs::create_directories(dirs / "d");
  write_file(scratch / "short", std::string(511, 's'));
  run_or_throw({"gzip", "--keep", "--", (scratch / "short").string()});
  // gzip takes zeros behind its data as padding, so 10000 of them must not change the value.
  write_file(scratch / "padded.tgz",
             read_file(maker.tgz_file("padded-source.tgz", abc, {"abc"})) + std::string(10000, '\0'));
  write_file(scratch / "nothing", "");
  run_or_throw({"gzip", "--keep", "--", (scratch / "nothing").string()});
  struct Case {
    std::string name;
    fs::path archive;
    std::uint64_t expected;
  };
  // In the links row abc and `inside` count once each with the same content, hence two equal
  // digests; the other three links add nothing.
  const std::vector<Case> cases = {
      {"one abc file", maker.tgz_file("abc.tgz", abc, {"abc"}), testing::known::only_abc_tree},
      {"one abc file below directories", maker.tgz_file("deep.tgz", abc, {"d"}), testing::known::only_abc_tree},
      {"directories only", maker.tgz_file("dirs.tgz", dirs, {"a", "d"}), testing::known::empty_digest},
      {"a link inside counts, links outside do not", maker.tgz_file("links.tgz", links, {"."}),
       tree_digest({testing::known::abc_digest, testing::known::abc_digest})},
      {"no members at all", python_tar("empty.tgz", {}), testing::known::empty_digest},
      // tar reads these as empty archives.
      {"gzip of 511 bytes, less than a tar block", scratch / "short.gz", testing::known::empty_digest},
      {"gzip of nothing", scratch / "nothing.gz", testing::known::empty_digest},
      {"zeros after the gzip data, as padding", scratch / "padded.tgz", testing::known::only_abc_tree},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_hash_from_tgz(c.archive.string()), c.expected) << c.name;
    // The constants are held against the oracle too, so a wrong constant can be told from a wrong
    // hash.
    EXPECT_EQ(oracle(c.archive), c.expected) << c.name << " (the oracle)";
  }
}

// A tree with plain, empty, nested, linked and special files, and the
// archives GNU tar and bsdtar make of it in their formats.
TEST_F(ArchiveTest, ArchivesOfATreeAgreeWithTar) {
  const fs::path tree = maker.source("tree");
  fs::create_directories(tree / "dir" / "sub" / "deeper");
  fs::create_directories(tree / "empty-dir");
  write_file(tree / "abc", "abc");
  write_file(tree / "empty", "");
  write_file(tree / "dir" / "one", "one");
  write_file(tree / "dir" / "sub" / "two", "two");
  // Fills 136 tar blocks of 512 bytes and 368 bytes of another, so the reader has to cross blocks
  // and pass over padding.
  write_file(tree / "dir" / "sub" / "deeper" / "three", std::string(70000, 't'));
  write_file(tree / "a-b", "sorts before a/ in bytes");
  fs::create_directories(tree / "a");
  write_file(tree / "a" / "x", "below a");
  fs::create_hard_link(tree / "dir" / "one", tree / "hard-one");
  fs::create_symlink("abc", tree / "link-abc");
  fs::create_symlink("dir/sub/two", tree / "link-two");
  fs::create_symlink("../one", tree / "dir" / "sub" / "link-up");
  fs::create_symlink("link-abc", tree / "chain");
  // From here to loop-b the links add nothing: they end at a directory, nowhere, outside the tree
  // or in a loop. The oracle's walk does not enter link-dir, so the files of dir are not counted
  // again below it.
  fs::create_symlink("dir", tree / "link-dir");
  fs::create_symlink("missing", tree / "dangling");
  fs::create_symlink("/etc/passwd", tree / "absolute-outside");
  fs::create_symlink("../../outside", tree / "relative-outside");
  fs::create_symlink("loop-b", tree / "loop-a");
  fs::create_symlink("loop-a", tree / "loop-b");
  // Three such names make a path of 452 bytes, more than the 100 of a tar name field and the 155
  // of a ustar prefix hold together. The ustar row therefore names its members and leaves this one
  // out.
  const std::string long_name(150, 'n');
  fs::create_directories(tree / long_name / long_name);
  write_file(tree / long_name / long_name / long_name, "long");
  ASSERT_TRUE(run_program({"mkfifo", (tree / "fifo").string()}));
  const fs::path sparse = maker.source("sparse");
  testing::write_sparse_file(sparse / "sparse", 5 << 20, "middle", 1 << 20);
  write_file(sparse / "plain", "plain");

  const std::vector<std::string> all = {"."};
  // One tar in two gzip members, split at a block boundary.
  const fs::path plain = scratch / "plain.tar";
  run_or_throw({"tar", "--create", "--file", plain.string(), "--directory", tree.string(), "."});
  const std::string tar_bytes = read_file(plain);
  // Dividing by 1024 first keeps the cut on a block boundary: 10240 bytes give 10 * 512 = 5120.
  // Half the size alone could fall inside a block, as 1536 / 2 = 768 does.
  const std::size_t half = tar_bytes.size() / 1024 * 512;
  write_file(scratch / "first", tar_bytes.substr(0, half));
  write_file(scratch / "second", tar_bytes.substr(half));
  run_or_throw({"gzip", "--keep", "--", (scratch / "first").string(), (scratch / "second").string()});
  // Joined gzip members unpack to their joined contents; a reader that stops after the first would
  // see only half of the tar.
  write_file(scratch / "two-members.tgz", read_file(scratch / "first.gz") + read_file(scratch / "second.gz"));
  const std::vector<fs::path> archives = {
      scratch / "two-members.tgz",
      maker.tgz_file("gnu.tgz", tree, all),
      maker.tgz_file("gnu-pax.tgz", tree, all, {"--format=pax"}),
      maker.tgz_file("gnu-posix-sorted.tgz", tree, all, {"--format=posix", "--sort=name"}),
      maker.tgz_file("gnu-sparse.tgz", sparse, {"sparse", "plain"}, {"--sparse"}),
      maker.tgz_file("gnu-sparse-pax.tgz", sparse, {"sparse", "plain"}, {"--sparse", "--format=pax"}),
      bsdtar("bsdtar-pax.tgz", tree, all, "pax"),
      bsdtar("bsdtar-gnu.tgz", tree, all, "gnutar"),
      bsdtar("bsdtar-ustar.tgz", tree, {"abc", "empty", "dir", "hard-one", "link-abc", "chain", "dangling"},
             "ustar"),
  };
  for (const fs::path& archive : archives) {
    const std::uint64_t expected = oracle(archive);
    // Agreement on 0 or on the value of an empty tree would prove little, as neither needs a file
    // to be read.
    EXPECT_NE(expected, 0u) << archive.filename();
    EXPECT_NE(expected, testing::known::empty_digest) << archive.filename();
    EXPECT_EQ(get_hash_from_tgz(archive.string()), expected) << archive.filename();
  }
}

// Members that tar unpacks in order, each row built member by member: later
// members replace earlier ones, links resolve against what is there once
// unpacking ends, and names are cut or refused as tar cuts or refuses them.
TEST_F(ArchiveTest, MemberSequencesAgreeWithTar) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
  };
  // 251 bytes, with 130 after the only slash: too long for the 100 bytes of the name field even
  // when split there, so both formats need their extension for long names.
  const std::string long_name = std::string(120, 'p') + "/" + std::string(130, 'q');
  // The oracle decides each row, so no values stand here. Where a hard link keeps its content, tar
  // unlinks `a` before writing the second one, so `keep` still holds "first". The link `s` seen as
  // sub/hs has its target t looked up in sub, which gives "below", not "top". In the same way
  // sub/hup reaches the t at the top, while `up` itself points above the archive.
  const std::vector<Case> cases = {
      {"repeated file paths", {{'f', "a", "first"}, {'f', "b", "b"}, {'f', "a", "second"}}},
      {"a hard link keeps the content it had",
       {{'f', "a", "first"}, {'h', "keep", "a"}, {'f', "a", "second"}}},
      {"a file over an empty directory", {{'d', "x", ""}, {'f', "x", "file"}}},
      {"a file over a directory with entries", {{'f', "x/in", "in"}, {'f', "x", "refused"}}},
      {"a directory over a file", {{'f', "x", "file"}, {'d', "x", ""}, {'f', "x/in", "in"}}},
      {"a link over a file", {{'f', "t", "t"}, {'f', "x", "x"}, {'l', "x", "t"}}},
      {"a file over a link", {{'f', "t", "t"}, {'l', "x", "t"}, {'f', "x", "x"}}},
      {"a member through a link to a directory",
       {{'d', "real", ""}, {'l', "d", "real"}, {'f', "d/f", "through"}, {'h', "h", "d/f"}}},
      {"a directory member over a link to a directory",
       {{'d', "real", ""}, {'l', "d", "real"}, {'f', "d/f", "f"}, {'d', "d", ""}, {'f', "d/k", "k"}}},
      {"no member through a link that climbs",
       {{'d', "real", ""}, {'l', "d", "sub/../real"}, {'f', "d/g", "g"}, {'f', "real/r", "r"}}},
      {"link chains", {{'f', "t", "t"}, {'l', "c1", "c2"}, {'l', "c2", "sub/c3"}, {'d', "sub", ""},
                       {'l', "sub/c3", "../t"}}},
      {"a hard link to a link resolves from its new place",
       {{'f', "t", "top"}, {'f', "sub/t", "below"}, {'l', "s", "t"}, {'h', "sub/hs", "s"}}},
      {"a hard link to a climbing link",
       {{'f', "t", "top"}, {'l', "up", "../t"}, {'d', "sub", ""}, {'h', "sub/hup", "up"}}},
      {"hard links to nothing, to a directory and to themselves",
       {{'f', "t", "t"}, {'h', "missing", "nothere"}, {'d', "dir", ""}, {'h', "hdir", "dir"}, {'h', "t", "t"},
        {'h', "self", "self"}}},
      {"links to a directory, a FIFO, a device, nowhere and around",
       {{'f', "t", "t"}, {'d', "dir", ""}, {'l', "ldir", "dir"}, {'p', "fifo", ""}, {'l', "lfifo", "fifo"},
        {'c', "dev", ""}, {'l', "ldev", "dev"}, {'l', "nowhere", "missing"}, {'l', "loop1", "loop2"},
        {'l', "loop2", "loop1"}, {'l', "self", "."}, {'l', "parent", ".."}}},
      {"links out of the archive",
       {{'f', "t", "t"}, {'l', "abs", "/etc/passwd"}, {'l', "up", "../t"}, {'l', "sub/deep", "../../t"},
        {'l', "sub/ok", "../t"}, {'l', "sub/dot", "./../sub/../t"}}},
      {"absolute and '..' names",
       {{'f', "/abs", "absolute"}, {'f', "//twice/abs", "absolute twice"}, {'f', "../up", "up"},
        {'f', "a/../b", "through dot-dot"}, {'f', "./dot/./x", "dot"}, {'f', "x/y/../../z", "z"}}},
      {"long names", {{'f', long_name, "long"}, {'l', "to-long", long_name}, {'h', "hard-long", long_name}}},
      {"names that sort by byte", {{'f', "a/b", "1"}, {'f', "a-b", "2"}, {'f', "a.b", "3"}, {'f', "A", "4"},
                                   {'f', "\xc3\xa9t\xc3\xa9", "5"}, {'f', "z", "6"}}},
  };
  for (const Case& c : cases) {
    for (const std::string format : {"gnu", "pax"}) {
      const fs::path archive = python_tar("sequence.tgz", c.entries, format);
      const std::uint64_t expected = oracle(archive);
      // 0 would mean that gzip refused the archive, and then no member was compared at all.
      EXPECT_NE(expected, 0u) << c.name << " (" << format << ")";
      EXPECT_EQ(get_hash_from_tgz(archive.string()), expected) << c.name << " (" << format << ")";
    }
  }
}

// A regression: the value followed the order in which the temporary file
// system listed the unpacked files, so reordered members, or the same
// archive on another machine, gave another value.
TEST_F(ArchiveTest, ReorderedMembersAndOtherHeadersGiveTheSameValue) {
  // Two trees with the same names and contents; only the second gets other permissions and times
  // below.
  const fs::path first = maker.source("first");
  const fs::path second = maker.source("second");
  for (const fs::path& from : {first, second}) {
    fs::create_directories(from / "sub");
    // In byte order file10 and file11 come before file2, unlike in the member list, so hashing in
    // the order of the list would give another value.
    for (int i = 0; i < 12; ++i) write_file(from / ("file" + std::to_string(i)), "content " + std::to_string(i));
    write_file(from / "sub" / "two", "two");
    write_file(from / "empty", "");
  }
  fs::permissions(second / "file1", fs::perms::owner_read);
  fs::permissions(second / "sub" / "two", fs::perms::all);
  fs::last_write_time(second / "file2", fs::file_time_type{});
  std::vector<std::string> members = {"sub", "empty"};
  for (int i = 0; i < 12; ++i) members.push_back("file" + std::to_string(i));
  std::vector<std::string> reversed(members.rbegin(), members.rend());

  const fs::path reference = maker.tgz_file("reference.tgz", first, members);
  const std::uint64_t expected = oracle(reference);
  ASSERT_NE(expected, 0u);
  // The rows vary order, owners, times, modes and format, alone or together; none of these may
  // enter the value.
  const std::vector<fs::path> variants = {
      maker.tgz_file("reversed.tgz", first, reversed),
      maker.tgz_file("sorted.tgz", first, {"."}, {"--sort=name"}),
      maker.tgz_file("headers.tgz", second, members, {"--owner=4321", "--group=8765", "--mtime=@86400"}),
      maker.tgz_file("no-permissions.tgz", first, reversed, {"--mode=0000"}),
      maker.tgz_file("pax.tgz", second, reversed, {"--format=pax", "--numeric-owner"}),
      bsdtar("bsdtar.tgz", second, reversed, "pax"),
  };
  EXPECT_EQ(get_hash_from_tgz(reference.string()), expected);
  for (const fs::path& variant : variants) {
    // A variant equal to the reference byte for byte would prove nothing, so each must first
    // differ from it.
    ASSERT_NE(read_file(variant), read_file(reference)) << variant.filename();
    EXPECT_EQ(get_hash_from_tgz(variant.string()), expected) << variant.filename();
  }
}

// Each row must give 0 and a single line that begins with the quoted path. gzip or tar is then
// asked as well, so a row cannot hold data that those programs accept.
TEST_F(ArchiveTest, UnusableDataGivesZeroAndOneLine) {
  const fs::path abc = maker.source("abc");
  write_file(abc / "abc", "abc");
  const std::string intact = read_file(maker.tgz_file("intact.tgz", abc, {"abc"}));
  std::string damaged_crc = intact;
  // A gzip stream ends with four bytes of CRC and four of length, so this is the third CRC byte
  // and the length still matches. The XOR is with a nonzero value, so the byte is sure to change.
  damaged_crc[damaged_crc.size() - 6] ^= 0x55;
  const fs::path plain_tar = scratch / "plain.tar";
  run_or_throw({"tar", "--create", "--file", plain_tar.string(), "--directory", abc.string(), "abc"});
  std::string text;
  // 40 lines of 37 bytes make 1480, more than two tar blocks; fewer than 512 bytes would count as
  // an empty archive, as in KnownValues.
  for (int line = 0; line < 40; ++line) text += "gzip data, but no tar archive inside\n";
  write_file(scratch / "text", text);
  run_or_throw({"gzip", "--keep", "--", (scratch / "text").string()});
  struct Case {
    std::string name;
    std::optional<std::string> bytes;
    bool gzip_intact = false;  // then tar is what refuses it
  };
  // The last row begins like the padding that KnownValues accepts: zeros alone may follow the
  // data, but one other byte behind 600 of them spoils the archive.
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"not gzip", "this is plain text, not gzip data\n"},
      {"an uncompressed tar", read_file(plain_tar)},
      {"gzip data that is no tar archive", read_file(scratch / "text.gz"), true},
      {"gzip cut in the middle", intact.substr(0, intact.size() / 2)},
      {"gzip cut after its header", intact.substr(0, 20)},
      {"gzip whose CRC does not match", damaged_crc},
      {"bytes after the gzip data", intact + "trailing bytes"},
      {"zeros, then other bytes after the gzip data", intact + std::string(600, '\0') + "x"},
  };
  for (const Case& c : cases) {
    const fs::path archive = scratch / "unusable.tgz";
    // Clears away the file of the row before, so that the missing row really finds none.
    fs::remove(archive);
    if (c.bytes) write_file(archive, *c.bytes);
    EXPECT_EQ(hash_quietly(archive), 0u) << c.name;
    EXPECT_EQ(last_error.rfind("Archive hash not computed for " + utils::quoted(archive) + ": ", 0), 0u)
        << c.name << ": " << last_error;
    EXPECT_EQ(last_error.find('\n'), last_error.size() - 1) << c.name << ": one line: " << last_error;
    // Intact gzip data would pass the gzip test in oracle, so for this row tar has to be the one
    // that refuses.
    if (c.gzip_intact) {
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(run_program({"tar", "--list", "--gzip", "--file", archive.string()})) << c.name;
      ::testing::internal::GetCapturedStderr();
    } else {
      EXPECT_EQ(oracle(archive), 0u) << c.name << ": gzip finds it damaged too";
    }
  }
}

// A regression: the archive was unpacked in full to the temporary file
// system, so a small archive could fill it. Sparse members unpack to zeros
// that cost nothing in the archive; they count against the same limit.
TEST_F(ArchiveTest, ArchivesUnpackingPastTheLimitGiveZero) {
  const fs::path holes = maker.source("holes");
  // 1073676288 bytes, 64 KiB below the limit of 1 << 30, so headers and padding fit as well should
  // they count.
  testing::write_sparse_file(holes / "just-under", (std::uint64_t{1} << 30) - 65536);
  testing::write_sparse_file(holes / "over", std::uint64_t{10} << 30);
  const fs::path under = maker.tgz_file("under.tgz", holes, {"just-under"}, {"--sparse"});
  // --sparse records the hole instead of its zeros, which keeps the archive small although the
  // member unpacks to ten times the limit.
  const fs::path over = maker.tgz_file("over.tgz", holes, {"over"}, {"--sparse"});
  ASSERT_LT(fs::file_size(over), 4096u) << "10 GiB of zeros in a few bytes";
  EXPECT_NE(hash_quietly(under), 0u) << last_error;
  EXPECT_EQ(hash_quietly(over), 0u);
  EXPECT_NE(last_error.find("unpacks to more than the limit of 1073741824 bytes"), std::string::npos) << last_error;
}

// Names are handed to the file system as they are: no shell and no option
// parser ever sees them.
TEST_F(ArchiveTest, OddArchiveNamesAreOpenedAsTheyAre) {
  const fs::path abc = maker.source("abc");
  write_file(abc / "abc", "abc");
  const std::string bytes = read_file(maker.tgz_file("abc.tgz", abc, {"abc"}));
  const fs::path work = scratch / "work";
  fs::create_directories(work);
  // The names are passed relative to this directory, so the function sees their first characters
  // as written; an absolute path would hide the leading dash.
  const ScopedCwd in_work(work);
  // The first two look like options, the third like a remote archive to GNU tar, and the last
  // holds quotes and commands that a shell would act on.
  for (const std::string name : {"-leading-dash.tgz", "--file=other.tgz", "host:colon.tgz",
                                 "space 'single' \"double\" $(touch pwned); `x`.tgz"}) {
    write_file(work / name, bytes);
    EXPECT_EQ(get_hash_from_tgz(name), testing::known::only_abc_tree) << name;
  }
  // A shell that expanded the last name would have run its touch and left this file in the working
  // directory.
  EXPECT_FALSE(fs::exists(work / "pwned"));
}

}  // namespace
}  // namespace crateward
