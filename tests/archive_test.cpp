// Archive content hashes of real .tgz files made with tar, the temporary
// directories they unpack into, and the child processes that do the work.
// TMPDIR points into each test's scratch directory, so leftovers are visible.
#include "compress.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ios>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hash.h"
#include "scratch.h"
#include "string_utils.h"
#include "temp_directory.h"

namespace crateward {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

constexpr std::uint64_t kEmptyDigest = 17241709254077376921ULL;
constexpr std::uint64_t kAbcDigest = 4952883123889572249ULL;
constexpr std::uint64_t kOnlyAbcTree = 12910299632472151329ULL;
const std::string kUnpackPrefix = "tgz_unpack_";
const std::string kCreateErrorPrefix = "Filesystem error creating temporary directory: ";

std::uint64_t tree_digest(const std::vector<std::uint64_t>& file_hashes) {
  std::string bytes;
  for (std::uint64_t hash : file_hashes) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((hash >> (8 * i)) & 0xff));
  }
  return XXH64(bytes.data(), bytes.size(), 0);
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name(std::move(name)) {
    if (const char* old = std::getenv(this->name.c_str())) saved = old;
    ::setenv(this->name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved) {
      ::setenv(name.c_str(), saved->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name;
  std::optional<std::string> saved;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path saved;
};

// A directory whose own path is usable but too long for any child name made
// of "tgz_unpack_" and digits: creating the temporary directory fails with
// ENAMETOOLONG, for root as for anyone.
fs::path make_too_long_directory(const fs::path& base) {
  constexpr std::size_t kLength = 4090;
  fs::path dir = base;
  while (dir.string().size() < kLength) {
    const std::size_t room = kLength - dir.string().size() - 1;
    dir /= std::string(std::min<std::size_t>(room, 200), 'd');
  }
  fs::create_directories(dir);
  return dir;
}

// "tgz_unpack_" and the decimal text of a 64-bit number, without leading zeros.
bool is_unpack_name(const std::string& name) {
  if (name.rfind(kUnpackPrefix, 0) != 0) return false;
  const std::string digits = name.substr(kUnpackPrefix.size());
  if (digits.empty() || digits.size() > 20) return false;
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  return digits.size() < 20 || digits <= "18446744073709551615";
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::string text = read_file(file);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

std::string find_on_path(const std::string& program) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const fs::path candidate = fs::path(path.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  throw std::runtime_error(program + " not found on PATH");
}

class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() {
    fs::create_directories(tmp);
    fs::create_directories(work);
  }

  // Every call is checked for leftovers in the temporary directory.
  std::uint64_t archive_hash(const std::string& archive) {
    const std::uint64_t hash = get_hash_from_tgz(archive);
    EXPECT_EQ(unpack_leftovers(), std::vector<std::string>{}) << "after hashing " << archive;
    return hash;
  }

  std::vector<std::string> unpack_leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kUnpackPrefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

  // A fresh source directory below the work directory.
  fs::path source(const std::string& name) {
    const fs::path dir = work / name;
    fs::create_directories(dir);
    return dir;
  }

  fs::path make_tgz(const std::string& name, const fs::path& from, const std::vector<std::string>& members,
                    const std::vector<std::string>& create_options = {}) {
    const fs::path archive = work / name;
    std::vector<std::string> command = {"tar", "--create", "--gzip", "--file", archive.string(),
                                        "--directory", from.string()};
    command.insert(command.end(), create_options.begin(), create_options.end());
    command.push_back("--");
    command.insert(command.end(), members.begin(), members.end());
    if (!run_program(command)) throw std::runtime_error("tar could not create " + archive.string());
    return archive;
  }

  fs::path make_abc_tgz(const std::string& name) {
    const fs::path from = source("abc-source");
    write_file(from / "abc", "abc");
    return make_tgz(name, from, {"abc"});
  }

  ScratchDir scratch;
  const fs::path tmp = scratch / "tmp";
  const fs::path work = scratch / "work";
  ScopedEnv tmpdir{"TMPDIR", tmp.string()};
};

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

TEST_F(ArchiveTest, KnownArchives) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& from)> build;
    std::vector<std::string> members;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"one abc file", [](const fs::path& from) { write_file(from / "abc", "abc"); }, {"abc"}, kOnlyAbcTree},
      {"one abc file below directories",
       [](const fs::path& from) {
         fs::create_directories(from / "d" / "e");
         fs::create_directories(from / "f");
         write_file(from / "d" / "e" / "abc", "abc");
       },
       {"d", "f"},
       kOnlyAbcTree},
      {"directories only",
       [](const fs::path& from) {
         fs::create_directories(from / "a" / "b" / "c");
         fs::create_directories(from / "d");
       },
       {"a", "d"},
       kEmptyDigest},
      {"a link to a file inside",
       [](const fs::path& from) {
         write_file(from / "abc", "abc");
         fs::create_symlink("abc", from / "link");
       },
       {"abc", "link"},
       tree_digest({kAbcDigest, kAbcDigest})},
  };
  for (const Case& c : cases) {
    const fs::path from = source(c.name);
    c.build(from);
    const fs::path archive = make_tgz(c.name + ".tgz", from, c.members);
    EXPECT_EQ(archive_hash(archive.string()), c.expected) << c.name;
  }
}

// These fail before the temporary directory is made: with a TMPDIR in which
// no directory can be created they still give 0 instead of throwing.
TEST_F(ArchiveTest, UnusableArchivesGiveZeroWithoutATemporaryDirectory) {
  const std::string intact = read_file(make_abc_tgz("intact.tgz"));
  struct Case {
    std::string name;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"not gzip", "this is plain text, not gzip data\n"},
      {"truncated gzip", intact.substr(0, intact.size() / 2)},
  };
  const fs::path unusable = make_too_long_directory(scratch / "long");
  for (const Case& c : cases) {
    const fs::path archive = work / (c.name + ".tgz");
    if (c.bytes) write_file(archive, *c.bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(archive_hash(archive.string()), 0u) << c.name;
    {
      const ScopedEnv no_temp("TMPDIR", unusable.string());
      EXPECT_NO_THROW(EXPECT_EQ(get_hash_from_tgz(archive.string()), 0u) << c.name) << c.name;
    }
    ::testing::internal::GetCapturedStderr();
  }
}

// These fail after the temporary directory was made (with an unusable TMPDIR
// they throw), and the partly filled directory is gone afterwards.
TEST_F(ArchiveTest, FailedExtractionGivesZeroAndRemovesTheDirectory) {
  const fs::path plain = work / "plain";
  // tar takes input shorter than one 512-byte header for an empty archive,
  // so the text is longer than that.
  std::string text;
  for (int line = 0; line < 40; ++line) text += "gzip data, but no tar archive inside\n";
  write_file(plain, text);
  ASSERT_TRUE(run_program({"gzip", "--", plain.string()}));
  fs::rename(work / "plain.gz", work / "not-tar.tgz");

  // The second member is written through the first, a link to a directory
  // outside; tar refuses it after unpacking the first.
  const fs::path outside = source("outside");
  const fs::path linked = source("linked");
  const fs::path payload = source("payload");
  fs::create_directory_symlink(outside, linked / "d");
  fs::create_directories(payload / "d");
  write_file(payload / "d" / "planted", "planted");
  const fs::path through_link = work / "through-link.tgz";
  ASSERT_TRUE(run_program({"tar", "--create", "--gzip", "--file", through_link.string(), "--directory",
                           linked.string(), "d", "--directory", payload.string(), "d/planted"}));

  const fs::path unusable = make_too_long_directory(scratch / "long");
  for (const fs::path& archive : {work / "not-tar.tgz", through_link}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(archive_hash(archive.string()), 0u) << archive;
    {
      const ScopedEnv no_temp("TMPDIR", unusable.string());
      EXPECT_THROW(get_hash_from_tgz(archive.string()), std::runtime_error) << archive;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tar"), std::string::npos) << "tar's own messages: " << err;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "planted"))) << "nothing written outside the archive's directory";
}

TEST_F(ArchiveTest, TarHeadersDoNotEnter) {
  const fs::path first = source("first");
  const fs::path second = source("second");
  for (const fs::path& from : {first, second}) {
    fs::create_directories(from / "sub");
    write_file(from / "one", "one");
    write_file(from / "sub" / "two", "two");
    write_file(from / "empty", "");
  }
  fs::permissions(second / "one", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(second / "sub" / "two", fs::perms::all);
  fs::last_write_time(second / "one", fs::file_time_type{});
  const std::vector<std::string> members = {"one", "sub", "empty"};
  const fs::path a = make_tgz("a.tgz", first, members);
  const fs::path b = make_tgz("b.tgz", second, members, {"--owner=4321", "--group=8765", "--mtime=@86400"});
  ASSERT_NE(read_file(a), read_file(b)) << "the archives differ in their headers";

  const std::uint64_t hash_a = archive_hash(a.string());
  EXPECT_NE(hash_a, 0u);
  EXPECT_NE(hash_a, kEmptyDigest);
  EXPECT_EQ(archive_hash(b.string()), hash_a);
}

TEST_F(ArchiveTest, LinksOutsideTheArchiveContributeNothing) {
  write_file(scratch / "secret", "secret");
  write_file(tmp / "secret", "secret beside the unpack directory");
  const fs::path from = source("links");
  write_file(from / "abc", "abc");
  fs::create_symlink("abc", from / "inside");
  fs::create_symlink(scratch / "secret", from / "absolute-outside");
  fs::create_symlink("../secret", from / "relative-outside");
  fs::create_symlink("/etc/passwd", from / "system-file");
  const fs::path archive = make_tgz("links.tgz", from, {"abc", "inside", "absolute-outside", "relative-outside",
                                                          "system-file"});
  EXPECT_EQ(archive_hash(archive.string()), tree_digest({kAbcDigest, kAbcDigest}));
}

TEST_F(ArchiveTest, ArchivePathsReachTheToolsUnchanged) {
  const std::string abc = read_file(make_abc_tgz("abc.tgz"));
  const ScopedCwd in_work(work);
  const std::vector<std::string> names = {
      "-leading-dash.tgz", "--file=other.tgz", "host:colon.tgz", "space 'single' \"double\" $(touch pwned); `x`.tgz",
  };
  for (const std::string& name : names) {
    write_file(work / name, abc);
    EXPECT_EQ(archive_hash(name), kOnlyAbcTree) << name;
  }
  EXPECT_FALSE(fs::exists(work / "pwned")) << "no shell saw the names";
}

// Wrappers placed first on PATH log their arguments and the mode of the
// directory tar extracts into, then hand over to the real programs.
TEST_F(ArchiveTest, ToolsGetSafeArgumentsAndAPrivateDirectory) {
  const fs::path bin = source("bin");
  for (const std::string& tool : {std::string("gunzip"), std::string("tar")}) {
    const fs::path log = work / tool;
    const std::string script =
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log.string() + ".args'\n"
        "prev=\n"
        "for a in \"$@\"; do\n"
        "  if [ \"$prev\" = --directory ]; then stat -c %a \"$a\" > '" + log.string() + ".mode'; fi\n"
        "  prev=$a\n"
        "done\n"
        "exec '" + find_on_path(tool) + "' \"$@\"\n";
    write_file(bin / tool, script);
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  const fs::path archive = make_abc_tgz("abc.tgz");
  {
    const ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    EXPECT_EQ(archive_hash(archive.string()), kOnlyAbcTree);
  }

  EXPECT_EQ(read_lines(work / "gunzip.args"), (std::vector<std::string>{"-t", "--", archive.string()}));
  const std::vector<std::string> tar_args = read_lines(work / "tar.args");
  const auto argument_of = [&](const std::string& option) -> std::string {
    for (std::size_t i = 0; i + 1 < tar_args.size(); ++i) {
      if (tar_args[i] == option) return tar_args[i + 1];
    }
    return "";
  };
  EXPECT_EQ(argument_of("--file"), archive.string());
  const fs::path unpack_dir = argument_of("--directory");
  EXPECT_EQ(unpack_dir.parent_path(), tmp);
  EXPECT_TRUE(is_unpack_name(unpack_dir.filename().string())) << unpack_dir;
  EXPECT_EQ(read_file(work / "tar.mode"), "700\n");
  EXPECT_NE(std::find(tar_args.begin(), tar_args.end(), "--no-same-owner"), tar_args.end());
  for (const char* unsafe : {"-P", "--absolute-names", "--same-owner", "--preserve", "-p",
                                    "--preserve-permissions", "--same-permissions", "--overwrite", "--unlink-first"}) {
    EXPECT_EQ(std::find(tar_args.begin(), tar_args.end(), unsafe), tar_args.end()) << unsafe;
  }
}

TEST_F(ArchiveTest, NoTemporaryDirectoryPossibleThrows) {
  const fs::path archive = make_abc_tgz("abc.tgz");
  const ScopedEnv no_temp("TMPDIR", make_too_long_directory(scratch / "long").string());
  try {
    get_hash_from_tgz(archive.string());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind(kCreateErrorPrefix, 0), 0u) << error.what();
  }
}

class TempDirectoryTest : public ArchiveTest {};

TEST_F(TempDirectoryTest, PrivateUniquelyNamedAndRemovedWithEverythingInside) {
  write_file(scratch / "outside", "outside");
  fs::path seen;
  {
    const TempDirectory first(kUnpackPrefix);
    const TempDirectory second(kUnpackPrefix);
    seen = first.path();
    EXPECT_EQ(first.string(), first.path().string());
    EXPECT_EQ(first.path().parent_path(), fs::temp_directory_path());
    EXPECT_NE(first.path(), second.path());
    EXPECT_TRUE(is_unpack_name(first.path().filename().string())) << first.path();
    struct stat info {};
    ASSERT_EQ(::stat(first.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u) << std::oct << (info.st_mode & 07777);

    fs::create_directories(first.path() / "a" / "b");
    write_file(first.path() / "a" / "b" / "file", "x");
    fs::permissions(first.path() / "a" / "b" / "file", fs::perms::none);
    fs::create_symlink(scratch / "outside", first.path() / "link");
    fs::create_directory_symlink(scratch.path(), first.path() / "dir-link");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(seen))) << seen;
  EXPECT_EQ(unpack_leftovers(), std::vector<std::string>{});
  EXPECT_EQ(read_file(scratch / "outside"), "outside") << "links are removed, not followed";
}

// The message names the drawn path and the standard library's text of the
// error, which names the path once more; no directory is left behind.
void expect_creation_error(const fs::path& base, std::errc expected) {
  const ScopedEnv temp("TMPDIR", base.string());
  try {
    const TempDirectory dir(kUnpackPrefix);
    ADD_FAILURE() << "created " << dir.path();
  } catch (const std::runtime_error& error) {
    const std::string what = error.what();
    ASSERT_EQ(what.rfind(kCreateErrorPrefix, 0), 0u) << what;
    const std::string rest = what.substr(kCreateErrorPrefix.size());
    const fs::path drawn = rest.substr(0, rest.find(" - "));
    EXPECT_EQ(drawn.parent_path(), base) << what;
    EXPECT_TRUE(is_unpack_name(drawn.filename().string())) << what;
    EXPECT_EQ(rest, drawn.string() + " - filesystem error: cannot create directory: " +
                        std::make_error_code(expected).message() + " [" + drawn.string() + "]");
  }
  EXPECT_TRUE(fs::is_empty(base)) << base;
}

TEST_F(TempDirectoryTest, PathTooLongForTheNewDirectory) {
  expect_creation_error(make_too_long_directory(scratch / "long"), std::errc::filename_too_long);
}

TEST_F(TempDirectoryTest, TemporaryDirectoryNotWritable) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: directory permissions do not stop root";
  const fs::path base = scratch / "read-only";
  fs::create_directory(base);
  fs::permissions(base, fs::perms::owner_read | fs::perms::owner_exec);
  expect_creation_error(base, std::errc::permission_denied);
}

// The standard library names no temporary directory here, and its own error
// leaves the constructor as it is.
TEST_F(TempDirectoryTest, TemporaryDirectoryBelowAFileIsTheLibrarysError) {
  write_file(scratch / "file", "");
  const ScopedEnv temp("TMPDIR", (scratch / "file" / "sub").string());
  EXPECT_THROW(TempDirectory dir(kUnpackPrefix), fs::filesystem_error);
}

// Makes a file impossible to remove, even for root, where the file system
// supports the immutable flag; clears it again at the end.
class ImmutableFile {
 public:
  explicit ImmutableFile(const fs::path& path) : path(path) { set = change(true); }
  ~ImmutableFile() {
    if (set) change(false);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool is_set() const { return set; }

 private:
  bool change(bool on) { return crateward::testing::set_immutable_flag(path, on); }

  fs::path path;
  bool set = false;
};

TEST_F(TempDirectoryTest, RemovalFailureIsReportedNotThrown) {
  std::optional<TempDirectory> dir(std::in_place, kUnpackPrefix);
  const std::string path = dir->string();
  write_file(dir->path() / "stuck", "stuck");
  std::optional<ImmutableFile> immutable;
  if (::geteuid() == 0) {
    immutable.emplace(dir->path() / "stuck");
    if (!immutable->is_set()) GTEST_SKIP() << "running as root and the file system has no immutable flag";
  } else {
    // The directory's contents go, but the directory itself cannot leave a
    // parent that may not be written.
    fs::permissions(dir->path().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(dir.reset());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string expected_start = "Error removing temporary directory " + path + ": ";
  EXPECT_EQ(err.rfind(expected_start, 0), 0u) << err;
  EXPECT_GT(err.size(), expected_start.size() + 1) << "with the error's text: " << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  fs::permissions(fs::path(path).parent_path(), fs::perms::owner_all);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(RunProgramTest, OnlyANormalExitWithStatusZeroSucceeds) {
  struct Case {
    std::vector<std::string> argv;
    bool expected;
  };
  const std::string odd = "a b 'c' \"d\" $(e) `f`; g | h * ?";
  const std::vector<Case> cases = {
      {{"true"}, true},
      {{"false"}, false},
      {{"sh", "-c", "exit 3"}, false},
      {{"sh", "-c", "kill -KILL $$"}, false},
      {{"test", odd, "=", odd}, true},
      {{"test", odd, "=", "a"}, false},
      {{"test", "--", "=", "--"}, true},
      {{"crateward-no-such-program"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.argv) shown += "[" + arg + "]";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_program(c.argv), c.expected) << shown;
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(RunProgramTest, MissingProgramIsReported) {
  const ScratchDir empty;
  const ScopedEnv path("PATH", empty.path().string());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_program({"crateward-no-such-program"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to start crateward-no-such-program: " + std::make_error_code(std::errc::no_such_file_or_directory).message() +
                "\n");
}

// The service ignores SIGPIPE; the tools must not inherit that.
TEST(RunProgramTest, ChildrenGetTheDefaultSigpipe) {
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  // SigIgn is a 64-bit hex mask; SIGPIPE (13) is the lowest bit of the fourth
  // digit from the right.
  const bool default_in_child =
      run_program({"grep", "-Eq", "^SigIgn:[[:space:]]*[0-9a-f]{12}[02468ace][0-9a-f]{3}$", "/proc/self/status"});
  const bool ignored_in_shell_child =
      run_program({"sh", "-c", "trap '' PIPE; exec grep -Eq '^SigIgn:[[:space:]]*[0-9a-f]{12}[13579bdf][0-9a-f]{3}$' "
                               "/proc/self/status"});
  ::sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_TRUE(default_in_child);
  EXPECT_TRUE(ignored_in_shell_child) << "the mask test itself can see an ignored SIGPIPE";
}

}  // namespace
}  // namespace crateward
