// HTTPS through the real binary: certificates made by `openssl req` here,
// curl trusting them alone, and a TLS client that stalls or vanishes where
// a test wants it. The expected bytes and digests come from the files and
// xxhsum, the expected lines from the table.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "http_client.h"
#include "known_values.h"
#include "scratch.h"
#include "server_process.h"
#include "tls_client.h"
#include "xxhsum.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

// The nested braces, each starting with a string, become a JSON object with the two paths under
// "certificate" and "key", the shape the configuration takes for its "tls" member.
nlohmann::json tls_member(const CertificatePair& pair) {
  return {{"certificate", pair.certificate.string()}, {"key", pair.key.string()}};
}

// Gives every test a certificate pair of its own and a configured server that is not yet running.
// SetUp stops short of starting it so that a test can still change the environment, and start()
// must come before the first request. The members are destroyed in reverse order, so the server
// object goes before the directory holding its certificates.
class Https : public ::testing::Test {
 protected:
  // The pair has to exist before its paths are put in the configuration, and both must be in place
  // before start().
  void SetUp() override {
    pair = make_certificate(certificates.path(), "server");
    server.config["tls"] = tls_member(pair);
  }
  void start() { ASSERT_TRUE(server.start()) << server.stderr_text(); }
  // A GET of `target` over a new TLS connection, its answer read whole.
  std::string get_with(TlsClient& client, const std::string& target) {
    // EXPECT is used here because ASSERT compiles only in a function returning void. The request
    // has no "Connection: close", so under HTTP/1.1 the connection stays usable for another one.
    std::string why;
    EXPECT_TRUE(client.handshake(why)) << why;
    client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return client.received();
  }
  // Rewrites the configuration as an operator would and reloads; true once
  // the n-th line `awaited` appeared on `out` (standard output) or error.
  bool reload(const nlohmann::json& config, const std::string& awaited, bool out) {
    write_file(server.config_path(), config.dump());
    ::chmod(server.config_path().c_str(), 0600);
    const std::string& before = out ? server.stdout_text() : server.stderr_text();
    // Counted before the signal, so that a line left by an earlier reload cannot pass for this
    // one: if it stands there once already, the loop waits for a second.
    const std::size_t seen = count(before, awaited);
    server.send_signal(SIGHUP);
    // At most 1000 looks with 10 ms between them, so about ten seconds; a server that has exited
    // ends the wait at once, since it will print nothing more.
    for (int attempt = 0; attempt < 1000 && server.running(); ++attempt) {
      if (count(out ? server.stdout_text() : server.stderr_text(), awaited) > seen) return true;
      ::usleep(10000);
    }
    return false;
  }
  // Counts the places where `line` starts in `text`. It need not be a whole line, so a caller may
  // pass just the unchanging beginning of one.
  static std::size_t count(const std::string& text, const std::string& line) {
    std::size_t found = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
    return found;
  }

  ScratchDir certificates;
  CertificatePair pair;
  ServerProcess server;
};

TEST_F(Https, CurlUploadsDownloadsRangesAndRevalidates) {
  start();
  const fs::path file = server.tmp() / "payload";
  // 3 MiB and 17 bytes, 3145745 in all: the odd tail means the last piece is a partial one for any
  // even buffer size.
  const std::string body = random_bytes((3 << 20) + 17, 28);
  write_file(file, body);
  // The expected hash comes from the outside tool, not from the server under test. It is asserted
  // because the loop below dereferences it.
  const auto digest = xxhsum_digest(file);
  ASSERT_TRUE(digest);
  const std::vector<std::pair<std::string, std::vector<std::string>>> uploads = {
      {"/tls:plain", {}},
      {"/tls:chunked", {"-H", "Transfer-Encoding: chunked"}},
  };
  // Each body goes up and comes back under the same key, once with its length announced and once
  // chunked; "/tls:plain" is read again as "/object/tls:plain".
  for (const auto& [target, extra] : uploads) {
    std::vector<std::string> arguments = {"-T", file.string(), "--oauth2-bearer", server.token()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const CommandResult put = curl_https(server.port(), pair.certificate, target, arguments);
    EXPECT_EQ(put.status, 0) << target << ": " << put.err;
    EXPECT_EQ(put.out, std::to_string(*digest)) << target;
    // With -f curl exits with an error for an HTTP status of 400 or more, so the exit status
    // checked next covers the HTTP status too.
    const CommandResult got = curl_https(server.port(), pair.certificate, "/object" + target, {"-f"});
    EXPECT_EQ(got.status, 0) << got.err;
    // Compared inside EXPECT_TRUE so that a failure reports the size and does not print three
    // megabytes of random bytes.
    EXPECT_TRUE(got.out == body) << target << ": the download differs from the upload (" << got.out.size() << " bytes)";
  }
  // Both ends of an HTTP range are inclusive: 1000-1999 is 1000 bytes, hence substr(1000, 1000).
  const CommandResult range = curl_https(server.port(), pair.certificate, "/object/tls:plain", {"-f", "-r", "1000-1999"});
  EXPECT_EQ(range.status, 0) << range.err;
  EXPECT_TRUE(range.out == body.substr(1000, 1000)) << "the range differs (" << range.out.size() << " bytes)";

  // A streamed answer: the listing of every key.
  const CommandResult listing = curl_https(server.port(), pair.certificate, "/dir", {"-f"});
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_NE(listing.out.find("tls:plain"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("tls:chunked"), std::string::npos) << listing.out;
  // Two ranges end with a boundary of their own, after the last bytes.
  const CommandResult ranges = curl_https(server.port(), pair.certificate, "/object/tls:plain", {"-f", "-r", "0-9,100-109"});
  EXPECT_EQ(ranges.status, 0) << ranges.err;
  EXPECT_NE(ranges.out.find(body.substr(0, 10)), std::string::npos);
  EXPECT_NE(ranges.out.find(body.substr(100, 10)), std::string::npos);
  // The closing delimiter of a multipart body is the boundary followed by "--", so an answer cut
  // short or ending at an inner boundary would not have these last four characters.
  EXPECT_EQ(ranges.out.substr(ranges.out.size() - 4), "--\r\n") << "the closing boundary arrived";
  // No -f here: curl would then drop the body of the error answer, which is the text compared.
  const CommandResult refused = curl_https(server.port(), pair.certificate, "/tls:refused",
                                           {"-T", file.string(), "--oauth2-bearer", "not-a-token"});
  EXPECT_EQ(refused.out, "Invalid write token") << refused.err;
  const CommandResult only_head = curl_https(server.port(), pair.certificate, "/object/tls:plain", {"-f", "-I"});
  // rfind with position 0 can match only at the very start, so this is a prefix test; the other
  // tests use it the same way.
  EXPECT_EQ(only_head.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << only_head.out << only_head.err;
  EXPECT_NE(only_head.out.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);

  // -D - writes the headers to standard output while the body goes to /dev/null, so the search for
  // the tag sees headers alone.
  const CommandResult head =
      curl_https(server.port(), pair.certificate, "/object/tls:plain", {"-f", "-D", "-", "-o", "/dev/null"});
  const auto at = head.out.find("ETag: ");
  ASSERT_NE(at, std::string::npos) << head.out;
  // Six is the length of "ETag: ". With `at` 10 and the carriage return at 20, four characters are
  // taken from 16 on, such as "42" with its quotes, which If-None-Match needs.
  const std::string tag = head.out.substr(at + 6, head.out.find('\r', at) - at - 6);
  const CommandResult again = curl_https(server.port(), pair.certificate, "/object/tls:plain",
                                         {"-H", "If-None-Match: " + tag, "-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(again.out, "304") << again.err;
  // Nothing above, the refused token included, may have written a line to standard error.
  EXPECT_EQ(server.stderr_text(), "");
}

TEST_F(Https, AnotherCaFailsTheHandshakeAndHarmsNothing) {
  start();
  // Made under another name in the same directory; the running server goes on presenting `pair`,
  // so a client trusting only `other` has to refuse it.
  const CertificatePair other = make_certificate(certificates.path(), "other");
  const CommandResult refused = curl_https(server.port(), other.certificate, "/healthz");
  EXPECT_EQ(refused.status, 60) << "curl's code for a certificate it cannot verify: " << refused.err;
  // The same refusal through the test's own client, whose handshake gives the reason as text where
  // curl gives an exit code.
  TlsClient client(server.port(), other.certificate);
  std::string why;
  EXPECT_FALSE(client.handshake(why));
  EXPECT_NE(why.find("certificate verify failed"), std::string::npos) << why;
  // Trusting the right certificate still works, so the two failed handshakes left the server
  // serving.
  EXPECT_EQ(curl_https(server.port(), pair.certificate, "/healthz").out, "ok");
}

TEST_F(Https, APlainRequestOnTheTlsPortIsAnswered400AndClosed) {
  start();
  // A bare TCP connection: the server gets the letters of a request where a TLS record should
  // begin.
  HttpConnection plain(server.port());
  ASSERT_TRUE(plain.send_raw("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  const HttpResponse answer = plain.read_response();
  EXPECT_EQ(answer.status, 400) << answer.status_line;
  EXPECT_TRUE(plain.closed_by_peer());
  EXPECT_EQ(curl_https(server.port(), pair.certificate, "/healthz").out, "ok");
}

// A body that ends inside a TLS record leaves the next request decrypted
// in the session, where no wait on the socket sees it: it is answered all
// the same.
TEST_F(Https, ARequestInTheRecordThatEndsABodyIsAnswered) {
  start();
  TlsClient client(server.port(), pair.certificate);
  std::string why;
  ASSERT_TRUE(client.handshake(why)) << why;
  // Only the head goes out here. The announced length of 3 makes "abc" the whole body, so the
  // bytes after it in the next send belong to a second request.
  ASSERT_TRUE(client.send("PUT /" + server.token() + "/piped:1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n"));
  ASSERT_TRUE(client.send("abcGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string second = "\r\n\r\nok";
  // Reads until the text ends as the answer to /healthz does. The size is tested first because the
  // subtraction would wrap around while fewer than six characters have arrived.
  while (client.received().size() < second.size() ||
         client.received().compare(client.received().size() - second.size(), second.size(), second) != 0) {
    // Asking for one byte more than is there makes each turn either progress or fail the test.
    ASSERT_TRUE(client.receive_at_least(client.received().size() + 1)) << client.received();
  }
  EXPECT_EQ(client.received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << client.received();
  // The second status line must follow the hash directly, which shows that the answers came in
  // request order with nothing between them.
  EXPECT_NE(client.received().find("\r\n\r\n" + std::string(known::abc_hash) + "HTTP/1.1 200 OK\r\n"), std::string::npos)
      << client.received();
}

// The first bytes of a ClientHello record, and then nothing: the handshake
// shares the head's deadline, so the connection is closed once it passes,
// well before the default head time (15 s) would.
TEST_F(Https, AStalledHandshakeIsCutAtTheHeadDeadline) {
  // Long enough for curl's own handshake below under a sanitizer on a busy
  // machine, which the same deadline holds.
  server.environment["CRATEWARD_TEST_HEAD_MS"] = "2000";
  // Far above the head limit and the waits below, so that a connection closed in this test was not
  // closed for being idle. Both variables are set before start(), while the process does not exist
  // yet.
  server.environment["CRATEWARD_TEST_IDLE_MS"] = "60000";
  start();
  HttpConnection stalled(server.port());
  HttpConnection silent(server.port());
  // A TLS record header has five bytes, the last two giving the length; after three the server
  // cannot know how much is to come. `silent` sends nothing at all, and the same deadline must end
  // it.
  ASSERT_TRUE(stalled.send_raw(std::string("\x16\x03\x01", 3)));
  EXPECT_TRUE(stalled.closed_by_peer(20000));
  EXPECT_TRUE(silent.closed_by_peer(20000));
  EXPECT_EQ(curl_https(server.port(), pair.certificate, "/healthz").out, "ok");
}

// A client that goes away at any byte of its ClientHello, or right after
// it, costs its own connection alone and no line.
TEST_F(Https, AClientThatVanishesInTheHandshakeEndsOnlyItsConnection) {
  start();
  const std::string hello = client_hello();
  // More than the five bytes of the record header, so the cuts at 5 and 6 fall on its end and just
  // past it.
  ASSERT_GT(hello.size(), 5u);
  for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{6}, hello.size() / 2,
                          hello.size() - 1, hello.size()}) {
    HttpConnection client(server.port());
    ASSERT_TRUE(client.send_raw(hello.substr(0, cut))) << cut;
    // Both ways of closing are used: the odd cuts 1 and 5 pass true, 4 and 6 pass false, and of
    // the last two cuts, one byte apart, exactly one is odd.
    client.close(cut % 2 == 1);
  }
  EXPECT_EQ(curl_https(server.port(), pair.certificate, "/healthz").out, "ok");
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stderr_text(), "");
}

TEST_F(Https, AClientThatVanishesMidDownloadEndsOnlyItsConnection) {
  start();
  // 24 MiB, so that a client that has read its first MiB can still have most of the download
  // before it.
  const std::string body = random_bytes(24 << 20, 7);
  const fs::path file = server.tmp() / "big";
  write_file(file, body);
  const CommandResult put =
      curl_https(server.port(), pair.certificate, "/big:1", {"-T", file.string(), "--oauth2-bearer", server.token()});
  ASSERT_EQ(put.status, 0) << put.err;

  TlsClient vanishing(server.port(), pair.certificate), staying(server.port(), pair.certificate);
  // Both requests are sent before either download is waited for, so the two run side by side. The
  // returned text is not needed; the client keeps what it received.
  get_with(vanishing, "/object/big:1");
  get_with(staying, "/object/big:1");
  // Both downloads must have got going before one client goes away; otherwise the test would show
  // only a connection lost before its answer.
  ASSERT_TRUE(vanishing.receive_at_least(1 << 20));
  ASSERT_TRUE(staying.receive_at_least(1 << 20));
  vanishing.vanish();
  ASSERT_TRUE(staying.receive_at_least(body.size()));
  const std::string& answer = staying.received();
  const auto end_of_head = answer.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, end_of_head);
  EXPECT_TRUE(answer.substr(end_of_head + 4) == body) << "the staying download differs";
  EXPECT_EQ(curl_https(server.port(), pair.certificate, "/healthz").out, "ok");
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.stderr_text(), "");
}

TEST_F(Https, AReloadSwapsTheCertificateForNewConnections) {
  start();
  // Its handshake is done under the first certificate, before the reload, and the connection is
  // held open through it.
  TlsClient kept(server.port(), pair.certificate);
  get_with(kept, "/healthz");
  ASSERT_TRUE(kept.receive_at_least(1));

  const CertificatePair next = make_certificate(certificates.path(), "next");
  // A copy: server.config keeps naming the first pair, and the later configurations in this test
  // start from it again.
  nlohmann::json config = server.config;
  config["tls"] = tls_member(next);
  ASSERT_TRUE(reload(config, "Configuration reloaded: 1 write token(s), access log on, TLS certificate read again\n",
                     true))
      << server.stderr_text();
  // Checked from both sides: who trusts the new certificate is served, and who trusts only the old
  // one gets curl's 60.
  EXPECT_EQ(curl_https(server.port(), next.certificate, "/healthz").out, "ok");
  EXPECT_EQ(curl_https(server.port(), pair.certificate, "/healthz").status, 60);
  // A connection made before the reload goes on with its session.
  const std::size_t before = kept.received().size();
  // The old session must still carry a request; since the earlier answer is already in received(),
  // only growth past `before` counts.
  ASSERT_TRUE(kept.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(kept.receive_at_least(before + 1));

  // A pair that does not belong together changes nothing.
  nlohmann::json mismatched = server.config;
  // The new certificate with the first pair's key: each file is usable by itself, only the
  // combination is wrong.
  mismatched["tls"] = {{"certificate", next.certificate.string()}, {"key", pair.key.string()}};
  // Just the beginning of the line is awaited, as the rest holds paths; the full reason is
  // compared next.
  ASSERT_TRUE(reload(mismatched, "Reload refused, nothing changed: ", false));
  EXPECT_NE(server.stderr_text().find(server.config_path().string() + ": member \"tls\": the key \"" +
                                      pair.key.string() + "\" does not match the certificate \"" +
                                      next.certificate.string() + "\"\n"),
            std::string::npos)
      << server.stderr_text();
  EXPECT_EQ(curl_https(server.port(), next.certificate, "/healthz").out, "ok");

  // HTTPS on or off waits for a restart.
  nlohmann::json plain = server.config;
  // Leaves out the whole member, which asks for plain HTTP. The running server must say so and go
  // on serving HTTPS with the certificate of the last accepted reload.
  plain.erase("tls");
  ASSERT_TRUE(reload(plain, "Reload: tls changed; a restart applies it, the running value is kept\n", false));
  EXPECT_EQ(curl_https(server.port(), next.certificate, "/healthz").out, "ok");
}

// Runs the binary with --check-config once per row, so no server is needed. Apart from the first,
// each row has a single problem, to pin down which message it gives.
TEST(HttpsConfiguration, EachProblemOfThePairIsOneLine) {
  ScratchDir dir;
  const CertificatePair a = make_certificate(dir.path(), "a"), b = make_certificate(dir.path(), "b");
  const fs::path text = dir / "text";
  write_file(text, "no PEM here\n");
  const std::string missing = (dir / "missing.crt").string();
  struct Row {
    nlohmann::json tls;
    std::string line;  // after "PATH: "; empty when the configuration is ok
  };
  const std::vector<Row> rows = {
      {tls_member(a), ""},
      {{{"certificate", a.certificate.string()}, {"key", b.key.string()}},
       "member \"tls\": the key \"" + b.key.string() + "\" does not match the certificate \"" +
           a.certificate.string() + "\""},
      {{{"certificate", missing}, {"key", a.key.string()}},
       "member \"tls\": cannot read the certificate \"" + missing + "\": No such file or directory"},
      {{{"certificate", text.string()}, {"key", a.key.string()}},
       "member \"tls\": cannot use the certificate \"" + text.string() + "\": it holds no PEM certificate"},
      {{{"certificate", a.certificate.string()}, {"key", a.certificate.string()}},
       "member \"tls\": cannot use the key \"" + a.certificate.string() + "\": it holds no PEM private key"},
      {{{"certificate", a.certificate.string()}}, "member \"tls\".\"key\" is missing"},
      {"a.crt", "member \"tls\" must be an object, not a string"},
  };
  for (const Row& row : rows) {
    const fs::path config = dir / "config.json";
    write_file(config, nlohmann::json{{"object_store_path", (dir / "store").string()}, {"tls", row.tls}}.dump());
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
    const CommandResult result = run_command({CRATEWARD_BINARY, "--config", config.string(), "--check-config"});
    EXPECT_EQ(result.status, row.line.empty() ? 0 : 1) << row.tls.dump();
    // All of standard error is compared, so a second line or a missing path in front would fail
    // the row as well.
    EXPECT_EQ(result.err, row.line.empty() ? "" : config.string() + ": " + row.line + "\n") << row.tls.dump();
  }
}

}  // namespace
}  // namespace crateward::testing
