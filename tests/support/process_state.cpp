/*
 * Reads process facts from /proc and, for listening sockets, from the kernel's netlink socket
 * diagnostics. Processes and descriptors may come and go during a reading, so a result is a
 * snapshot, and descriptors_back_to() repeats its count until it settles. listen_queue() joins
 * both sources: /proc gives the inodes of the process's sockets, and these pick its socket out of
 * the kernel's list.
 */
#include "process_state.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace crateward::testing {

namespace fs = std::filesystem;

std::vector<std::string> child_processes(pid_t pid) {
  std::vector<std::string> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while its file was read (ESRCH)
    }
    // The process name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last one. "12 (a) b) S 7" leaves "S 7": the state, then the parent.
    const std::size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(end_of_name + 1));
    std::string state;
    long parent = 0;
    if (fields >> state >> parent && parent == pid) children.push_back(name);
  }
  return children;
}

long open_descriptor_count(pid_t pid, const std::string& except) {
  std::error_code error;
  long count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    // Kept apart from `error`, so that a descriptor closed during the listing does not turn the
    // result into -1. Its target is then empty and it is still counted.
    std::error_code unreadable;
    const std::string target = fs::read_symlink(it->path(), unreadable).string();
    if (except.empty() || target.rfind(except, 0) != 0) ++count;
  }
  return error ? -1 : count;
}

long descriptors_back_to(pid_t pid, const std::string& except, long count, std::chrono::milliseconds wait) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  long now = open_descriptor_count(pid, except);
  // A process whose descriptors cannot be listed gives -1, which is polled like any other wrong
  // count until the time is up.
  while (now != count && std::chrono::steady_clock::now() < give_up) {
    ::usleep(20000);
    now = open_descriptor_count(pid, except);
  }
  return now;
}

std::optional<ListenQueue> listen_queue(pid_t pid, int port) {
  std::set<unsigned long> inodes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    // The link reads "socket:[4711]"; substr(8) leaves "4711]", and stoul() stops at the bracket.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(std::stoul(target.substr(8)));
  }
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // IPv4 sockets alone are asked for, so a listener on an IPv6 socket is not found.
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << 10;  // TCP_LISTEN
  if (::send(fd, &message, sizeof message, 0) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::optional<ListenQueue> queue;
  std::vector<char> buffer(64 * 1024);
  bool done = false;
  // The dump may span several datagrams, each holding several messages, so reading goes on until
  // the kernel marks the end or reports an error.
  while (!done) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    int remaining = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // The port alone is not enough, as another process may listen on the same one; the inode
      // ties the entry to `pid`. The port arrives in network byte order.
      if (ntohs(diag->id.idiag_sport) == port && inodes.count(diag->idiag_inode)) {
        // For a listening socket the kernel reports the backlog limit as the write queue and the
        // connections waiting for accept() as the read queue.
        queue = ListenQueue{diag->idiag_wqueue, diag->idiag_rqueue};
      }
    }
  }
  ::close(fd);
  return queue;
}

std::optional<unsigned> listen_backlog(pid_t pid, int port) {
  const std::optional<ListenQueue> queue = listen_queue(pid, port);
  if (!queue) return std::nullopt;
  return queue->backlog;
}

}  // namespace crateward::testing
