// Request bodies never pile up in the server's memory: bodies nobody will
// use are dropped as they arrive (within bounds, then the connection ends),
// and accepted uploads stream to disk.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <thread>
#include <unistd.h>

#include "util/hash.h"
#include "digests.h"
#include "known_values.h"
#include "server_process.h"
#include "xxhsum.h"

namespace crateward::testing {
namespace {

constexpr std::uint64_t large_body = 1ull << 30;
constexpr long allowed_growth_kib = 64 * 1024;

// Sends `size` bytes of body in 1 MiB pieces after the request head, then
// reads the answer. A server that takes no more of the body ends the
// sending, not the reading.
HttpResponse send_large(HttpConnection& connection, const std::string& head, std::uint64_t size,
                        const std::string& tail = "") {
  bool sending = connection.send_raw(head);
  const std::string piece(1 << 20, 'x');
  for (std::uint64_t sent = 0; sending && sent < size; sent += piece.size()) {
    sending = connection.send_raw(size - sent < piece.size() ? piece.substr(0, size - sent) : piece);
  }
  if (sending) connection.send_raw(tail);
  return connection.read_response();
}

std::string put_head(const std::string& target, std::uint64_t size) {
  return "PUT " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
}

// The content hash of the warm-up uploads.
std::string warm_hash() { return digest_text("warm"); }

class BoundedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << server.stderr_text();
    warm_up();
  }
  // Every thread of the server's pool serves a few requests first, so that
  // what a thread holds once it has run (its stack, and under a sanitizer
  // its shadow memory) counts as idle, not as growth.
  void warm_up() {
    std::vector<std::thread> clients;
    for (int i = 0; i < 128; ++i) {
      clients.emplace_back([this, i] {
        HttpConnection connection(server.port());
        connection.request("PUT", "/" + server.token() + "/warm:" + std::to_string(i), "warm");
        connection.request("GET", "/meta/warm:" + std::to_string(i));
      });
    }
    for (auto& client : clients) client.join();
  }
  ServerProcess server;
};

TEST_F(BoundedMemory, RefusedBodiesAreDroppedAsTheyArrive) {
  const long idle = server.peak_memory_kib();
  ASSERT_GT(idle, 0);
  struct Case {
    std::string head;
    int status;
    std::string tail;
  };
  const std::string part_head = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n";
  const std::string part_tail = "\r\n--b--\r\n";
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(large_body) + "\r\n\r\n", 404, ""},
      {put_head("/single", large_body), 404, ""},
      {put_head("/wrong-token/a:b", large_body), 403, ""},
      {"PUT /test-token/a:b HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
       "Content-Length: " + std::to_string(part_head.size() + large_body + part_tail.size()) + "\r\n\r\n" + part_head,
       415, part_tail},
  };
  for (const auto& c : cases) {
    HttpConnection connection(server.port());
    HttpResponse res = send_large(connection, c.head, large_body, c.tail);
    EXPECT_EQ(res.status, c.status) << c.head;
    // A body far beyond what is dropped for an answer ends the connection.
    EXPECT_EQ(res.header("Connection"), "close") << c.head;
    EXPECT_TRUE(connection.closed_by_peer(10000)) << c.head;
    EXPECT_LT(server.peak_memory_kib() - idle, allowed_growth_kib) << c.head;
  }
  EXPECT_EQ(server.store_files(), (std::vector<std::string>{warm_hash(), "index.db"}));
  EXPECT_EQ(server.get("/").status, 200);
}

// A refused body of modest size is read to its end and dropped, so the
// connection serves the next request.
TEST_F(BoundedMemory, ModestRefusedBodiesKeepTheConnection) {
  constexpr std::uint64_t size = 512 * 1024;
  for (const std::string target : {"/wrong-token/a:b", "/single"}) {
    HttpConnection connection(server.port());
    HttpResponse res = send_large(connection, put_head(target, size), size);
    EXPECT_EQ(res.status, target == "/single" ? 404 : 403) << target;
    EXPECT_NE(res.header("Connection"), "close") << target;
    EXPECT_EQ(connection.request("GET", "/hash/none:1").status, 404) << target;
  }
}

TEST_F(BoundedMemory, AcceptedUploadStreamsToDisk) {
  const long idle = server.peak_memory_kib();
  constexpr std::uint64_t size = 512ull << 20;
  HttpConnection connection(server.port());
  HttpResponse res = send_large(connection, put_head("/test-token/big:1", size), size);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_LT(server.peak_memory_kib() - idle, allowed_growth_kib);
  EXPECT_EQ(res.body, known::half_gib_of_x_hash);
  EXPECT_EQ(std::filesystem::file_size(server.store() / res.body), size);
  EXPECT_EQ(xxhsum_text(server.store() / res.body), known::half_gib_of_x_hash);

  HttpResponse download = connection.request("GET", "/object/big:1");
  EXPECT_EQ(download.body.size(), size);
}

TEST_F(BoundedMemory, ChunkedBodiesStreamToo) {
  const long idle = server.peak_memory_kib();
  const std::string piece(1 << 20, 'c');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  {
    HttpConnection connection(server.port());
    bool sending = connection.send_raw("PUT /wrong/a:b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; sending && i < 256; ++i) sending = connection.send_raw(size_line + piece + "\r\n");
    if (sending) connection.send_raw("0\r\n\r\n");
    HttpResponse res = connection.read_response();
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.header("Connection"), "close");
    EXPECT_LT(server.peak_memory_kib() - idle, allowed_growth_kib);
  }
  // A short chunked body that is refused keeps the connection.
  HttpConnection connection(server.port());
  ASSERT_TRUE(connection.send_raw("PUT /wrong/a:b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(connection.read_response().status, 403);
  EXPECT_EQ(connection.request("GET", "/").status, 200);
  // An accepted chunked upload of many pieces is stored whole.
  std::string body;
  std::string wire = "PUT /test-token/chunked:1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 40; ++i) {
    const std::string part(100000 + i, static_cast<char>('a' + i % 26));
    body += part;
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
    wire += size_line + part + "\r\n";
  }
  ASSERT_TRUE(connection.send_raw(wire + "0\r\nX-Trailer: kept\r\n\r\n"));
  HttpResponse stored = connection.read_response();
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(server.get("/object/chunked:1").body, body);
}

// Every body used to get a zero-filled 1 MiB buffer with its first byte, so
// slow clients that each sent one byte made the server hold 1 MiB apiece.
TEST_F(BoundedMemory, SlowBodiesHoldOnlyWhatTheySent) {
  constexpr int clients = 300;
  const long idle = server.peak_memory_kib();
  ASSERT_GT(idle, 0);
  HttpConnection watcher(server.port());
  auto received = [&] {
    const HttpResponse res = watcher.request("GET", "/metrics");
    const std::string name = "\ncrateward_http_received_bytes_total ";
    const std::size_t at = res.body.find(name);
    return at == std::string::npos ? 0.0 : std::stod(res.body.substr(at + name.size()));
  };
  const double before = received();
  std::uint64_t sent = watcher.bytes_written();
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < clients; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(server.port()));
    ASSERT_TRUE(slow.back()->send_raw("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nb"));
    sent += slow.back()->bytes_written();
  }
  // Every byte sent has been read once the count says so.
  double now = received();
  for (int i = 0; i < 500 && now - before < static_cast<double>(sent - watcher.bytes_written()); ++i) {
    ::usleep(20000);
    now = received();
  }
  const std::uint64_t slow_bytes = sent - watcher.bytes_written();
  EXPECT_GE(now - before, static_cast<double>(slow_bytes));
  const long growth = server.peak_memory_kib() - idle;
  std::cout << clients << " slow bodies raised the peak memory by " << growth << " KiB" << std::endl;
  EXPECT_LT(growth, allowed_growth_kib);
  for (auto& connection : slow) EXPECT_FALSE(connection->closed_by_peer(0));
}

// The memory of all bodies being read is bounded (4 KiB here): an upload
// that would pass the bound is refused with 503 and the connection ends, as
// does a refused body; the upload holding the memory goes on.
TEST(BodyMemoryBound, UploadBeyondTheBoundGets503AndTheConnectionEnds) {
  ServerProcess server;
  server.environment["CRATEWARD_TEST_BODY_MEMORY"] = "4096";
  ASSERT_TRUE(server.start()) << server.stderr_text();
  constexpr std::uint64_t size = 3000000, first_part = 1500000;
  const std::string body = random_bytes(size, 503);
  HttpConnection holder(server.port());
  ASSERT_TRUE(holder.send_raw(put_head("/test-token/holder:1", size) + body.substr(0, first_part)));
  // The holder's body is being written (past the upload file's own 1 MiB
  // buffer), so it holds its piece.
  bool writing = false;
  for (int i = 0; i < 500 && !writing; ++i) {
    for (const auto& name : server.store_files("temp_")) writing = std::filesystem::file_size(server.store() / name) > 0;
    if (!writing) ::usleep(20000);
  }
  ASSERT_TRUE(writing);

  HttpConnection second(server.port());
  const HttpResponse refused = second.request("PUT", "/test-token/second:1", "0123456789");
  EXPECT_EQ(refused.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused.body, "Too many request bodies in progress");
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_TRUE(second.closed_by_peer(10000));
  // A body that would be dropped is not read either: its refusal ends the
  // connection.
  HttpConnection dropped(server.port());
  const HttpResponse refusal = dropped.request("PUT", "/wrong-token/dropped:1", "0123456789");
  EXPECT_EQ(refusal.status, 403);
  EXPECT_EQ(refusal.header("Connection"), "close");
  EXPECT_TRUE(dropped.closed_by_peer(10000));

  ASSERT_TRUE(holder.send_raw(body.substr(first_part)));
  const HttpResponse held = holder.read_response();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(server.get("/object/holder:1").body, body);
  EXPECT_EQ(server.get("/hash/second:1").status, 404);
  EXPECT_EQ(server.put("second:1", "0123456789").status, 200);
  EXPECT_EQ(server.store_files("temp_"), std::vector<std::string>{});
}

}  // namespace
}  // namespace crateward::testing
