// crateward processes over the engines that scripts/cluster/engines runs:
// each with its own port and store directory (which then holds only upload
// files), all sharing one PostgreSQL schema of their own and the S3 bucket.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "server_process.h"

namespace crateward::testing {

class TestNetwork;

class Cluster {
 public:
  // Creates a fresh schema and prepares `processes` servers; process i
  // talks to gateway A when i is even, B when odd. Nothing runs yet.
  // With `own_bucket`, a new empty bucket takes the place of the shared one.
  explicit Cluster(std::size_t processes, bool own_bucket = false);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Before start(): runs process i in namespace i of `network`, listening on
  // its address there, and reaching the engines at the bridge's host
  // address. The network must outlive the processes.
  void place_in(const TestNetwork& network);
  // Starts every process; false when one did not come up.
  bool start();
  ServerProcess& operator[](std::size_t i) { return *servers.at(i); }
  std::size_t size() const { return servers.size(); }

  // The libpq connection string of the schema, as the processes have it.
  std::string postgres() const;
  // Runs SQL on a connection of its own and commits.
  pqxx::result sql(const std::string& statement) const;
  // The configuration members that select the shared engines for process i.
  nlohmann::json shared_config(std::size_t i) const;
  // The port PostgreSQL listens on.
  int postgres_port() const;
  // Sends a signed request to the bucket with the real curl tool (e.g.
  // "DELETE", "/KEY"); true on a 2xx answer.
  bool bucket_request(const std::string& method, const std::string& path) const;

 private:
  std::string schema;
  std::string bucket;
  // Where the processes reach the engines.
  std::string engines_address = loopback;
  static constexpr const char* loopback = "127.0.0.1";
  std::vector<std::unique_ptr<ServerProcess>> servers;
};

}  // namespace crateward::testing
