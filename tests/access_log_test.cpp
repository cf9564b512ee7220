// The access log of the real binary, read back by a strict reader of its
// documented format: one line per answered request, no token anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <regex>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>

#include "http_client.h"
#include "known_values.h"
#include "scratch.h"
#include "server_process.h"
#include "xxhsum.h"

namespace crateward::testing {
namespace {

using namespace std::chrono_literals;

// One line as the reader takes it apart; the time, the client and the
// duration are checked by the reader and left out of `fields`.
struct LogLine {
  std::time_t time = 0;
  std::string client;
  double milliseconds = -1;
  std::string fields;  // METHOD TARGET STATUS SENT RECEIVED [key=… hash=…]
};

// Reads the lines after the start-up lines; an empty optional for a line
// that is not of the format.
std::vector<std::optional<LogLine>> read_log(const std::string& output) {
  static const std::regex format(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z ([0-9a-f.:]+|-) ([A-Z]+|-) ([!-~]+) ([1-5]\d\d) (\d+) (\d+) (\d+\.\d{3})( key=[!-~]+ hash=\d+)?$)");
  std::vector<std::optional<LogLine>> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Starting crateward ", 0) == 0 || line.rfind("Object store path: ", 0) == 0 ||
        line.rfind("Configuration reloaded: ", 0) == 0 || line == "Server stopped.") {
      continue;
    }
    std::smatch m;
    if (!std::regex_match(line, m, format)) {
      lines.emplace_back();
      continue;
    }
    std::tm utc{};
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    LogLine parsed;
    parsed.time = ::timegm(&utc);
    parsed.client = m[7];
    parsed.milliseconds = std::stod(m[13]);
    parsed.fields = m[8].str() + " " + m[9].str() + " " + m[10].str() + " " + m[11].str() + " " + m[12].str() +
                    m[14].str();
    lines.push_back(parsed);
  }
  return lines;
}

std::string hash_of(const std::string& bytes) {
  ScratchDir dir;
  write_file(dir / "bytes", bytes);
  return xxhsum_text(dir / "bytes");
}

TEST(AccessLog, OneStrictLineForEachRequestAndNoTokenAnywhere) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::time_t began = std::time(nullptr);
  const int port = server.port();
  const std::string token = server.token();
  const std::string hello_hash = hash_of("hello");
  ASSERT_FALSE(hello_hash.empty());
  const std::string etag = "\"" + hello_hash + "\"";
  const std::string index_size = std::to_string(known::index_page.size());

  struct Row {
    std::string method, target, body;
    HeaderList headers;
    std::string fields;  // what the log must say
  };
  const std::vector<Row> rows = {
      {"GET", "/", "", {}, "GET / 200 " + index_size + " 0"},
      {"PUT", "/" + token + "/a:b", "hello", {}, "PUT /-/a:b 200 19 5 key=a:b hash=" + hello_hash},
      {"PUT", "/wrong-token/a:c", "abc", {}, "PUT /-/a:c 403 19 3"},
      {"PUT", "/bearer:1", "abc", {{"Authorization", "Bearer " + token}},
       "PUT /bearer:1 200 19 3 key=bearer:1 hash=" + known::abc_hash},
      {"PUT", "/te%73t-token/pct:1", "abc", {}, "PUT /-/pct:1 200 19 3 key=pct:1 hash=" + known::abc_hash},
      {"PUT", "/" + token + "/sp%20ace%09:1", "abc", {},
       "PUT /-/sp%20ace%09:1 200 19 3 key=sp%20ace%09:1 hash=" + known::abc_hash},
      {"PUT", "http://127.0.0.1:" + std::to_string(port) + "/" + token + "/abs:1", "abc", {},
       "PUT /-/abs:1 200 19 3 key=abs:1 hash=" + known::abc_hash},
      {"GET", "/object/a:b", "", {{"Range", "bytes=1-2"}}, "GET /object/a:b 206 2 0"},
      {"GET", "/object/a:b", "", {{"If-None-Match", etag}}, "GET /object/a:b 304 0 0"},
      {"HEAD", "/object/a:b", "", {}, "HEAD /object/a:b 200 0 0"},
      {"GET", "/hash/a:b?x=1", "", {}, "GET /hash/a:b?x=1 200 " + std::to_string(hello_hash.size()) + " 0"},
      {"GET", "/" + token + "/a:b", "", {}, "GET /-/a:b 404 0 0"},
  };
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    const HttpResponse answer = http_request(port, row.method, row.target, row.body, row.headers);
    ASSERT_TRUE(answer.ok) << row.method << " " << row.target;
    expected.push_back(row.fields);
  }
  // A head that is refused has no method or target to tell.
  HttpConnection garbage(port);
  ASSERT_TRUE(garbage.send_raw("NOT A REQUEST\r\n\r\n"));
  EXPECT_EQ(garbage.read_response().status, 400);
  expected.push_back("- - 400 0 0");

  server.send_signal(SIGTERM);
  ASSERT_EQ(server.wait_for_exit(30s), 0);
  const std::string out = server.stdout_text();
  const std::vector<std::optional<LogLine>> lines = read_log(out);
  std::vector<std::string> fields;
  for (const auto& line : lines) {
    ASSERT_TRUE(line) << "a line that is not of the format in:\n" << out;
    EXPECT_EQ(line->client, "127.0.0.1");
    EXPECT_GE(line->time, began - 1);
    EXPECT_LE(line->time, std::time(nullptr) + 1);
    EXPECT_GE(line->milliseconds, 0);
    fields.push_back(line->fields);
  }
  // Each line is written once its answer is out, so two answers that end
  // together may be logged in either order.
  std::sort(expected.begin(), expected.end());
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, expected) << out;
  for (const std::string& secret : {token, std::string("te%73t-token"), std::string("wrong-token")}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
    EXPECT_EQ(server.stderr_text().find(secret), std::string::npos) << secret;
  }
}

TEST(AccessLog, OffInTheConfigurationOrByAReload) {
  ServerProcess server;
  server.config["access_log"] = false;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  EXPECT_EQ(server.get("/").status, 200);
  EXPECT_EQ(server.put("a:b", "abc").status, 200);
  server.config["access_log"] = true;
  write_file(server.config_path(), server.config.dump());
  server.send_signal(SIGHUP);
  ASSERT_TRUE(server.wait_for_output("Configuration reloaded: 1 write token(s), access log on\n"));
  EXPECT_EQ(server.get("/hash/a:b").status, 200);
  server.send_signal(SIGTERM);
  ASSERT_EQ(server.wait_for_exit(30s), 0);
  std::vector<std::string> fields;
  for (const auto& line : read_log(server.stdout_text())) {
    ASSERT_TRUE(line) << server.stdout_text();
    fields.push_back(line->fields);
  }
  EXPECT_EQ(fields, std::vector<std::string>{"GET /hash/a:b 200 " + std::to_string(known::abc_hash.size()) + " 0"});
}

// While standard output is not read, answers keep coming; the lines that do
// not fit in what may wait are counted, and every request is either logged
// or counted once the output flows again.
TEST(AccessLog, BlockedOutputDropsLinesAndCountsThemWhileAnswersGoOn) {
  ScratchDir dir;
  const std::string fifo = (dir / "out").string(), reader_pid = (dir / "reader.pid").string();
  ServerProcess server;
  server.launcher = {"/bin/sh", "-c",
                     "mkfifo \"$0\" && { cat \"$0\" & echo $! > \"$1\"; } && exec 3>\"$0\" && shift && exec \"$@\" >&3 3>&-",
                     fifo, reader_pid};
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const pid_t reader = std::stoi(read_file(reader_pid));
  ASSERT_EQ(::kill(reader, SIGSTOP), 0);
  // About 4 KiB a line: twice as many requests as the 8 MiB that may wait.
  const std::string target = "/healthz?pad=" + std::string(4000, 'p');
  constexpr int requests = 4096;
  int answered = 0;
  for (int i = 0; i < requests; i += 512) {  // within one connection's keep-alive limit
    HttpConnection connection(server.port());
    for (int j = i; j < i + 512; ++j) answered += connection.request("GET", target).status == 200;
  }
  EXPECT_EQ(answered, requests);
  ASSERT_EQ(::kill(reader, SIGCONT), 0);
  server.send_signal(SIGTERM);
  ASSERT_EQ(server.wait_for_exit(30s), 0);
  ::waitpid(reader, nullptr, 0);

  static const std::regex dropped_line(R"(^access log: (\d+) line\(s\) dropped while the output was blocked$)");
  std::istringstream in(server.stdout_text());
  long logged = 0, dropped = 0;
  std::vector<std::string> others;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, dropped_line)) {
      dropped += std::stol(m[1]);
    } else if (line.find(" GET /healthz?pad=") != std::string::npos) {
      ++logged;
    } else {
      others.push_back(line);
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GT(logged, requests / 4);
  EXPECT_EQ(logged + dropped, requests);
  std::string rest;
  for (const auto& line : others) rest += line + "\n";
  EXPECT_TRUE(read_log(rest).empty()) << rest;
}

// The lines are gathered before they are written, but a line still comes
// out while the server runs, not only at its stop.
TEST(AccessLog, ALineIsWrittenWhileTheServerRuns) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  EXPECT_EQ(server.get("/hash/none:here").status, 404);
  EXPECT_TRUE(server.wait_for_output(" GET /hash/none:here 404 ")) << server.stdout_text();
}

}  // namespace
}  // namespace crateward::testing
