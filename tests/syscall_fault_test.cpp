// System calls of the service that fail while it serves: the server runs
// under fiu-run with libfiu's POSIX wrappers (open, read, write, fsync,
// rename) and the fault preload of tests/support (sendfile, accept4), and
// fiu-ctrl turns fault points on and off in the running process. A failure
// answers 500 with one line on standard error, or ends only its connection;
// nothing half-stored is served; the process stays up; with the faults off
// the same store serves every upload it answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "budget.h"
#include "command.h"
#include "digests.h"
#include "process_state.h"
#include "programs.h"
#include "server_process.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

// The sanitizer runtime this test program (and so the server, built alike)
// was linked with, as mapped into this process; "" in a plain build.
std::string sanitizer_runtime() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t path = line.find('/');
    if (path == std::string::npos) continue;
    const std::string file = line.substr(path);
    if (file.find("/libasan.so") != std::string::npos || file.find("/libtsan.so") != std::string::npos) return file;
  }
  return "";
}

// fiu-run with libfiu's POSIX wrappers, its `options`, and a shell that
// puts a sanitizer's runtime before every preload (libfiu's wrap malloc)
// and then `preloads`; the program and its arguments follow.
std::vector<std::string> fiu_launcher(const std::vector<std::string>& options, const std::string& preloads = "") {
  std::vector<std::string> launcher = {CRATEWARD_FIU_RUN, "-x"};
  launcher.insert(launcher.end(), options.begin(), options.end());
  const std::string all = sanitizer_runtime() + " $LD_PRELOAD " + preloads;
  launcher.insert(launcher.end(), {"/bin/sh", "-c", "LD_PRELOAD=\"" + all + "\" exec \"$0\" \"$@\""});
  return launcher;
}

// Runs the server under fiu-run with both preloads and remote control over
// named pipes in its TMPDIR.
class SyscallFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo = server.tmp() / "fiu-ctrl";
    server.launcher = fiu_launcher({"-f", fifo.string()}, CRATEWARD_FAULT_PRELOAD);
    ASSERT_TRUE(server.start()) << server.stderr_text();
  }

  // Turns a fault point on (failing with `error`) or off in the server.
  void enable(const std::string& point, int error) {
    control("enable name=" + point + ",failinfo=" + std::to_string(error));
  }
  void disable(const std::string& point) { control("disable name=" + point); }
  void control(const std::string& command) {
    ASSERT_TRUE(run_program({"fiu-ctrl", "-f", fifo.string(), "-c", command, std::to_string(server.pid())}))
        << command;
  }

  // What the server printed on standard error since the last call.
  std::string new_errors() {
    const std::string all = server.stderr_text();
    const std::string fresh = all.substr(std::min(seen, all.size()));
    seen = all.size();
    return fresh;
  }

  // Nothing of a failed upload can be read: not its key, not its hash, and
  // no upload file is left in the store.
  void expect_not_stored(const std::string& key, const std::string& bytes, const std::string& context) {
    EXPECT_EQ(server.get("/hash/" + key).status, 404) << context;
    EXPECT_EQ(server.get("/object/" + key).status, 404) << context;
    EXPECT_EQ(server.get("/object/" + std::to_string(one_shot_digest(bytes))).status, 404) << context;
    EXPECT_EQ(server.store_files("temp_"), std::vector<std::string>{}) << context;
  }

  // The upload is served by key and by hash with the bytes that were sent,
  // under the hash the xxHash library gives them.
  void expect_served(const std::string& key, const std::string& bytes, const std::string& context) {
    const std::string hash = std::to_string(one_shot_digest(bytes));
    EXPECT_EQ(server.get("/hash/" + key).body, hash) << context;
    const HttpResponse by_key = server.get("/object/" + key);
    EXPECT_EQ(by_key.status, 200) << context;
    EXPECT_TRUE(by_key.body == bytes) << context << ": " << by_key.body.size() << " of " << bytes.size() << " bytes";
    EXPECT_TRUE(server.get("/object/" + hash).body == bytes) << context;
  }

  ServerProcess server;
  fs::path fifo;
  std::size_t seen = 0;
};

// libfiu's wrappers choose an errno at random unless told; each case names
// the one it fails with, so that a failure that means "missing" (ENOENT)
// is never drawn.
struct UploadFault {
  const char* name;
  const char* point;
  int error;
  bool stored_before;  // the same bytes are stored already, under another key
  const char* body;
  const char* line;  // how the line on standard error begins
};

TEST_F(SyscallFaults, FailedUploadAnswers500WithOneLineAndStoresNothing) {
  const std::vector<UploadFault> cases = {
      {"open", "posix/io/oc/open", EMFILE, false, "Failed to create temporary file",
       "Failed to create an upload file: "},
      {"write", "posix/io/rw/write", ENOSPC, false, "Failed to write temporary file", "Failed to write upload file: "},
      {"fsync", "posix/io/sync/fsync", EIO, false, "Failed to write temporary file", "Failed to sync upload file: "},
      {"rename", "posix/io/dir/rename", EIO, false, "Failed to store object file", "Error renaming temp file: "},
      {"read", "posix/io/rw/read", EIO, true, "Failed to store object file",
       "Failed to compare an upload with object file: "},
  };
  int round = 0;
  for (const UploadFault& c : cases) {
    const std::string bytes = random_bytes(3 << 20, 100 + round);
    const std::string key = std::string(c.name) + ":" + std::to_string(++round);
    if (c.stored_before) {
      ASSERT_EQ(server.put("first:" + key, bytes).status, 200) << c.name;
    }
    new_errors();
    enable(c.point, c.error);
    const HttpResponse res = server.put(key, bytes);
    disable(c.point);
    EXPECT_EQ(res.status, 500) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    const std::string errors = new_errors();
    EXPECT_EQ(errors.rfind(c.line, 0), 0u) << c.name << ": " << errors;
    EXPECT_NE(errors.find(std::strerror(c.error)), std::string::npos) << c.name << ": " << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << c.name << ": " << errors;
    if (c.stored_before) {
      EXPECT_EQ(server.get("/hash/" + key).status, 404) << c.name;
      expect_served("first:" + key, bytes, c.name);
    } else {
      expect_not_stored(key, bytes, c.name);
    }
    // With the fault off the same upload is stored.
    ASSERT_EQ(server.put(key, bytes).status, 200) << c.name << ": " << server.stderr_text();
    expect_served(key, bytes, c.name);
  }
  EXPECT_TRUE(server.running());
}

// An object file that cannot be opened (EIO, EMFILE) answered 404 as if it
// were missing.
TEST_F(SyscallFaults, ObjectThatCannotBeOpenedAnswers500) {
  const std::string bytes = random_bytes(100000, 7);
  ASSERT_EQ(server.put("a:1", bytes).status, 200);
  const std::string hash = std::to_string(one_shot_digest(bytes));
  const double before = metric_value(server, "crateward_object_store_errors_total");
  for (const int error : {EIO, EMFILE}) {
    new_errors();
    enable("posix/io/oc/open", error);
    const HttpResponse res = server.get("/object/" + hash);
    disable("posix/io/oc/open");
    EXPECT_EQ(res.status, 500) << error;
    EXPECT_EQ(res.body, "Failed to read object") << error;
    EXPECT_EQ(new_errors(), "Failed to read object " + hash + ": " + std::strerror(error) + "\n");
  }
  EXPECT_EQ(metric_value(server, "crateward_object_store_errors_total"), before + 2);
  EXPECT_EQ(server.get("/object/" + std::to_string(one_shot_digest(bytes + "x"))).status, 404);
  expect_served("a:1", bytes, "after the faults");
}

// A file read that fails after the head was sent ends that connection alone,
// with one line; a connection opened before is served on.
TEST_F(SyscallFaults, SendfileFailureEndsOnlyItsConnection) {
  const std::string bytes = random_bytes(2 << 20, 8);
  ASSERT_EQ(server.put("big:1", bytes).status, 200);
  HttpConnection other(server.port());
  ASSERT_EQ(other.request("GET", "/hash/big:1").status, 200);
  new_errors();
  enable("linux/io/sendfile", EIO);
  HttpConnection victim(server.port());
  ASSERT_TRUE(victim.send_raw("GET /object/big:1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  const HttpResponse cut = victim.read_response();
  EXPECT_TRUE(victim.closed_by_peer());
  disable("linux/io/sendfile");
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.ok);
  EXPECT_LT(cut.body.size(), bytes.size());
  EXPECT_EQ(new_errors(), std::string("Failed to send a file: ") + std::strerror(EIO) + "; the connection is closed\n");
  EXPECT_EQ(other.request("GET", "/hash/big:1").body, std::to_string(one_shot_digest(bytes)));
  expect_served("big:1", bytes, "after the fault");
}

// Accepting that fails (out of descriptors, or an aborted connection) holds
// up only the connections not yet accepted: one already open is served, and
// the waiting one once accepting works again.
TEST_F(SyscallFaults, AcceptFailureHoldsUpOnlyNewConnections) {
  for (const int error : {EMFILE, ECONNABORTED}) {
    HttpConnection open(server.port());
    ASSERT_EQ(open.request("GET", "/").status, 200) << error;
    enable("linux/io/net/accept4", error);
    HttpConnection waiting(server.port());
    ASSERT_TRUE(waiting.send_raw("GET /hash/none:1 HTTP/1.1\r\nHost: x\r\n\r\n")) << error;
    EXPECT_EQ(open.request("GET", "/").status, 200) << error;
    // The new connection waits in the kernel's queue, not accepted.
    const std::optional<ListenQueue> queue = listen_queue(server.pid(), server.port());
    ASSERT_TRUE(queue) << error;
    EXPECT_EQ(queue->waiting, 1u) << error;
    disable("linux/io/net/accept4");
    EXPECT_EQ(waiting.read_response().status, 404) << error;
  }
  EXPECT_EQ(new_errors(), "");
}

// Faults drawn at random while uploads arrive: each is answered 200 or 500;
// with the faults off, every 200 is served with its bytes and nothing of a
// 500 can be read.
TEST_F(SyscallFaults, RandomFaultsNeverServeAHalfStoredUpload) {
  const std::map<std::string, int> points = {{"posix/io/oc/open", EMFILE},
                                             {"posix/io/rw/write", ENOSPC},
                                             {"posix/io/sync/fsync", EIO},
                                             {"posix/io/dir/rename", EIO}};
  for (const auto& [point, error] : points) {
    control("enable_random name=" + point + ",failinfo=" + std::to_string(error) + ",probability=0.1");
  }
  std::map<std::string, std::string> stored, failed;
  const int uploads = budget(80);
  for (int i = 0; i < uploads; ++i) {
    const std::string bytes = random_bytes(static_cast<std::size_t>(1000 + (i % 7) * 400000), 1000 + i);
    const std::string key = "random:" + std::to_string(i);
    const HttpResponse res = server.put(key, bytes);
    EXPECT_TRUE(res.status == 200 || res.status == 500) << key << ": " << res.status << " " << res.body;
    (res.status == 200 ? stored : failed)[key] = bytes;
  }
  for (const auto& [point, error] : points) disable(point);
  ASSERT_TRUE(server.running());
  EXPECT_FALSE(failed.empty()) << "no fault was drawn in " << uploads << " uploads";
  for (const auto& [key, bytes] : stored) expect_served(key, bytes, key);
  for (const auto& [key, bytes] : failed) expect_not_stored(key, bytes, key);
  const std::string errors = new_errors();
  EXPECT_EQ(static_cast<std::size_t>(std::count(errors.begin(), errors.end(), '\n')), failed.size()) << errors;
}

// The repair's folder syncs were unchecked: a failed one left the repair
// reported as done, exit status 0, though its moves might not survive a
// crash. Now each failure is one line and a problem that remains.
TEST(CheckSyscallFaults, FailedFolderSyncOfTheRepairIsAProblemThatRemains) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  ASSERT_EQ(server.put("n:1", "notes").status, 200);
  server.stop();
  const fs::path store = server.config["object_store_path"].get<std::string>();
  write_file(store / "notes.txt", "not an object");
  write_file(store / "temp_99", "a leftover");
  std::vector<std::string> argv = fiu_launcher({"-f", "", "-c", "enable name=posix/io/sync/fsync,failinfo=" +
                                                                    std::to_string(EIO)});
  argv.insert(argv.end(), {CRATEWARD_CHECK_BINARY, "--store", store.string(), "--repair"});
  const CommandResult repaired = run_command(argv);
  EXPECT_EQ(repaired.status, 1) << repaired.out << repaired.err;
  const std::string reason = std::strerror(EIO);
  for (const fs::path& folder : {store / "damaged", store}) {
    EXPECT_NE(repaired.err.find("Cannot sync the folder \"" + folder.string() + "\": " + reason), std::string::npos)
        << repaired.err;
  }
  EXPECT_NE(repaired.out.find("Folder syncs failed: 2;"), std::string::npos) << repaired.out;
  // The moves themselves were made; a check afterwards finds nothing left.
  EXPECT_EQ(read_file(store / "damaged" / "notes.txt"), "not an object");
  EXPECT_FALSE(fs::exists(store / "temp_99"));
  const CommandResult after = run_command({CRATEWARD_CHECK_BINARY, "--store", store.string()});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
}

}  // namespace
}  // namespace crateward::testing
