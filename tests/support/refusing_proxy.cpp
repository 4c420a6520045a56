/*
 * Accepts loopback connections on a background thread, one at a time, keeps the first line of each
 * request head and answers 403. The constructor opens the listener before the thread that polls
 * it, and the destructor joins that thread before closing it. lock_ guards the lines, which tests
 * read while the thread still adds to them.
 */
#include "support/refusing_proxy.h"
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace lodestow::testing {
namespace {

// Reads until the end of the request head (or the peer stops sending).
std::string read_head(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

}  // namespace

RefusingProxy::RefusingProxy() {
  listener_ = listen_on_loopback(port_, "proxy");
  thread_ = std::thread([this] { serve(); });
}

RefusingProxy::~RefusingProxy() {
  stopping_ = true;
  thread_.join();
  close(listener_);
}

std::vector<std::string> RefusingProxy::request_lines() const {
  std::lock_guard guard(lock_);
  return request_lines_;
}

void RefusingProxy::serve() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    // The 100 ms limit bounds how long an idle thread takes to notice stopping_.
    if (poll(&ready, 1, 100) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head = read_head(fd);
    {
      // Stored before the answer goes out, so a client that has its 403 finds its line recorded.
      std::lock_guard guard(lock_);
      request_lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    static const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(fd, refusal.data(), refusal.size());
    close(fd);
  }
}

}  // namespace lodestow::testing
