// lodestow-sandbox: a local stand-in for the Corvane service, so Lodestow can
// be exercised end to end (including failures the real service rarely shows)
// without an account or a network.

#include <fmt/core.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "connection_drop.h"
#include "port_file.h"
#include "routes.h"
#include "sandbox_options.h"
#include "sandbox_state.h"
#include "signal_stopper.h"

namespace {

constexpr const char* listen_host = "127.0.0.1";

void configure(httplib::Server& server) {
    // Large CSV files arrive as batches of many megabytes.
    server.set_payload_max_length(std::size_t{512} * 1024 * 1024);
    // One client connection is meant to carry a whole run.
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(15);
    server.set_read_timeout(60);
    server.set_tcp_nodelay(true);
    // httplib's default also sets SO_REUSEPORT, which would let a second
    // sandbox share a port that is in use and split the traffic; a test must
    // get a clear failure instead. SO_REUSEADDR still allows a quick restart.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

// Plain HTTP, or HTTPS through httplib's OpenSSL server when a certificate
// and key are given.
std::unique_ptr<httplib::Server> make_server(const sandbox::SandboxOptions& options) {
    if (options.tls_cert.empty()) return std::make_unique<httplib::Server>();
    auto server =
        std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
    if (!server->is_valid()) {
        throw std::runtime_error(fmt::format("cannot serve HTTPS with the certificate {} and the key {}",
                                             options.tls_cert, options.tls_key));
    }
    return server;
}

int fail(const std::string& message) {
    fmt::print(stderr, "lodestow-sandbox: {}\n", message);
    std::fflush(stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto outcome = sandbox::parse_sandbox_options(argc, argv);
    if (!outcome.options) return outcome.exit_status;
    const sandbox::SandboxOptions& options = *outcome.options;

    // A client that hangs up mid-answer must not kill the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<sandbox::SandboxState> state;
    try {
        state = std::make_unique<sandbox::SandboxState>(options);
    } catch (const std::runtime_error& e) {
        return fail(e.what());
    }

    std::unique_ptr<httplib::Server> served_by;
    try {
        served_by = make_server(options);
    } catch (const std::runtime_error& e) {
        return fail(e.what());
    }
    httplib::Server& server = *served_by;
    configure(server);
    sandbox::install_routes(server, *state);
    // Written once bound, before the accept loop, which is the earliest the
    // stopper acts; the atomic keeps the hand-over between threads defined.
    std::atomic<int> bound_port{0};
    sandbox::SignalStopper stopper(server, [&bound_port] {
        sandbox::drop_all_connections(bound_port.load());
    });

    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(listen_host);
    } else if (!server.bind_to_port(listen_host, port)) {
        port = -1;
    }
    if (port <= 0) return fail(fmt::format("cannot listen on {}:{}", listen_host, options.port));

    bound_port.store(port);

    fmt::print("listening on {}:{}\n", listen_host, port);
    std::fflush(stdout);
    if (!options.port_file.empty()) {
        try {
            sandbox::write_port_file(options.port_file, port);
        } catch (const std::runtime_error& e) {
            return fail(e.what());
        }
    }

    const bool served = server.listen_after_bind();
    if (stopper.received() != 0) {
        fmt::print(stderr, "lodestow-sandbox: stopped by signal {}\n", stopper.received());
        return 0;
    }
    return served ? 0 : fail("the server stopped unexpectedly");
}
