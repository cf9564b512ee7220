// The server side of TLS: a context made from a certificate chain and its
// private key (TLS 1.2 and 1.3 only), the checks of such a pair, and the
// current context that a reload replaces while connections go on. OpenSSL's
// headers stay out of this one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace crateward::http {

class TlsContext {
 public:
  // Reads the certificate chain (PEM) and the key (PEM) and checks that
  // they belong together; nullptr with one line per problem in `problems`
  // ("cannot read the certificate PATH: ...", "the key does not match the
  // certificate") when they cannot be used.
  static std::unique_ptr<TlsContext> load(const std::string& certificate, const std::string& key,
                                          std::vector<std::string>& problems);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A new server session of this context, owned by the caller (SSL_free);
  // it holds the context for as long as it lives. nullptr when OpenSSL
  // has no memory for one.
  ssl_st* new_session() const;

 private:
  explicit TlsContext(ssl_ctx_st* context) : context(context) {}
  ssl_ctx_st* context;
};

// The context that new connections take; thread-safe. Replacing it leaves
// the sessions of the old one as they are.
class TlsCredentials {
 public:
  explicit TlsCredentials(std::shared_ptr<const TlsContext> context) : current(std::move(context)) {}
  void replace(std::shared_ptr<const TlsContext> context);
  ssl_st* new_session() const;

 private:
  mutable std::mutex mutex;
  std::shared_ptr<const TlsContext> current;  // guarded by mutex
};

}  // namespace crateward::http
