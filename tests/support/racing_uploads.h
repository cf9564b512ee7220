// Uploads that race for one key past their head checks: every request head
// is sent and answered with 100 Continue before any body is sent, so that
// the service has read the key as it was for all of them and the index
// alone decides between their writes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "http_client.h"

namespace crateward::testing {

// Uploads bodies[i] to /TOKEN/KEY through ports[i % ports.size()], each head
// with `header_lines` ("Name: value\r\n" each) added. The answers in the
// order of the bodies; an upload whose head was answered with other than
// 100 has that answer, and its body is not sent.
std::vector<HttpResponse> race_uploads(const std::vector<int>& ports, const std::string& token,
                                       const std::string& key, const std::vector<std::string>& bodies,
                                       const std::string& header_lines);

// How a race ended: how many racers were stored and refused, the index of
// the last one stored, and a line for each answer that was neither a 200
// nor a 412 with `refusal`.
struct RaceOutcome {
  int created = 0;
  int refused = 0;
  std::size_t winner = 0;
  std::vector<std::string> unexpected;
};
RaceOutcome tally_race(const std::vector<HttpResponse>& answers, const std::string& refusal);

}  // namespace crateward::testing
