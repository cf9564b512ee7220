// Conditional uploads (If-Match, If-None-Match) and verified uploads
// (Content-Digest, X-Checksum-Sha256) through the real binary, with the
// index and the store inspected on disk; the expected digests come from
// sha256sum, sha512sum and openssl.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digests.h"
#include "racing_uploads.h"
#include "running_server.h"
#include "scratch.h"
#include "tool_digests.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

const std::string exists = "Key already exists";
const std::string changed = "Key has changed";
const std::string missing = "Key does not exist";
const std::string digest_mismatch = "Content digest does not match";
const std::string bad_condition = "Invalid If-Match or If-None-Match";
const std::string bad_digest = "Invalid Content-Digest or X-Checksum-Sha256";

std::string quoted_tag(const std::string& bytes) { return "\"" + digest_text(bytes) + "\""; }

class ConditionalUpload : public RunningServer {
 protected:
  bool stored(const std::string& bytes) const { return fs::exists(server.store() / digest_text(bytes)); }
};

// What the key held before, the header sent with the new content, and what
// the key and the store hold after. "old" is the content read earlier; the
// key may since have been given "newer".
TEST_F(ConditionalUpload, TableOfHeadersAndKeyStates) {
  enum class Before { absent, old, newer };
  struct Case {
    Before before;
    std::string header, value;
    int status;
    std::string body;  // the hash of "new" when 200
  };
  const std::string old_tag = quoted_tag("old"), newer_tag = quoted_tag("newer");
  const Case cases[] = {
      {Before::absent, "If-None-Match", "*", 200, ""},
      {Before::old, "If-None-Match", "*", 412, exists},
      {Before::absent, "If-Match", "*", 412, missing},
      {Before::old, "If-Match", "*", 200, ""},
      {Before::old, "If-Match", old_tag, 200, ""},
      {Before::newer, "If-Match", old_tag, 412, changed},
      {Before::absent, "If-Match", old_tag, 412, changed},
      {Before::newer, "If-Match", old_tag + ", " + newer_tag, 200, ""},
      // If-Match compares strongly: a weak tag never matches.
      {Before::old, "If-Match", "W/" + old_tag, 412, changed},
      // If-None-Match with tags: only while the key names none of them (weakly).
      {Before::old, "If-None-Match", "W/" + old_tag, 412, exists},
      {Before::newer, "If-None-Match", old_tag, 200, ""},
      {Before::absent, "If-None-Match", old_tag, 200, ""},
      {Before::old, "If-Match", "\"unterminated", 400, bad_condition},
      {Before::old, "If-Match", "", 400, bad_condition},
      {Before::old, "If-None-Match", "old", 400, bad_condition},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "k:" + std::to_string(n++);
    const std::string trace = key + " " + c.header + ": " + c.value;
    if (c.before != Before::absent) {
      ASSERT_EQ(server.put(key, "old").status, 200);
    }
    if (c.before == Before::newer) {
      ASSERT_EQ(server.put(key, "newer").status, 200);
    }
    const std::string kept = c.before == Before::absent ? "" : digest_text(c.before == Before::old ? "old" : "newer");

    HttpResponse res = server.put(key, "new", "", {{c.header, c.value}});
    EXPECT_EQ(res.status, c.status) << trace;
    EXPECT_EQ(res.body, c.status == 200 ? digest_text("new") : c.body) << trace;
    HttpResponse now = server.get("/hash/" + key);
    if (c.status == 200) {
      EXPECT_EQ(now.body, digest_text("new")) << trace;
    } else if (kept.empty()) {
      EXPECT_EQ(now.status, 404) << trace;
    } else {
      EXPECT_EQ(now.body, kept) << trace << ": the key is unchanged";
    }
    // A refused upload leaves no object that no key names; "new" is kept
    // only by the keys that took it.
    const bool any_key_took_new = server.get("/dir").body.find(digest_text("new")) != std::string::npos;
    EXPECT_EQ(stored("new"), any_key_took_new) << trace;
  }
  EXPECT_TRUE(server.store_files("temp_").empty());
}

// With Expect: 100-continue, a condition the key fails already is answered
// instead of the 100: the body is never sent.
TEST_F(ConditionalUpload, RefusalFromTheHeadComesBeforeTheContinue) {
  ASSERT_EQ(server.put("r:1", "old").status, 200);
  HttpConnection connection(server.port());
  ASSERT_TRUE(connection.send_raw("PUT /test-token/r:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                  "If-None-Match: *\r\nExpect: 100-continue\r\n\r\n"));
  HttpResponse res = connection.read_response(false, true);
  EXPECT_EQ(res.status, 412);
  EXPECT_EQ(res.body, exists);
  EXPECT_EQ(server.get("/hash/r:1").body, digest_text("old"));
}

// Sixteen uploads of different contents to one absent key, each past its
// head check (every one has its 100 before any body is sent): the index
// decides, and exactly one is stored.
TEST_F(ConditionalUpload, RacingCreatesGiveOneSuccess) {
  constexpr int racers = 16;
  std::vector<std::string> bodies;
  for (int i = 0; i < racers; ++i) bodies.push_back("racer " + std::to_string(i) + std::string(1000 * i, 'r'));
  const std::vector<HttpResponse> answers =
      race_uploads({server.port()}, server.token(), "race:1", bodies, "If-None-Match: *\r\n");
  const RaceOutcome race = tally_race(answers, exists);
  EXPECT_EQ(race.unexpected, std::vector<std::string>{});
  EXPECT_EQ(race.created, 1);
  EXPECT_EQ(race.refused, racers - 1);
  const std::string& winner = bodies[race.winner];
  EXPECT_EQ(answers[race.winner].body, digest_text(winner));
  EXPECT_EQ(server.get("/object/race:1").body, winner);
  // The refused contents were placed and then taken back.
  std::vector<std::string> expected = {"index.db", digest_text(winner)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(server.store_files(), expected);
}

class VerifiedUpload : public RunningServer {
 protected:
  std::string base64_of(const std::string& algorithm, const std::string& bytes) {
    write_file(server.tmp() / "digested", bytes);
    return openssl_base64_digest(algorithm, server.tmp() / "digested");
  }
  std::string hex_of(const std::string& bytes) {
    write_file(server.tmp() / "digested", bytes);
    return tool_hex_digest("sha256sum", server.tmp() / "digested");
  }
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(VerifiedUpload, TableOfDigestHeaders) {
  const std::string body = "the bytes that were sent\n";
  const std::string sha256 = base64_of("sha256", body), sha512 = base64_of("sha512", body);
  const std::string other256 = base64_of("sha256", "other bytes"), other512 = base64_of("sha512", "other bytes");
  const std::string hex = hex_of(body), other_hex = hex_of("other bytes");
  ASSERT_EQ(sha256.size(), 44u);
  ASSERT_EQ(sha512.size(), 88u);
  ASSERT_EQ(hex.size(), 64u);
  struct Case {
    HeaderList headers;
    int status;
  };
  const std::string ok = digest_text(body);
  const Case cases[] = {
      {{{"Content-Digest", "sha-256=:" + sha256 + ":"}}, 200},
      {{{"Content-Digest", "sha-512=:" + sha512 + ":"}}, 200},
      {{{"Content-Digest", "sha-256=:" + sha256 + ":, sha-512=:" + sha512 + ":"}}, 200},
      {{{"Content-Digest", "sha-256=:" + sha256 + ":"}, {"Content-Digest", "sha-512=:" + sha512 + ":"}}, 200},
      {{{"Content-Digest", "unixsum=:AAAA:, md5=:" + sha256 + ":;p=1, id-sha-256=\"x\", crc32c=?1"}}, 200},
      {{{"Content-Digest", "adler=123, sha-256=:" + sha256 + ":"}}, 200},
      {{{"X-Checksum-Sha256", hex}}, 200},
      {{{"X-Checksum-Sha256", upper(hex)}}, 200},
      {{{"X-Checksum-Sha256", hex}, {"Content-Digest", "sha-512=:" + sha512 + ":"}}, 200},
      {{{"Content-Digest", "sha-256=:" + other256 + ":"}}, 400},
      {{{"Content-Digest", "sha-512=:" + other512 + ":"}}, 400},
      {{{"Content-Digest", "sha-256=:" + sha256 + ":, sha-512=:" + other512 + ":"}}, 400},
      {{{"Content-Digest", "md5=:AAAA:, sha-256=:" + other256 + ":"}}, 400},
      {{{"X-Checksum-Sha256", other_hex}}, 400},
      {{{"X-Checksum-Sha256", other_hex}, {"Content-Digest", "sha-256=:" + sha256 + ":"}}, 400},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "v:" + std::to_string(n++);
    std::string trace = key;
    for (const auto& [name, value] : c.headers) trace += " " + name + ": " + value;
    HttpResponse res = server.put(key, body, "", c.headers);
    EXPECT_EQ(res.status, c.status) << trace;
    EXPECT_EQ(res.body, c.status == 200 ? ok : digest_mismatch) << trace;
    EXPECT_EQ(server.get("/hash/" + key).status, c.status == 200 ? 200 : 404) << trace;
  }
  EXPECT_TRUE(server.store_files("temp_").empty());
}

// Nothing is stored for a body whose digest is wrong, not even its object;
// the same checks hold for a chunked body.
TEST_F(VerifiedUpload, WrongDigestStoresNothingChunkedOrNot) {
  const std::string body = "abcdefghij";
  const std::string wrong = "sha-256=:" + base64_of("sha256", "abcdefghiJ") + ":";
  const std::string right = "sha-256=:" + base64_of("sha256", body) + ":";
  const std::string chunked = "3\r\nabc\r\n7\r\ndefghij\r\n0\r\n\r\n";
  const HeaderList chunks = {{"Transfer-Encoding", "chunked"}};
  auto with = [](HeaderList headers, const std::string& digest) {
    headers.push_back({"Content-Digest", digest});
    return headers;
  };
  HttpResponse res = server.put("w:1", body, "", with({}, wrong));
  EXPECT_EQ(res.status, 400);
  res = http_request(server.port(), "PUT", "/test-token/w:2", chunked, with(chunks, wrong));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, digest_mismatch);
  EXPECT_EQ(server.store_files(), std::vector<std::string>{"index.db"});
  EXPECT_EQ(server.get("/dir").body, "");

  res = http_request(server.port(), "PUT", "/test-token/w:3", chunked, with(chunks, right));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, digest_text(body));
}

// A malformed value is refused from the head, before the 100.
TEST_F(VerifiedUpload, MalformedHeadersAreRefusedBeforeTheBody) {
  const std::string sha256 = base64_of("sha256", "x");
  const HeaderList malformed[] = {
      {{"Content-Digest", "sha-256=" + sha256}},          // a token, not bytes
      {{"Content-Digest", "sha-256"}},                     // no value
      {{"Content-Digest", "sha-256=:" + sha256}},          // unclosed
      {{"Content-Digest", "sha-256=:!!!!:"}},              // not base64
      {{"Content-Digest", "sha-256=:AAAA:"}},              // too short for its algorithm
      {{"Content-Digest", "sha-512=:" + sha256 + ":"}},    // a SHA-256 length
      {{"Content-Digest", "sha-256=:" + sha256 + ":,"}},  // trailing comma
      {{"Content-Digest", "SHA-256=:" + sha256 + ":"}},    // keys are lower case
      {{"Content-Digest", "md5=\"unterminated"}},
      {{"X-Checksum-Sha256", std::string(63, 'a')}},
      {{"X-Checksum-Sha256", std::string(64, 'g')}},
      {{"X-Checksum-Sha256", ""}},
  };
  for (const HeaderList& headers : malformed) {
    const std::string trace = headers[0].first + ": " + headers[0].second;
    HttpConnection connection(server.port());
    ASSERT_TRUE(connection.send_raw("PUT /test-token/m:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n" +
                                    headers[0].first + ": " + headers[0].second +
                                    "\r\nExpect: 100-continue\r\n\r\n"));
    HttpResponse res = connection.read_response(false, true);
    EXPECT_EQ(res.status, 400) << trace;
    EXPECT_EQ(res.body, bad_digest) << trace;
  }
  EXPECT_EQ(server.store_files(), std::vector<std::string>{"index.db"});
}

}  // namespace
}  // namespace crateward::testing
