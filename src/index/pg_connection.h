// One PostgreSQL connection through libpq in non-blocking mode: the connect
// and every statement wait on the socket under poll() until a deadline, so
// that a paused or vanished server fails a call in time instead of hanging.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;

namespace crateward {

using PgClock = std::chrono::steady_clock;
using PgDeadline = PgClock::time_point;

// How a call ended. After `broken` or `timed_out` the connection is lost.
enum class PgStatus { ok, refused, broken, timed_out };

// The rows of one statement, as text.
class PgRows {
 public:
  PgRows() = default;
  explicit PgRows(pg_result* result);
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::string text(std::size_t row, int column) const;
  // The rows an INSERT, UPDATE or DELETE touched.
  std::size_t affected() const;

 private:
  std::shared_ptr<pg_result> result;
};

struct PgOutcome {
  PgStatus status = PgStatus::ok;
  std::string error;  // the server's or libpq's message, one line
  PgRows rows;
  bool ok() const { return status == PgStatus::ok; }
};

class PgConnection {
 public:
  // Connects before the deadline, with TCP keepalives and a TCP user
  // timeout of `timeout_ms` (the connection string may set its own). Null,
  // with `error` set, when it cannot.
  static std::unique_ptr<PgConnection> open(const std::string& connection_string, int timeout_ms,
                                            PgDeadline deadline, std::string& error);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  PgOutcome prepare(const char* name, const char* sql, PgDeadline deadline);
  // Names a statement that exec_prepared() prepares at its first use on this
  // connection: a new connection costs no round trip for statements it never
  // runs, and touches no table before its first statement does. `name` and
  // `sql` must outlive the connection.
  void declare(const char* name, const char* sql);
  // Runs text that may hold several statements; the first refusal wins.
  PgOutcome exec(const char* sql, PgDeadline deadline);
  PgOutcome exec_prepared(const char* name, const std::vector<std::string>& parameters, PgDeadline deadline);

  // False once a call broke or ran out of time: the connection is then of
  // no further use.
  bool usable() const { return !lost; }
  // Marks the connection of no further use, as one in an unknown state.
  void abandon() { lost = true; }
  PgClock::time_point idle_since{};

 private:
  explicit PgConnection(pg_conn* handle) : handle(handle) {}
  PgOutcome collect(bool sent, PgDeadline deadline);
  PgOutcome lose(PgStatus status, std::string error);

  pg_conn* handle;
  bool lost = false;
  std::vector<std::pair<const char*, const char*>> unprepared;  // declared, not yet prepared: name, SQL
};

}  // namespace crateward
