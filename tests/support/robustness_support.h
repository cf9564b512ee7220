// Helpers for the robustness tests (load, faults, hostile input, fuzzing):
// loop budgets that shrink in slow builds, hashes as the service computes
// them, archives made with the real tar, checks that the store and the index
// agree, snapshots of directories that must stay untouched, write protection
// that binds root too, an unprivileged launch of the server, the listen
// backlog and queue the kernel reports for the server's socket and its count
// of open descriptors.
//
// Header-only, so that the test binary needs no further source file.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "digests.h"
#include "util/hash.h"
#include "known_values.h"
#include "programs.h"
#include "server_process.h"

namespace crateward::testing {

// ---- budgets ----

// True when the tests and the server they start carry a sanitizer.
inline bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Sanitizer builds and emulated runs are several times slower.
inline bool slow_run() {
  const char* slow = std::getenv("CRATEWARD_SLOW_TESTS");
  return sanitized_build() || (slow && *slow);
}

// A loop count for this run: `count`, or a quarter of it (at least 1) in a
// slow run.
inline int budget(int count) { return slow_run() ? std::max(1, count / 4) : count; }

// ---- printing ----

// Raw bytes in a form fit for an assertion message: control and non-ASCII
// bytes as \xHH (\r, \n, \t and \0 by name), cut after `limit` bytes.
inline std::string printable(const std::string& bytes, std::size_t limit = 160) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// ---- hashes ----

// The content hash of bytes (XXH64, seed 0), as the service computes it.
inline std::uint64_t hash_bytes(const std::string& bytes) {
  StreamHasher hasher;
  hasher.update(bytes.data(), bytes.size());
  return hasher.digest();
}

inline std::string hash_text_of(const std::string& bytes) { return hash_text(hash_bytes(bytes)); }

inline bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// ---- archives ----

inline std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& argument : argv) text += (text.empty() ? "" : " ") + argument;
  return text;
}

// Runs a program (tar, gzip, mkfifo...) and throws when it does not succeed.
inline void run_or_throw(const std::vector<std::string>& argv) {
  if (!run_program(argv)) throw std::runtime_error("failed: " + command_text(argv));
}

// Archives made with the real tar in a scratch directory of their own.
class ArchiveMaker {
 public:
  // A fresh, empty source directory.
  std::filesystem::path source(const std::string& name) {
    const std::filesystem::path dir = scratch / ("source-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }
  // A path for an archive of this name (nothing is created).
  std::filesystem::path path(const std::string& name) const { return scratch / name; }

  // tar --create --gzip of `members` of `from`, with extra options before
  // the member list. The archive's bytes.
  std::string tgz(const std::string& name, const std::filesystem::path& from,
                  const std::vector<std::string>& members,
                  const std::vector<std::string>& options = {}) {
    const std::filesystem::path archive = path(name);
    std::vector<std::string> argv = {"tar", "--create", "--gzip", "--file", archive.string(),
                                     "--directory", from.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.insert(argv.end(), members.begin(), members.end());
    run_or_throw(argv);
    return read_file(archive);
  }
  // Appends members to an uncompressed tar file (created when missing).
  void append(const std::string& tar_name, const std::filesystem::path& from,
              const std::vector<std::string>& members) {
    std::vector<std::string> argv = {"tar", "--append", "--file", path(tar_name).string(),
                                     "--directory", from.string(), "--"};
    argv.insert(argv.end(), members.begin(), members.end());
    run_or_throw(argv);
  }
  // A .tgz of one member holding `size` zero bytes (a multiple of 64 MiB),
  // made of concatenated gzip members without ever holding the zeros: about
  // 1030 times smaller than what it unpacks to. The archive's bytes.
  std::string zeros_bomb(const std::string& name, std::uint64_t size) {
    const std::filesystem::path script = path(name + ".py");
    write_file(script,
               "import sys, tarfile, zlib\n"
               "def gz(data):\n"
               "    c = zlib.compressobj(9, zlib.DEFLATED, 31)\n"
               "    return c.compress(data) + c.flush()\n"
               "size, chunk = int(sys.argv[2]), 64 << 20\n"
               "info = tarfile.TarInfo('zeros')\n"
               "info.size = size\n"
               "member = gz(bytes(chunk))\n"
               "with open(sys.argv[1], 'wb') as out:\n"
               "    out.write(gz(info.tobuf(tarfile.GNU_FORMAT)))\n"
               "    for _ in range(size // chunk):\n"
               "        out.write(member)\n"
               "    out.write(gz(bytes(1024)))\n");
    run_or_throw({"python3", script.string(), path(name).string(), std::to_string(size)});
    return read_file(path(name));
  }
  // gzip of a file made here; the compressed bytes.
  std::string gzip(const std::string& name) {
    run_or_throw({"gzip", "--keep", "--force", "--no-name", path(name).string()});
    return read_file(path(name + ".gz"));
  }

 private:
  ScratchDir scratch;
};

// ---- the store and the index ----

// The listing of /dir, key by key. `ok` is false when the listing could not
// be read or a line is not "key,hash text".
struct Listing {
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> rows;
  std::map<std::string, std::string> hashes;
};

inline Listing read_listing(const ServerProcess& server) {
  Listing listing;
  HttpResponse res = server.get("/dir");
  if (res.status != 200 || !res.ok) return listing;
  listing.ok = true;
  std::size_t start = 0;
  while (start < res.body.size()) {
    std::size_t end = res.body.find('\n', start);
    if (end == std::string::npos) {
      listing.ok = false;
      break;
    }
    const std::string line = res.body.substr(start, end - start);
    const std::size_t comma = line.rfind(',');
    if (comma == std::string::npos || !all_digits(line.substr(comma + 1))) listing.ok = false;
    if (comma != std::string::npos) {
      listing.rows.emplace_back(line.substr(0, comma), line.substr(comma + 1));
      listing.hashes[line.substr(0, comma)] = line.substr(comma + 1);
    }
    start = end + 1;
  }
  return listing;
}

// Whether a store entry belongs to the index (the database file and the
// journal files SQLite keeps beside it).
inline bool is_index_file(const std::string& name) { return name.rfind("index.db", 0) == 0; }

inline bool is_upload_file(const std::string& name) {
  return name.rfind("temp_", 0) == 0 && all_digits(name.substr(5));
}

// Everything that is wrong with the store, one line each: a listing that
// cannot be read, a key whose object file is missing or does not hash to
// the key's hash, an object file whose bytes do not hash to its name (a
// partial object), an upload file left behind (unless allowed), or any other
// entry. Empty when store and index agree.
inline std::vector<std::string> store_problems(const ServerProcess& server,
                                               bool allow_upload_files = false) {
  namespace fs = std::filesystem;
  std::vector<std::string> problems;
  const Listing listing = read_listing(server);
  if (!listing.ok) problems.push_back("the listing cannot be read or parsed");
  std::map<std::string, std::string> content_hash;  // object file name -> hash of its bytes
  auto hash_of = [&](const std::string& name) {
    auto it = content_hash.find(name);
    if (it != content_hash.end()) return it->second;
    const fs::path path = server.store() / name;
    std::error_code error;
    const std::string text = fs::is_regular_file(path, error) ? hash_text(hash_file(path.string())) : "";
    return content_hash[name] = text;
  };
  for (const auto& [key, hash] : listing.rows) {
    if (!all_digits(hash)) {
      problems.push_back("key " + printable(key) + " has hash " + printable(hash));
      continue;
    }
    const std::string actual = hash_of(hash);
    if (actual.empty()) problems.push_back("key " + printable(key) + ": no object file " + hash);
    if (!actual.empty() && actual != hash) {
      problems.push_back("key " + printable(key) + ": object file " + hash + " hashes to " + actual);
    }
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(server.store(), error)) {
    const std::string name = entry.path().filename().string();
    if (is_index_file(name) || is_store_bookkeeping(name)) continue;
    if (is_upload_file(name)) {
      if (!allow_upload_files) problems.push_back("upload file left behind: " + name);
      continue;
    }
    if (!all_digits(name)) {
      problems.push_back("unexpected entry in the store: " + printable(name));
      continue;
    }
    const std::string actual = hash_of(name);
    if (actual != name) problems.push_back("object file " + name + " holds bytes hashing to " + actual);
  }
  if (error) problems.push_back("the store cannot be listed: " + error.message());
  return problems;
}

// The process ids whose parent is `pid`, from every process's stat line.
inline std::vector<std::string> child_processes(pid_t pid) {
  std::vector<std::string> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (!all_digits(name)) continue;
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while its file was read (ESRCH)
    }
    const std::size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(end_of_name + 1));
    std::string state;
    long parent = 0;
    if (fields >> state >> parent && parent == pid) children.push_back(name);
  }
  return children;
}

// The names in the server's own TMPDIR, where the service itself writes nothing.
inline std::vector<std::string> tmp_entries(const ServerProcess& server) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(server.tmp(), error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- snapshots ----

// Every entry below `root` (symbolic links not followed), relative path ->
// type, permission bits and content hash or link target. Top-level names in
// `skip` are left out with everything below them.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const std::filesystem::path& root, const std::set<std::string>& skip = {}) {
  namespace fs = std::filesystem;
  Snapshot result;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path relative = fs::relative(it->path(), root);
    if (it.depth() == 0 && skip.count(relative.string())) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0) continue;
    std::string text = std::to_string(status.st_mode) + " ";
    if (S_ISREG(status.st_mode)) {
      text += std::to_string(status.st_size) + " " + hash_text(hash_file(it->path().string()));
    } else if (S_ISLNK(status.st_mode)) {
      text += fs::read_symlink(it->path(), error).string();
    }
    result[relative.string()] = text;
  }
  if (error) result["(walk failed)"] = error.message();
  return result;
}

// Lists the differences between two snapshots, for assertion messages.
inline std::string snapshot_difference(const Snapshot& before, const Snapshot& after) {
  std::string text;
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end()) text += "removed " + name + "; ";
    else if (it->second != value) text += "changed " + name + "; ";
  }
  for (const auto& [name, value] : after) {
    if (!before.count(name)) text += "added " + name + "; ";
  }
  return text;
}

// ---- faults ----

// Makes a file or directory unwritable for the server while it lives, in a
// way that binds root too: the immutable attribute when the tests run as
// root, the permission bits otherwise. `binds()` is false when that could
// not be arranged. Permission bits do not stop writes through descriptors
// opened before, so `binds_open_files()` tells whether it does.
class WriteProtection {
 public:
  explicit WriteProtection(std::filesystem::path path) : path(std::move(path)) {
    if (::geteuid() == 0) {
      immutable = true;
      active = set_immutable(true);
    } else {
      struct stat status {};
      active = ::stat(this->path.c_str(), &status) == 0;
      saved_mode = status.st_mode & 07777;
      active = active && ::chmod(this->path.c_str(), saved_mode & ~0222) == 0;
    }
  }
  ~WriteProtection() { lift(); }
  WriteProtection(const WriteProtection&) = delete;
  WriteProtection& operator=(const WriteProtection&) = delete;

  bool binds() const { return active; }
  bool binds_open_files() const { return active && immutable; }
  void lift() {
    if (!active) return;
    if (immutable) set_immutable(false);
    else ::chmod(path.c_str(), saved_mode);
    active = false;
  }

 private:
  bool set_immutable(bool on) { return set_immutable_flag(path, on); }

  std::filesystem::path path;
  bool immutable = false;
  bool active = false;
  mode_t saved_mode = 0;
};

// Runs the server of a test as an unprivileged user (nobody) when the tests
// run as root, so that file permissions bind it as they bind a service
// account; when the tests are not root, the server runs as they do. Build it
// after the ServerProcess and before start(): it hands the scratch directory
// to that user and routes the launch through setpriv by way of the launcher
// hook (CRATEWARD_EMULATOR, kept in the chain when set), which it restores
// when it goes out of scope.
class UnprivilegedServer {
 public:
  explicit UnprivilegedServer(ServerProcess& server) {
    if (::geteuid() != 0) {
      ready = true;
      return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    const std::string setpriv = "/usr/bin/setpriv";
    if (!nobody || ::access(setpriv.c_str(), X_OK) != 0) {
      why = "no user nobody or no " + setpriv + " to run the server unprivileged";
      return;
    }
    const std::filesystem::path root = server.home().parent_path();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      ::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
    }
    ::lchown(root.c_str(), nobody->pw_uid, nobody->pw_gid);
    const char* previous = std::getenv("CRATEWARD_EMULATOR");
    if (previous) saved = previous;
    const std::string drop = setpriv + " --reuid=" + std::to_string(nobody->pw_uid) +
                             " --regid=" + std::to_string(nobody->pw_gid) + " --clear-groups";
    const std::filesystem::path launcher = root / "unprivileged-launcher";
    write_file(launcher, "#!/bin/sh\nexec " + drop + " " + (saved ? *saved + " " : "") + "\"$@\"\n");
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    // The user must reach the binary and the scratch directory.
    std::vector<std::string> probe = {setpriv, "--reuid=" + std::to_string(nobody->pw_uid),
                                      "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                                      "/usr/bin/test", "-x", CRATEWARD_BINARY, "-a", "-w",
                                      server.tmp().string()};
    if (!run_program(probe)) {
      why = "user nobody cannot reach the server binary or the scratch directory";
      return;
    }
    ::setenv("CRATEWARD_EMULATOR", launcher.c_str(), 1);
    routed = true;
    ready = true;
  }
  ~UnprivilegedServer() {
    if (!routed) return;
    if (saved) ::setenv("CRATEWARD_EMULATOR", saved->c_str(), 1);
    else ::unsetenv("CRATEWARD_EMULATOR");
  }
  UnprivilegedServer(const UnprivilegedServer&) = delete;
  UnprivilegedServer& operator=(const UnprivilegedServer&) = delete;

  bool usable() const { return ready; }
  const std::string& reason() const { return why; }

 private:
  bool ready = false;
  bool routed = false;
  std::string why;
  std::optional<std::string> saved;
};

// ---- sockets ----

// How many descriptors the process has open (/proc/PID/fd), leaving out
// those on files whose path begins with `except` when it is not empty; -1
// when they cannot be listed.
inline long open_descriptor_count(pid_t pid, const std::string& except = "") {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    if (except.empty() || target.rfind(except, 0) != 0) ++count;
  }
  return error ? -1 : count;
}

// Waits up to `wait` for that count to come back to `count` (connections a
// client closed end a little after); the count when the wait ends.
inline long descriptors_back_to(pid_t pid, const std::string& except, long count, std::chrono::milliseconds wait) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  long now = open_descriptor_count(pid, except);
  while (now != count && std::chrono::steady_clock::now() < give_up) {
    ::usleep(20000);
    now = open_descriptor_count(pid, except);
  }
  return now;
}

// The process's listening TCP socket on `port` as the kernel's socket
// diagnostics report it: its backlog, and the connections waiting in it to
// be accepted.
struct ListenQueue {
  unsigned backlog = 0;
  unsigned waiting = 0;
};

// Nothing when the diagnostics cannot be read.
inline std::optional<ListenQueue> listen_queue(pid_t pid, int port) {
  namespace fs = std::filesystem;
  std::set<unsigned long> inodes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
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
      if (ntohs(diag->id.idiag_sport) == port && inodes.count(diag->idiag_inode)) {
        queue = ListenQueue{diag->idiag_wqueue, diag->idiag_rqueue};
      }
    }
  }
  ::close(fd);
  return queue;
}

inline std::optional<unsigned> listen_backlog(pid_t pid, int port) {
  const std::optional<ListenQueue> queue = listen_queue(pid, port);
  if (!queue) return std::nullopt;
  return queue->backlog;
}

}  // namespace crateward::testing
