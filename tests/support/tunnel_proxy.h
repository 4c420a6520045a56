#pragma once
// A CONNECT proxy on 127.0.0.1 for the tests: it opens a tunnel to a port of
// 127.0.0.1 (any other host is refused with 403) and passes the bytes both
// ways until either side closes. Made with credentials, it answers 407 to a
// CONNECT without the matching Proxy-Authorization (Basic), as a proxy
// does when its password is missing or wrong. Each connection has a thread
// of its own; all stop when the proxy is destroyed.
#include <atomic>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace lodestow::testing {

class TunnelProxy {
 public:
  explicit TunnelProxy(std::string user = {}, std::string password = {});
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", without the credentials.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int tunnels_opened() const { return tunnels_opened_; }
  int refusals() const { return refusals_; }

 private:
  void serve(int client);
  bool authorised(const std::string& head) const;

  std::string expected_authorization_;  // empty: none asked for
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> tunnels_opened_{0};
  std::atomic<int> refusals_{0};
  std::optional<ConnectionThreads> threads_;  // last: stopped before the rest goes
};

}  // namespace lodestow::testing
