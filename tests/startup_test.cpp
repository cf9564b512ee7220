// Start-up of the real binary: configuration path, first run, the two loads,
// messages and exit statuses.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <iterator>
#include <net/if.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cores.h"
#include "index_file.h"
#include "known_values.h"
#include "server_process.h"
#include "unprivileged_server.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const template_text =
    "\n{\n    \"write_tokens\": [\n    ],\n    \"object_store_path\": \"/home/svc/.crateward/\",\n"
    "    \"host\": \"0.0.0.0\",\n    \"port\": 8123\n}\n";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// What a first run may create outside the test's scratch directory: the
// template's store and the directories above it. Records what exists when
// built; when destroyed removes only what did not exist then: the highest
// directory that was missing, or else the entries that appeared in the
// store.
class CreatedOutside {
 public:
  explicit CreatedOutside(const fs::path& store) : store(store) {
    for (fs::path path = store; path != path.root_path(); path = path.parent_path()) {
      chain.push_back({path, fs::exists(path)});
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(store, ec)) before.insert(entry.path().filename());
  }
  ~CreatedOutside() {
    std::error_code ec;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!it->second) {
        fs::remove_all(it->first, ec);
        return;
      }
    }
    for (const auto& entry : fs::directory_iterator(store, ec)) {
      if (!before.count(entry.path().filename())) fs::remove_all(entry.path(), ec);
    }
  }
  CreatedOutside(const CreatedOutside&) = delete;
  CreatedOutside& operator=(const CreatedOutside&) = delete;

 private:
  fs::path store;
  std::vector<std::pair<fs::path, bool>> chain;  // the store, then each parent; whether it existed
  std::set<fs::path> before;
};

// The addresses ("127.0.0.1:8123", "[::1]:8123") at which the process holds
// listening TCP sockets, as the kernel's tables /proc/net/tcp and tcp6 list
// them in the process's own network.
std::set<std::string> listening_addresses(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> found;
  for (const int family : {AF_INET, AF_INET6}) {
    std::ifstream table("/proc/" + std::to_string(pid) + (family == AF_INET ? "/net/tcp" : "/net/tcp6"));
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.find(':');
      if (colon == std::string::npos || state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
      // The address is written as 32-bit words in the host's byte order.
      unsigned char address[16] = {};
      for (std::size_t word = 0; word * 8 < colon && word < 4; ++word) {
        const auto value = static_cast<std::uint32_t>(std::stoul(local.substr(word * 8, 8), nullptr, 16));
        std::memcpy(address + word * 4, &value, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(family, address, text, sizeof text);
      const std::string port = std::to_string(std::stoi(local.substr(colon + 1), nullptr, 16));
      found.insert(family == AF_INET ? std::string(text) + ":" + port : "[" + std::string(text) + "]:" + port);
    }
  }
  return found;
}

// Whether the process holds a listening TCP socket on `port` (IPv4, any
// address).
bool listens_on(pid_t pid, int port) {
  for (const std::string& address : listening_addresses(pid)) {
    if (address.front() != '[' && address.substr(address.rfind(':') + 1) == std::to_string(port)) return true;
  }
  return false;
}

// The first answer of GET / on the port, asked again until one comes, the
// process ends or the start-up time runs out.
HttpResponse first_answer(ServerProcess& server, int port) {
  const auto deadline = std::chrono::steady_clock::now() + startup_timeout();
  while (std::chrono::steady_clock::now() < deadline && server.running()) {
    HttpResponse res = http_request(port, "GET", "/");
    if (res.ok) return res;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// While it lives, the calling thread (and the processes it starts) use a
// network of their own, where only loopback is up: there the template's
// fixed port is free, whatever listens on the machine. Needs root (the
// tests run as root in CI); usable() is false otherwise, with why().
class PrivateNetwork {
 public:
  PrivateNetwork() {
    original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0) {
      failed("open /proc/thread-self/ns/net");
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      failed("unshare(CLONE_NEWNET)");
      return;
    }
    entered = true;
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &request) == 0);
    if (sock >= 0) ::close(sock);
    if (!up) failed("bringing up loopback");
  }
  ~PrivateNetwork() {
    if (entered && ::setns(original, CLONE_NEWNET) != 0) std::abort();  // the rest would run in the wrong network
    if (original >= 0) ::close(original);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool usable() const { return why_not.empty(); }
  const std::string& why() const { return why_not; }

 private:
  void failed(const std::string& step) { why_not = step + ": " + std::strerror(errno); }

  int original = -1;
  bool entered = false;
  std::string why_not;
};

// The template listens on 0.0.0.0:8123 and keeps its store in
// /home/svc/.crateward/, outside the scratch directory. The server runs in a
// network of its own, so the port is free; the claim keeps other tests'
// first runs away from the template's store meanwhile.
TEST(Startup, FirstRunWritesTemplateAndServesWithIt) {
  constexpr int template_port = 8123;
  ASSERT_TRUE(claim_fixed_port(template_port, 4 * startup_timeout()))
      << "another test kept port " << template_port << " for too long";
  const PrivateNetwork network;
  if (!network.usable()) {
    if (::geteuid() == 0) FAIL() << "no network of its own for the server: " << network.why();
    // Unprivileged, the test shares the machine's port.
    if (HttpConnection(template_port).connected()) {
      GTEST_SKIP() << "another program listens on port " << template_port
                   << ", which the first-run template names (as root the test would use a network of its own)";
    }
  }
  const CreatedOutside cleanup("/home/svc/.crateward");
  ServerProcess server;
  server.keep_config_file = true;  // empty home: no configuration yet
  server.launch();
  const HttpResponse page = first_answer(server, template_port);
  const bool listening = listens_on(server.pid(), template_port);
  // The template has no write token: every upload is refused.
  const HttpResponse upload = http_request(template_port, "PUT", "/any-token/a:b", "abc");
  server.stop();

  EXPECT_EQ(server.stderr_text().rfind("Failed to open config file: " + server.config_path().string() + "\n", 0), 0u)
      << server.stderr_text();
  EXPECT_EQ(count(server.stderr_text(), "Failed to open config file"), 1u);
  EXPECT_EQ(read_file(server.config_path()), template_text);
  EXPECT_EQ(mode_of(server.config_path()), 0600u);
  EXPECT_EQ(mode_of(server.config_path().parent_path()), 0700u);
  EXPECT_EQ(server.stdout_text().rfind("Starting crateward " + release_version() + " at 0.0.0.0:8123\nObject store path: \"/home/svc/.crateward/\"\n", 0), 0u)
      << server.stdout_text();
  // Root can always create it.
  if (::geteuid() != 0 && !page.ok &&
      server.stderr_text().find("Failed to create object store directory") != std::string::npos) {
    GTEST_SKIP() << "the template's store cannot be created by this user: " << server.stderr_text();
  }
  EXPECT_EQ(page.status, 200) << server.stderr_text();
  EXPECT_EQ(page.body, known::index_page);
  EXPECT_TRUE(listening) << "the answer on port " << template_port << " did not come from this server";
  EXPECT_EQ(upload.status, 403);
  EXPECT_EQ(upload.body, "Invalid write token");
}

TEST(Startup, SecondRunUsesFileWithoutRewritingIt) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::string before = read_file(server.config_path());
  server.stop();
  server.keep_config_file = true;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  EXPECT_EQ(server.stderr_text(), "");
  EXPECT_EQ(read_file(server.config_path()), before);
  EXPECT_EQ(server.stdout_text(), "Starting crateward " + release_version() + " at 127.0.0.1:" + std::to_string(server.port()) +
                                      "\nObject store path: \"" + server.store().string() + "\"\n");
}

struct BadConfig {
  const char* name;
  std::string text;
  std::string line;  // the one line after "PATH: "
};

class InvalidConfig : public ::testing::TestWithParam<BadConfig> {};

// The error once came twice: the file was loaded a second time after the
// first load failed. A wrapped port, an unknown member and a document that
// is not an object once started the service on settings nobody wrote.
TEST_P(InvalidConfig, IsReportedOnceAndLeftUntouched) {
  ServerProcess server;
  server.raw_config = GetParam().text;
  server.launch();
  EXPECT_EQ(server.wait_for_exit(startup_timeout()), 1);
  const std::string path = server.config_path().string();
  const std::string err = server.stderr_text();
  EXPECT_EQ(err, path + ": " + GetParam().line + "\nFailed to load configuration at \"" + path + "\"\n");
  EXPECT_EQ(server.stdout_text(), "");
  EXPECT_EQ(read_file(server.config_path()), GetParam().text);
}

const char* const port_kind = "member \"port\" must be a whole number from 0 to 65535, not ";

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidConfig,
    ::testing::Values(
        BadConfig{"SyntaxError", "{\"port\": 8123,,}",
                  "not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 15: syntax error "
                  "while parsing object key - unexpected ','; expected string literal"},
        BadConfig{"Empty", "",
                  "not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
                  "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        BadConfig{"PortAsString", "{\"port\": \"8123\"}", std::string(port_kind) + "a string"},
        BadConfig{"PortWrapsNoMore", "{\"port\": 70000}", std::string(port_kind) + "70000"},
        BadConfig{"PortMinusOne", "{\"port\": -1}", std::string(port_kind) + "-1"},
        BadConfig{"PortFraction", "{\"port\": 8123.7}", std::string(port_kind) + "8123.7"},
        BadConfig{"PortHugeFloat", "{\"port\": 1e30}", std::string(port_kind) + "1e+30"},
        BadConfig{"PortTrue", "{\"port\": true}", std::string(port_kind) + "a boolean"},
        BadConfig{"TokensAsString", "{\"write_tokens\": \"abc\"}",
                  "member \"write_tokens\" must be a list of texts, not a string"},
        BadConfig{"TokenNotString", "{\"write_tokens\": [\"a\", 1]}",
                  "member \"write_tokens\" must be a list of texts (an item is 1), not an array"},
        BadConfig{"HostNotString", "{\"host\": 5}", "member \"host\" must be a text, not 5"},
        BadConfig{"StorePathNotString", "{\"object_store_path\": [\"x\"]}",
                  "member \"object_store_path\" must be a text, not an array"},
        BadConfig{"UnknownMember", "{\"colour\": \"blue\"}", "unknown member \"colour\""},
        BadConfig{"MisspeltMember", "{\"write_token\": [\"t\"]}",
                  "unknown member \"write_token\" (did you mean \"write_tokens\"?)"},
        BadConfig{"TrailingText", "{\"port\": 1} trailing {",
                  "not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 15: syntax error "
                  "while parsing value - invalid literal; last read: '1} tra'; expected end of input"},
        BadConfig{"Array", "[1, 2]", "the configuration must be a JSON object, not an array"},
        BadConfig{"Text", "\"text\"", "the configuration must be a JSON object, not a string"},
        BadConfig{"Number", "42", "the configuration must be a JSON object, not 42"},
        BadConfig{"Null", "null", "the configuration must be a JSON object, not null"}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole number written as a double is a port like any other.
TEST(Startup, PortWrittenAsAWholeDoubleIsThatPort) {
  ServerProcess server;
  const int port = server.port();
  server.raw_config = std::string("{\"host\": \"127.0.0.1\", \"object_store_path\": \"") +
                      server.store().string() + "\", \"port\": " + std::to_string(port) + ".0}";
  ASSERT_TRUE(server.start()) << server.stderr_text();
  EXPECT_EQ(server.stdout_text().rfind("Starting crateward " + release_version() + " at 127.0.0.1:" +
                                           std::to_string(port) + "\n", 0),
            0u)
      << server.stdout_text();
}

TEST(Startup, EmptyObjectMeansDefaultsAndFailsOnEmptyStorePath) {
  ServerProcess server;
  server.raw_config = "{}";
  server.launch();
  EXPECT_EQ(server.wait_for_exit(startup_timeout()), 1);
  EXPECT_EQ(server.stdout_text(), "Starting crateward " + release_version() + " at 0.0.0.0:80\nObject store path: \"\"\n");
  const std::string err = server.stderr_text();
  EXPECT_EQ(err.rfind("Failed to create object store directory: \"\" - ", 0), 0u) << err;
  EXPECT_NE(err.find("\nDatabase is not initialized. Cannot start server.\nFailed to start server\n"),
            std::string::npos)
      << err;
}

TEST(Startup, UnsetHomeIsAnError) {
  ServerProcess server;
  server.environment["HOME"] = "\x01unset";
  server.launch();
  EXPECT_EQ(server.wait_for_exit(startup_timeout()), 1);
  EXPECT_EQ(server.stderr_text(), "HOME is not set; cannot locate the configuration file (name it with --config)\n");
}

TEST(Startup, ConfigurationDirectoryThatCannotBeCreated) {
  ServerProcess server;
  write_file(server.home() / "not-a-dir", "x");
  server.environment["HOME"] = (server.home() / "not-a-dir").string();
  server.keep_config_file = true;
  server.launch();
  EXPECT_EQ(server.wait_for_exit(startup_timeout()), 1);
  const std::string expected =
      "Failed to create configuration directory: \"" + (server.home() / "not-a-dir/.config/crateward").string() + "\" - ";
  EXPECT_EQ(server.stderr_text().rfind(expected, 0), 0u) << server.stderr_text();
}

// A listening socket of the test's own on 127.0.0.1 at a free port, which
// it holds until destroyed.
class PortTaken {
 public:
  PortTaken() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      number = ntohs(address.sin_port);
    }
  }
  ~PortTaken() { ::close(fd); }
  PortTaken(const PortTaken&) = delete;
  PortTaken& operator=(const PortTaken&) = delete;
  int port() const { return number; }

 private:
  int fd;
  int number = 0;
};

// Whether this process may bind `host` (an IPv4 address) at a free port.
int bind_error(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  const int error = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

int unprivileged_port_start() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int start = 1024;
  in >> start;
  return start;
}

struct ListenFailure {
  const char* name;
  std::string host;  // "" is loopback
  bool taken;        // the port is taken by the test; else `port`
  int port;
  const char* reason;
};

// The listen failure once gave no reason.
class ListenFailures : public ::testing::TestWithParam<ListenFailure> {};

TEST_P(ListenFailures, NameTheirReasonOnce) {
  const ListenFailure& c = GetParam();
  const PortTaken taken;
  ASSERT_NE(taken.port(), 0);
  const int port = c.taken ? taken.port() : c.port;
  if (std::string(c.name) == "PermissionDenied") {
    ASSERT_LT(port, unprivileged_port_start()) << "this machine lets anyone bind every port";
  }
  if (std::string(c.name) == "CannotAssignRequestedAddress") {
    ASSERT_EQ(bind_error(c.host), EADDRNOTAVAIL) << c.host << " is an address of this machine";
  }
  ServerProcess server;
  // Root may bind any port; the service's own user may not.
  UnprivilegedServer unprivileged(server);
  ASSERT_TRUE(unprivileged.usable()) << unprivileged.reason();
  server.config["host"] = c.host;
  server.config["port"] = port;
  server.launch();
  EXPECT_EQ(server.wait_for_exit(startup_timeout()), 1);
  EXPECT_EQ(server.stderr_text(), "Failed to listen on " + c.host + ":" + std::to_string(port) + ": " + c.reason +
                                      "\nFailed to start server\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenFailures,
    ::testing::Values(ListenFailure{"PortInUse", "127.0.0.1", true, 0, "Address already in use"},
                      ListenFailure{"LoopbackPortInUse", "", true, 0, "Address already in use"},
                      ListenFailure{"PermissionDenied", "127.0.0.1", false, 1, "Permission denied"},
                      // An address of TEST-NET-3, which no machine of ours holds.
                      ListenFailure{"CannotAssignRequestedAddress", "203.0.113.7", true, 0,
                                    "Cannot assign requested address"}),
    [](const auto& info) { return std::string(info.param.name); });

// The addresses of this machine's interfaces but loopback and link-local
// ones, which an empty host must not reach.
std::vector<sockaddr_storage> outside_addresses(int port) {
  std::vector<sockaddr_storage> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    sockaddr_storage address{};
    if (entry->ifa_addr->sa_family == AF_INET) {
      std::memcpy(&address, entry->ifa_addr, sizeof(sockaddr_in));
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<std::uint16_t>(port));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(&address, entry->ifa_addr, sizeof(sockaddr_in6));
      auto* six = reinterpret_cast<sockaddr_in6*>(&address);
      if (IN6_IS_ADDR_LINKLOCAL(&six->sin6_addr)) continue;
      six->sin6_port = htons(static_cast<std::uint16_t>(port));
    } else {
      continue;
    }
    found.push_back(address);
  }
  ::freeifaddrs(list);
  return found;
}

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = address.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
  ::inet_ntop(address.ss_family, raw, text, sizeof text);
  return text;
}

// Whether a connection to the address is accepted and answers GET / with 200.
bool serves_at(const sockaddr_storage& address) {
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const socklen_t size = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  bool served = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    char head[12] = {};
    served = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
             ::recv(fd, head, sizeof head, MSG_WAITALL) == static_cast<ssize_t>(sizeof head) &&
             std::string(head, sizeof head) == "HTTP/1.1 200";
  }
  ::close(fd);
  return served;
}

bool has_ipv6_loopback() {
  std::ifstream interfaces("/proc/net/if_inet6");
  std::string address;
  while (interfaces >> address) {
    if (address == "00000000000000000000000000000001") return true;
    std::string rest;
    std::getline(interfaces, rest);
  }
  return false;
}

// An empty host once listened on every interface; it is loopback alone.
TEST(Startup, EmptyHostListensOnLoopbackOnly) {
  ServerProcess server;
  server.config["host"] = "";
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::string port = std::to_string(server.port());
  std::set<std::string> expected = {"127.0.0.1:" + port};
  if (has_ipv6_loopback()) expected.insert("[::1]:" + port);
  EXPECT_EQ(listening_addresses(server.pid()), expected);

  sockaddr_storage four{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&four);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(server.port()));
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(serves_at(four));
  if (has_ipv6_loopback()) {
    sockaddr_storage six{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&six);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = v4->sin_port;
    v6->sin6_addr = in6addr_loopback;
    EXPECT_TRUE(serves_at(six));
  }
  for (const sockaddr_storage& outside : outside_addresses(server.port())) {
    EXPECT_FALSE(serves_at(outside)) << address_text(outside);
  }
  EXPECT_EQ(server.stderr_text(), "");
}

// An unreadable configuration once printed its error twice: it was loaded
// again after the first-run file could not be written in its place.
TEST(Startup, UnopenableConfigIsReportedOnce) {
  struct Case {
    const char* name;
    bool dangling_link;  // else a file its user may not read
  };
  for (const Case c : {Case{"dangling link", true}, Case{"unreadable file", false}}) {
    ServerProcess server;
    UnprivilegedServer unprivileged(server);
    ASSERT_TRUE(unprivileged.usable()) << unprivileged.reason();
    server.keep_config_file = true;
    fs::create_directories(server.config_path().parent_path());
    if (c.dangling_link) {
      fs::create_symlink(server.tmp() / "nowhere.json", server.config_path());
    } else {
      write_file(server.config_path(), server.config.dump());
      fs::permissions(server.config_path(), fs::perms::none);
    }
    server.launch();
    EXPECT_EQ(server.wait_for_exit(startup_timeout()), 1) << c.name;
    const std::string path = server.config_path().string();
    EXPECT_EQ(server.stderr_text(),
              "Failed to open config file: " + path + "\nFailed to load configuration at \"" + path + "\"\n")
        << c.name;
  }
}

TEST(Startup, QuotedPathsEscapeQuotesAndBackslashes) {
  ServerProcess server;
  const fs::path odd_store = server.tmp() / "a\"b\\c";
  server.config["object_store_path"] = odd_store.string();
  ASSERT_TRUE(server.start()) << server.stderr_text();
  EXPECT_NE(server.stdout_text().find("Object store path: \"" + server.tmp().string() + "/a\\\"b\\\\c\"\n"),
            std::string::npos)
      << server.stdout_text();
  EXPECT_TRUE(fs::exists(odd_store / "index.db"));
}

TEST(Startup, StorePathBeginningWithFileIsAPlainDirectory) {
  ServerProcess server;
  server.working_directory = server.tmp();
  server.config["object_store_path"] = "file:store?mode=ro";
  ASSERT_TRUE(server.start()) << server.stderr_text();
  EXPECT_TRUE(fs::exists(server.tmp() / "file:store?mode=ro" / "index.db"));
  EXPECT_EQ(server.put("a:b", "abc").status, 200);
}

TEST(Startup, StoreThatCannotBeCreatedRefusesToStart) {
  ServerProcess server;
  write_file(server.tmp() / "file", "x");
  server.config["object_store_path"] = (server.tmp() / "file" / "store").string();
  server.launch();
  EXPECT_EQ(server.wait_for_exit(startup_timeout()), 1);
  EXPECT_EQ(server.stderr_text().rfind("Failed to create object store directory: \"" +
                                           (server.tmp() / "file" / "store").string() + "\" - ", 0),
            0u)
      << server.stderr_text();
}

TEST(Startup, IndexThatCannotBeOpenedRefusesToStart) {
  ServerProcess server;
  fs::create_directories(server.store() / "index.db");  // a directory where the file belongs
  server.launch();
  EXPECT_EQ(server.wait_for_exit(startup_timeout()), 1);
  const std::string err = server.stderr_text();
  EXPECT_EQ(err.rfind("Database initialization error: Cannot open database: ", 0), 0u) << err;
  EXPECT_NE(err.find("\nDatabase is not initialized. Cannot start server.\nFailed to start server\n"),
            std::string::npos);
}

// The per-hash locks work only inside one process: a second process on the
// same store could strand keys, so it is refused before it touches anything.
TEST(Startup, SecondProcessOnTheSameStoreIsRefused) {
  ServerProcess first;
  ASSERT_TRUE(first.start()) << first.stderr_text();
  ASSERT_EQ(first.put("a:b", "abc").status, 200);
  write_file(first.store() / "temp_1", "an upload of the first process");

  ServerProcess second;
  second.config["object_store_path"] = first.store().string();
  second.launch();
  EXPECT_EQ(second.wait_for_exit(startup_timeout()), 1);
  EXPECT_EQ(second.stderr_text(), "Object store is in use by another process: \"" +
                                      (first.store() / "store.lock").string() + "\"\nFailed to start server\n");
  EXPECT_TRUE(fs::exists(first.store() / "temp_1")) << "the refused process swept nothing";
  EXPECT_EQ(first.get("/hash/a:b").body, known::abc_hash);

  // Once the first is gone, the store can be taken again.
  first.stop();
  ASSERT_TRUE(second.start()) << second.stderr_text();
  EXPECT_EQ(second.get("/hash/a:b").body, known::abc_hash);
  EXPECT_FALSE(fs::exists(first.store() / "temp_1")) << "the upload file of the ended process was swept";
}

// An index of a newer version was once silently rewritten to version 1.
TEST(Startup, NewerIndexIsRefusedAndLeftUntouched) {
  ServerProcess server;
  fs::create_directories(server.store());
  const fs::path index = server.store() / "index.db";
  run_index_sql(index,
                "CREATE TABLE version_info (version INTEGER NOT NULL); INSERT INTO version_info VALUES (2);"
                "CREATE TABLE objects (label_tag TEXT PRIMARY KEY,hash TEXT NOT NULL,metadata TEXT NOT NULL);");
  const std::string bytes = read_file(index);
  server.launch();
  EXPECT_EQ(server.wait_for_exit(startup_timeout()), 1);
  EXPECT_EQ(server.stderr_text(),
            "Database initialization error: index version 2 is newer than this program supports (1)\n"
            "Database is not initialized. Cannot start server.\nFailed to start server\n");
  EXPECT_EQ(read_file(index), bytes);
}

// The permissions checked at start: a store folder or a configuration that
// others can write is refused with a line naming it; write tokens that
// others can read are warned about, and the service starts all the same.
TEST(Startup, PermissionsOfTheStoreAndTheConfigurationAreCheckedAtStart) {
  struct Case {
    const char* name;
    mode_t store_mode;
    mode_t config_mode;
    bool with_tokens;
    bool starts;
    std::string message;  // for the case's files; empty: nothing on standard error
  };
  const Case cases[] = {
      {"private files", 0755, 0600, true, true, ""},
      {"store writable by others", 0777, 0600, true, false, "Object store directory is writable by others: "},
      {"store writable by its group", 0775, 0600, true, true, ""},
      {"configuration writable by others", 0755, 0646, true, false, "Configuration file is writable by others: "},
      {"tokens readable by others", 0755, 0644, true, true,
       "Warning: the configuration file holds write tokens that others can read; make it mode 0600 or 0640: "},
      {"tokens readable by the group", 0755, 0640, true, true, ""},
      {"no tokens, readable by others", 0755, 0644, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    if (!c.with_tokens) server.config["write_tokens"] = nlohmann::json::array();
    fs::create_directories(server.config_path().parent_path());
    write_file(server.config_path(), server.config.dump(2));
    ASSERT_EQ(::chmod(server.config_path().c_str(), c.config_mode), 0);
    server.keep_config_file = true;
    fs::create_directories(server.store());
    ASSERT_EQ(::chmod(server.store().c_str(), c.store_mode), 0);
    const fs::path named = c.message.rfind("Object store", 0) == 0 ? server.store() : server.config_path();
    const std::string expected = c.message.empty() ? "" : c.message + "\"" + named.string() + "\"\n";
    if (c.starts) {
      ASSERT_TRUE(server.start()) << server.stderr_text();
      EXPECT_EQ(server.stderr_text(), expected);
      EXPECT_EQ(server.put("a:b", "abc").status, c.with_tokens ? 200 : 403);
    } else {
      server.launch();
      EXPECT_EQ(server.wait_for_exit(startup_timeout()), 1);
      EXPECT_EQ(server.stderr_text().rfind(expected, 0), 0u) << server.stderr_text();
      EXPECT_FALSE(fs::exists(server.store() / "index.db")) << "refused before the store was touched";
    }
  }
}

// The threads of a server started on the first `cores` of the cores this
// test may run on (the child inherits the affinity of the thread that
// forks it), counted once it has answered.
std::size_t threads_on_cores(const std::vector<int>& allowed, std::size_t cores) {
  cpu_set_t mine, narrowed;
  CPU_ZERO(&mine);
  CPU_ZERO(&narrowed);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return 0;
  for (std::size_t i = 0; i < cores; ++i) CPU_SET(allowed[i], &narrowed);
  if (::sched_setaffinity(0, sizeof narrowed, &narrowed) != 0) return 0;
  ServerProcess server;
  const bool started = server.start();
  ::sched_setaffinity(0, sizeof mine, &mine);
  if (!started || server.get("/").status != 200) return 0;
  const auto tasks = fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/task");
  return static_cast<std::size_t>(std::distance(fs::begin(tasks), fs::end(tasks)));
}

// A server confined to two cores (taskset, CPUAffinity=) ran an event loop
// for every core of the machine, which then waited for each other on the
// two. (The upload writers, which wait on the disk, stay one per core of
// the machine.)
TEST(Startup, EventLoopsFollowTheAffinityAndUploadWritersTheMachine) {
  const std::vector<int> allowed = allowed_cores();
  // A machine of two cores runs the suite too.
  ASSERT_GE(allowed.size(), 2u) << "the test needs two cores to run on";
  const std::size_t one = threads_on_cores(allowed, 1);
  const std::size_t two = threads_on_cores(allowed, 2);
  ASSERT_GT(one, 0u);
  // The core more: one I/O thread more, and no other thread.
  EXPECT_EQ(two, one + 1);
}

}  // namespace
}  // namespace crateward::testing
