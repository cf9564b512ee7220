#include "cluster.h"

#include <random>
#include <sstream>

#include "engines.h"

namespace crateward::testing {

Cluster::Cluster(std::size_t processes) {
  static std::mt19937_64 random{std::random_device{}()};
  schema = "cluster_" + std::to_string(random());
  {
    pqxx::connection connection(engine_setting("PG_URL"));
    pqxx::work work(connection);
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

bool Cluster::start() {
  for (auto& server : servers) {
    if (!server->start()) return false;
  }
  return true;
}

std::string Cluster::postgres() const {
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
  return {{"index", {{"postgres", postgres()}}},
          {"objects",
           {{"s3",
             {{"endpoint", engine_setting(i % 2 == 0 ? "S3_ENDPOINT_A" : "S3_ENDPOINT_B")},
              {"bucket", engine_setting("S3_BUCKET")},
              {"region", engine_setting("S3_REGION")},
              {"access_key", engine_setting("S3_ACCESS_KEY")},
              {"secret_key", engine_setting("S3_SECRET_KEY")}}}}}};
}

double metric_value(const ServerProcess& server, const std::string& sample) {
  std::istringstream lines(server.get("/metrics").body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, sample.size() + 1, sample + " ") == 0) return std::stod(line.substr(sample.size() + 1));
  }
  return -1;
}

}  // namespace crateward::testing
