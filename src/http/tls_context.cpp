#include "http/tls_context.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace crateward::http {

namespace {

// OpenSSL's reason for the failure of a file of `what` ("a certificate"),
// from the first error it queued: the one that says what was wrong.
std::string file_error(const char* what) {
  const unsigned long code = ERR_peek_error();
  std::string reason;
  // No PEM block of the kind, as the PEM reader or the key decoders say it.
  const bool none = (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) ||
                    (ERR_GET_LIB(code) == ERR_LIB_OSSL_DECODER && ERR_GET_REASON(code) == ERR_R_UNSUPPORTED);
  if (none) {
    reason = std::string("it holds no PEM ") + what;
  } else if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : "unknown OpenSSL error";
  } else {
    reason = errno != 0 ? std::strerror(errno) : "unknown OpenSSL error";
  }
  ERR_clear_error();
  return reason;
}

// Whether the file opens for reading; its reason in `why` when it does not.
bool readable(const std::string& path, std::string& why) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) {
    why = std::strerror(errno);
    return false;
  }
  std::fclose(file);
  return true;
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::load(const std::string& certificate, const std::string& key,
                                             std::vector<std::string>& problems) {
  const std::size_t before = problems.size();
  std::string why;
  if (!readable(certificate, why)) problems.push_back("cannot read the certificate \"" + certificate + "\": " + why);
  if (!readable(key, why)) problems.push_back("cannot read the key \"" + key + "\": " + why);
  if (problems.size() > before) return nullptr;
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) {
    problems.push_back("cannot make a TLS context: " + file_error("context"));
    return nullptr;
  }
  std::unique_ptr<TlsContext> made(new TlsContext(context));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A client that closes without the TLS close message ends its stream
  // like a plain one; the length of every answer is framed by HTTP.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  errno = 0;
  if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1) {
    problems.push_back("cannot use the certificate \"" + certificate + "\": " + file_error("certificate"));
    return nullptr;
  }
  errno = 0;
  if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      problems.push_back("the key \"" + key + "\" does not match the certificate \"" + certificate + "\"");
    } else {
      problems.push_back("cannot use the key \"" + key + "\": " + file_error("private key"));
    }
    return nullptr;
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    problems.push_back("the key \"" + key + "\" does not match the certificate \"" + certificate + "\"");
    return nullptr;
  }
  return made;
}

TlsContext::~TlsContext() { SSL_CTX_free(context); }

ssl_st* TlsContext::new_session() const { return SSL_new(context); }

void TlsCredentials::replace(std::shared_ptr<const TlsContext> context) {
  const std::lock_guard<std::mutex> lock(mutex);
  current = std::move(context);
}

ssl_st* TlsCredentials::new_session() const {
  std::shared_ptr<const TlsContext> context;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    context = current;
  }
  return context->new_session();
}

}  // namespace crateward::http
