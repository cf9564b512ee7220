#include "check/shared_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "check/report.h"
#include "check/sorted_merge.h"
#include "check/store_check.h"
#include "index/postgres_index.h"
#include "service/backend_settings.h"
#include "store/s3_client.h"
#include "util/string_utils.h"

namespace crateward {

namespace {

constexpr int sound = 0;
constexpr int problem_found = 1;
constexpr int could_not_run = 2;

// The most keys one page of a bucket listing holds; also the index's page.
constexpr std::size_t max_page_entries = 1000;
// Smaller pages, for tests that need many of them from a few objects.
const char* const page_entries_variable = "CRATEWARD_TEST_CHECK_PAGE";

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

// The entries of a page: 1000, fewer when the tests ask for it.
std::size_t page_entries() {
  const long asked = utils::env_positive_number(page_entries_variable, max_page_entries);
  return std::min(static_cast<std::size_t>(asked), max_page_entries);
}

// Objects and index rows read so far, on standard error, one line rewritten
// in place after every page; nothing when disabled.
class ListingProgress {
 public:
  explicit ListingProgress(bool enabled) : enabled(enabled) {}
  ~ListingProgress() {
    if (enabled) std::cerr << "\r\033[K" << std::flush;
  }
  ListingProgress(const ListingProgress&) = delete;
  ListingProgress& operator=(const ListingProgress&) = delete;

  void add(std::uint64_t new_objects, std::uint64_t new_rows) {
    objects += new_objects;
    rows += new_rows;
    if (enabled) std::cerr << "\rListed " << objects << " objects and " << rows << " index rows\033[K" << std::flush;
  }

 private:
  bool enabled;
  std::uint64_t objects = 0;
  std::uint64_t rows = 0;
};

// The bucket's objects (key, size), a page at a time.
EntryPages bucket_pages(S3Client& bucket, std::size_t per_page, ListingProgress& progress) {
  return [&bucket, per_page, &progress, token = std::string(), ended = false](std::vector<ListedEntry>& page) mutable {
    page.clear();
    std::vector<ListedObject> objects;
    // A page may come empty before the end; the next one is asked for.
    while (!ended && objects.empty()) {
      if (!bucket.list_page(token, per_page, objects)) return false;
      ended = token.empty();
    }
    for (ListedObject& object : objects) page.push_back({std::move(object.key), object.size});
    progress.add(page.size(), 0);
    return true;
  };
}

// The hashes that index rows name (hash, rows naming it), a page at a time.
EntryPages index_pages(PostgresIndex& index, std::size_t per_page, ListingProgress& progress) {
  return [&index, per_page, &progress, after = std::optional<std::string>(),
          ended = false](std::vector<ListedEntry>& page) mutable {
    page.clear();
    if (ended) return true;
    std::vector<NamedHash> hashes;
    if (!index.named_hashes_page(after, per_page, hashes)) return false;
    ended = hashes.size() < per_page;
    if (!hashes.empty()) after = hashes.back().hash;
    std::uint64_t rows = 0;
    for (NamedHash& named : hashes) {
      rows += named.rows;
      page.push_back({std::move(named.hash), named.rows});
    }
    progress.add(0, rows);
    return true;
  };
}

// Counts what one key of the merge shows. A row whose object the listing
// lacked may name one stored since its page was listed: the object is asked
// for before the row is counted as naming a missing one.
bool count_key(S3Client& bucket, const ListedEntry* object, const ListedEntry* named, Findings& found) {
  if (named != nullptr) found.rows += named->number;
  if (object == nullptr) {
    ObjectFacts facts;
    const Lookup stored = bucket.head(named->key, facts);
    if (stored == Lookup::failed) return false;
    if (stored == Lookup::missing) found.rows_naming_missing += named->number;
    return true;
  }
  ++found.objects;
  found.object_bytes += object->number;
  if (!is_hash_text(object->key)) {
    ++found.not_hash_named;
  } else if (named == nullptr) {
    ++found.unnamed;
    found.unnamed_bytes += object->number;
  }
  return true;
}

// The configured deadline, with one connection: the check reads one
// listing at a time.
PostgresLimits check_limits(const ServerConfig& config) {
  PostgresLimits limits = postgres_limits(config);
  limits.pool = 1;
  limits.listing_pool = 1;
  return limits;
}

}  // namespace

int check_shared_store(const ServerConfig& config, bool show_progress) {
  const SharedObjectSettings& shared = *config.shared_objects;
  const std::size_t per_page = page_entries();
  report_line("Checking the index in PostgreSQL and the objects in bucket ", utils::quoted(shared.bucket), " at ",
              shared.endpoint);
  report_flush();
  std::optional<PostgresIndex> index;
  try {
    index.emplace(*config.postgres_index, check_limits(config));
  } catch (const std::runtime_error& error) {
    utils::print_error(std::string("Cannot read the index: ") + error.what());
    return could_not_run;
  }
  S3Client bucket(s3_settings(config));
  Findings found;
  MergeOutcome merged = MergeOutcome::failed;
  {
    ListingProgress progress(show_progress);
    merged = merge_listings({"bucket listing", bucket_pages(bucket, per_page, progress)},
                            {"index's listing of hashes", index_pages(*index, per_page, progress)},
                            [&](const ListedEntry* object, const ListedEntry* named) {
                              return count_key(bucket, object, named, found);
                            });
  }
  if (merged != MergeOutcome::merged) return could_not_run;
  print_findings(found);
  const bool problems = found.rows_naming_missing > 0 || found.not_hash_named > 0;
  report_line((problems ? "Problems were found." : "The store is sound."));
  report_flush();
  return problems ? problem_found : sound;
}

}  // namespace crateward
