/*
 * Gives the tests a throwaway certificate, curl over HTTPS, the raw opening bytes of a handshake
 * and a hand-driven TLS client. A TlsClient connects its TCP socket and prepares the session in
 * the constructor; handshake() has to succeed before send() and receive_at_least() can carry data.
 * These three clear OpenSSL's per-thread error queue before each call into the session, so that an
 * old error is not taken for a new one. After vanish() the object is spent.
 */
#include "tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "programs.h"

namespace crateward::testing {

namespace fs = std::filesystem;

CertificatePair make_certificate(const fs::path& dir, const std::string& name) {
  CertificatePair pair{dir / (name + ".crt"), dir / (name + ".key")};
  run_or_throw({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                "-keyout", pair.key.string(), "-out", pair.certificate.string()});
  return pair;
}

CommandResult curl_https(int port, const fs::path& ca, const std::string& target,
                         const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "60", "--cacert", ca.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back("https://127.0.0.1:" + std::to_string(port) + target);
  CommandOptions options;
  options.host_program = true;
  return run_command(argv, options);
}

std::string client_hello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* session = SSL_new(context);
  // Memory buffers stand in for a socket: SSL_connect writes its hello to `out`, finds `in` empty
  // and returns.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(session, in, out);  // the session owns both
  SSL_set_tlsext_host_name(session, "localhost");
  SSL_connect(session);  // wants the server's answer, which never comes
  char* bytes = nullptr;
  // `bytes` points into memory that `out` owns, so the string must be copied before SSL_free
  // releases it.
  const long size = BIO_get_mem_data(out, &bytes);
  std::string hello(bytes, static_cast<std::size_t>(size));
  SSL_free(session);
  SSL_CTX_free(context);
  ERR_clear_error();
  return hello;
}

TlsClient::TlsClient(int port, const fs::path& ca) {
  context = SSL_CTX_new(TLS_client_method());
  if (!context || SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr) != 1) {
    throw std::runtime_error("cannot load the CA " + ca.string());
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  session = SSL_new(context);
  SSL_set_fd(session, fd);
  // Without a name to compare, verification would accept any certificate that chains to the CA.
  SSL_set1_host(session, "127.0.0.1");
}

TlsClient::~TlsClient() { vanish(); }

bool TlsClient::handshake(std::string& why) {
  ERR_clear_error();
  if (SSL_connect(session) == 1) return true;
  const unsigned long code = ERR_peek_error();
  why = code != 0 ? ERR_reason_error_string(code) : "the connection ended";
  // The queue's reason only tells that verification failed; the verify result adds which check it
  // was.
  if (SSL_get_verify_result(session) != X509_V_OK) {
    why += std::string(" (") + X509_verify_cert_error_string(SSL_get_verify_result(session)) + ")";
  }
  ERR_clear_error();
  return false;
}

bool TlsClient::send(const std::string& bytes) {
  ERR_clear_error();
  std::size_t written = 0;
  return SSL_write_ex(session, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
}

bool TlsClient::receive_at_least(std::size_t count, int timeout_ms) {
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000. A timeout of 0
  // would wait without limit.
  timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char piece[16384];
  // Bytes from earlier calls count too: with 100 held, a count of 150 waits for 50 more. A piece
  // is kept whole, so the buffer may end up longer than `count`.
  while (buffer.size() < count) {
    ERR_clear_error();
    std::size_t got = 0;
    if (SSL_read_ex(session, piece, sizeof piece, &got) != 1) {
      ERR_clear_error();
      return false;
    }
    buffer.append(piece, got);
  }
  return true;
}

// SSL_set_fd leaves the descriptor to its caller, hence the separate close. The resets let the
// destructor run after an explicit call without freeing anything twice.
void TlsClient::vanish() {
  if (session) SSL_free(session);
  if (context) SSL_CTX_free(context);
  if (fd >= 0) ::close(fd);
  session = nullptr;
  context = nullptr;
  fd = -1;
}

}  // namespace crateward::testing
