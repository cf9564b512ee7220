// Entity tags, conditional requests and Cache-Control: the comparison rules
// against the tables of RFC 9110 (8.8.3.2, 13.1.2, 13.1.5), then the
// headers, 304 answers and revalidation over the real binary.
#include <gtest/gtest.h>

#include "http/http_caching.h"
#include "digests.h"
#include "known_values.h"
#include "printable.h"
#include "programs.h"
#include "server_process.h"

namespace crateward::testing {
namespace {

const std::string abc_hash = known::abc_hash;
const std::string abc_tag = "\"" + abc_hash + "\"";

TEST(EntityTag, IsTheHashTextInQuotes) {
  EXPECT_EQ(entity_tag(abc_hash), abc_tag);
  EXPECT_EQ(entity_tag("0"), "\"0\"");
}

// RFC 9110 8.8.3.2: weak comparison (If-None-Match) and strong comparison
// (If-Range) of two entity tags.
TEST(EntityTag, ComparisonTableOfTheStandard) {
  struct Row {
    std::string first, second;
    bool strong, weak;
  };
  const Row rows[] = {{"W/\"1\"", "W/\"1\"", false, true},
                      {"W/\"1\"", "W/\"2\"", false, false},
                      {"W/\"1\"", "\"1\"", false, true},
                      {"\"1\"", "\"1\"", true, true}};
  for (const auto& row : rows) {
    EXPECT_EQ(if_none_match_matches(row.first, row.second), row.weak) << row.first << " " << row.second;
    EXPECT_EQ(if_none_match_matches(row.second, row.first), row.weak) << row.second << " " << row.first;
    EXPECT_EQ(if_range_matches(row.first, row.second), row.strong) << row.first << " " << row.second;
    EXPECT_EQ(if_range_matches(row.second, row.first), row.strong) << row.second << " " << row.first;
  }
}

TEST(IfNoneMatch, FieldValues) {
  struct Row {
    std::string field;
    bool matches;
  };
  const Row rows[] = {
      {"\"xyzzy\"", true},
      {"\"r2d2xxxx\", \"xyzzy\", \"c3piozzzz\"", true},  // the list example of 13.1.2
      {"\"r2d2xxxx\", \"c3piozzzz\"", false},
      {"*", true},
      {"  *  ", true},
      {"W/\"xyzzy\"", true},
      {"\"a\",W/\"xyzzy\"", true},
      {"\t\"xyzzy\"\t", true},
      {"\"a\",,  ,\"xyzzy\",", true},  // empty list elements are allowed
      {"", false},
      {"\"XYZZY\"", false},               // opaque tags compare byte for byte
      {"xyzzy", false},                   // no quotes
      {"\"xyzzy", false},                 // unterminated
      {"w/\"xyzzy\"", false},             // the weak prefix is case-sensitive
      {"W/ \"xyzzy\"", false},
      {"\"a\" \"xyzzy\"", false},         // no comma between
      {"*, \"xyzzy\"", false},            // "*" stands alone
      {"\"xyzzy\"x", false},
      {"\"xy\"zzy\"", false},
      {"\"xy zzy\"", false},              // no space inside a tag
  };
  for (const auto& row : rows) {
    EXPECT_EQ(if_none_match_matches(row.field, "\"xyzzy\""), row.matches) << printable(row.field);
  }
  // A comma belongs to a tag when it is inside the quotes.
  EXPECT_TRUE(if_none_match_matches("\"a,b\"", "\"a,b\""));
  EXPECT_FALSE(if_none_match_matches("\"a,b\"", "\"a\""));
  // obs-text bytes are tag characters.
  EXPECT_TRUE(if_none_match_matches("\"\xc3\xa9\"", "\"\xc3\xa9\""));
  // Without a current tag nothing matches, "*" neither.
  EXPECT_FALSE(if_none_match_matches("*", ""));
}

TEST(IfRange, FieldValues) {
  struct Row {
    std::string field;
    bool applies;
  };
  const Row rows[] = {
      {"\"xyzzy\"", true},
      {" \"xyzzy\" ", true},
      {"W/\"xyzzy\"", false},                       // weak tags never validate a range
      {"\"xyzzx\"", false},
      {"Sat, 29 Oct 1994 19:43:31 GMT", false},     // a date: no Last-Modified here
      {"\"xyzzy\", \"other\"", false},              // one tag, not a list
      {"*", false},
      {"", false},
      {"\"xyzzy", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(if_range_matches(row.field, "\"xyzzy\""), row.applies) << printable(row.field);
  }
  EXPECT_FALSE(if_range_matches("\"xyzzy\"", ""));
  EXPECT_FALSE(if_range_matches("\"xyzzy\"", "W/\"xyzzy\""));
}

// ---- over the real binary ----

class Caching : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()) << server.stderr_text(); }
  ServerProcess server;
};

TEST_F(Caching, ObjectAndHashAnswersCarryTagAndCacheControl) {
  ASSERT_EQ(server.put("a:b", "abc").body, abc_hash);
  struct Row {
    std::string target, cache_control, body;
  };
  const Row rows[] = {{"/object/a:b", "no-cache", "abc"},
                      {"/object/a%3Ab", "no-cache", "abc"},
                      {"/object/" + abc_hash, "public, max-age=31536000, immutable", "abc"},
                      {"/hash/a:b", "no-cache", abc_hash}};
  for (const auto& row : rows) {
    for (const char* method : {"GET", "HEAD"}) {
      HttpResponse res = http_request(server.port(), method, row.target);
      EXPECT_EQ(res.status, 200) << method << " " << row.target;
      EXPECT_EQ(res.header("ETag"), abc_tag) << method << " " << row.target;
      EXPECT_EQ(res.header("Cache-Control"), row.cache_control) << method << " " << row.target;
      EXPECT_EQ(res.body, std::string(method) == "GET" ? row.body : "") << method << " " << row.target;
    }
  }
  // Answers that name no content carry neither.
  for (const std::string target : {"/object/missing:1", "/object/999", "/hash/missing:1", "/dir", "/meta/a:b"}) {
    HttpResponse res = server.get(target);
    EXPECT_FALSE(res.has_header("ETag")) << target;
    EXPECT_FALSE(res.has_header("Cache-Control")) << target;
  }
}

TEST_F(Caching, MatchingIfNoneMatchAnswers304WithoutBodyOnAPlainSocket) {
  ASSERT_EQ(server.put("a:b", "abc").body, abc_hash);
  struct Row {
    std::string target, field;
    std::size_t length;  // of the full answer
  };
  const Row rows[] = {{"/object/a:b", abc_tag, 3},
                      {"/object/a:b", "W/" + abc_tag, 3},
                      {"/object/a:b", "\"1\", " + abc_tag, 3},
                      {"/object/a:b", "*", 3},
                      {"/object/" + abc_hash, abc_tag, 3},
                      {"/hash/a:b", abc_tag, abc_hash.size()},
                      {"/hash/a:b", "*", abc_hash.size()}};
  // One connection for every exchange: a stray body byte after a 304 would
  // spoil the next answer.
  HttpConnection connection(server.port());
  ASSERT_TRUE(connection.connected());
  for (const auto& row : rows) {
    for (const char* method : {"GET", "HEAD"}) {
      const std::string what = std::string(method) + " " + row.target + " " + row.field;
      ASSERT_TRUE(connection.send_raw(std::string(method) + " " + row.target +
                                      " HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + row.field + "\r\n\r\n"));
      HttpResponse res = connection.read_response(true);
      EXPECT_EQ(res.status, 304) << what;
      EXPECT_EQ(res.header("ETag"), abc_tag) << what;
      EXPECT_FALSE(res.header("Cache-Control").empty()) << what;
      EXPECT_EQ(res.header("Content-Length"), std::to_string(row.length)) << what;
      HttpResponse next = connection.request("GET", "/hash/a:b");
      EXPECT_EQ(next.status, 200) << "after " << what;
      EXPECT_EQ(next.body, abc_hash) << "after " << what;
    }
  }
  // Repeated header lines form one list.
  ASSERT_TRUE(connection.send_raw("GET /object/a:b HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"1\"\r\n"
                                  "If-None-Match: " + abc_tag + "\r\n\r\n"));
  EXPECT_EQ(connection.read_response(true).status, 304);
  // A tag that does not match gets the content.
  for (const std::string& field : std::vector<std::string>{"\"1\"", "W/\"1\", \"2\"", "garbage", abc_hash}) {
    HttpResponse res = connection.request("GET", "/object/a:b", "", {{"If-None-Match", field}});
    EXPECT_EQ(res.status, 200) << field;
    EXPECT_EQ(res.body, "abc") << field;
  }
  // A missing key stays 404, whatever the condition.
  EXPECT_EQ(connection.request("GET", "/object/no:1", "", {{"If-None-Match", "*"}}).status, 404);
  EXPECT_EQ(connection.request("GET", "/hash/no:1", "", {{"If-None-Match", "*"}}).status, 404);
}

TEST_F(Caching, CurlRevalidatesWithTheSavedTag) {
  ASSERT_EQ(server.put("c:1", "first").status, 200);
  ScratchDir scratch;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/object/c:1";
  const std::string tags = (scratch / "etag").string(), out = (scratch / "out").string();
  const std::string codes = (scratch / "codes").string();
  auto curl = [&] {
    EXPECT_TRUE(run_program({"/bin/sh", "-c", "curl -s --etag-compare " + tags + " --etag-save " + tags +
                                                  " -o " + out + " -w '%{http_code}\\n' " + url + " >> " + codes}));
  };
  write_file(scratch / "etag", "");
  curl();
  EXPECT_EQ(read_file(scratch / "out"), "first");
  EXPECT_EQ(read_file(scratch / "etag"), "\"" + digest_text("first") + "\"\n");
  std::filesystem::remove(scratch / "out");
  curl();  // current: 304, nothing written
  EXPECT_FALSE(std::filesystem::exists(scratch / "out"));
  ASSERT_EQ(server.put("c:1", "second").status, 200);
  curl();  // replaced: the new bytes
  EXPECT_EQ(read_file(scratch / "out"), "second");
  EXPECT_EQ(read_file(scratch / "codes"), "200\n304\n200\n");
  // A plain conditional request with curl's own header option.
  std::string code_file = (scratch / "code").string();
  EXPECT_TRUE(run_program({"/bin/sh", "-c", "curl -s -o /dev/null -w '%{http_code}' -H 'If-None-Match: \"" +
                                                digest_text("second") + "\"' " + url + " > " + code_file}));
  EXPECT_EQ(read_file(scratch / "code"), "304");
}

// A cache holding an answer revalidates it with its tag: after the key got
// other bytes it must receive them, and then 304 again.
TEST_F(Caching, RevalidationAfterTheKeyIsReplacedGetsTheNewBytes) {
  ASSERT_EQ(server.put("k:1", "version one").status, 200);
  HttpResponse cached = server.get("/object/k:1");
  ASSERT_EQ(cached.status, 200);
  HttpResponse cached_hash = server.get("/hash/k:1");
  ASSERT_EQ(server.put("k:1", "version two").status, 200);

  HttpResponse fresh = server.get("/object/k:1", {{"If-None-Match", cached.header("ETag")}});
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "version two");
  EXPECT_EQ(fresh.header("ETag"), "\"" + digest_text("version two") + "\"");
  HttpResponse fresh_hash = server.get("/hash/k:1", {{"If-None-Match", cached_hash.header("ETag")}});
  EXPECT_EQ(fresh_hash.status, 200);
  EXPECT_EQ(fresh_hash.body, digest_text("version two"));
  EXPECT_EQ(fresh_hash.header("ETag"), fresh.header("ETag"));

  EXPECT_EQ(server.get("/object/k:1", {{"If-None-Match", fresh.header("ETag")}}).status, 304);
  EXPECT_EQ(server.get("/hash/k:1", {{"If-None-Match", fresh.header("ETag")}}).status, 304);
  // The old content by its hash never changes.
  EXPECT_EQ(server.get("/object/" + digest_text("version one"), {{"If-None-Match", cached.header("ETag")}}).status,
            304);
}

TEST_F(Caching, RangeHonoursIfRange) {
  ASSERT_EQ(server.put("r:1", "0123456789").status, 200);
  const std::string tag = "\"" + digest_text("0123456789") + "\"";
  struct Row {
    std::string target, if_range;
    int status;
    std::string body;
  };
  const Row rows[] = {{"/object/r:1", tag, 206, "234"},
                      {"/object/" + digest_text("0123456789"), tag, 206, "234"},
                      {"/object/r:1", "\"1\"", 200, "0123456789"},
                      {"/object/r:1", "W/" + tag, 200, "0123456789"},
                      {"/object/r:1", "Sat, 29 Oct 1994 19:43:31 GMT", 200, "0123456789"}};
  for (const auto& row : rows) {
    HttpResponse res = server.get(row.target, {{"Range", "bytes=2-4"}, {"If-Range", row.if_range}});
    EXPECT_EQ(res.status, row.status) << row.target << " " << row.if_range;
    EXPECT_EQ(res.body, row.body) << row.target << " " << row.if_range;
    EXPECT_EQ(res.header("ETag"), tag) << row.target << " " << row.if_range;
  }
  // Replaced since the client's copy: the whole new content.
  ASSERT_EQ(server.put("r:1", "abcdefghij").status, 200);
  HttpResponse res = server.get("/object/r:1", {{"Range", "bytes=2-4"}, {"If-Range", tag}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "abcdefghij");
  // A matching If-None-Match wins over a Range.
  HttpResponse current = server.get("/object/r:1", {{"Range", "bytes=2-4"},
                                                    {"If-None-Match", res.header("ETag")}});
  EXPECT_EQ(current.status, 304);
  // Ranges without If-Range are unchanged.
  EXPECT_EQ(server.get("/object/r:1", {{"Range", "bytes=2-4"}}).body, "cde");
}

}  // namespace
}  // namespace crateward::testing
