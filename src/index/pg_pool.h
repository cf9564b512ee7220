// A bounded pool of PostgreSQL connections, lent one at a time: a borrower
// waits for one until its deadline, and idle connections beyond the newest
// are closed once they have been idle for a while.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "index/pg_connection.h"

namespace crateward {

class PgPool {
 public:
  // `open` makes a new connection before its deadline (null with the error
  // set when it cannot); statements are prepared there.
  using Opener = std::function<std::unique_ptr<PgConnection>(PgDeadline, std::string&)>;
  PgPool(std::size_t size, Opener open);

  // An idle connection, or a new one while fewer than `size` are open;
  // null with `error` set (the whole reason, "cannot connect: …" or that
  // every connection stayed busy) when none comes before the deadline.
  std::unique_ptr<PgConnection> take(PgDeadline deadline, std::string& error);
  // Keeps a usable connection for the next borrower; closes one that is not.
  void give_back(std::unique_ptr<PgConnection> connection);
  // Closes the idle connections, broken by the same cause (most likely) as
  // one just found broken.
  void drop_idle();
  // Closes the idle connections idle for `idle_for` or longer, except the
  // one used last.
  void close_idle(PgClock::duration idle_for);
  void add_idle(std::unique_ptr<PgConnection> connection);
  std::size_t open_connections();

 private:
  void forget_one();

  std::size_t size;
  Opener open;
  std::mutex mutex;
  std::condition_variable released;                // with mutex
  std::vector<std::unique_ptr<PgConnection>> idle;  // guarded by mutex; the last given back last
  std::size_t open_count = 0;                      // guarded by mutex: idle and lent out
};

}  // namespace crateward
