// The reading of an upload's condition and digest headers, in-process: a
// table of values with the boundary rows. The base64 texts were made with
// `printf ... | base64`, independently of the reader.
#include "service/upload_checks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace crateward {
namespace {

// 32 and 64 bytes of 0x00 and 0xff, base64 with and without padding.
const std::string zeros32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// 32 bytes are 256 bits and need 43 base64 digits; a single "=" fills the last group to 44. This
// is the same text without it.
const std::string zeros32_unpadded = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// 512 bits take 86 digits with four bits to spare. Those are zero, so the last digit is "w" and
// not "/", and two "=" complete the 88 characters.
const std::string ones64 =
    "/////////////////////////////////////////////////////////////////////////////////////w==";

TEST(UploadChecks, ContentDigestValues) {
  // `digests` is compared in order, and SHA-256 comes before SHA-512 even where the header names
  // them the other way round.
  struct Case {
    std::string value;
    bool valid;
    std::vector<std::pair<DigestAlgorithm, std::string>> digests;  // algorithm, first byte repeated
  };
  const auto zeros = std::string(32, '\0');
  const auto ones = std::string(64, '\xff');
  // Members of other algorithms add no digest but must still be well formed: md5=:AAAA: is passed
  // over, while the unclosed md5=(1 makes the whole value invalid. A wrong length counts only in
  // the member that takes effect, so a short sha-256 followed by a full one is accepted.
  const Case cases[] = {
      {"sha-256=:" + zeros32 + ":", true, {{DigestAlgorithm::sha256, zeros}}},
      {"sha-256=:" + zeros32_unpadded + ":", true, {{DigestAlgorithm::sha256, zeros}}},
      {"sha-512=:" + ones64 + ":", true, {{DigestAlgorithm::sha512, ones}}},
      {"  sha-512=:" + ones64 + ":;created=1 ,sha-256=:" + zeros32 + ":  ", true,
       {{DigestAlgorithm::sha256, zeros}, {DigestAlgorithm::sha512, ones}}},
      // A repeated member: the last one counts.
      {"sha-256=:AAAA:, sha-256=:" + zeros32 + ":", true, {{DigestAlgorithm::sha256, zeros}}},
      {"md5=:AAAA:, crc=(1 \"a\" b);x, flag, n=-1.5, s=\"q\\\"\"", true, {}},
      {"", true, {}},
      {"sha-256=:" + zeros32 + "=:", false, {}},    // three padding characters
      {"sha-256=:" + zeros32.substr(1) + ":", false, {}},  // padding that ends no group
      {"sha-256=:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==:", false, {}},  // 31 bytes
      {"sha-256=(:" + zeros32 + ":)", false, {}},   // an inner list
      {"sha-256=:" + zeros32 + ":;", false, {}},
      {"sha-256=:" + zeros32 + ": x", false, {}},
      {",sha-256=:" + zeros32 + ":", false, {}},
      {"Sha-256=:" + zeros32 + ":", false, {}},
      {"md5=(1", false, {}},
      {"md5=\"\\x\"", false, {}},
  };
  for (const Case& c : cases) {
    const auto read = expected_digests(c.value, std::nullopt);
    // No value means a malformed header; an empty list means a valid header with nothing to check,
    // as for "".
    ASSERT_EQ(read.has_value(), c.valid) << c.value;
    if (!read) continue;
    // Asserted, since the loop below uses one index for both lists.
    ASSERT_EQ(read->size(), c.digests.size()) << c.value;
    for (std::size_t i = 0; i < read->size(); ++i) {
      EXPECT_EQ((*read)[i].algorithm, c.digests[i].first) << c.value;
      EXPECT_EQ((*read)[i].bytes, c.digests[i].second) << c.value;
    }
  }
}

TEST(UploadChecks, ConditionValues) {
  // The two lists differ in type for a reason: one_of without a value sets no limit, while an
  // empty one_of can be met by no key. For none_of, empty already means no limit.
  struct Case {
    std::optional<std::string> if_match, if_none_match;
    bool valid;
    bool must_exist, must_be_absent;
    std::optional<std::vector<std::string>> one_of;
    std::vector<std::string> none_of;
  };
  // Weak tags are treated differently by the two headers. If-Match drops them, so "1", W/"2", "3"
  // leaves 1 and 3, and W/"2" alone leaves an empty list; If-None-Match keeps the 2 without its
  // mark. A "*" must stand alone, and a header that is present but names no tag is invalid.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, false, false, std::nullopt, {}},
      {" * ", std::nullopt, true, true, false, std::nullopt, {}},
      {std::nullopt, "*", true, false, true, std::nullopt, {}},
      {"\"1\", W/\"2\" ,\"3\"", std::nullopt, true, false, false, std::vector<std::string>{"1", "3"}, {}},
      {"W/\"2\"", std::nullopt, true, false, false, std::vector<std::string>{}, {}},
      {std::nullopt, "W/\"2\", \"4\"", true, false, false, std::nullopt, {"2", "4"}},
      {"\"1\"", "*", true, false, true, std::vector<std::string>{"1"}, {}},
      {"", std::nullopt, false, false, false, std::nullopt, {}},
      {std::nullopt, " , ", false, false, false, std::nullopt, {}},
      {"1", std::nullopt, false, false, false, std::nullopt, {}},
      {"*, \"1\"", std::nullopt, false, false, false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const std::string trace = c.if_match.value_or("(none)") + " / " + c.if_none_match.value_or("(none)");
    // An absent header is passed as nullopt and is not the same as an empty one: the first row is
    // valid, while "" for If-Match is refused.
    const auto read = write_condition(c.if_match, c.if_none_match);
    ASSERT_EQ(read.has_value(), c.valid) << trace;
    if (!read) continue;
    EXPECT_EQ(read->must_exist, c.must_exist) << trace;
    EXPECT_EQ(read->must_be_absent, c.must_be_absent) << trace;
    EXPECT_EQ(read->one_of, c.one_of) << trace;
    EXPECT_EQ(read->none_of, c.none_of) << trace;
  }
}

// Each row: the key's hash now (empty: absent) and the refusal expected.
TEST(UploadChecks, RefusalOfAConditionByTheKeyAsItIs) {
  // `any` stays as constructed and must refuse nothing, whether the key exists or not.
  WriteCondition any, absent, present, is_one, not_one, both;
  absent.must_be_absent = true;
  present.must_exist = true;
  is_one.one_of = std::vector<std::string>{"1"};
  not_one.none_of = {"1"};
  // The combination of If-Match: "1" with If-None-Match: *, which no key can satisfy: hash 2 fails
  // the first part, and hash 1 passes it only to fail the second.
  both.one_of = std::vector<std::string>{"1"};
  both.must_be_absent = true;
  struct Case {
    // A reference to one of the conditions above, which are declared before the table and so
    // outlive it.
    const WriteCondition& condition;
    std::string current;
    std::optional<WriteOutcome> refusal;
  };
  const Case cases[] = {
      {any, "", std::nullopt},          {any, "1", std::nullopt},
      {absent, "", std::nullopt},       {absent, "1", WriteOutcome::key_exists},
      {present, "", WriteOutcome::key_missing}, {present, "1", std::nullopt},
      {is_one, "", WriteOutcome::key_changed},  {is_one, "2", WriteOutcome::key_changed},
      {is_one, "1", std::nullopt},      {not_one, "", std::nullopt},
      {not_one, "1", WriteOutcome::key_exists}, {not_one, "2", std::nullopt},
      // If-Match is decided first.
      {both, "2", WriteOutcome::key_changed},   {both, "1", WriteOutcome::key_exists},
  };
  int row = 0;
  for (const Case& c : cases) {
    // The empty string of the table becomes a null pointer, the function's form for an absent key.
    // An absent key under is_one gives key_changed, not key_missing, which is kept for must_exist.
    EXPECT_EQ(condition_refusal(c.condition, c.current.empty() ? nullptr : &c.current), c.refusal) << "row " << row;
    ++row;
  }
}

}  // namespace
}  // namespace crateward
