// A network of a test's own, so that the traffic between crateward processes
// and the engines crosses interfaces as between hosts: a Linux bridge with an
// address on the host (where the engines listen, see scripts/cluster/engines),
// and one network namespace per process, joined to the bridge by a veth pair
// and given an address of its own. Needs root, iproute2 and nftables.
//
// No delay is added on the wire: this kernel has no netem queueing
// discipline, and the veth pairs carry the traffic as fast as loopback would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace crateward::testing {

// Every name a network makes starts with this, then the test process's id.
inline constexpr const char* test_network_prefix = "cwt";

// Removes the namespaces and interfaces of test networks whose process has
// ended (a test that was killed); those of running processes stay.
void remove_stale_test_networks();

class TestNetwork {
 public:
  // Removes stale networks, then makes the bridge and `hosts` namespaces,
  // named after this process's id. Throws std::runtime_error when a step
  // fails, after removing what it made.
  explicit TestNetwork(std::size_t hosts);
  // Removes the namespaces (and with them both ends of their veth pairs) and
  // the bridge.
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  std::size_t size() const { return namespaces.size(); }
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

  // Bytes the host end of namespace i's veth has received and sent, from
  // the interface's counters.
  std::uint64_t bytes_through(std::size_t i) const;

 private:
  void remove();
  std::string subnet;  // "10.A.B."
  std::string bridge;
  std::string bridge_address;
  std::vector<std::string> namespaces;
  std::vector<std::string> host_ends;
};

}  // namespace crateward::testing
