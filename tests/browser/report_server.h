// Where the test page posts its records: a loopback HTTP server on an ephemeral port.
// POST /step carries one check's record (a JSON object naming its "check"); POST /done
// says the page has finished.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

namespace zerav::testing {

class ReportServer {
 public:
  /// Throws std::runtime_error when no port can be bound.
  ReportServer();
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  int port() const;
  /// Waits until the page has posted /done; false when `timeout` passed first.
  bool wait_done(std::chrono::milliseconds timeout) const;
  /// The records in arrival order; a body that is not a JSON object is kept as
  /// {"check": "?", "unreadable": BODY}.
  std::vector<nlohmann::json> records() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zerav::testing
