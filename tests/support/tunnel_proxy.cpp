/*
 * Takes each client through serve(): the request head is read, the port parsed from its first line
 * and the credentials checked, then comes either a refusal or a relay loop between two sockets.
 * The constructor sets the expected credentials before the threads start, so serve() reads them
 * without a lock, while the counters shared with the test are atomic. The relay wakes at short
 * intervals to notice that the proxy is stopping.
 */
#include "support/tunnel_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace lodestow::testing {
namespace {

std::string base64(const std::string& text) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
  // but leaves out of its result: "a:b" needs 5 and returns 4.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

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

// MSG_NOSIGNAL: a peer that has gone must not end the test with SIGPIPE.
void send_text(int fd, const std::string& text) { (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// The port of "CONNECT 127.0.0.1:PORT HTTP/1.1"; 0 for any other request line.
int loopback_port_of(const std::string& request_line) {
  const std::string prefix = "CONNECT 127.0.0.1:";
  if (request_line.rfind(prefix, 0) != 0) return 0;
  const auto end = request_line.find(' ', prefix.size());
  try {
    return std::stoi(request_line.substr(prefix.size(), end - prefix.size()));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

TunnelProxy::TunnelProxy(std::string user, std::string password) {
  if (!user.empty() || !password.empty()) expected_authorization_ = "Basic " + base64(user + ":" + password);
  listener_ = listen_on_loopback(port_, "proxy");
  threads_.emplace(listener_, [this](int client) { serve(client); });
}

TunnelProxy::~TunnelProxy() {
  // The threads must end before the listening descriptor they were given is closed.
  threads_.reset();
  close(listener_);
}

bool TunnelProxy::authorised(const std::string& head) const {
  if (expected_authorization_.empty()) return true;
  // The line breaks on both sides make the whole header line match, not a part of a longer value.
  const std::string wanted = "\r\nproxy-authorization: " + lower(expected_authorization_) + "\r\n";
  return lower(head).find(wanted) != std::string::npos;
}

void TunnelProxy::serve(int client) {
  const std::string head = read_head(client);
  const int port = loopback_port_of(head.substr(0, head.find("\r\n")));
  // Checked before the port, so a client without credentials gets 407 whatever host it names.
  if (!authorised(head)) {
    ++refusals_;
    send_text(client,
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    close(client);
    return;
  }
  const int service = port > 0 ? connect_to_loopback(port) : -1;
  if (service < 0) {
    ++refusals_;
    send_text(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(client);
    return;
  }
  // Counted before the reply goes out, so a client that has seen the 200 finds the count already
  // raised.
  ++tunnels_opened_;
  send_text(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  pollfd ends[2] = {{client, POLLIN, 0}, {service, POLLIN, 0}};
  char buffer[16384];
  bool open = true;
  while (open && !threads_->stopping()) {
    if (poll(ends, 2, 100) <= 0) continue;
    for (int from = 0; from < 2 && open; ++from) {
      // A hangup or error also sets revents; the read below then fails or returns 0 and ends the
      // tunnel.
      if (ends[from].revents == 0) continue;
      const ssize_t n = read(ends[from].fd, buffer, sizeof buffer);
      if (n <= 0) {
        open = false;
        break;
      }
      const int to = ends[1 - from].fd;
      // One send may take only part of the bytes: after 10000 of 16384, the next starts at 10000
      // with 6384 left.
      for (ssize_t sent = 0; sent < n && open;) {
        const ssize_t wrote = send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (wrote <= 0) open = false;
        sent += std::max<ssize_t>(wrote, 0);
      }
    }
  }
  close(service);
  close(client);
}

}  // namespace lodestow::testing
