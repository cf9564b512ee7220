/*
 * Holds several uploads at the same point of the protocol, then releases their bodies together and
 * sorts the answers. One thread sends the heads and reads the first answers in turn; only uploads
 * answered with 100 get a sender thread. The answers keep the order of the bodies, which lets the
 * tally name a racer by index.
 */
#include "racing_uploads.h"

#include <memory>
#include <thread>

namespace crateward::testing {

std::vector<HttpResponse> race_uploads(const std::vector<int>& ports, const std::string& token,
                                       const std::string& key, const std::vector<std::string>& bodies,
                                       const std::string& header_lines) {
  std::vector<std::unique_ptr<HttpConnection>> connections;
  std::vector<HttpResponse> answers(bodies.size());
  std::vector<bool> continued(bodies.size(), false);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // `ports` must not be empty; with two ports, bodies 0, 1 and 2 go to ports 0, 1 and 0.
    connections.push_back(std::make_unique<HttpConnection>(ports[i % ports.size()]));
    connections[i]->send_raw("PUT /" + token + "/" + key + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(bodies[i].size()) + "\r\n" + header_lines +
                             "Expect: 100-continue\r\n\r\n");
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    answers[i] = connections[i]->read_response(false, true);
    continued[i] = answers[i].status == 100;
  }
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (!continued[i]) continue;
    // `i` is copied because the loop moves on; each thread uses only its own connection and
    // answer, so no lock is needed.
    senders.emplace_back([&, i] {
      connections[i]->send_raw(bodies[i]);
      answers[i] = connections[i]->read_response();
    });
  }
  for (std::thread& sender : senders) sender.join();
  return answers;
}

RaceOutcome tally_race(const std::vector<HttpResponse>& answers, const std::string& refusal) {
  RaceOutcome outcome;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].status == 200) {
      ++outcome.created;
      // Stays 0 when nothing was stored, so read it only if `created` is above 0.
      outcome.winner = i;
    } else if (answers[i].status == 412 && answers[i].body == refusal) {
      ++outcome.refused;
    } else {
      outcome.unexpected.push_back(std::to_string(i) + ": " + std::to_string(answers[i].status) + " " +
                                   answers[i].body);
    }
  }
  return outcome;
}

}  // namespace crateward::testing
