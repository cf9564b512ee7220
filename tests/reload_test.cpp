// Reload on SIGHUP through the real binary: the write tokens of the file
// take effect for the next request while an upload in flight completes; a
// file that fails its checks changes nothing; a member that needs a restart
// is reported and keeps its running value.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include "http_client.h"
#include "known_values.h"
#include "scratch.h"
#include "server_process.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

// Rewrites the configuration as the operator would (mode 0600), sends
// SIGHUP and waits for the line that tells how the reload ended.
class Reloads {
 public:
  explicit Reloads(ServerProcess& server) : server(server) {}

  bool reload(const std::string& text, const std::string& awaited_output, const std::string& awaited_error = "") {
    write_file(server.config_path(), text);
    ::chmod(server.config_path().c_str(), 0600);
    server.send_signal(SIGHUP);
    return wait_for_count(awaited_output, awaited_error);
  }

 private:
  // Each reload adds one line; the n-th time a line appears is this reload's.
  bool wait_for_count(const std::string& out_line, const std::string& err_line) {
    bool ok = true;
    if (!out_line.empty()) ok &= wait_nth(out_line, ++count_out, true);
    if (!err_line.empty()) ok &= wait_nth(err_line, ++count_err, false);
    return ok;
  }
  bool wait_nth(const std::string& line, int n, bool out) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      const std::string text = out ? server.stdout_text() : server.stderr_text();
      int found = 0;
      for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
      if (found >= n) return true;
      if (!server.running()) return false;
      ::usleep(10000);
    }
    return false;
  }
  ServerProcess& server;
  int count_out = 0, count_err = 0;
};

TEST(Reload, TokensChangeForTheNextRequestWhileAnUploadInFlightCompletes) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::string body = "abc";

  // An upload whose head was taken (the interim answer says so) and that
  // has sent a part of its body.
  HttpConnection in_flight(server.port());
  ASSERT_TRUE(in_flight.send_raw("PUT /" + server.token() +
                                 "/flight:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_EQ(in_flight.read_response(false, true).status, 100);
  ASSERT_TRUE(in_flight.send_raw("a"));

  nlohmann::json next = server.config;
  next["write_tokens"] = {"second-token"};
  Reloads reloads(server);
  ASSERT_TRUE(reloads.reload(next.dump(), "Configuration reloaded: 1 write token(s), access log on"))
      << server.stdout_text() << server.stderr_text();

  const HttpResponse added = http_request(server.port(), "PUT", "/second-token/new:1", body);
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, known::abc_hash);
  const HttpResponse removed = server.put("old:1", body);
  EXPECT_EQ(removed.status, 403);
  EXPECT_EQ(removed.body, "Invalid write token");

  ASSERT_TRUE(in_flight.send_raw("bc"));
  const HttpResponse finished = in_flight.read_response();
  EXPECT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished.body, known::abc_hash);
  EXPECT_EQ(server.get("/object/flight:1").body, body);
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(Reload, AFileThatFailsItsChecksChangesNothing) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::string path = server.config_path().string();
  Reloads reloads(server);
  struct Row {
    std::string text;
    std::string line;  // the whole line, or its beginning when `whole` is false
    bool whole;
  };
  nlohmann::json misspelt = server.config;
  misspelt.erase("write_tokens");
  misspelt["write_token"] = {"other"};
  misspelt["prot"] = 1;
  const std::vector<Row> rows = {
      {"{", "Reload refused, nothing changed: " + path + ": not valid JSON: ", false},
      {misspelt.dump(),
       "Reload refused, nothing changed: " + path +
           ": unknown member \"prot\" (did you mean \"port\"?) (and 1 more; see --check-config)\n",
       true},
  };
  for (const Row& row : rows) {
    const std::size_t before = server.stderr_text().size();
    ASSERT_TRUE(reloads.reload(row.text, "", "Reload refused")) << server.stderr_text();
    const std::string said = server.stderr_text().substr(before);
    if (row.whole) {
      EXPECT_EQ(said, row.line);
    } else {
      EXPECT_EQ(said.rfind(row.line, 0), 0u) << said;
      EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    }
    EXPECT_EQ(server.put("still:1", "abc").status, 200) << "the token in force was kept";
    EXPECT_EQ(http_request(server.port(), "PUT", "/other/still:2", "abc").status, 403);
  }
  // A file that others can write is refused at a reload as at start.
  const std::size_t before = server.stderr_text().size();
  write_file(server.config_path(), server.config.dump());
  ASSERT_EQ(::chmod(server.config_path().c_str(), 0602), 0);
  server.send_signal(SIGHUP);
  ASSERT_TRUE(server.wait_for_error_output("Reload refused, nothing changed: " + path +
                                           ": Configuration file is writable by others: \"" + path + "\"\n"))
      << server.stderr_text().substr(before);
}

TEST(Reload, AMemberThatNeedsARestartIsReportedAndKept) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const int port = server.port();
  nlohmann::json next = server.config;
  next["port"] = free_port();
  next["object_store_path"] = (server.home() / "elsewhere").string();
  next["write_tokens"] = {server.token(), "added-token"};
  Reloads reloads(server);
  ASSERT_TRUE(reloads.reload(next.dump(), "Configuration reloaded: 2 write token(s)",
                             "Reload: port, object_store_path changed; a restart applies it, the running value is kept\n"))
      << server.stderr_text();
  EXPECT_EQ(server.stderr_text(),
            "Reload: port, object_store_path changed; a restart applies it, the running value is kept\n");
  EXPECT_EQ(http_request(port, "PUT", "/added-token/kept:1", "abc").status, 200) << "still on the old port";
  EXPECT_FALSE(fs::exists(server.home() / "elsewhere"));
  EXPECT_TRUE(fs::exists(server.store() / known::abc_hash));
}

}  // namespace
}  // namespace crateward::testing
