// The S3 client against the real gateways that scripts/cluster/engines runs:
// two gateways in front of one Ceph cluster.
#include "store/s3_client.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engines.h"
#include "scratch.h"

namespace crateward {
namespace {

using testing::engine_setting;
using testing::engines_command;
using testing::random_bytes;
using testing::ScratchDir;
using testing::write_file;

// SHA-256 digests computed by another tool (sha256sum) for fixed contents.
constexpr const char* sha256_of_hello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Builds settings for one of the two gateways: `name` is "A" or "B" and is appended to form a
// setting name such as S3_ENDPOINT_A. Bucket, region and credentials are the same for both, so
// what one client stores the other can look up. The settings come back by value, and tests that
// need a wrong secret, bucket or endpoint change them before they build a client.
S3Settings gateway(const std::string& name) {
  S3Settings settings;
  settings.access.endpoint = engine_setting("S3_ENDPOINT_" + name);
  settings.access.bucket = engine_setting("S3_BUCKET");
  settings.access.region = engine_setting("S3_REGION");
  settings.access.access_key = engine_setting("S3_ACCESS_KEY");
  settings.access.secret_key = engine_setting("S3_SECRET_KEY");
  settings.timeout_ms = 10000;
  return settings;
}

// A key no other test or run uses.
std::string fresh_key(const std::string& name) {
  // Seeded once per process, so later calls continue one sequence. The generator has no lock: the
  // racing tests take their key before they start threads.
  static std::mt19937_64 random{std::random_device{}()};
  return "test/" + name + "/" + std::to_string(random());
}

// Facts for a fixture whose digest the test does not compute with the code
// under test: the gateway keeps whatever text it is given.
ObjectFacts facts_for(const std::string& bytes, const std::string& checksum) {
  // The size is taken from the content itself and so agrees with the file the test wrote. Tests
  // that need a wrong size fill in ObjectFacts by hand.
  return ObjectFacts{bytes.size(), checksum};
}

// Collects the body in memory and hands the outcome back through `result`. The text may be part of
// an object when the transfer fails, so callers check `result` as well as the returned bytes.
std::string fetch(S3Client& client, const std::string& key, const std::optional<ByteRange>& range,
                  Lookup& result) {
  std::string body;
  result = client.get(key, range, [&](const char* data, std::size_t size) {
    // Returning true asks for more; SinkThatStopsEndsTheTransferQuietly shows what false does.
    body.append(data, size);
    return true;
  });
  return body;
}

// Counts lines and checks that none holds a credential.
void expect_clean_lines(const std::string& errors, std::size_t lines) {
  // The tests expect one line for each failed call, so a message that spills over a line break
  // fails here too. The cast is needed because std::count returns a signed number.
  EXPECT_EQ(static_cast<std::size_t>(std::count(errors.begin(), errors.end(), '\n')), lines) << errors;
  EXPECT_EQ(errors.find(engine_setting("S3_SECRET_KEY")), std::string::npos) << errors;
  EXPECT_EQ(errors.find(engine_setting("S3_ACCESS_KEY")), std::string::npos) << errors;
}

// GoogleTest builds a new fixture for each test, so clients and their open connections are not
// carried from one test to the next. Writing through `a` and reading through `b` shows that the
// object is in the cluster and not just known to the gateway that took it.
class S3ClientTest : public ::testing::Test {
 protected:
  S3Client a{gateway("A")};
  S3Client b{gateway("B")};
  ScratchDir scratch;
};

TEST_F(S3ClientTest, StoredObjectIsServedByBothGatewaysAndNeverReplaced) {
  const std::string key = fresh_key("roundtrip");
  write_file(scratch / "hello", "hello");
  write_file(scratch / "other", "other");

  EXPECT_EQ(a.put_new(key, scratch / "hello", facts_for("hello", sha256_of_hello)), S3Put::stored);
  // The name alone decides: different content through the other gateway is refused, and so is the
  // same content offered again on the next line.
  EXPECT_EQ(b.put_new(key, scratch / "other", facts_for("other", "different")), S3Put::exists);
  EXPECT_EQ(a.put_new(key, scratch / "hello", facts_for("hello", sha256_of_hello)), S3Put::exists);

  for (S3Client* client : {&a, &b}) {
    ObjectFacts facts;
    ASSERT_EQ(client->head(key, facts), Lookup::found);
    EXPECT_EQ(facts.size, 5u);
    EXPECT_EQ(facts.sha256, sha256_of_hello);
    Lookup result{};
    EXPECT_EQ(fetch(*client, key, std::nullopt, result), "hello");
    EXPECT_EQ(result, Lookup::found);
  }
}

TEST_F(S3ClientTest, EmptyObjectRoundTrips) {
  const std::string key = fresh_key("empty");
  write_file(scratch / "empty", "");
  ASSERT_EQ(a.put_new(key, scratch / "empty", facts_for("", "e3b0")), S3Put::stored);
  // Starts at 99 so that the 0 expected below can only come from head().
  ObjectFacts facts{99, ""};
  ASSERT_EQ(b.head(key, facts), Lookup::found);
  EXPECT_EQ(facts.size, 0u);
  Lookup result{};
  EXPECT_EQ(fetch(b, key, std::nullopt, result), "");
  EXPECT_EQ(result, Lookup::found);
}

TEST_F(S3ClientTest, RangeIsForwarded) {
  const std::string key = fresh_key("range");
  const std::string bytes = random_bytes(100000, 1);
  write_file(scratch / "object", bytes);
  ASSERT_EQ(a.put_new(key, scratch / "object", facts_for(bytes, "x")), S3Put::stored);

  // Both ends are inclusive: {0, 0} is one byte, {99999, 99999} the last byte, {0, 99999} the
  // whole object, and {65536, 70000} is 4465 bytes starting at 64 KiB.
  const std::vector<ByteRange> ranges = {{0, 0}, {3, 9}, {99999, 99999}, {0, 99999}, {65536, 70000}};
  for (const ByteRange& range : ranges) {
    SCOPED_TRACE(std::to_string(range.first) + "-" + std::to_string(range.last));
    Lookup result{};
    EXPECT_EQ(fetch(b, key, range, result), bytes.substr(range.first, range.last - range.first + 1));
    EXPECT_EQ(result, Lookup::found);
  }
}

TEST_F(S3ClientTest, MissingObjectIsMissing) {
  const std::string key = fresh_key("missing");
  ObjectFacts facts;
  EXPECT_EQ(a.head(key, facts), Lookup::missing);
  Lookup result{};
  // S3 answers a GET for a missing key with an XML error document. None of it may reach the sink,
  // so the body stays empty, with or without a range.
  EXPECT_EQ(fetch(b, key, std::nullopt, result), "");
  EXPECT_EQ(result, Lookup::missing);
  EXPECT_EQ(fetch(b, key, ByteRange{0, 10}, result), "");
  EXPECT_EQ(result, Lookup::missing);
}

// Sixteen writers offer different contents under one key, half through each gateway. Exactly one
// may be told `stored`, the other fifteen must be told `exists`, and the object must be the
// winner's.
TEST_F(S3ClientTest, RacingConditionalPutsStoreExactlyOne) {
  constexpr int rounds = 5;
  constexpr int writers = 16;
  for (int round = 0; round < rounds; ++round) {
    const std::string key = fresh_key("race");
    for (int w = 0; w < writers; ++w) {
      write_file(scratch / std::to_string(w), "writer " + std::to_string(w));
    }
    // Sized before the threads start, so each thread writes its own element without a lock; the
    // results are read after the joins.
    std::vector<S3Put> results(writers);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      // The threads spin until `go` is set, after the last one has been created, so that the puts
      // overlap instead of running in order of creation.
      threads.emplace_back([&, w] {
        while (!go.load()) std::this_thread::yield();
        const std::string content = "writer " + std::to_string(w);
        // Odd writers use `b` and even ones `a`, so eight threads at a time call put_new on the
        // same client. The checksum is the writer's number, which lets the winner be recognised
        // later.
        results[w] = (w % 2 ? b : a).put_new(key, scratch / std::to_string(w), facts_for(content, std::to_string(w)));
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();

    int winner = -1;
    int exists = 0;
    for (int w = 0; w < writers; ++w) {
      if (results[w] == S3Put::stored) {
        EXPECT_EQ(winner, -1) << "round " << round << ": writers " << winner << " and " << w << " both stored";
        winner = w;
      }
      exists += results[w] == S3Put::exists;
    }
    ASSERT_NE(winner, -1) << "round " << round;
    // A writer that got `failed` would leave this count below 15, so losing the race must not be
    // reported as an error.
    EXPECT_EQ(exists, writers - 1) << "round " << round;
    ObjectFacts facts;
    ASSERT_EQ(a.head(key, facts), Lookup::found);
    // Checksum and body are both compared with the winner, which would reveal one writer's
    // metadata on another writer's bytes.
    EXPECT_EQ(facts.sha256, std::to_string(winner));
    Lookup result{};
    EXPECT_EQ(fetch(b, key, std::nullopt, result), "writer " + std::to_string(winner));
  }
}

// Clients with a low threshold, so that objects of 7 to 12 MiB already go up in parts. The
// inherited `a` and `b` keep the settings from gateway().
class S3MultipartTest : public S3ClientTest {
 protected:
  static S3Settings small_parts(const std::string& name) {
    S3Settings settings = gateway(name);
    settings.multipart_threshold = 6 << 20;
    settings.part_size = 5 << 20;  // the smallest part the store takes
    return settings;
  }
  S3Client small_a{small_parts("A")};
  S3Client small_b{small_parts("B")};
};

TEST_F(S3MultipartTest, LargeObjectGoesInPartsAndReadsBackWhole) {
  const std::string key = fresh_key("multipart");
  // 12582929 bytes at 5 MiB a part: two full parts and one of 2097169 bytes.
  const std::string bytes = random_bytes((12 << 20) + 17, 2);  // three parts, the last one short
  write_file(scratch / "large", bytes);
  ASSERT_EQ(small_a.put_new(key, scratch / "large", facts_for(bytes, "large")), S3Put::stored);

  ObjectFacts facts;
  ASSERT_EQ(small_b.head(key, facts), Lookup::found);
  EXPECT_EQ(facts.size, bytes.size());
  EXPECT_EQ(facts.sha256, "large");
  Lookup result{};
  // EXPECT_TRUE on a comparison, because EXPECT_EQ would print megabytes of random bytes on
  // failure.
  EXPECT_TRUE(fetch(small_b, key, std::nullopt, result) == bytes) << "the object read back differs";
  EXPECT_EQ(result, Lookup::found);
  // The range crosses the border between parts at byte 5242880: bytes 5242878 to 5242882, two from
  // the first part and three from the second.
  EXPECT_EQ(fetch(small_b, key, ByteRange{(5 << 20) - 2, (5 << 20) + 2}, result), bytes.substr((5 << 20) - 2, 5));
}

// Both contents are 7 MiB, above the threshold of 6 MiB, so each goes in a part of 5 MiB and one
// of 2 MiB. Their sizes are equal, so only checksum and body can tell which one was kept.
TEST_F(S3MultipartTest, LargeObjectUnderATakenNameIsNotStored) {
  const std::string key = fresh_key("multipart-taken");
  const std::string first = random_bytes(7 << 20, 3);
  const std::string second = random_bytes(7 << 20, 4);
  write_file(scratch / "first", first);
  write_file(scratch / "second", second);
  ASSERT_EQ(small_a.put_new(key, scratch / "first", facts_for(first, "first")), S3Put::stored);
  EXPECT_EQ(small_b.put_new(key, scratch / "second", facts_for(second, "second")), S3Put::exists);

  ObjectFacts facts;
  ASSERT_EQ(small_a.head(key, facts), Lookup::found);
  EXPECT_EQ(facts.sha256, "first");
  Lookup result{};
  EXPECT_TRUE(fetch(small_a, key, std::nullopt, result) == first) << "the first object was replaced";
}

// Writers of one content (one hash) racing in parts: none fails, and the
// object is that content whoever joined last.
TEST_F(S3MultipartTest, RacingLargeUploadsOfOneContentLeaveItWhole) {
  constexpr int writers = 4;
  const std::string key = fresh_key("multipart-race");
  const std::string bytes = random_bytes(11 << 20, 6);
  write_file(scratch / "large", bytes);
  std::vector<S3Put> results(writers);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      results[w] = (w % 2 ? small_b : small_a).put_new(key, scratch / "large", facts_for(bytes, "same"));
    });
  }
  for (auto& thread : threads) thread.join();
  int stored = 0;
  for (int w = 0; w < writers; ++w) {
    EXPECT_NE(results[w], S3Put::failed) << "writer " << w;
    stored += results[w] == S3Put::stored;
  }
  // More than one writer may be told `stored` here, unlike in the race of small puts. That is
  // acceptable because they all send the same bytes from the same file.
  EXPECT_GE(stored, 1);
  Lookup result{};
  EXPECT_TRUE(fetch(small_a, key, std::nullopt, result) == bytes) << "the object read back differs";
}

TEST_F(S3ClientTest, SizeThatDoesNotMatchTheFileFails) {
  const std::string key = fresh_key("size");
  write_file(scratch / "hello", "hello");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(a.put_new(key, scratch / "hello", ObjectFacts{6, "x"}), S3Put::failed);
  // The size given is 0, so an absent file must not pass for an empty one.
  EXPECT_EQ(a.put_new(key, scratch / "absent", ObjectFacts{0, "x"}), S3Put::failed);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("holds 5 bytes, not 6"), std::string::npos) << errors;
  EXPECT_NE(errors.find("absent"), std::string::npos) << errors;
  ObjectFacts facts;
  // Neither refused put may leave an object under the key.
  EXPECT_EQ(a.head(key, facts), Lookup::missing);
}

TEST_F(S3ClientTest, ChecksumThatWouldBreakTheHeaderFails) {
  const std::string key = fresh_key("checksum");
  write_file(scratch / "hello", "hello");
  ::testing::internal::CaptureStderr();
  // The checksum travels as a header value, where CR LF would end the line and turn the rest into
  // a header of its own. The next case shows that a plain space is refused as well.
  EXPECT_EQ(a.put_new(key, scratch / "hello", ObjectFacts{5, "ab\r\nx-amz-meta-other: 1"}), S3Put::failed);
  EXPECT_EQ(a.put_new(key, scratch / "hello", ObjectFacts{5, "ab cd"}), S3Put::failed);
  // Two refusals, two lines: printing the first checksum raw would add a line break and raise the
  // count.
  expect_clean_lines(::testing::internal::GetCapturedStderr(), 2);
  ObjectFacts facts;
  EXPECT_EQ(a.head(key, facts), Lookup::missing);
}

// The sink refuses the first piece it gets. The call then returns `failed` but prints nothing,
// since the caller ended the transfer and not the store.
TEST_F(S3ClientTest, SinkThatStopsEndsTheTransferQuietly) {
  const std::string key = fresh_key("stop");
  const std::string bytes = random_bytes(4 << 20, 5);
  write_file(scratch / "object", bytes);
  ASSERT_EQ(a.put_new(key, scratch / "object", facts_for(bytes, "x")), S3Put::stored);
  std::size_t received = 0;
  ::testing::internal::CaptureStderr();
  const Lookup result = a.get(key, std::nullopt, [&](const char*, std::size_t size) {
    received += size;
    return false;
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(result, Lookup::failed);
  // Fewer than the 4 MiB of the object, so the rest was not pushed through the sink after it said
  // stop.
  EXPECT_LT(received, bytes.size());
  // The client goes on working after the broken transfer.
  Lookup again{};
  EXPECT_TRUE(fetch(a, key, std::nullopt, again) == bytes);
}

// The client-side ports of every TCP connection with `port` on loopback, in
// any state: a closed connection stays in the kernel's table (TIME_WAIT) on
// the side that closed it, for a minute.
std::set<int> client_ports(int port) {
  std::set<int> ports;
  // The kernel lists addresses as hexadecimal text with the port after the last colon:
  // "0100007F:1F90" gives 0x1F90, which is 8080.
  const auto port_of = [](const std::string& address) {
    return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Must be skipped: the column titles hold no hexadecimal port, and std::stoi would throw on
    // them.
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote;
      fields >> slot >> local >> remote;
      if (port_of(remote) == port) ports.insert(port_of(local));
      // On loopback a connection can show up twice, once from each end; this is the gateway's end,
      // and the set merges the two. A remote port of 0 marks a listening socket, which has no
      // client.
      if (port_of(local) == port && port_of(remote) != 0) ports.insert(port_of(remote));
    }
  }
  return ports;
}

TEST_F(S3ClientTest, SequentialRequestsReuseOneConnection) {
  const std::string key = fresh_key("reuse");
  write_file(scratch / "hello", "hello");
  ASSERT_EQ(a.put_new(key, scratch / "hello", facts_for("hello", sha256_of_hello)), S3Put::stored);
  const std::string endpoint = engine_setting("S3_ENDPOINT_A");
  const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  // Taken after the put, so the connection `a` used is already in the set and does not count as
  // new. The client under test is created afterwards.
  const std::set<int> before = client_ports(port);
  S3Client client(gateway("A"));
  for (int i = 0; i < 20; ++i) {
    ObjectFacts facts;
    ASSERT_EQ(client.head(key, facts), Lookup::found);
    Lookup result{};
    ASSERT_EQ(fetch(client, key, ByteRange{1, 2}, result), "el");
  }
  std::size_t new_ports = 0;
  // Forty requests, twenty HEADs and twenty ranged GETs, must add a single port. A connection that
  // anything else opens to this gateway in the meantime would be counted too.
  for (const int used : client_ports(port)) new_ports += before.count(used) == 0;
  EXPECT_EQ(new_ports, 1u);
}

// Stops gateway B under a client that already has a connection to it, expects head, get and put to
// fail with one line each, then expects the same client to work again once the gateway is back.
TEST_F(S3ClientTest, StoppedGatewayFailsAndRecovers) {
  const std::string key = fresh_key("stopped");
  write_file(scratch / "hello", "hello");
  ASSERT_EQ(a.put_new(key, scratch / "hello", facts_for("hello", sha256_of_hello)), S3Put::stored);
  ObjectFacts facts;
  ASSERT_EQ(b.head(key, facts), Lookup::found);  // b has an open connection now

  ASSERT_TRUE(engines_command("stop-gateway", "b"));
  ::testing::internal::CaptureStderr();
  // Outcomes are only recorded while the gateway is down. An ASSERT that failed here would leave
  // the test before the restart, and later tests would find the gateway stopped.
  const Lookup head_result = b.head(key, facts);
  Lookup get_result{};
  fetch(b, key, std::nullopt, get_result);
  const S3Put put_result = b.put_new(fresh_key("stopped"), scratch / "hello", facts_for("hello", sha256_of_hello));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const bool restarted = engines_command("start-gateway", "b");

  EXPECT_EQ(head_result, Lookup::failed);
  EXPECT_EQ(get_result, Lookup::failed);
  EXPECT_EQ(put_result, S3Put::failed);
  expect_clean_lines(errors, 3);
  EXPECT_NE(errors.find("S3 HEAD of " + engine_setting("S3_BUCKET") + "/" + key), std::string::npos) << errors;
  ASSERT_TRUE(restarted);
  EXPECT_EQ(b.head(key, facts), Lookup::found);
  Lookup result{};
  EXPECT_EQ(fetch(b, key, std::nullopt, result), "hello");
}

// A gateway that takes connections and answers nothing is given up on after
// the timeouts: the control timeout for HEAD, the stall timeout for a body.
TEST_F(S3ClientTest, SilentGatewayTimesOut) {
  const std::string key = fresh_key("silent");
  write_file(scratch / "hello", "hello");
  ASSERT_EQ(a.put_new(key, scratch / "hello", facts_for("hello", sha256_of_hello)), S3Put::stored);
  S3Settings settings = gateway("B");
  // Two seconds instead of the ten from gateway(), as three calls in a row have to run into it.
  settings.timeout_ms = 2000;
  S3Client impatient(settings);

  ASSERT_TRUE(engines_command("pause-gateway", "b"));
  ::testing::internal::CaptureStderr();
  ObjectFacts facts;
  const Lookup head_result = impatient.head(key, facts);
  Lookup get_result{};
  fetch(impatient, key, std::nullopt, get_result);
  const S3Put put_result = impatient.put_new(fresh_key("silent"), scratch / "hello", facts_for("hello", "x"));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // Resumed before the checks for the same reason as in the test above: a failed ASSERT must not
  // leave the gateway paused.
  const bool resumed = engines_command("resume-gateway", "b");

  EXPECT_EQ(head_result, Lookup::failed);
  EXPECT_EQ(get_result, Lookup::failed);
  EXPECT_EQ(put_result, S3Put::failed);
  expect_clean_lines(errors, 3);
  EXPECT_NE(errors.find("Operation timed out"), std::string::npos) << errors;
  ASSERT_TRUE(resumed);
  EXPECT_EQ(impatient.head(key, facts), Lookup::found);
}

TEST_F(S3ClientTest, WrongSecretFailsWithoutPrintingCredentials) {
  S3Settings settings = gateway("A");
  // The access key stays valid and only the secret is wrong, so the gateway refuses with 403. The
  // real secret is still part of the wrong one, so expect_clean_lines would also notice the wrong
  // one printed whole.
  settings.access.secret_key = "wrong" + settings.access.secret_key;
  S3Client wrong(settings);
  const std::string key = fresh_key("secret");
  write_file(scratch / "hello", "hello");
  // The object exists, stored with the right secret, so the failures below come from the refusal
  // and not from a missing key.
  ASSERT_EQ(a.put_new(key, scratch / "hello", facts_for("hello", sha256_of_hello)), S3Put::stored);

  ::testing::internal::CaptureStderr();
  ObjectFacts facts;
  EXPECT_EQ(wrong.head(key, facts), Lookup::failed);
  Lookup result{};
  fetch(wrong, key, std::nullopt, result);
  EXPECT_EQ(result, Lookup::failed);
  EXPECT_EQ(wrong.put_new(fresh_key("secret"), scratch / "hello", facts_for("hello", "x")), S3Put::failed);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  expect_clean_lines(errors, 3);
  EXPECT_EQ(errors.find(settings.access.secret_key), std::string::npos) << errors;
  EXPECT_NE(errors.find("HTTP 403"), std::string::npos) << errors;
}

// S3 answers 404 for a missing bucket as well as for a missing key, so the status alone cannot
// separate them; the error code in the body does. The test uses GET because an answer to HEAD
// carries no body.
TEST_F(S3ClientTest, MissingBucketIsAFailureNotAMissingObject) {
  S3Settings settings = gateway("A");
  settings.access.bucket = "no-such-bucket-here";
  S3Client client(settings);
  ::testing::internal::CaptureStderr();
  Lookup result{};
  fetch(client, "anything", std::nullopt, result);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, Lookup::failed);
  EXPECT_NE(errors.find("NoSuchBucket"), std::string::npos) << errors;
}

TEST_F(S3ClientTest, UnreachableEndpointFailsAtOnce) {
  S3Settings settings = gateway("A");
  settings.access.endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
  S3Client client(settings);
  ::testing::internal::CaptureStderr();
  ObjectFacts facts;
  EXPECT_EQ(client.head("anything", facts), Lookup::failed);
  expect_clean_lines(::testing::internal::GetCapturedStderr(), 1);
}

}  // namespace
}  // namespace crateward
