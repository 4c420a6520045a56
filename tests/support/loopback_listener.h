#pragma once
// What the test servers of this folder share: a listening socket on
// 127.0.0.1 at a port the system chooses (so tests run side by side), a
// connection to a loopback port, and, for the servers that serve each
// connection on a thread of its own, the loop that accepts them.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lodestow::testing {

// The listening socket; port gets its port. Throws std::runtime_error
// ("the test <what> cannot listen") when it cannot be had.
int listen_on_loopback(int& port, const char* what);

// A connection to port of 127.0.0.1; -1 when none can be made.
int connect_to_loopback(int port);

// Accepts connections on listener and runs serve(client) for each on a
// thread of its own until stop(): then it accepts no more and waits for
// every connection's thread, which must end soon after stopping() turns
// true. The listener stays its owner's to close.
class ConnectionThreads {
 public:
  ConnectionThreads(int listener, std::function<void(int client)> serve);
  ~ConnectionThreads() { stop(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void stop();
  bool stopping() const { return stopping_; }

 private:
  void accept_connections();

  int listener_;
  std::function<void(int)> serve_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace lodestow::testing
