// Request bodies never pile up in the server's memory: bodies nobody will
// read are dropped as they arrive, and accepted uploads stream to disk.
#include <gtest/gtest.h>

#include "hash.h"
#include "running_server.h"

namespace crateward::testing {
namespace {

constexpr std::uint64_t large_body = 1ull << 30;
constexpr long allowed_growth_kib = 64 * 1024;

// Sends `size` bytes of body in 1 MiB pieces after the request head, then
// reads the answer.
HttpResponse send_large(HttpConnection& connection, const std::string& head, std::uint64_t size,
                        const std::string& tail = "") {
  if (!connection.send_raw(head)) return {};
  const std::string piece(1 << 20, 'x');
  for (std::uint64_t sent = 0; sent < size; sent += piece.size()) {
    if (!connection.send_raw(piece)) return {};
  }
  if (!connection.send_raw(tail)) return {};
  return connection.read_response();
}

std::string put_head(const std::string& target, std::uint64_t size) {
  return "PUT " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
}

using BoundedMemory = RunningServer;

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
    // The whole body was read: the connection serves the next request.
    EXPECT_EQ(connection.request("GET", "/hash/none:1").status, 404) << c.head;
    EXPECT_LT(server.peak_memory_kib() - idle, allowed_growth_kib) << c.head;
  }
  EXPECT_EQ(server.store_files(), std::vector<std::string>{"index.db"});
}

TEST_F(BoundedMemory, AcceptedUploadStreamsToDisk) {
  const long idle = server.peak_memory_kib();
  constexpr std::uint64_t size = 512ull << 20;
  HttpConnection connection(server.port());
  HttpResponse res = send_large(connection, put_head("/test-token/big:1", size), size);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_LT(server.peak_memory_kib() - idle, allowed_growth_kib);
  EXPECT_EQ(std::filesystem::file_size(server.store() / res.body), size);
  EXPECT_EQ(hash_text(hash_file((server.store() / res.body).string())), res.body);

  HttpResponse download = connection.request("GET", "/object/big:1");
  EXPECT_EQ(download.body.size(), size);
}

TEST_F(BoundedMemory, ChunkedBodiesStreamToo) {
  HttpConnection connection(server.port());
  ASSERT_TRUE(connection.send_raw("PUT /wrong/a:b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string piece(1 << 20, 'c');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(connection.send_raw(size_line + piece + "\r\n"));
  ASSERT_TRUE(connection.send_raw("0\r\n\r\n"));
  HttpResponse res = connection.read_response();
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(connection.request("GET", "/").status, 200);
}

}  // namespace
}  // namespace crateward::testing
