/*
 * Lends connections under a fixed limit. `open_count` covers connections that are idle, lent out
 * or just being opened, and take() waits on `released` until one is idle or the count leaves room.
 * The mutex guards the list and the count, while the slow work of opening and closing is done
 * outside it.
 */
#include "index/pg_pool.h"

#include <utility>

namespace crateward {

// With a size of 0, take() would find no room to open a connection.
PgPool::PgPool(std::size_t given_size, Opener opener) : size(given_size == 0 ? 1 : given_size), open(std::move(opener)) {}

std::unique_ptr<PgConnection> PgPool::take(PgDeadline deadline, std::string& error) {
  {
    std::unique_lock lock(mutex);
    if (!released.wait_until(lock, deadline, [this] { return !idle.empty() || open_count < size; })) {
      error = "all " + std::to_string(size) + " connections stayed busy";
      return nullptr;
    }
    if (!idle.empty()) {
      // Taking the newest lets surplus connections age at the front, where close_idle() looks.
      std::unique_ptr<PgConnection> connection = std::move(idle.back());
      idle.pop_back();
      return connection;
    }
    // Reserves the place before the lock is released, so that two borrowers cannot both open the
    // last one; forget_one() returns it on failure.
    ++open_count;
  }
  std::unique_ptr<PgConnection> connection = open(deadline, error);
  if (!connection) {
    error = "cannot connect: " + error;
    forget_one();
  }
  return connection;
}

void PgPool::give_back(std::unique_ptr<PgConnection> connection) {
  if (!connection->usable()) {
    connection.reset();
    forget_one();
    return;
  }
  connection->idle_since = PgClock::now();
  {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(connection));
  }
  released.notify_one();
}

void PgPool::add_idle(std::unique_ptr<PgConnection> connection) {
  {
    std::lock_guard lock(mutex);
    // Counted first, because give_back() takes an unusable connection off the count again.
    ++open_count;
  }
  give_back(std::move(connection));
}

void PgPool::forget_one() {
  {
    std::lock_guard lock(mutex);
    --open_count;
  }
  released.notify_one();
}

void PgPool::drop_idle() {
  std::vector<std::unique_ptr<PgConnection>> stale;
  {
    std::lock_guard lock(mutex);
    stale.swap(idle);
    // Connections lent out stay counted until they are given back.
    open_count -= stale.size();
  }
  released.notify_all();
}

void PgPool::close_idle(PgClock::duration idle_for) {
  const PgClock::time_point before = PgClock::now() - idle_for;
  std::vector<std::unique_ptr<PgConnection>> closing;
  {
    std::lock_guard lock(mutex);
    // The idle list is in the order connections came back: the oldest first.
    std::size_t expired = 0;
    while (expired + 1 < idle.size() && idle[expired]->idle_since <= before) ++expired;
    // `expired` stops one short of the list: of three connections all past their time, two are
    // closed.
    for (std::size_t i = 0; i < expired; ++i) closing.push_back(std::move(idle[i]));
    idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(expired));
    open_count -= expired;
  }
  if (!closing.empty()) released.notify_all();
}

std::size_t PgPool::open_connections() {
  std::lock_guard lock(mutex);
  return open_count;
}

}  // namespace crateward
