/*
 * Gives test servers their loopback TCP sockets and a thread for each connection they accept. A
 * server gets a listener first and hands it to ConnectionThreads, whose acceptor thread polls it
 * and starts the serving threads. The stopping flag ends that loop, and stop() then waits for the
 * threads.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace lodestow::testing {

int listen_on_loopback(int& port, const char* what) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0, left by the zeroed address, lets the system choose; getsockname then writes the chosen
  // port back into address.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) close(listener);
    throw std::runtime_error(std::string("the test ") + what + " cannot listen");
  }
  port = ntohs(address.sin_port);
  return listener;
}

int connect_to_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The acceptor thread starts here, so acceptor_ must stay the last member declared: the loop uses
// the others at once.
ConnectionThreads::ConnectionThreads(int listener, std::function<void(int client)> serve)
    : listener_(listener), serve_(std::move(serve)), acceptor_([this] { accept_connections(); }) {}

void ConnectionThreads::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // With the acceptor joined nothing appends to connections_ any more, so it is walked without
  // lock_.
  for (std::thread& connection : connections_) {
    if (connection.joinable()) connection.join();
  }
}

void ConnectionThreads::accept_connections() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    // The 100 ms limit lets the loop see stopping_ even when no client comes.
    if (poll(&ready, 1, 100) <= 0) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard guard(lock_);
    connections_.emplace_back([this, client] { serve_(client); });
  }
}

}  // namespace lodestow::testing
