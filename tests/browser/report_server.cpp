/*
 * Runs an HTTP server on a thread of its own and passes what is posted to it on to the test's
 * thread. The handlers add records and set a flag under one mutex, which the waiting and reading
 * methods take too. The port is bound before the thread starts, so a constructed server can name
 * its port at once.
 */
#include "tests/browser/report_server.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zerav::testing {

struct ReportServer::State {
  httplib::Server server;
  std::thread thread;
  int port = -1;
  // Lets the destructor's wait end even when the accept loop has already returned.
  std::atomic<bool> listen_returned{false};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<nlohmann::json> records;
  bool done = false;

  void add_record(const std::string& body) {
    nlohmann::json record = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    // A failed parse gives a discarded value, which is no object either, so bad JSON and a bare
    // `[1]` both land here.
    if (!record.is_object()) record = {{"check", "?"}, {"unreadable", body}};
    std::lock_guard lock(mutex);
    records.push_back(std::move(record));
  }

  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
};

ReportServer::ReportServer() : state_(std::make_unique<State>()) {
  State* state = state_.get();
  state->server.Post("/step", [state](const httplib::Request& req, httplib::Response&) { state->add_record(req.body); });
  state->server.Post("/done", [state](const httplib::Request&, httplib::Response&) { state->finish(); });
  state->port = state->server.bind_to_any_port("127.0.0.1");
  if (state->port < 0) throw std::runtime_error("report server: cannot bind a loopback port");
  state->thread = std::thread([state] {
    state->server.listen_after_bind();
    state->listen_returned = true;
  });
}

ReportServer::~ReportServer() {
  // stop() does nothing until the accept loop runs, so wait for it to have started.
  while (!state_->server.is_running() && !state_->listen_returned) std::this_thread::yield();
  state_->server.stop();
  state_->thread.join();
}

int ReportServer::port() const { return state_->port; }

bool ReportServer::wait_done(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before sleeping, so a /done that came earlier is not missed.
  return state_->changed.wait_for(lock, timeout, [this] { return state_->done; });
}

std::vector<nlohmann::json> ReportServer::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

}  // namespace zerav::testing
