// HTTPS for the tests: certificates made by the openssl tool, curl over
// HTTPS with a chosen CA, and a TLS client on a blocking socket (OpenSSL,
// verifying the server against a CA file) that can stop reading or vanish
// at any byte.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "command.h"

struct ssl_st;
struct ssl_ctx_st;

namespace crateward::testing {

struct CertificatePair {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A self-signed certificate for localhost and 127.0.0.1 with its key (P-256),
// made by `openssl req` as DIR/NAME.crt and DIR/NAME.key; throws when the
// tool fails.
CertificatePair make_certificate(const std::filesystem::path& dir, const std::string& name);

// curl -sS over HTTPS to https://127.0.0.1:PORT/TARGET, trusting `ca` alone,
// with the extra arguments before the address.
CommandResult curl_https(int port, const std::filesystem::path& ca, const std::string& target,
                         const std::vector<std::string>& arguments = {});

// The first flight of a TLS client (its ClientHello records), as OpenSSL
// writes it for 127.0.0.1, for a test that sends a part of it.
std::string client_hello();

class TlsClient {
 public:
  TlsClient(int port, const std::filesystem::path& ca);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // The handshake, the server's certificate verified for 127.0.0.1; false
  // with OpenSSL's reason in `why`.
  bool handshake(std::string& why);
  bool send(const std::string& bytes);
  // Reads until `count` bytes have arrived in all (kept in received()) or
  // the stream ends; false when it ended or failed first. Reads wait at
  // most `timeout_ms` each.
  bool receive_at_least(std::size_t count, int timeout_ms = 10000);
  const std::string& received() const { return buffer; }
  // Ends the connection at once, without the TLS close message.
  void vanish();

 private:
  int fd = -1;
  ssl_ctx_st* context = nullptr;
  ssl_st* session = nullptr;
  std::string buffer;
};

}  // namespace crateward::testing
