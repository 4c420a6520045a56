#pragma once
// A plain HTTP/1.1 front on 127.0.0.1 that passes requests on to a service
// on another loopback port, and closes kept-alive connections the way a
// front server does when its keep-alive time-out ends just as the client
// reuses the connection: the first request of each connection is passed on;
// a later one is met, right after its head, by a reset of the connection,
// with no byte of an answer and before the service saw anything of it.
// Each connection has a thread of its own; all stop when the front is
// destroyed.
#include <atomic>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace lodestow::testing {

class IdleClosingFront {
 public:
  // service_port: where requests are passed on to.
  explicit IdleClosingFront(int service_port);
  ~IdleClosingFront();
  IdleClosingFront(const IdleClosingFront&) = delete;
  IdleClosingFront& operator=(const IdleClosingFront&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests met by a closed connection, and requests passed on.
  int closed() const { return closed_; }
  int passed_on() const { return passed_on_; }

 private:
  void serve(int client);

  int service_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> closed_{0};
  std::atomic<int> passed_on_{0};
  std::optional<ConnectionThreads> threads_;  // last: stopped before the rest goes
};

}  // namespace lodestow::testing
