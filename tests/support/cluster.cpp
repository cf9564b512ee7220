/*
 * Runs several server processes against one PostgreSQL schema and one bucket, both reached through
 * engine settings. The constructor creates the schema and prepares the servers without starting
 * them; `place_in` can then move them into a test network before `start`. Every server's settings
 * come from `shared_config`, and the destructor stops the servers before it drops the schema.
 */
#include "cluster.h"

#include <random>
#include <stdexcept>

#include "engines.h"
#include "netns.h"
#include "programs.h"
#include "scratch.h"

namespace crateward::testing {

namespace {

// An engine setting with every loopback address replaced by `address`.
std::string reached_at(std::string setting, const std::string& loopback, const std::string& address) {
  // The search resumes behind the inserted text. Were it to start over, an address that contains
  // the loopback text would be replaced without end.
  for (auto at = setting.find(loopback); at != std::string::npos; at = setting.find(loopback, at + address.size())) {
    setting.replace(at, loopback.size(), address);
  }
  return setting;
}

}  // namespace

Cluster::Cluster(std::size_t processes, bool own_bucket) : bucket(engine_setting("S3_BUCKET")) {
  // One generator serves all clusters of the process, so each draws a new name, and the random
  // seed keeps separate test runs apart.
  static std::mt19937_64 random{std::random_device{}()};
  schema = "cluster_" + std::to_string(random());
  if (own_bucket) {
    bucket = "cluster-" + std::to_string(random());
    if (!bucket_request("PUT", "")) throw std::runtime_error("cannot create the bucket " + bucket);
  }
  {
    pqxx::connection connection(engine_setting("PG_URL"));
    pqxx::work work(connection);
    // The name goes in unquoted, which works because it is a fixed prefix that starts with a
    // letter, followed by digits.
    work.exec("CREATE SCHEMA " + schema);
    work.commit();
  }
  for (std::size_t i = 0; i < processes; ++i) {
    auto server = std::make_unique<ServerProcess>();
    server->config.update(shared_config(i));
    servers.push_back(std::move(server));
  }
}

Cluster::~Cluster() {
  // The servers work in the schema, so they go first.
  servers.clear();
  try {
    pqxx::connection connection(engine_setting("PG_URL"));
    pqxx::work work(connection);
    work.exec("DROP SCHEMA " + schema + " CASCADE");
    work.commit();
  } catch (const std::exception&) {
    // A test that stopped PostgreSQL and failed leaves the schema behind;
    // the engines' next start wipes it.
  }
}

void Cluster::place_in(const TestNetwork& network) {
  // Must be set before the loop, since `shared_config` builds the engine addresses from it.
  engines_address = network.host_address();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    ServerProcess& server = *servers[i];
    server.launcher = network.launcher(i);
    server.address = network.address(i);
    server.config["host"] = network.address(i);
    server.config.update(shared_config(i));
  }
}

bool Cluster::start() {
  for (auto& server : servers) {
    // Stops at the first failure; servers already started keep running until the cluster is
    // destroyed.
    if (!server->start()) return false;
  }
  return true;
}

std::string Cluster::postgres() const {
  // Unqualified table names resolve in this cluster's schema, so its servers share tables that
  // other clusters do not see.
  return engine_setting("PG_URL") + " options='-csearch_path=" + schema + "'";
}

pqxx::result Cluster::sql(const std::string& statement) const {
  pqxx::connection connection(postgres());
  pqxx::work work(connection);
  pqxx::result result = work.exec(statement);
  work.commit();
  return result;
}

nlohmann::json Cluster::shared_config(std::size_t i) const {
  // Servers 0 and 2 use endpoint A, 1 and 3 endpoint B, all with the same bucket.
  const std::string endpoint = engine_setting(i % 2 == 0 ? "S3_ENDPOINT_A" : "S3_ENDPOINT_B");
  // In a test network every engine call is held to the deadline that the
  // namespace tests bound answers by, connecting included.
  const std::string postgres_url = engines_address == loopback
                                       ? postgres()
                                       : reached_at(postgres(), loopback, engines_address) + " connect_timeout=3";
  return {{"index", {{"postgres", postgres_url}}},
          {"objects",
           {{"s3",
             {{"endpoint", reached_at(endpoint, loopback, engines_address)},
              {"bucket", bucket},
              {"region", engine_setting("S3_REGION")},
              {"access_key", engine_setting("S3_ACCESS_KEY")},
              {"secret_key", engine_setting("S3_SECRET_KEY")}}}}}};
}

int Cluster::postgres_port() const {
  const std::string url = engine_setting("PG_URL");
  const auto at = url.find("port=");
  if (at == std::string::npos) throw std::runtime_error("PG_URL names no port");
  // Skips the five characters of "port="; std::stoi stops at the first non-digit, so "port=5433
  // user=x" gives 5433.
  return std::stoi(url.substr(at + 5));
}

bool Cluster::bucket_request(const std::string& method, const std::string& path) const {
  ScratchDir scratch;
  const std::filesystem::path status = scratch / "status";
  const bool ran = run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method, "--aws-sigv4",
                                "aws:amz:" + engine_setting("S3_REGION") + ":s3", "--user",
                                engine_setting("S3_ACCESS_KEY") + ":" + engine_setting("S3_SECRET_KEY"), "-H",
                                "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                                engine_setting("S3_ENDPOINT_A") + "/" + bucket + path},
                               status);
  // curl also succeeds when the server answers with an error, so the status written to the file
  // must start with 2 as well.
  return ran && read_file(status).rfind('2', 0) == 0;
}

}  // namespace crateward::testing
