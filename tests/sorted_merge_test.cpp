// The merge of two listings read a page at a time: every key once, paired
// with its entry on each side, for any page sizes; a side out of byte order
// stops it. The expected pairs come from std::map, which sorts the keys
// itself, not from walking the pages.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "check/sorted_merge.h"

namespace crateward {
namespace {

// Hands out `entries` in pages of `per_page`, then empty pages; counts the
// pages and the most entries one page held.
struct PagedListing {
  std::vector<ListedEntry> entries;
  std::size_t per_page = 1;
  std::size_t next = 0;
  std::size_t pages = 0;

  EntryPages source() {
    return [this](std::vector<ListedEntry>& page) {
      page.clear();
      for (; next < entries.size() && page.size() < per_page; ++next) page.push_back(entries[next]);
      ++pages;
      return true;
    };
  }
};

std::vector<ListedEntry> entries_of(const std::vector<std::string>& keys, std::uint64_t number) {
  std::vector<ListedEntry> entries;
  for (const std::string& key : keys) entries.push_back({key, number++});
  return entries;
}

// key -> (number on the left or -1, number on the right or -1)
using Pairs = std::map<std::string, std::pair<long, long>>;

Pairs expected_pairs(const std::vector<ListedEntry>& left, const std::vector<ListedEntry>& right) {
  Pairs pairs;
  for (const ListedEntry& entry : left) pairs[entry.key] = {static_cast<long>(entry.number), -1};
  for (const ListedEntry& entry : right) {
    pairs.try_emplace(entry.key, -1, -1).first->second.second = static_cast<long>(entry.number);
  }
  return pairs;
}

struct MergeCase {
  const char* name;
  std::vector<std::string> left;
  std::vector<std::string> right;
};

TEST(SortedMergeTest, EveryKeyComesOnceInByteOrderWithBothSidesEntries) {
  const std::vector<MergeCase> cases = {
      {"both empty", {}, {}},
      {"left only", {"1", "2", "3"}, {}},
      {"right only", {}, {"1", "2", "3"}},
      {"the same keys", {"10", "11", "12", "13"}, {"10", "11", "12", "13"}},
      {"extra on the left at the start, middle and end",
       {"0", "10", "15", "2", "3", "9", "99"}, {"10", "2", "3", "9"}},
      {"missing on the left at the start, middle and end", {"2", "4", "6"}, {"1", "2", "3", "4", "6", "7"}},
      {"no key in common, interleaved", {"1", "3", "5", "7"}, {"2", "4", "6", "8"}},
      {"all the left before all the right", {"1", "2"}, {"3", "4", "5"}},
      // Byte order, not number order: "10" < "9"; bytes above 0x7f last.
      {"byte order", {"10", "9", "\xc3\xa9"}, {"100", "9", "99", "\xff"}},
  };
  for (const MergeCase& c : cases) {
    for (const std::size_t left_page : {1u, 2u, 3u, 1000u}) {
      for (const std::size_t right_page : {1u, 2u, 1000u}) {
        SCOPED_TRACE(std::string(c.name) + ", pages of " + std::to_string(left_page) + " and " +
                     std::to_string(right_page));
        PagedListing left{entries_of(c.left, 100), left_page};
        PagedListing right{entries_of(c.right, 200), right_page};
        std::vector<std::string> order;
        Pairs seen;
        const MergeOutcome outcome =
            merge_listings({"left", left.source()}, {"right", right.source()},
                           [&](const ListedEntry* a, const ListedEntry* b) {
                             EXPECT_TRUE(a != nullptr || b != nullptr);
                             const std::string& key = a != nullptr ? a->key : b->key;
                             if (a != nullptr && b != nullptr) {
                               EXPECT_EQ(a->key, b->key);
                             }
                             order.push_back(key);
                             EXPECT_TRUE(seen.emplace(key, std::make_pair(a ? static_cast<long>(a->number) : -1,
                                                                          b ? static_cast<long>(b->number) : -1))
                                             .second)
                                 << key << " came twice";
                             return true;
                           });
        EXPECT_EQ(outcome, MergeOutcome::merged);
        const Pairs expected = expected_pairs(left.entries, right.entries);
        EXPECT_EQ(seen, expected);
        std::vector<std::string> expected_order;
        for (const auto& [key, numbers] : expected) expected_order.push_back(key);
        EXPECT_EQ(order, expected_order);
        // Each side was read to its end and no further.
        const auto pages_of = [](std::size_t entries, std::size_t per_page) {
          return (entries + per_page - 1) / per_page + 1;
        };
        EXPECT_EQ(left.pages, pages_of(c.left.size(), left_page));
        EXPECT_EQ(right.pages, pages_of(c.right.size(), right_page));
      }
    }
  }
}

// A side whose keys are not rising (as a listing in another collation or
// with a key twice would give) stops the merge instead of pairing wrongly,
// within a page and across pages, with a line naming the side.
TEST(SortedMergeTest, AKeyOutOfOrderOnEitherSideStopsTheMerge) {
  const std::vector<std::vector<std::string>> disorders = {
      {"1", "3", "2", "4"}, {"1", "2", "2", "3"}, {"b", "a"}, {"9", "10"}};
  for (const auto& keys : disorders) {
    for (const bool on_left : {true, false}) {
      for (const std::size_t per_page : {1u, 2u, 1000u}) {
        SCOPED_TRACE(keys[1] + (on_left ? " on the left" : " on the right") + ", pages of " + std::to_string(per_page));
        PagedListing bad{entries_of(keys, 0), per_page};
        PagedListing good{entries_of({"1", "2", "3", "4"}, 0), per_page};
        std::size_t visits = 0;
        ::testing::internal::CaptureStderr();
        const MergeOutcome outcome =
            on_left ? merge_listings({"bad side", bad.source()}, {"good side", good.source()},
                                     [&](const ListedEntry*, const ListedEntry*) { return ++visits, true; })
                    : merge_listings({"good side", good.source()}, {"bad side", bad.source()},
                                     [&](const ListedEntry*, const ListedEntry*) { return ++visits, true; });
        const std::string error = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(outcome, MergeOutcome::out_of_order);
        EXPECT_NE(error.find("The bad side is not in byte order: "), std::string::npos) << error;
        EXPECT_LT(visits, 8u);
      }
    }
  }
}

// A page that cannot be had, or a visit that fails, ends the merge as failed.
TEST(SortedMergeTest, AFailedPageOrVisitFailsTheMerge) {
  PagedListing good{entries_of({"1", "2"}, 0), 1};
  const EntryPages broken = [](std::vector<ListedEntry>&) { return false; };
  const MergeVisit count = [](const ListedEntry*, const ListedEntry*) { return true; };
  EXPECT_EQ(merge_listings({"left", good.source()}, {"right", broken}, count), MergeOutcome::failed);
  PagedListing left{entries_of({"1", "2"}, 0), 1}, right{entries_of({"1"}, 0), 1};
  std::size_t visits = 0;
  EXPECT_EQ(merge_listings({"left", left.source()}, {"right", right.source()},
                           [&](const ListedEntry*, const ListedEntry*) { return ++visits < 2; }),
            MergeOutcome::failed);
  EXPECT_EQ(visits, 2u);
}

}  // namespace
}  // namespace crateward
