// The bounds of a Bulkhead, with real threads: places in flight, the queue
// of waiting callers, the wait limit, and the bound under contention; and
// the Prober's one outstanding check, which a caller never waits past its
// deadline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/bulkhead.h"
#include "util/prober.h"

namespace crateward {
namespace {

using namespace std::chrono_literals;

// Long enough that a caller reaching it fails the test by hanging, never by
// passing.
constexpr auto never = std::chrono::milliseconds(std::chrono::hours(1));

void wait_until_queued(Bulkhead& bulkhead, std::size_t callers) {
  while (bulkhead.waiting_now() < callers) std::this_thread::sleep_for(1ms);
}

TEST(Bulkhead, RefusesACallBeyondThePlacesWhenNoneMayWait) {
  Bulkhead bulkhead(2, 0, never);
  auto first = bulkhead.enter();
  auto second = bulkhead.enter();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(bulkhead.enter());
  second.reset();
  EXPECT_TRUE(bulkhead.enter());
}

TEST(Bulkhead, RefusesAtOnceACallerBeyondTheQueue) {
  Bulkhead bulkhead(1, 2, never);
  auto held = bulkhead.enter();
  ASSERT_TRUE(held);
  std::vector<std::future<bool>> queued;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(std::async(std::launch::async, [&] { return bulkhead.enter().has_value(); }));
  }
  wait_until_queued(bulkhead, 2);
  // The queue is full: this caller is refused while the others still wait.
  EXPECT_FALSE(bulkhead.enter());
  EXPECT_EQ(bulkhead.waiting_now(), 2u);
  held.reset();
  // Each queued caller gets the place in its turn, once the one before it
  // leaves (its pass ends with its task).
  for (auto& caller : queued) EXPECT_TRUE(caller.get());
  EXPECT_EQ(bulkhead.waiting_now(), 0u);
}

TEST(Bulkhead, RefusesAQueuedCallerOnceItsWaitEnds) {
  Bulkhead bulkhead(1, 1, 200ms);
  auto held = bulkhead.enter();
  ASSERT_TRUE(held);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(bulkhead.enter());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_EQ(bulkhead.waiting_now(), 0u);
}

TEST(Bulkhead, NeverRunsMoreThanItsPlacesUnderContention) {
  constexpr std::size_t places = 3;
  Bulkhead bulkhead(places, 64, never);
  std::atomic<std::size_t> running{0}, most{0}, calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto pass = bulkhead.enter();
        ASSERT_TRUE(pass);
        const std::size_t now = ++running;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --running;
        ++calls;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(calls.load(), 16u * 200u);
  EXPECT_LE(most.load(), places);
  EXPECT_GE(most.load(), 1u);
}

// A check that hangs until it is let go, counting the checks at once.
struct HangingCheck {
  std::mutex mutex;
  std::condition_variable changed;
  bool hangs = true;
  int running = 0, most = 0, calls = 0;

  bool operator()() {
    std::unique_lock lock(mutex);
    ++calls;
    most = std::max(most, ++running);
    changed.wait(lock, [this] { return !hangs; });
    --running;
    return true;
  }
  void let_go() {
    {
      const std::lock_guard lock(mutex);
      hangs = false;
    }
    changed.notify_all();
  }
};

TEST(Prober, AHangingCheckIsNoAnswerAndIsNeverAskedTwice) {
  constexpr auto limit = 300ms;
  HangingCheck check;
  Prober prober([&] { return check(); }, limit);
  const std::uint64_t first = prober.begin();
  EXPECT_FALSE(prober.passed(first, std::chrono::steady_clock::now() + 50ms));
  // Within the limit a caller joins the outstanding check...
  EXPECT_EQ(prober.begin(), first);
  std::this_thread::sleep_for(limit + 50ms);
  // ...after it, the check still hanging is no answer, and no second one
  // is begun beside it.
  EXPECT_EQ(prober.begin(), 0u);
  EXPECT_FALSE(prober.passed(0, std::chrono::steady_clock::now() + 50ms));
  check.let_go();
  // The check that hung ends; the next caller begins a new one, which passes.
  std::uint64_t next = 0;
  while ((next = prober.begin()) == 0 || next == first) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(prober.passed(next, std::chrono::steady_clock::now() + std::chrono::hours(1)));
  const std::lock_guard lock(check.mutex);
  EXPECT_EQ(check.most, 1);
  EXPECT_EQ(check.calls, 2);
}

}  // namespace
}  // namespace crateward
