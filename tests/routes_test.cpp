// The route table: the index page and what no route takes.
#include <gtest/gtest.h>

#include "known_values.h"
#include "running_server.h"

namespace crateward::testing {
namespace {

using known::index_page;

using Routes = RunningServer;

TEST_F(Routes, IndexPageOnBothPaths) {
  for (const char* path : {"/", "/index.html"}) {
    HttpResponse res = server.get(path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.header("Content-Type"), "text/html") << path;
    EXPECT_EQ(res.body, index_page) << path;
  }
  ASSERT_EQ(server.put("a:b", "abc").status, 200);
  EXPECT_EQ(server.get("/").body, index_page);
}

struct Unrouted {
  const char* method;
  const char* target;
  std::string body;
};

TEST_F(Routes, RequestsThatNoRouteTakesGetAnEmpty404) {
  const Unrouted cases[] = {
      {"GET", "/dir/", ""},        {"GET", "/object", ""},       {"GET", "/nothing", ""},
      {"POST", "/", "abc"},        {"POST", "/test-token/a:b", "abc"},
      {"PUT", "/single", "abc"},   {"PATCH", "/test-token/a:b", "x"},
      {"DELETE", "/test-token/a:b", ""}, {"OPTIONS", "/", ""},
      {"PUT", "/test-token/a%0Ab:c", "abc"},
  };
  for (const auto& c : cases) {
    HttpConnection connection(server.port());
    HttpResponse res = connection.request(c.method, c.target, c.body);
    EXPECT_EQ(res.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(res.body, "") << c.method << " " << c.target;
    // The connection stays usable: the body was not taken for a request.
    EXPECT_EQ(connection.request("GET", "/").body, index_page) << c.method << " " << c.target;
  }
  EXPECT_TRUE(server.store_files("temp_").empty());
}

TEST_F(Routes, UploadRouteSplitsTokenAndKey) {
  // One segment and a slash: the key is empty.
  EXPECT_EQ(http_request(server.port(), "PUT", "/test-token/", "x").body, "Invalid label:tag format");
  EXPECT_EQ(http_request(server.port(), "PUT", "/wrong/", "x").body, "Invalid write token");
  // Everything after the second slash is the key, slashes included.
  ASSERT_EQ(http_request(server.port(), "PUT", "/test-token/dir/sub/a:b", "abc").status, 200);
  EXPECT_EQ(server.get("/dir").body, "dir/sub/a:b," + known::abc_hash + "\n");
}

TEST_F(Routes, HeadIsRoutedLikeGetWithoutBody) {
  HttpResponse res = http_request(server.port(), "HEAD", "/index.html");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Length"), std::to_string(index_page.size()));
  EXPECT_EQ(res.body, "");
}

}  // namespace
}  // namespace crateward::testing
