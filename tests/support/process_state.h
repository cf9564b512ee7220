// What the kernel reports about a running server process: its child
// processes, its open descriptors, and the backlog and queue of its
// listening socket.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace crateward::testing {

// The process ids whose parent is `pid`, from every process's stat line.
std::vector<std::string> child_processes(pid_t pid);

// How many descriptors the process has open (/proc/PID/fd), leaving out
// those on files whose path begins with `except` when it is not empty; -1
// when they cannot be listed.
long open_descriptor_count(pid_t pid, const std::string& except = "");

// Waits up to `wait` for that count to come back to `count` (connections a
// client closed end a little after); the count when the wait ends.
long descriptors_back_to(pid_t pid, const std::string& except, long count, std::chrono::milliseconds wait);

// The process's listening TCP socket on a port as the kernel's socket
// diagnostics report it: its backlog, and the connections waiting in it to
// be accepted.
struct ListenQueue {
  unsigned backlog = 0;
  unsigned waiting = 0;
};

// Nothing when the diagnostics cannot be read.
std::optional<ListenQueue> listen_queue(pid_t pid, int port);

std::optional<unsigned> listen_backlog(pid_t pid, int port);

}  // namespace crateward::testing
