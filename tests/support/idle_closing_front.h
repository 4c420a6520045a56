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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  void accept_connections();
  void serve(int client);

  int service_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_{0};
  std::atomic<int> passed_on_{0};
  std::mutex lock_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace lodestow::testing
