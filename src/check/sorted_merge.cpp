/*
 * Walks two paged listings in step and hands each key to a visitor once, with the entry from
 * either side or from both. A cursor per side holds a single page, so memory depends on page size,
 * not listing length. Matching works only if both sides rise strictly in byte order, so each page
 * is checked as it arrives, and a failed read, a failed visit or a misplaced key ends the merge
 * early.
 */
#include "check/sorted_merge.h"

#include <cstddef>

#include "util/string_utils.h"

namespace crateward {

namespace {

// One side's current page and place in it.
class Cursor {
 public:
  explicit Cursor(const MergeSide& side) : side(side) {}

  // The current entry, null once the side has ended.
  const ListedEntry* current() const { return position < page.size() ? &page[position] : nullptr; }
  void step() { ++position; }

  // Reads the next page when the current one is used up, checking its order.
  MergeOutcome fill() {
    if (position < page.size() || ended) return MergeOutcome::merged;
    page.clear();
    position = 0;
    if (!side.pages(page)) return MergeOutcome::failed;
    // An empty page is the end marker, so a source must not return one while entries remain.
    if (page.empty()) {
      ended = true;
      return MergeOutcome::merged;
    }
    for (std::size_t i = 0; i < page.size(); ++i) {
      // The first entry of a page is compared with the last key of the page before. Equal keys
      // fail too: "a", "b", "b" is out of order.
      const std::string* before = i > 0 ? &page[i - 1].key : (seen_any ? &last_key : nullptr);
      if (before != nullptr && !(*before < page[i].key)) {
        utils::print_error("The " + side.name + " is not in byte order: " + utils::quoted(page[i].key) +
                           " came after " + utils::quoted(*before));
        return MergeOutcome::out_of_order;
      }
    }
    last_key = page.back().key;
    seen_any = true;
    return MergeOutcome::merged;
  }

 private:
  const MergeSide& side;
  std::vector<ListedEntry> page;
  std::size_t position = 0;
  std::string last_key;  // of the page before, to check the order across pages
  bool seen_any = false;
  bool ended = false;
};

}  // namespace

MergeOutcome merge_listings(const MergeSide& left, const MergeSide& right, const MergeVisit& visit) {
  Cursor a(left), b(right);
  for (;;) {
    // Both sides are filled before comparing, since a merely used-up page would look like an ended
    // side.
    for (Cursor* cursor : {&a, &b}) {
      const MergeOutcome filled = cursor->fill();
      if (filled != MergeOutcome::merged) return filled;
    }
    const ListedEntry* from_left = a.current();
    const ListedEntry* from_right = b.current();
    if (from_left == nullptr && from_right == nullptr) return MergeOutcome::merged;
    if (from_right == nullptr || (from_left != nullptr && from_left->key < from_right->key)) {
      if (!visit(from_left, nullptr)) return MergeOutcome::failed;
      a.step();
    } else if (from_left == nullptr || from_right->key < from_left->key) {
      if (!visit(nullptr, from_right)) return MergeOutcome::failed;
      b.step();
    } else {
      if (!visit(from_left, from_right)) return MergeOutcome::failed;
      a.step();
      b.step();
    }
  }
}

}  // namespace crateward
