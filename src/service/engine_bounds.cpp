/*
 * Puts a bulkhead in front of an index and an object store by wrapping each behind its own
 * interface. A bounded call takes a place, runs the wrapped engine's call while holding it and
 * gives it back on return. Listings and range reads outlive the call that opened them, so the
 * functions they carry are wrapped as well and take a place per piece. A refusal throws
 * EngineRefusal while a call is being made, but inside those functions it is logged and returned
 * as false.
 */
#include "service/engine_bounds.h"

#include <utility>

#include "util/string_utils.h"

namespace crateward {

namespace {

// The throw comes before the engine is touched, so a refused write_row or place has changed
// nothing there.
Bulkhead::Pass place_or_refuse(Bulkhead& bulkhead, Engine engine) {
  std::optional<Bulkhead::Pass> pass = bulkhead.enter();
  if (!pass) throw EngineRefusal{engine};
  return std::move(*pass);
}

class BoundedIndex final : public Index {
 public:
  BoundedIndex(std::unique_ptr<Index> inner, std::shared_ptr<Bulkhead> bulkhead)
      : inner(std::move(inner)), bulkhead(std::move(bulkhead)) {}

  Lookup get_hash(const std::string& label_tag, std::string& hash) override {
    const Bulkhead::Pass pass = place();
    return inner->get_hash(label_tag, hash);
  }
  Lookup get_hash_and_metadata(const std::string& label_tag, std::string& hash, std::string& metadata) override {
    const Bulkhead::Pass pass = place();
    return inner->get_hash_and_metadata(label_tag, hash, metadata);
  }
  WriteOutcome write_row(const IndexRow& row, const WriteCondition& condition) override {
    const Bulkhead::Pass pass = place();
    return inner->write_row(row, condition);
  }
  bool page(const std::string& after, std::size_t limit, std::vector<IndexRow>& rows) override {
    const Bulkhead::Pass pass = place();
    return inner->page(after, limit, rows);
  }
  // The place taken here covers only the opening of the listing. Between pieces none is held, so a
  // slow reader keeps no other call out.
  std::optional<KeyListing> list_keys() override {
    const Bulkhead::Pass pass = place();
    std::optional<KeyListing> listing = inner->list_keys();
    if (!listing) return listing;
    // Each piece read is a call of its own; a refused one ends the listing.
    listing->next = [next = std::move(listing->next), bulkhead = bulkhead](std::string& piece, std::size_t limit) {
      // The captured shared pointer keeps the bulkhead alive as long as the listing's reader
      // exists, even after this index object is gone.
      const std::optional<Bulkhead::Pass> piece_pass = bulkhead->enter();
      if (!piece_pass) {
        utils::print_error("Listing ended: the index does not answer");
        return false;
      }
      return next(piece, limit);
    };
    return listing;
  }
  bool ping() override { return inner->ping(); }

 private:
  Bulkhead::Pass place() { return place_or_refuse(*bulkhead, Engine::index); }

  std::unique_ptr<Index> inner;
  std::shared_ptr<Bulkhead> bulkhead;
};

// The pieces of one read, each taken in a place of the bulkhead; a refused
// one ends the read.
PieceReader bounded_pieces(PieceReader read, std::shared_ptr<Bulkhead> bulkhead) {
  return [read = std::move(read), bulkhead = std::move(bulkhead)](std::string& piece) {
    const std::optional<Bulkhead::Pass> pass = bulkhead->enter();
    if (!pass) {
      utils::print_error("Object read ended: the object store does not answer");
      return false;
    }
    return read(piece);
  };
}

class BoundedObjects final : public Objects {
 public:
  BoundedObjects(std::unique_ptr<Objects> inner, std::shared_ptr<Bulkhead> bulkhead)
      : inner(std::move(inner)), bulkhead(std::move(bulkhead)) {}

  Placement place(UploadFile& upload) override {
    const Bulkhead::Pass pass = place_or_refuse(*bulkhead, Engine::objects);
    return inner->place(upload);
  }
  // A kept copy needs no place: reads of cached objects go on while the
  // store is saturated or stalled.
  ObjectSource open_kept_copy(const std::string& hash_text) override { return inner->open_kept_copy(hash_text); }
  ObjectSource open(const std::string& hash_text, const ReadIntent& intent) override {
    ObjectSource copy = inner->open_kept_copy(hash_text);
    // Any answer but found falls through to the store, which then needs a place.
    if (copy.opened == Lookup::found) return copy;
    ObjectSource source;
    {
      // The inner block gives the place back before the source is returned. Were it still held,
      // the caller's own range reads would compete with it, and with one place in flight they
      // would wait for themselves.
      const Bulkhead::Pass pass = place_or_refuse(*bulkhead, Engine::objects);
      source = inner->open(hash_text, intent);
    }
    if (!source.ranges) return source;
    source.ranges = [ranges = std::move(source.ranges), bulkhead = bulkhead](std::uint64_t first,
                                                                             std::uint64_t last) -> PieceReader {
      {
        const std::optional<Bulkhead::Pass> pass = bulkhead->enter();
        // This place is for beginning the range and is free again once the reader is returned; the
        // reader then takes its own for each piece.
        if (pass) return bounded_pieces(ranges(first, last), bulkhead);
      }
      utils::print_error("Object read not begun: the object store does not answer");
      // The caller still gets a callable reader, whose first call returns false just as a refused
      // piece does.
      return [](std::string&) { return false; };
    };
    return source;
  }
  bool ping() override { return inner->ping(); }

 private:
  std::unique_ptr<Objects> inner;
  std::shared_ptr<Bulkhead> bulkhead;
};

}  // namespace

std::shared_ptr<Bulkhead> engine_bulkhead(std::size_t in_flight) {
  // With in_flight 8, up to 8 calls run and 8 * 8 = 64 more may wait, each for at most 1000 ms.
  return std::make_shared<Bulkhead>(in_flight, engine_waiting_per_place * in_flight, engine_wait_limit);
}

std::unique_ptr<Index> bounded_index(std::unique_ptr<Index> inner, std::shared_ptr<Bulkhead> bulkhead) {
  return std::make_unique<BoundedIndex>(std::move(inner), std::move(bulkhead));
}

std::unique_ptr<Objects> bounded_objects(std::unique_ptr<Objects> inner, std::shared_ptr<Bulkhead> bulkhead) {
  return std::make_unique<BoundedObjects>(std::move(inner), std::move(bulkhead));
}

}  // namespace crateward
