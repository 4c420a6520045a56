#include "support/idle_closing_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace lodestow::testing {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Reads into pending until it holds at least want bytes (or the peer stops).
bool read_until(int fd, std::string& pending, std::size_t want) {
  char buffer[65536];
  while (pending.size() < want) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 30000) <= 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The end of a message head in pending (past "\r\n\r\n"), reading more as needed; 0: none came.
std::size_t read_head(int fd, std::string& pending) {
  for (;;) {
    const auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) return end + 4;
    if (pending.size() > 65536 || !read_until(fd, pending, pending.size() + 1)) return 0;
  }
}

std::size_t content_length(const std::string& head) {
  const std::string lowered = lower(head);
  const auto at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  try {
    return static_cast<std::size_t>(std::stoul(head.substr(at + 17)));
  } catch (const std::exception&) {
    return 0;
  }
}

bool send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t wrote = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// One request passed on over a connection of its own; the whole answer, or
// empty when the service did not give one.
std::string pass_on(int port, const std::string& request) {
  const int service = connect_to_loopback(port);
  if (service < 0) return {};
  std::string answer;
  if (send_all(service, request)) {
    const std::size_t head_end = read_head(service, answer);
    if (head_end == 0 || !read_until(service, answer, head_end + content_length(answer.substr(0, head_end)))) {
      answer.clear();
    }
  }
  close(service);
  return answer;
}

// A close with unread bytes resets the connection (no orderly end): the
// client's further sends fail.
void reset(int fd) {
  linger abort_now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  close(fd);
}

}  // namespace

IdleClosingFront::IdleClosingFront(int service_port) : service_port_(service_port) {
  listener_ = listen_on_loopback(port_, "front");
  threads_.emplace(listener_, [this](int client) { serve(client); });
}

IdleClosingFront::~IdleClosingFront() {
  threads_.reset();
  close(listener_);
}

void IdleClosingFront::serve(int client) {
  std::string pending;
  for (int request = 0; !threads_->stopping(); ++request) {
    const std::size_t head_end = read_head(client, pending);
    if (head_end == 0) break;
    if (request > 0) {
      ++closed_;
      reset(client);
      return;
    }
    const std::size_t whole = head_end + content_length(pending.substr(0, head_end));
    if (!read_until(client, pending, whole)) break;
    const std::string answer = pass_on(service_port_, pending.substr(0, whole));
    pending.erase(0, whole);
    if (answer.empty() || !send_all(client, answer)) break;
    ++passed_on_;
  }
  close(client);
}

}  // namespace lodestow::testing
