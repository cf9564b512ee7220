/*
 * Drives libpq's non-blocking calls so that connecting and each statement end by a deadline.
 * open() steps the handshake between waits on the socket. The statement calls queue a command and
 * pass on to collect() whether that worked; collect() flushes it, reads until no result is left
 * and folds the results into one PgOutcome. A dead socket or a passed deadline sets `lost`, after
 * which collect() reports the connection as broken.
 */
#include "index/pg_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <libpq-fe.h>

#include "util/string_utils.h"

namespace crateward {

namespace {

enum class Wait { ready, timed_out, failed };

// Waits until the socket is ready for `events` or the deadline passes.
Wait wait_for_socket(int socket, short events, PgDeadline deadline) {
  // PQsocket() gives -1 when no connection is open; poll() would skip such an entry and merely
  // sleep.
  if (socket < 0) return Wait::failed;
  while (true) {
    // Rounding up keeps a rest below one millisecond from counting as none: with 0.4 ms left it
    // waits 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PgClock::now()).count();
    if (left <= 0) return Wait::timed_out;
    pollfd entry{socket, events, 0};
    // Slices of at most 60 seconds keep the count within the int that poll() takes; a slice that
    // ends with 0 goes round and checks the deadline again.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    // An error or hangup on the socket counts as ready too; the libpq call that follows the wait
    // reports it.
    if (ready > 0) return Wait::ready;
    if (ready < 0 && errno != EINTR) return Wait::failed;
  }
}

std::string message_of(pg_conn* handle) {
  const std::string message = utils::one_line(PQerrorMessage(handle));
  return message.empty() ? "the connection was lost" : message;
}

void ignore_notice(void*, const char*) {}

}  // namespace

// Takes ownership: copies of PgRows share one result, and the last to go calls PQclear.
PgRows::PgRows(pg_result* given) : result(given, PQclear) {}

std::size_t PgRows::size() const { return result ? static_cast<std::size_t>(PQntuples(result.get())) : 0; }

std::string PgRows::text(std::size_t row, int column) const {
  const int at = static_cast<int>(row);
  // `row` and `column` must lie within the result. An SQL NULL reads as an empty string.
  return std::string(PQgetvalue(result.get(), at, column), static_cast<std::size_t>(PQgetlength(result.get(), at, column)));
}

std::size_t PgRows::affected() const {
  const char* count = result ? PQcmdTuples(result.get()) : "";
  // PQcmdTuples gives "1" for an INSERT of one row and an empty string for a command such as
  // BEGIN, which counts as 0.
  return *count ? std::stoul(count) : 0;
}

std::unique_ptr<PgConnection> PgConnection::open(const std::string& connection_string, int timeout_ms,
                                                 PgDeadline deadline, std::string& error) {
  // The connection string comes last, so that what it sets wins.
  const std::string user_timeout = std::to_string(timeout_ms);
  const char* const keywords[] = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                                  "tcp_user_timeout", "dbname", nullptr};
  const char* const values[] = {"1", "10", "2", "3", user_timeout.c_str(), connection_string.c_str(), nullptr};
  // The 1 lets dbname hold a whole connection string, expanded in its place in the list:
  // keepalives_idle=30 in it replaces the 10 above.
  pg_conn* handle = PQconnectStartParams(keywords, values, 1);
  if (handle == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  // Owns the handle from here on, so that each early return below also closes it.
  std::unique_ptr<PgConnection> connection(new PgConnection(handle));
  if (PQstatus(handle) == CONNECTION_BAD) {
    error = message_of(handle);
    return nullptr;
  }
  // libpq wants the first wait to be for writing, before PQconnectPoll() has been called at all.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) {
      error = message_of(handle);
      return nullptr;
    }
    // The socket is asked for anew in each round, because libpq may open another one while it
    // connects, as when it tries the next host.
    const Wait waited = wait_for_socket(PQsocket(handle), polling == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (waited == Wait::timed_out) {
      error = "no answer in time";
      return nullptr;
    }
    if (waited == Wait::failed) {
      error = std::string("waiting for the server failed: ") + std::strerror(errno);
      return nullptr;
    }
    polling = PQconnectPoll(handle);
  }
  // By default libpq prints notices to stderr, such as the one that CREATE TABLE IF NOT EXISTS
  // raises for a table that exists.
  PQsetNoticeProcessor(handle, ignore_notice, nullptr);
  if (PQsetnonblocking(handle, 1) != 0) {
    error = message_of(handle);
    return nullptr;
  }
  return connection;
}

PgConnection::~PgConnection() { PQfinish(handle); }

PgOutcome PgConnection::lose(PgStatus status, std::string error) {
  lost = true;
  return PgOutcome{status, std::move(error), {}};
}

PgOutcome PgConnection::prepare(const char* name, const char* sql, PgDeadline deadline) {
  // With no parameter types given, the server infers them from the SQL.
  return collect(PQsendPrepare(handle, name, sql, 0, nullptr) == 1, deadline);
}

PgOutcome PgConnection::exec(const char* sql, PgDeadline deadline) {
  return collect(PQsendQuery(handle, sql) == 1, deadline);
}

void PgConnection::declare(const char* name, const char* sql) { unprepared.emplace_back(name, sql); }

PgOutcome PgConnection::exec_prepared(const char* name, const std::vector<std::string>& parameters,
                                      PgDeadline deadline) {
  const auto pending = std::find_if(unprepared.begin(), unprepared.end(),
                                    [name](const auto& statement) { return std::strcmp(statement.first, name) == 0; });
  if (pending != unprepared.end()) {
    PgOutcome prepared = prepare(pending->first, pending->second, deadline);
    // A statement that could not be prepared stays declared, so the next call tries again. It is
    // erased only after success, since the server refuses to prepare the same name twice.
    if (!prepared.ok()) return prepared;
    unprepared.erase(pending);
  }
  std::vector<const char*> values;
  values.reserve(parameters.size());
  // The pointers borrow from `parameters`, which outlives the send. They go as NUL-terminated
  // text, so a NUL byte would cut a value short.
  for (const std::string& parameter : parameters) values.push_back(parameter.c_str());
  return collect(PQsendQueryPrepared(handle, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0) == 1,
                 deadline);
}

// Sends what was queued and reads every result of the call.
PgOutcome PgConnection::collect(bool sent, PgDeadline deadline) {
  if (lost) return PgOutcome{PgStatus::broken, "the connection was lost", {}};
  // A send can fail on a healthy connection; that is a refusal and leaves the connection usable.
  if (!sent) {
    return PQstatus(handle) == CONNECTION_BAD ? lose(PgStatus::broken, message_of(handle))
                                              : PgOutcome{PgStatus::refused, message_of(handle), {}};
  }
  while (true) {
    const int flushed = PQflush(handle);
    if (flushed == 0) break;
    if (flushed < 0) return lose(PgStatus::broken, message_of(handle));
    // Waits for input as well: a server blocked on sending to us reads nothing more until its
    // output is taken in.
    const Wait waited = wait_for_socket(PQsocket(handle), POLLIN | POLLOUT, deadline);
    if (waited == Wait::timed_out) return lose(PgStatus::timed_out, "no answer in time");
    if (waited == Wait::failed || PQconsumeInput(handle) == 0) return lose(PgStatus::broken, message_of(handle));
  }
  PgOutcome outcome;
  while (true) {
    if (PQconsumeInput(handle) == 0) return lose(PgStatus::broken, message_of(handle));
    while (PQisBusy(handle) == 0) {
      pg_result* result = PQgetResult(handle);
      // Null marks the end of the command. libpq accepts the next command only after that, so the
      // results behind an error are read too.
      if (result == nullptr) return outcome;
      PgRows rows(result);
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        // Of several statements the last one's rows are kept; once one has failed, later results
        // are read and dropped.
        if (outcome.ok()) outcome.rows = std::move(rows);
      } else if (outcome.ok()) {
        outcome.status = PQstatus(handle) == CONNECTION_BAD ? PgStatus::broken : PgStatus::refused;
        outcome.error = utils::one_line(PQresultErrorMessage(result));
        if (outcome.status == PgStatus::broken) lost = true;
      }
    }
    const Wait waited = wait_for_socket(PQsocket(handle), POLLIN, deadline);
    if (waited == Wait::timed_out) return lose(PgStatus::timed_out, "no answer in time");
    if (waited == Wait::failed) return lose(PgStatus::broken, message_of(handle));
  }
}

}  // namespace crateward
