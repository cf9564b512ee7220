// What an upload's head may ask beyond its token and key: conditions on the
// key as it is (If-Match, If-None-Match) and the digests its body must have
// (Content-Digest, X-Checksum-Sha256), read from the header values, and the
// check of those digests on the body as it arrives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/write_condition.h"
#include "util/digest.h"

namespace crateward {

// The condition of the If-Match and If-None-Match values (nullopt: the
// header is absent; repeated lines joined by commas). "*" asks for the key
// to exist, or not to; a list of entity-tags for the key to name one of
// their hashes (strong comparison: a weak tag never matches), or none of
// them (weak comparison). nullopt when a value is empty or malformed.
std::optional<WriteCondition> write_condition(const std::optional<std::string>& if_match,
                                              const std::optional<std::string>& if_none_match);

struct ExpectedDigest {
  DigestAlgorithm algorithm;
  std::string bytes;  // raw
};

// The digests a body must have: the sha-256 and sha-512 members of a
// Content-Digest dictionary (byte sequences of base64; members of other
// algorithms are ignored; a repeated member, the last counts) and an
// X-Checksum-Sha256 of 64 hex digits. Empty when neither is given; nullopt
// when a value is malformed.
std::optional<std::vector<ExpectedDigest>> expected_digests(const std::optional<std::string>& content_digest,
                                                            const std::optional<std::string>& checksum_sha256);

// The digests of a body as it arrives, checked against the expected ones
// at its end. Costs nothing when none is expected.
class BodyVerifier {
 public:
  explicit BodyVerifier(std::vector<ExpectedDigest> expected);

  void add(const char* data, std::size_t size);
  // True when every expected digest matches what was added (and when none
  // was expected). Call once.
  bool matches();

 private:
  struct Check {
    ExpectedDigest expected;
    std::unique_ptr<Digest> digest;
  };
  std::vector<Check> checks;
};

}  // namespace crateward
