// What this version of the HTTP library lacks or gets wrong, closed in one
// place: keep-alive count, uncompressed answers, parameters split at the first
// "=", byte ranges, file answers from a descriptor, a full listen backlog,
// and answers that end their connection.
#pragma once

#include <cstdint>
#include <string>

#include <httplib.h>

namespace crateward {

// Applies the library settings and the request and answer handlers that
// correct the library for every route.
void configure_http_server(httplib::Server& server);

// Binds host:port with the system's largest listen backlog and serves in the
// calling thread until stopped. False when resolving, binding, listening or
// accepting fails.
bool listen_with_full_backlog(httplib::Server& server, const std::string& host, int port);

// Query-string or form parameters: pieces split at "&", each divided at its
// first "=", empty keys and repeated identical pieces dropped, both sides
// percent-decoded with "+" as a space.
httplib::Params parse_params(const std::string& text);

// Answers with the file's bytes, read from its descriptor as they are sent
// (never held whole in memory). False when the file cannot be opened.
bool set_file_content(httplib::Response& res, const std::string& path,
                      const std::string& content_type);

// Reads the request body to its end and drops it, in bounded memory. `size`
// counts the bytes read. False when the body could not be read to its end.
bool discard_body(const httplib::Request& req, const httplib::ContentReader& reader,
                  std::uint64_t& size);

// An answer after which the server closes the connection: for answers given
// before a request body was read, so that no byte of it is taken for a
// request of its own.
void set_closing_content(httplib::Response& res, int status, const std::string& body,
                         const std::string& content_type);

// Counts open connections (metrics::connection_opened and _closed): the
// library serves each accepted connection as one task of its queue.
void count_connections(httplib::Server& server);

// The body is sent as an URL-encoded form, which is also a source of
// parameters.
bool is_form_body(const httplib::Request& req);
// The body is in a content encoding that the library would inflate.
bool has_compressed_body(const httplib::Request& req);

// The largest URL-encoded form body that is parsed for parameters.
constexpr std::uint64_t form_body_limit = 8192;

}  // namespace crateward
