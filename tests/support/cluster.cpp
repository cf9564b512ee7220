#include "cluster.h"

#include <random>
#include <stdexcept>

#include "engines.h"
#include "programs.h"
#include "scratch.h"

namespace crateward::testing {

Cluster::Cluster(std::size_t processes, bool own_bucket) : bucket(engine_setting("S3_BUCKET")) {
  static std::mt19937_64 random{std::random_device{}()};
  schema = "cluster_" + std::to_string(random());
  if (own_bucket) {
    bucket = "cluster-" + std::to_string(random());
    if (!bucket_request("PUT", "")) throw std::runtime_error("cannot create the bucket " + bucket);
  }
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
              {"bucket", bucket},
              {"region", engine_setting("S3_REGION")},
              {"access_key", engine_setting("S3_ACCESS_KEY")},
              {"secret_key", engine_setting("S3_SECRET_KEY")}}}}}};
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
  return ran && read_file(status).rfind('2', 0) == 0;
}

}  // namespace crateward::testing
