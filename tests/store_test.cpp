// Tests of the store directory on real files in a scratch directory: upload
// files, placing by hash with each of its outcomes, the sweep of leftovers
// and the lock that keeps one process per store.
#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "known_values.h"
#include "scratch.h"
#include "util/string_utils.h"
#include "unprivileged.h"
#include "xxhsum.h"

namespace {

namespace fs = std::filesystem;
using crateward::PlaceOutcome;
using crateward::Store;
using crateward::UploadFile;
using crateward::testing::read_file;
using crateward::testing::run_unprivileged;
using crateward::testing::ScratchDir;
using crateward::testing::UserIds;
using crateward::testing::nobody_ids;
using crateward::testing::write_file;
using crateward::testing::xxhsum_text;

// Directory iteration gives entries in no fixed order, so the names are sorted to let tests
// compare them with a literal list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Searching backwards from position 0 can only match at the very start, so "temp_1" counts and
// "old_temp_1" does not.
std::vector<std::string> upload_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const std::string& name : names_in(dir)) {
    if (name.rfind("temp_", 0) == 0) names.push_back(name);
  }
  return names;
}

// The flags the kernel reports for this process's descriptor of `path`.
std::optional<long> descriptor_flags(const fs::path& path) {
  // Each entry here is a symbolic link to what the descriptor has open. The comparison is textual,
  // so `path` must be spelled as the kernel spells it: absolute and without links. No match means
  // the file is not open in this process.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor can be gone by the time its link is read; with the error code that gives an
    // empty path, which matches nothing, instead of an exception.
    if (fs::read_symlink(entry.path(), ec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string name;
    std::string value;
    while (info >> name >> value) {
      // fdinfo holds pairs such as "flags: 02100002" with the flags in octal, hence base 8.
      if (name == "flags:") return std::stol(value, nullptr, 8);
    }
  }
  return std::nullopt;
}

constexpr long close_on_exec_flag = 02000000;  // O_CLOEXEC as fdinfo shows it

// Gives an upload that is hashed and closed but not placed, or null when creating or finishing
// fails. Dropping the result without placing it removes its file.
std::unique_ptr<UploadFile> finished_upload(Store& store, const std::string& bytes) {
  std::unique_ptr<UploadFile> upload = store.create_upload();
  if (!upload) return nullptr;
  upload->add(bytes.data(), bytes.size());
  if (!upload->finish()) return nullptr;
  return upload;
}

class StoreTest : public ::testing::Test {
 protected:
  // A failed open leaves `store` null instead of stopping here, so each test of this fixture
  // asserts it before use.
  StoreTest() : store(Store::open(scratch.path())) {}

  // Declared before `store` on purpose: members are built in this order and destroyed in reverse,
  // so the directory exists before the store opens and outlives it.
  ScratchDir scratch;
  std::unique_ptr<Store> store;
};

TEST_F(StoreTest, UploadFileTakesPiecesAndHashesThem) {
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t piece;
  };
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // The low byte of i * 131 alone repeats every 256 bytes. Mixing in i >> 9, which changes every
  // 512 bytes, stretches the period to 131072, so a lost or swapped block nearby changes the
  // content.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::vector<Case> cases = {
      {"empty", "", 1},
      {"abc in single bytes", "abc", 1},
      {"more than three buffers in odd pieces", large, 4099},
      {"more than three buffers in one piece", large, large.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The upload belongs to one round of the loop and is never placed, so its file must be gone
    // again before the listing after the loop.
    std::unique_ptr<UploadFile> upload = store->create_upload();
    ASSERT_TRUE(upload);
    const std::string name = upload->path().filename().string();
    EXPECT_EQ(upload->path().parent_path(), scratch.path());
    EXPECT_EQ(name.rfind("temp_", 0), 0u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789", 5), std::string::npos) << name;
    // This has to be asked before finish, which closes the descriptor.
    const std::optional<long> flags = descriptor_flags(upload->path());
    ASSERT_TRUE(flags);
    EXPECT_NE(*flags & close_on_exec_flag, 0) << "the upload file is opened close-on-exec";
    // With no bytes the loop body never runs, so finish must cope without a single add. For the
    // large case in pieces of 4099, 767 full pieces leave a last one of 1812 bytes, which std::min
    // cuts to size.
    for (std::size_t at = 0; at < c.bytes.size(); at += c.piece) {
      upload->add(c.bytes.data() + at, std::min(c.piece, c.bytes.size() - at));
    }
    ASSERT_TRUE(upload->finish());
    EXPECT_FALSE(descriptor_flags(upload->path())) << "finish closes the file";
    EXPECT_EQ(upload->size(), c.bytes.size());
    EXPECT_EQ(read_file(upload->path()), c.bytes);
    // The expected text is taken from the file on disk, so this ties the hash built up piece by
    // piece to what was really written.
    EXPECT_EQ(crateward::hash_text(upload->hash()), xxhsum_text(upload->path()));
  }
  EXPECT_EQ(upload_files(scratch.path()), std::vector<std::string>{}) << "unplaced uploads are removed";
}

TEST_F(StoreTest, KnownHashesOfTheDesign) {
  ASSERT_TRUE(store);
  std::unique_ptr<UploadFile> empty = finished_upload(*store, "");
  std::unique_ptr<UploadFile> abc = finished_upload(*store, "abc");
  ASSERT_TRUE(empty && abc);
  EXPECT_EQ(empty->hash(), crateward::testing::known::empty_digest);
  EXPECT_EQ(abc->hash(), crateward::testing::known::abc_digest);
  // Nothing has been placed in this test, so the path must follow from the hash alone and not from
  // an existing file.
  EXPECT_EQ(store->object_path(crateward::testing::known::abc_hash), (scratch / crateward::testing::known::abc_hash).string());
}

TEST_F(StoreTest, PlacingStoresOnceAndKeepsWhatIsThere) {
  ASSERT_TRUE(store);
  const fs::path object = scratch / "4952883123889572249";
  {
    std::unique_ptr<UploadFile> first = finished_upload(*store, "abc");
    ASSERT_TRUE(first);
    // The temporary Placement ends with this statement and the object must survive it: only an
    // explicit undo takes a placement back.
    EXPECT_EQ(store->place(*first).outcome(), PlaceOutcome::stored);
    EXPECT_EQ(read_file(object), "abc");
    EXPECT_EQ(upload_files(scratch.path()), std::vector<std::string>{}) << "the upload became the object";
  }
  EXPECT_EQ(read_file(object), "abc") << "a placed upload is not removed with its owner";
  // The second upload has the same bytes, so reading the object could not show a replacement.
  // Renaming the upload over it would bring in another inode, and the two files exist side by
  // side, so their numbers differ.
  const auto inode = [&] {
    struct stat status {};
    ::stat(object.c_str(), &status);
    return status.st_ino;
  };
  const auto before = inode();
  {
    std::unique_ptr<UploadFile> second = finished_upload(*store, "abc");
    ASSERT_TRUE(second);
    crateward::Placement placement = store->place(*second);
    EXPECT_EQ(placement.outcome(), PlaceOutcome::already_present);
    // The first placement was settled long before, so this one neither created the object nor
    // shares it with an unsettled creator, and its undo has nothing to remove.
    placement.undo();
    EXPECT_TRUE(fs::exists(object)) << "undo leaves a file it did not create";
  }
  EXPECT_EQ(inode(), before) << "the stored file is kept, not replaced";
  EXPECT_EQ(upload_files(scratch.path()), std::vector<std::string>{});
}

TEST_F(StoreTest, DamagedObjectFileIsReplaced) {
  ASSERT_TRUE(store);
  const fs::path object = scratch / "4952883123889572249";
  // "xyz" is as long as "abc", so comparing sizes would miss that damage; the other cases change
  // the length, down to nothing.
  const std::vector<std::pair<const char*, std::string>> damages = {
      {"other bytes", "xyz"}, {"cut short", "ab"}, {"longer", "abcd"}, {"empty", ""}};
  for (const auto& [name, bytes] : damages) {
    SCOPED_TRACE(name);
    write_file(object, bytes);
    std::unique_ptr<UploadFile> upload = finished_upload(*store, "abc");
    ASSERT_TRUE(upload);
    crateward::Placement placement = store->place(*upload);
    // The outcome is `stored` for a replaced file as well as for a new one, so the outcome alone
    // does not tell what undo may remove.
    EXPECT_EQ(placement.outcome(), PlaceOutcome::stored);
    EXPECT_EQ(read_file(object), "abc");
    placement.undo();
    EXPECT_EQ(read_file(object), "abc") << "undo never removes a file that was there before";
  }
}

TEST_F(StoreTest, UndoRemovesAnObjectThePlacementCreated) {
  ASSERT_TRUE(store);
  std::unique_ptr<UploadFile> upload = finished_upload(*store, "abc");
  ASSERT_TRUE(upload);
  crateward::Placement placement = store->place(*upload);
  ASSERT_EQ(placement.outcome(), PlaceOutcome::stored);
  // The name was free before this placement, which is the one condition that lets undo delete the
  // object.
  placement.undo();
  EXPECT_FALSE(fs::exists(scratch / "4952883123889572249"));
}

// The lock of a hash was held from placing to the end of the index write;
// without it, an upload of the same bytes that found the new object and
// recorded it must keep it when the first upload's index write fails.
TEST_F(StoreTest, UndoKeepsAnObjectAnotherPlacementOfTheSameBytesUses) {
  ASSERT_TRUE(store);
  const fs::path object = scratch / "4952883123889572249";
  struct Case {
    const char* name;
    bool second_kept;
    bool object_stays;
  };
  // In the first case the second placement ends without undo, which counts as keeping the object.
  // In the second case the last undo removes it, although that placement reported
  // `already_present`: the creator had already given up its claim.
  const Case cases[] = {{"the second is recorded", true, true}, {"both are undone", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<UploadFile> first_upload = finished_upload(*store, "abc");
    std::unique_ptr<UploadFile> second_upload = finished_upload(*store, "abc");
    ASSERT_TRUE(first_upload && second_upload);
    {
      // Both placements must be alive together for the object to be shared. The end of this block
      // settles whichever was not undone, before the object is checked again.
      crateward::Placement first = store->place(*first_upload);
      ASSERT_EQ(first.outcome(), PlaceOutcome::stored);
      crateward::Placement second = store->place(*second_upload);
      ASSERT_EQ(second.outcome(), PlaceOutcome::already_present);
      first.undo();
      EXPECT_TRUE(fs::exists(object)) << "still in use by the second placement";
      if (!c.second_kept) second.undo();
    }
    EXPECT_EQ(fs::exists(object), c.object_stays);
    // Once settled, the object is no longer in use: a new placement that is
    // undone removes what it creates.
    fs::remove(object);
    std::unique_ptr<UploadFile> third_upload = finished_upload(*store, "abc");
    crateward::Placement third = store->place(*third_upload);
    ASSERT_EQ(third.outcome(), PlaceOutcome::stored);
    third.undo();
    EXPECT_FALSE(fs::exists(object));
  }
}

// Two different contents with one XXH64 are out of reach for a test, so the
// upload's bytes are changed on disk after they were hashed: the stored file
// then hashes to the name and still differs from the upload.
TEST_F(StoreTest, OtherBytesOfTheSameHashAreACollision) {
  ASSERT_TRUE(store);
  const fs::path object = scratch / "4952883123889572249";
  write_file(object, "abc");
  std::unique_ptr<UploadFile> upload = finished_upload(*store, "abc");
  ASSERT_TRUE(upload);
  // The upload keeps the hash of "abc" from finish while its file now holds other bytes, so the
  // difference shows only if placing compares the files themselves.
  write_file(upload->path(), "not abc");
  ::testing::internal::CaptureStderr();
  // The stored "abc" still hashes to its name, so it is not damaged and must not be replaced as in
  // DamagedObjectFileIsReplaced. It differs from the upload, which leaves only a collision.
  crateward::Placement placement = store->place(*upload);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(placement.outcome(), PlaceOutcome::collision);
  EXPECT_EQ(printed, "Content hash collision: 4952883123889572249 is stored with different bytes; upload refused\n");
  EXPECT_EQ(read_file(object), "abc");
  // The refused upload still owns its file; it is dropped here so that the listing can show the
  // removal.
  upload.reset();
  EXPECT_EQ(upload_files(scratch.path()), std::vector<std::string>{});
}

TEST_F(StoreTest, FailedRenameChangesNothing) {
  ASSERT_TRUE(store);
  // A directory that is not empty cannot be replaced by a file.
  const fs::path object = scratch / "4952883123889572249";
  fs::create_directory(object);
  write_file(object / "inside", "kept");
  std::unique_ptr<UploadFile> upload = finished_upload(*store, "abc");
  ASSERT_TRUE(upload);
  const fs::path upload_path = upload->path();
  ::testing::internal::CaptureStderr();
  crateward::Placement placement = store->place(*upload);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(placement.outcome(), PlaceOutcome::failed);
  EXPECT_EQ(printed, "Error renaming temp file: " + crateward::utils::quoted(upload_path) + " to " +
                         crateward::utils::quoted(object) + " - Is a directory\n");
  // A failed placement created nothing, so undo must leave the directory that occupies the
  // object's name alone.
  placement.undo();
  EXPECT_EQ(read_file(object / "inside"), "kept");
  upload.reset();
  EXPECT_EQ(upload_files(scratch.path()), std::vector<std::string>{});
}

// The directory sync opens the directory for reading, which a directory
// without read permission refuses while renames in it still work. Root
// passes every permission check, so the case runs in a child process as the
// user nobody when the tests run as root.
TEST(StoreSync, FailedDirectorySyncRemovesTheNewObject) {
  ScratchDir scratch;
  // The store gets a directory of its own, so the owner and mode changes below leave the scratch
  // directory around it in place for cleanup.
  const fs::path dir = scratch / "store";
  fs::create_directory(dir);
  if (::geteuid() == 0) {
    const std::optional<UserIds> nobody = nobody_ids();
    ASSERT_TRUE(nobody) << "no user nobody to drop root's rights to";
    // Only the owner or root may change a directory's mode, and the code below does so as nobody.
    // The parent also has to be searchable for that user, hence its mode 0755.
    ASSERT_EQ(::chown(dir.c_str(), nobody->uid, nobody->gid), 0);
    ::chmod(scratch.path().c_str(), 0755);
  }
  // The outcome travels back as text, empty for success, because a test assertion failing in a
  // child process would not be recorded in this one.
  const std::string failure = run_unprivileged([&]() -> std::string {
    std::unique_ptr<Store> store = Store::open(dir);
    if (!store) return "the store did not open";
    std::unique_ptr<UploadFile> upload = finished_upload(*store, "abc");
    if (!upload) return "no upload file";
    // Mode 0300 keeps write and search but drops read. It is set only now because opening the
    // store sweeps the directory, which needs to list it.
    if (::chmod(dir.c_str(), 0300) != 0) return "chmod failed";
    if (store->place(*upload).outcome() != PlaceOutcome::failed) return "placing did not fail";
    struct stat status {};
    // Looking up a known name needs only search permission, so this works while the directory
    // cannot be listed.
    if (::lstat((dir / "4952883123889572249").c_str(), &status) == 0) return "the object was left";
    // Removing the file needs only write and search permission, so it must succeed under mode
    // 0300; the mode is widened afterwards just for the listing.
    upload.reset();
    ::chmod(dir.c_str(), 0700);
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("temp_", 0) == 0) return "an upload file was left";
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST_F(StoreTest, PlacingFromManyThreadsStoresEveryContent) {
  ASSERT_TRUE(store);
  constexpr int threads = 16;
  constexpr int each = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // Half the contents are shared between two threads.
        const std::string bytes = "content " + std::to_string((t / 2) * each + i);
        std::unique_ptr<UploadFile> upload = finished_upload(*store, bytes);
        if (!upload) {
          // A fatal assertion would only leave the worker's own function, so workers count
          // failures in an atomic that the main thread checks after joining.
          ++failures;
          continue;
        }
        const PlaceOutcome outcome = store->place(*upload).outcome();
        if (outcome != PlaceOutcome::stored && outcome != PlaceOutcome::already_present) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);
  std::size_t objects = 0;
  for (const std::string& name : names_in(scratch.path())) {
    if (name == "store.lock") continue;
    ++objects;
    // Besides checking each object, this catches leftovers: an upload file's name is not the hash
    // of its content.
    EXPECT_EQ(xxhsum_text(scratch / name), name);
  }
  // 16 / 2 * 8 gives 64 objects, one for each content however the pairs of threads raced.
  EXPECT_EQ(objects, static_cast<std::size_t>(threads / 2 * each));
}

TEST_F(StoreTest, UploadFileThatCannotBeCreatedIsReported) {
  ASSERT_TRUE(store);
  // The store stays open while its directory disappears, so the failure comes from creating the
  // file and not from opening the store.
  fs::remove_all(scratch.path());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store->create_upload(), nullptr);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The digits after "temp_" are not known in advance, so the start and the end of the message are
  // checked separately.
  EXPECT_EQ(printed.rfind("Failed to create an upload file: \"" + scratch.path().string() + "/temp_", 0), 0u)
      << printed;
  EXPECT_NE(printed.find("\" - No such file or directory\n"), std::string::npos) << printed;
  fs::create_directory(scratch.path());
}

TEST(StoreLock, SecondOpenOfTheSameStoreIsRefused) {
  ScratchDir scratch;
  const fs::path lock = scratch / "store.lock";
  std::unique_ptr<Store> first = Store::open(scratch.path());
  ASSERT_TRUE(first);
  const std::optional<long> flags = descriptor_flags(lock);
  ASSERT_TRUE(flags) << "the lock file is held open";
  EXPECT_NE(*flags & close_on_exec_flag, 0) << "children never inherit the lock";

  // Written after the first open, whose own sweep would have removed it.
  write_file(scratch / "temp_1", "an upload in progress");
  ::testing::internal::CaptureStderr();
  // Both opens happen in this one process, so the lock must also refuse a second holder within the
  // process that has it.
  EXPECT_EQ(Store::open(scratch.path()), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Object store is in use by another process: " + crateward::utils::quoted(lock) + "\n");
  EXPECT_TRUE(fs::exists(scratch / "temp_1")) << "a refused open sweeps nothing";

  // Destroying the store is all that releases the lock; the test does not delete the lock file.
  first.reset();
  EXPECT_TRUE(Store::open(scratch.path())) << "the lock ends with its holder";
}

TEST(StoreLock, LockFileThatCannotBeOpenedIsReported) {
  ScratchDir scratch;
  // A directory cannot be opened as a lock file even by root, whom permission bits would not stop.
  fs::create_directory(scratch / "store.lock");
  fs::create_directory(scratch / "store.lock" / "inside");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Store::open(scratch.path()), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to open the object store's lock file: " + crateward::utils::quoted(scratch / "store.lock") +
                " - Is a directory\n");
}

// Upload files of a killed process once stayed in the store for ever.
TEST(StoreSweep, UploadFilesLeftByAnEarlierProcessAreRemovedAtOpen) {
  ScratchDir scratch;
  // "temp_" and "temp_x" lack the digits of a real upload name and go too: for plain files the
  // prefix alone decides. The long number is the largest 64-bit value.
  for (const char* name : {"temp_1", "temp_18446744073709551615", "temp_", "temp_x"}) write_file(scratch / name, "x");
  write_file(scratch / "4952883123889572249", "abc");
  write_file(scratch / "index.db", "index");
  write_file(scratch / "notes", "kept");
  // It has the prefix but is a directory, so the sweep must leave it.
  fs::create_directory(scratch / "temp_dir");
  fs::create_directory(scratch / "damaged");
  std::unique_ptr<Store> store = Store::open(scratch.path());
  ASSERT_TRUE(store);
  // The list is in the sorted order of names_in. It includes store.lock, which the open itself
  // created.
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"4952883123889572249", "damaged", "index.db",
                                                                "notes", "store.lock", "temp_dir"}));
  EXPECT_EQ(read_file(scratch / "4952883123889572249"), "abc");
}

}  // namespace
