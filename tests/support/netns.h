// A network of a test's own, so that the traffic between crateward processes
// and the engines crosses interfaces as between hosts: a Linux bridge with an
// address on the host (where the engines listen, see scripts/cluster/engines),
// and one network namespace per process, given an address of its own and
// linked to the bridge. Needs root, iproute2 and nftables.
//
// Where the machine has taps (/dev/net/tun) and vde2, a link is two
// vde_switch processes, one with a tap inside the namespace and one with a
// tap on the bridge, joined by a wirefilter that delays every frame by 1 ms
// each way. Elsewhere a link is a veth pair, without delay: this kernel has
// no netem queueing discipline to add one to a veth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace crateward::testing {

// Every name a network makes starts with this, then the test process's id.
inline constexpr const char* test_network_prefix = "cwt";

// Whether the links of test networks delay frames here (taps and vde2 are
// there), or are veth pairs.
bool test_links_delay();

// Removes the namespaces, interfaces and link processes of test networks
// whose process has ended (a test that was killed); those of running
// processes stay.
void remove_stale_test_networks();

class TestNetwork {
 public:
  // Removes stale networks, then makes the bridge and `hosts` namespaces,
  // named after this process's id. Throws std::runtime_error when a step
  // fails, after removing what it made.
  explicit TestNetwork(std::size_t hosts);
  // Stops the links' processes, removes the links, the namespaces and the
  // bridge.
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  std::size_t size() const { return namespaces.size(); }
  // Whether its links delay frames (see test_links_delay()).
  bool delayed() const { return !wire_dir.empty(); }
  // The bridge's address on the host: where the namespaces reach the engines.
  const std::string& host_address() const { return bridge_address; }
  // The address of namespace i.
  std::string address(std::size_t i) const;
  const std::string& namespace_name(std::size_t i) const { return namespaces.at(i); }
  // The words that run a program inside namespace i in the same process
  // ("ip netns exec NAME").
  std::vector<std::string> launcher(std::size_t i) const;

  // Drops every packet between namespace i and host_address():port, both
  // ways, with an nftables table in the namespace; false when nft failed.
  bool cut(std::size_t i, int port);
  // Removes what cut() added; false when nft failed.
  bool heal(std::size_t i);
  // Packets the rules of cut() have dropped so far; -1 when there are none.
  long dropped_packets(std::size_t i) const;

  // Bytes the host end of namespace i's link has received and sent, from
  // the interface's counters.
  std::uint64_t bytes_through(std::size_t i) const;

 private:
  void link(std::size_t i, const std::string& host_end, const std::string& inner_end);
  void remove();
  std::string wire_dir;  // the vde sockets and pid files; empty for veth pairs
  std::string subnet;    // "10.A.B."
  std::string bridge;
  std::string bridge_address;
  std::vector<std::string> namespaces;
  std::vector<std::string> host_ends;
};

}  // namespace crateward::testing
