// Checks of something that may stop answering (an engine's ping), run on a
// thread of their own so that whoever asks waits no longer than it wants:
// at most one check is outstanding at a time; a caller joins the one
// begun within the last `limit`, and one begun before that (still hanging)
// counts as not answering.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace crateward {

class Prober {
 public:
  Prober(std::function<bool()> check, std::chrono::milliseconds limit);
  // Waits for an outstanding check to end.
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // The check whose answer the caller takes (0: one still hangs from
  // before, so the answer is no).
  std::uint64_t begin();
  // True when check `ticket` ended by `deadline` and passed.
  bool passed(std::uint64_t ticket, std::chrono::steady_clock::time_point deadline);

 private:
  void work();

  const std::function<bool()> check;
  const std::chrono::milliseconds limit;
  std::mutex mutex;
  std::condition_variable changed;
  // guarded by mutex: the last check asked for and the last ended (an
  // outstanding one when they differ), when the last began, the last that
  // passed.
  std::uint64_t asked = 0;
  std::uint64_t ended = 0;
  std::chrono::steady_clock::time_point began;
  std::uint64_t last_passed = 0;
  bool ending = false;
  std::thread worker;  // last: it starts once the rest is ready
};

}  // namespace crateward
