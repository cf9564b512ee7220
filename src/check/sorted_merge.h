// Merges two listings that each come in strictly rising byte order of their
// keys, read a page at a time, so that memory holds one page of each side
// whatever their length.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace crateward {

// One entry of a listing: its key and a number that goes with it (an
// object's size, the rows naming a hash).
struct ListedEntry {
  std::string key;
  std::uint64_t number = 0;
};

// Fills `page` with the listing's next entries; an empty page ends it.
// False when a page could not be had (the source printed why).
using EntryPages = std::function<bool(std::vector<ListedEntry>& page)>;

struct MergeSide {
  std::string name;  // for the line that reports a key out of order
  EntryPages pages;
};

// Told each key once, in byte order, with the entry of each side that holds
// it (null on the side that lacks it); false stops the merge as failed.
using MergeVisit = std::function<bool(const ListedEntry* left, const ListedEntry* right)>;

enum class MergeOutcome { merged, failed, out_of_order };

// Walks both sides to their ends. A key that is not above the one before it
// on its side (as a listing in another order would give) stops the merge
// with out_of_order and one line naming the side and both keys: merged on,
// it would be paired wrongly.
MergeOutcome merge_listings(const MergeSide& left, const MergeSide& right, const MergeVisit& visit);

}  // namespace crateward
