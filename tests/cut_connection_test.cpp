// Clients that vanish in the middle of an exchange: after the answer's head,
// part-way through its body, or with a reset, for every kind of answer and
// for uploads. Each cut ends only its own connection: the service stays up,
// serves the next client, keeps no upload file and holds no more
// descriptors than before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process_state.h"
#include "server_process.h"

namespace crateward::testing {
namespace {

constexpr std::size_t big_size = 8 << 20;  // large enough that sendfile is in flight
constexpr int cuts_per_case = 20;
constexpr auto settle_time = std::chrono::seconds(30);

// The count of descriptors once it has stopped changing for a while.
long settled_descriptor_count(pid_t pid, const std::string& except) {
  long count = open_descriptor_count(pid, except);
  for (int same = 0; same < 10;) {
    ::usleep(20000);
    const long now = open_descriptor_count(pid, except);
    same = now == count ? same + 1 : 0;
    count = now;
  }
  return count;
}

// A cut upload's file is made when the server reads its head, which may be
// after the client has gone; so the files are looked for once every cut
// connection has ended (the one open connection left is the count's own).
bool no_upload_files(const ServerProcess& server) {
  const auto give_up = std::chrono::steady_clock::now() + settle_time;
  while (metric_value(server, "crateward_http_open_connections") > 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server.upload_files_gone_within(settle_time);
}

// A cancelled download used to end the process with SIGPIPE: sendfile on a
// socket the client had closed, with the signal neither ignored nor blocked.
TEST(CutConnections, CancelledDownloadDoesNotEndTheProcess) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  ASSERT_EQ(server.put("large:1", random_bytes(20 << 20, 141)).status, 200);
  for (int i = 0; i < 3; ++i) {
    HttpConnection download(server.port());
    ASSERT_TRUE(download.send_raw("GET /object/large:1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(download.receive_at_least(100, 10000));
    download.close();
  }
  EXPECT_EQ(server.get("/").status, 200);
  EXPECT_TRUE(server.running()) << "exit status " << server.wait_for_exit(std::chrono::milliseconds(0));
}

enum class Cut { after_head, part_of_body, reset };

const char* cut_name(Cut cut) {
  return cut == Cut::after_head ? "after the head" : cut == Cut::part_of_body ? "after part of the body" : "by a reset";
}

struct AnswerKind {
  std::string name;
  std::string request;            // for an upload, its head
  std::uint64_t upload_size = 0;  // bytes of body an upload announces
};

// Reads until the answer's head is in; its length with the blank line, 0
// when it does not come.
std::size_t receive_head(HttpConnection& connection) {
  std::size_t end;
  while ((end = connection.received().find("\r\n\r\n")) == std::string::npos) {
    if (!connection.receive_at_least(connection.received().size() + 1, 10000)) return 0;
  }
  return end + 4;
}

// The body length an answer's head announces (0 without one).
std::uint64_t announced_length(const std::string& head) {
  const std::string field = "\r\nContent-Length: ";
  const std::size_t at = head.find(field);
  return at == std::string::npos ? 0 : std::stoull(head.substr(at + field.size()));
}

void cut_download(HttpConnection& connection, const AnswerKind& kind, Cut cut) {
  ASSERT_TRUE(connection.send_raw(kind.request)) << kind.name;
  if (cut == Cut::reset) {
    ASSERT_TRUE(connection.receive_at_least(1, 10000)) << kind.name;
    connection.close(true);
    return;
  }
  const std::size_t head = receive_head(connection);
  ASSERT_GT(head, 0u) << kind.name;
  const std::string answer_head = connection.received().substr(0, head);
  const bool has_body = kind.request.rfind("HEAD ", 0) != 0 && answer_head.rfind("HTTP/1.1 304 ", 0) != 0;
  if (cut == Cut::part_of_body && has_body) {
    const std::uint64_t length = announced_length(answer_head);
    ASSERT_TRUE(connection.receive_at_least(head + std::min<std::uint64_t>(length / 2, 1 << 16), 10000)) << kind.name;
  }
  connection.close();
}

void cut_upload(HttpConnection& connection, const AnswerKind& kind, Cut cut) {
  ASSERT_TRUE(connection.send_raw(kind.request)) << kind.name;
  if (cut != Cut::after_head) {
    // A refused body may be answered and dropped before it is all sent.
    connection.send_raw(std::string(std::min<std::uint64_t>(kind.upload_size / 2, 1 << 20), 'u'));
  }
  connection.close(cut == Cut::reset);
}

TEST(CutConnections, EveryKindOfAnswerAndUploadCutAtAnyPointEndsOnlyItsConnection) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::string big = random_bytes(big_size, 22);
  const HttpResponse stored = server.put("big:1", big);
  ASSERT_EQ(stored.status, 200);
  // Keys long enough that the listing is about 2 MiB, more than the socket
  // takes at once.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(server.put(std::string(7000, 'd') + ":" + std::to_string(i), "listed").status, 200);
  }
  const std::string etag = "\"" + stored.body + "\"";
  const std::string get = "GET /object/big:1 HTTP/1.1\r\nHost: x\r\n";
  const std::vector<AnswerKind> kinds = {
      {"text", "GET /meta/big:1 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"whole file", get + "\r\n"},
      {"one range", get + "Range: bytes=100-6000000\r\n\r\n"},
      {"multipart ranges", get + "Range: bytes=0-2000000,3000000-7000000\r\n\r\n"},
      {"the /dir stream", "GET /dir HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"HEAD", "HEAD /object/big:1 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"304", get + "If-None-Match: " + etag + "\r\n\r\n"},
      {"refused upload", "PUT /wrong-token/cut:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n", 4 << 20},
      {"upload in flight",
       "PUT /" + server.token() + "/cut:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n", 8 << 20},
  };
  // Every kind once to its end first, so that what the service opens once
  // (index connections, threads) is counted before the cuts.
  for (const auto& kind : kinds) {
    if (kind.upload_size > 0) continue;
    HttpConnection whole(server.port());
    ASSERT_TRUE(whole.send_raw(kind.request));
    EXPECT_TRUE(whole.read_response(kind.request.rfind("HEAD ", 0) == 0).ok) << kind.name;
  }
  // The index keeps the readers it opened for later reads, as many as ran
  // at once; those are left out of the count.
  const std::string index_files = (server.store() / "index.db").string();
  const long descriptors = settled_descriptor_count(server.pid(), index_files);
  ASSERT_GT(descriptors, 0);

  for (const auto& kind : kinds) {
    for (Cut cut : {Cut::after_head, Cut::part_of_body, Cut::reset}) {
      const std::string what = kind.name + " cut " + cut_name(cut);
      for (int i = 0; i < cuts_per_case; ++i) {
        HttpConnection connection(server.port());
        ASSERT_TRUE(connection.connected()) << what;
        if (kind.upload_size > 0) {
          cut_upload(connection, kind, cut);
        } else {
          cut_download(connection, kind, cut);
        }
      }
      ASSERT_TRUE(server.running()) << what << ": the service ended, status "
                                    << server.wait_for_exit(std::chrono::milliseconds(0));
      EXPECT_EQ(server.get("/").status, 200) << what;
      EXPECT_TRUE(no_upload_files(server)) << what;
      EXPECT_EQ(descriptors_back_to(server.pid(), index_files, descriptors, settle_time), descriptors) << what;
    }
  }
  EXPECT_EQ(server.get("/hash/cut:1").status, 404) << "a cut upload was stored";
  EXPECT_EQ(server.get("/object/big:1").body, big);
}

}  // namespace
}  // namespace crateward::testing
