/*
 * Finds the server's own connections by walking the process's descriptor folder and shuts them
 * down from outside the HTTP library. Each numeric entry is asked for its peer and local address,
 * and the resulting pair of ports goes to a callback that decides whether to act and whether the
 * walk goes on. One caller stops at the first match; the other visits every connection.
 */
#include "connection_drop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

namespace sandbox {
namespace {

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

struct Ports {
    int local = -1;
    int remote = -1;
};

// Only connected sockets have a peer, which rules out the listening socket
// and every descriptor that is not a socket.
bool connection_ports(int fd, Ports& ports) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return false;
    sockaddr_storage local{};
    socklen_t local_size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return false;
    ports = Ports{port_of(local), port_of(peer)};
    return true;
}

// Calls `visit(fd, ports)` for each connected socket until it returns true.
template <typename Visit>
void for_each_connection(Visit visit) {
    std::error_code error;
    // Given an error_code, a folder that cannot be opened yields an empty walk rather than an
    // exception, so drop_connection then returns false.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        int fd = -1;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc{} || end != name.data() + name.size()) continue;
        Ports ports;
        if (connection_ports(fd, ports) && visit(fd, ports)) return;
    }
}

}  // namespace

bool drop_connection(const httplib::Request& req) {
    bool dropped = false;
    for_each_connection([&](int fd, const Ports& ports) {
        if (ports.local != req.local_port || ports.remote != req.remote_port) return false;
        // The descriptor is shut down but not closed: httplib still owns it, and closing it here
        // would let its number be reused under httplib.
        dropped = shutdown(fd, SHUT_RDWR) == 0;
        return true;
    });
    return dropped;
}

void drop_all_connections(int local_port) {
    for_each_connection([&](int fd, const Ports& ports) {
        if (ports.local == local_port) shutdown(fd, SHUT_RDWR);
        // False keeps the walk going, as many clients can share the local port.
        return false;
    });
}

}  // namespace sandbox
