#include "check/shared_check.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "check/report.h"
#include "check/store_check.h"
#include "index/postgres_index.h"
#include "store/s3_client.h"
#include "util/string_utils.h"

namespace crateward {

namespace {

constexpr int sound = 0;
constexpr int problem_found = 1;
constexpr int could_not_run = 2;

struct Findings {
  std::uint64_t rows = 0;
  std::uint64_t rows_naming_missing = 0;
  std::uint64_t objects = 0;
  std::uint64_t object_bytes = 0;
  std::uint64_t not_hash_named = 0;
  std::uint64_t unnamed = 0;
  std::uint64_t unnamed_bytes = 0;
};

void print_findings(const Findings& found) {
  report_line("\nChecked ", found.objects, (found.objects == 1 ? " object (" : " objects ("),
              size_text(found.object_bytes), ") and ", found.rows,
              (found.rows == 1 ? " index row.\n" : " index rows.\n"), "Objects: ", found.not_hash_named,
              " not named by hash text.\n", "Index rows: ", found.rows_naming_missing, " naming a missing object.\n",
              "Objects no key names: ", found.unnamed, " (", size_text(found.unnamed_bytes),
              "), still reachable by their hash.");
}

}  // namespace

int check_shared_store(const ServerConfig& config) {
  const SharedObjectSettings& shared = *config.shared_objects;
  report_line("Checking the index in PostgreSQL and the objects in bucket ", utils::quoted(shared.bucket), " at ",
              shared.endpoint);
  report_flush();
  Findings found;
  std::unordered_map<std::string, std::uint64_t> named;  // hash text -> rows naming it
  try {
    PostgresIndex index(*config.postgres_index, 1);
    if (!index.list([&](const IndexRow& row) {
          ++found.rows;
          ++named[row.hash];
          return true;
        })) {
      return could_not_run;
    }
  } catch (const std::runtime_error& error) {
    utils::print_error(std::string("Cannot read the index: ") + error.what());
    return could_not_run;
  }
  std::unordered_set<std::string> stored;
  S3Client bucket(s3_settings(shared));
  const bool listed = bucket.list([&](const std::vector<ListedObject>& page) {
    for (const ListedObject& object : page) {
      ++found.objects;
      found.object_bytes += object.size;
      if (!is_hash_text(object.key)) {
        ++found.not_hash_named;
      } else if (named.count(object.key) == 0) {
        ++found.unnamed;
        found.unnamed_bytes += object.size;
      }
      stored.insert(object.key);
    }
    return true;
  });
  if (!listed) return could_not_run;
  for (const auto& [hash, rows] : named) {
    if (stored.count(hash) == 0) found.rows_naming_missing += rows;
  }
  print_findings(found);
  const bool problems = found.rows_naming_missing > 0 || found.not_hash_named > 0;
  report_line((problems ? "Problems were found." : "The store is sound."));
  report_flush();
  return problems ? problem_found : sound;
}

}  // namespace crateward
