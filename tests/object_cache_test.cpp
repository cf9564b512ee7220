// The folder of copies on its own, in a real scratch folder: what a fill
// and a copied file leave there. Serving from it through the service runs
// in the cluster tests (shared_objects_test.cpp).
#include "store/object_cache.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch.h"
#include "xxhsum.h"

namespace crateward {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

std::size_t files_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

std::string read_descriptor(int fd, std::uint64_t size) {
  std::string bytes(size, '\0');
  EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(size));
  return bytes;
}

// Bytes that are not those the name says are never put in place, whether
// they differ or stop short.
TEST(ObjectCache, FillOfOtherBytesLeavesNoCopy) {
  ScratchDir scratch;
  const std::string right(100000, 'r');
  testing::write_file(scratch / "right", right);
  const std::string name = testing::xxhsum_text(scratch / "right");
  ObjectCache cache({scratch / "cache", 1 << 20});
  const std::vector<std::pair<std::string, std::string>> fills = {
      {"other bytes", std::string(100000, 'w')}, {"too few", right.substr(0, 99999)}, {"the right ones", right}};
  for (const auto& [what, bytes] : fills) {
    auto fill = cache.fill(name, right.size());
    ASSERT_TRUE(fill) << what;
    fill->append(bytes.data(), bytes.size());
    EXPECT_EQ(fill->commit(), what == "the right ones") << what;
    fill.reset();
    EXPECT_EQ(files_in(scratch / "cache"), what == "the right ones" ? 1u : 0u) << what;
  }
  const ObjectSource copy = cache.open(name);
  ASSERT_EQ(copy.opened, Lookup::found);
  EXPECT_EQ(read_descriptor(copy.file.get(), copy.size), right);
}

// A file on another file system (an upload spool on tmpfs) cannot be
// linked: it is copied.
TEST(ObjectCache, FileOnAnotherFileSystemIsCopied) {
  ScratchDir scratch;
  const fs::path elsewhere = fs::path("/dev/shm") / ("crateward-cache-test-" + std::to_string(::getpid()));
  fs::create_directories(elsewhere);
  struct stat here {}, there {};
  ASSERT_EQ(::stat(scratch.path().c_str(), &here), 0);
  ASSERT_EQ(::stat(elsewhere.c_str(), &there), 0);
  ASSERT_NE(here.st_dev, there.st_dev) << "/dev/shm is on the scratch file system";
  const std::string bytes(300000, 'c');
  testing::write_file(elsewhere / "upload", bytes);
  const std::string name = testing::xxhsum_text(elsewhere / "upload");
  ObjectCache cache({scratch / "cache", 1 << 20});
  cache.add_file(name, elsewhere / "upload", bytes.size());
  fs::remove_all(elsewhere);
  const ObjectSource copy = cache.open(name);
  ASSERT_EQ(copy.opened, Lookup::found);
  EXPECT_EQ(read_descriptor(copy.file.get(), copy.size), bytes);
  EXPECT_EQ(files_in(scratch / "cache"), 1u);
}

// A copy larger than the whole cache is not made, and what is there stays.
TEST(ObjectCache, ObjectLargerThanTheCacheIsNotCopied) {
  ScratchDir scratch;
  ObjectCache cache({scratch / "cache", 64 * 1024});
  EXPECT_FALSE(cache.fill("12345", 64 * 1024 + 1));
  EXPECT_TRUE(cache.fill("12345", 64 * 1024));
  EXPECT_EQ(cache.used_bytes(), 0u);
}

}  // namespace
}  // namespace crateward
