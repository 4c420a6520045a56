#pragma once
// A stand-in HTTP proxy on 127.0.0.1 that forwards nothing: it notes the
// first line of every request it gets ("CONNECT host:port HTTP/1.1",
// "POST http://... HTTP/1.1") and answers 403. A test points the proxy
// variables at it to see which requests would have gone through a proxy.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lodestow::testing {

class RefusingProxy {
 public:
  RefusingProxy();
  ~RefusingProxy();
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_lines() const;

 private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<std::string> request_lines_;
  std::thread thread_;
};

}  // namespace lodestow::testing
