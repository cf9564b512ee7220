#include "netns.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <csignal>
#include <unistd.h>

#include "programs.h"

namespace crateward::testing {

namespace {

// The subnets the networks take their /24 from: 10.128.0.0/9, which the
// engines' PostgreSQL admits.
constexpr int first_octet = 10;
constexpr int second_octet_base = 128;
constexpr int subnet_count = 128 * 256;
constexpr int bridge_host = 1;
constexpr int first_namespace_host = 10;
constexpr const char* cut_table = "crateward_cut";
constexpr const char* ip_program = "/usr/bin/ip";
constexpr const char* link_delay_ms = "1";
constexpr const char* wire_suffix = "-wire";

std::string own_prefix() { return test_network_prefix + std::to_string(::getpid()); }

// The id of the process that made a name of a test network; 0 for other names.
long owner_of(const std::string& name) {
  static const std::regex pattern(std::string("^") + test_network_prefix + "([0-9]+)([a-z]|-wire)");
  std::smatch match;
  if (!std::regex_search(name, match, pattern)) return 0;
  return std::stol(match[1]);
}

bool process_runs(long pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The first word of each line of a command's output ("NAME (id: 3)" of
// `ip netns list`, "NAME@PEER ..." of `ip -br link`, cut at '@').
std::vector<std::string> first_words(const std::vector<std::string>& argv) {
  std::vector<std::string> words;
  std::istringstream lines(program_output(argv).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::string word = line.substr(0, line.find_first_of(" @"));
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// Addresses in use on the host, as text.
std::string host_addresses() { return program_output({"ip", "-4", "-o", "addr", "show"}).value_or(""); }

// A /24 for this process that no interface of the host uses: "10.A.B.".
std::string free_subnet() {
  const std::string in_use = host_addresses();
  for (int attempt = 0; attempt < 256; ++attempt) {
    const int index = static_cast<int>((::getpid() + attempt * 7919) % subnet_count);
    const std::string subnet = std::to_string(first_octet) + "." + std::to_string(second_octet_base + index / 256) +
                               "." + std::to_string(index % 256) + ".";
    if (in_use.find(" " + subnet) == std::string::npos) return subnet;
  }
  throw std::runtime_error("no free subnet for a test network");
}

void run(const std::vector<std::string>& argv) { run_or_throw(argv); }

std::filesystem::path wire_parent() { return std::filesystem::temp_directory_path(); }

// Kills a process that a link started (a daemon, no child of ours) and waits
// a moment until it has gone, and with it its tap.
void end_process(long pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return;
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    if (!(stat >> pid_field >> name >> state) || state == "Z") return;
    ::usleep(10000);
  }
}

// Waits up to two seconds until interface `name` is there (in namespace
// `inside`, when given): a vde switch makes its tap after it has detached.
void wait_for_interface(const std::string& inside, const std::string& name) {
  std::vector<std::string> show{"ip"};
  if (!inside.empty()) show.insert(show.end(), {"-n", inside});
  show.insert(show.end(), {"link", "show", name});
  for (int i = 0; i < 200; ++i) {
    if (program_output(show)) return;
    ::usleep(10000);
  }
  throw std::runtime_error("the vde switch made no interface " + name);
}

long pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return pid;
}

// The vde processes of links whose test process has ended (their command
// lines name its wire folder), and those folders.
void end_stale_wires() {
  static const std::regex wire(std::string("/") + test_network_prefix + "([0-9]+)" + wire_suffix + "/");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    const std::string command_line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch match;
    if (std::regex_search(command_line, match, wire) && !process_runs(std::stol(match[1]))) {
      end_process(std::stol(name));
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(wire_parent())) {
    const long pid = owner_of(entry.path().filename());
    if (pid != 0 && !process_runs(pid)) std::filesystem::remove_all(entry.path());
  }
}

std::uint64_t counter(const std::string& interface, const std::string& name) {
  std::ifstream in("/sys/class/net/" + interface + "/statistics/" + name);
  std::uint64_t value = 0;
  in >> value;
  return value;
}

}  // namespace

bool test_links_delay() {
  return std::filesystem::exists("/dev/net/tun") &&
         program_output({"sh", "-c", "command -v vde_switch && command -v wirefilter"}).has_value();
}

void remove_stale_test_networks() {
  end_stale_wires();
  // Host ends and bridges first: deleting one end of a veth pair deletes the
  // other at once, while a namespace's own interfaces go some time after it.
  for (const std::string& name : first_words({"ip", "-br", "link", "show"})) {
    const long pid = owner_of(name);
    if (pid != 0 && !process_runs(pid)) run_program({"ip", "link", "delete", name});
  }
  for (const std::string& name : first_words({"ip", "netns", "list"})) {
    const long pid = owner_of(name);
    if (pid == 0 || process_runs(pid)) continue;
    // The crateward processes a killed test left running in it, which would
    // keep the namespace alive.
    for (const std::string& inside : first_words({"ip", "netns", "pids", name})) {
      if (inside.find_first_not_of("0123456789") == std::string::npos) ::kill(std::stoi(inside), SIGKILL);
    }
    run_program({"ip", "netns", "delete", name});
  }
}

TestNetwork::TestNetwork(std::size_t hosts) {
  remove_stale_test_networks();
  subnet = free_subnet();
  bridge = own_prefix() + "br";
  bridge_address = subnet + std::to_string(bridge_host);
  if (test_links_delay()) wire_dir = (wire_parent() / (own_prefix() + wire_suffix)).string();
  try {
    if (delayed()) std::filesystem::create_directories(wire_dir);
    run({"ip", "link", "add", bridge, "type", "bridge"});
    run({"ip", "addr", "add", bridge_address + "/24", "dev", bridge});
    run({"ip", "link", "set", bridge, "up"});
    for (std::size_t i = 0; i < hosts; ++i) {
      const std::string name = own_prefix() + "n" + std::to_string(i);
      const std::string host_end = own_prefix() + "h" + std::to_string(i);
      const std::string inner_end = own_prefix() + "p" + std::to_string(i);
      run({"ip", "netns", "add", name});
      namespaces.push_back(name);
      host_ends.push_back(host_end);
      link(i, host_end, inner_end);
      run({"ip", "-n", name, "addr", "add", address(i) + "/24", "dev", inner_end});
      run({"ip", "-n", name, "link", "set", inner_end, "up"});
      run({"ip", "-n", name, "link", "set", "lo", "up"});
    }
  } catch (...) {
    remove();
    throw;
  }
}

TestNetwork::~TestNetwork() { remove(); }

void TestNetwork::link(std::size_t i, const std::string& host_end, const std::string& inner_end) {
  const std::string& name = namespaces.at(i);
  if (!delayed()) {
    run({"ip", "link", "add", host_end, "type", "veth", "peer", "name", inner_end, "netns", name});
  } else {
    // Each daemon has written its pid file when its command returns.
    const std::string inner = wire_dir + "/n" + std::to_string(i);
    const std::string outer = wire_dir + "/h" + std::to_string(i);
    run({"ip", "netns", "exec", name, "vde_switch", "--daemon", "--sock", inner, "--tap", inner_end, "--pidfile",
         inner + ".pid"});
    run({"vde_switch", "--daemon", "--sock", outer, "--tap", host_end, "--pidfile", outer + ".pid"});
    run({"wirefilter", "--daemon", "--vde-plug", inner + ":" + outer, "--delay", link_delay_ms, "--pidfile",
         wire_dir + "/w" + std::to_string(i) + ".pid"});
    wait_for_interface(name, inner_end);
    wait_for_interface("", host_end);
  }
  run({"ip", "link", "set", host_end, "master", bridge, "up"});
}

void TestNetwork::remove() {
  // The links first, at once (see remove_stale_test_networks), so that a
  // next network of this process may take their names: a tap goes with its
  // switch, a veth pair with either end.
  if (delayed() && std::filesystem::exists(wire_dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(wire_dir)) {
      if (entry.path().extension() == ".pid") end_process(pid_in(entry.path()));
    }
  }
  for (const std::string& name : host_ends) {
    if (!delayed()) run_program({"ip", "link", "delete", name});
  }
  for (const std::string& name : namespaces) run_program({"ip", "netns", "delete", name});
  namespaces.clear();
  host_ends.clear();
  run_program({"ip", "link", "delete", bridge});
  if (delayed()) std::filesystem::remove_all(wire_dir);
}

std::string TestNetwork::address(std::size_t i) const {
  return subnet + std::to_string(first_namespace_host + static_cast<int>(i));
}

std::vector<std::string> TestNetwork::launcher(std::size_t i) const {
  // The launcher is executed by its path, not looked up.
  return {ip_program, "netns", "exec", namespace_name(i)};
}

bool TestNetwork::cut(std::size_t i, int port) {
  const std::string table = std::string("inet ") + cut_table;
  const std::string peer = bridge_address;
  const std::string port_text = std::to_string(port);
  return run_program({"ip", "netns", "exec", namespace_name(i), "nft",
                      "add table " + table + "; " +
                      "add chain " + table + " out { type filter hook output priority 0; policy accept; }; " +
                      "add rule " + table + " out ip daddr " + peer + " tcp dport " + port_text + " counter drop; " +
                      "add chain " + table + " in { type filter hook input priority 0; policy accept; }; " +
                      "add rule " + table + " in ip saddr " + peer + " tcp sport " + port_text + " counter drop"});
}

bool TestNetwork::heal(std::size_t i) {
  return run_program({"ip", "netns", "exec", namespace_name(i), "nft", "delete", "table", "inet", cut_table});
}

long TestNetwork::dropped_packets(std::size_t i) const {
  const auto listing =
      program_output({"ip", "netns", "exec", namespace_name(i), "nft", "list", "table", "inet", cut_table});
  if (!listing) return -1;
  static const std::regex packets("counter packets ([0-9]+)");
  long total = 0;
  for (std::sregex_iterator it(listing->begin(), listing->end(), packets), end; it != end; ++it) {
    total += std::stol((*it)[1]);
  }
  return total;
}

std::uint64_t TestNetwork::bytes_through(std::size_t i) const {
  return counter(host_ends.at(i), "rx_bytes") + counter(host_ends.at(i), "tx_bytes");
}

}  // namespace crateward::testing
