/*
 * Runs a real nginx on a loopback port for a test, with its configuration, logs and temporary
 * files under one directory. The constructor writes the configuration, starts the process and
 * returns only once the port accepts a connection; if that never happens it throws with nginx's
 * own output. The log readers take the files from that same directory, and the destructor stops
 * the process.
 */
#include "support/nginx_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

// Probes by making a real connection and closing it at once, without sending a byte.
bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

std::string configuration(const std::string& prefix, int port, const NginxSettings& settings) {
  const bool tls = !settings.certificate.empty();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  if (tls) listen += " ssl";
  if (tls && settings.http2) listen += " http2";
  std::string conf;
  // One process: stopping it stops everything, and no user is switched to.
  conf += "daemon off;\nmaster_process off;\n";
  conf += "pid " + prefix + "/nginx.pid;\n";
  conf += "error_log " + prefix + "/error.log info;\n";
  conf += "events { worker_connections 512; }\n";
  conf += "http {\n";
  conf += "  access_log " + prefix + "/access.log;\n";
  // nginx creates these directories when it starts, by default in places set when it was built,
  // which a test's user may be unable to write.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += "  " + std::string(kind) + "_temp_path " + prefix + "/" + kind + ";\n";
  }
  conf += settings.http_directives + "\n";
  conf += "  server {\n    listen " + listen + ";\n";
  if (tls) {
    conf += "    ssl_certificate " + settings.certificate + ";\n";
    conf += "    ssl_certificate_key " + settings.key + ";\n";
  }
  // The caller's directives go in as they are, so each must bring its own semicolons and braces.
  conf += settings.server_directives + "\n  }\n}\n";
  return conf;
}

}  // namespace

std::string NginxFront::binary() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (access(path, X_OK) == 0) return path;
  }
  // Empty means no nginx was found; the constructor turns that into an exception.
  return {};
}

NginxFront::NginxFront(const std::string& dir, const NginxSettings& settings)
    : prefix_(dir + "/nginx"), tls_(!settings.certificate.empty()) {
  const std::string program = binary();
  if (program.empty()) throw std::runtime_error("nginx is not installed");
  std::filesystem::create_directories(prefix_);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The port is only picked here and nginx binds it later, so each attempt picks again and
    // rewrites the configuration to match.
    port_ = unused_port();
    write_file(prefix_ + "/nginx.conf", configuration(prefix_, port_, settings));
    // -e: the error log before the configuration is read (else /var/log/nginx).
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{program, "-e", prefix_ + "/error.log", "-p", prefix_ + "/", "-c",
                                 prefix_ + "/nginx.conf"},
        prefix_ + "/output.txt");
    // 200 waits of 25 ms give nginx about 5 seconds per attempt, so five failed attempts take
    // about 25 seconds.
    for (int wait = 0; wait < 200; ++wait) {
      if (accepts_connections(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    process_->stop();  // the port was taken meanwhile, or nginx refused the configuration
  }
  throw std::runtime_error("nginx did not start: " + read_file(prefix_ + "/output.txt") + error_log());
}

NginxFront::~NginxFront() {
  if (process_) process_->stop();
}

std::string NginxFront::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Empty when the file does not exist, so the constructor can call it even if nginx never got as
// far as logging.
std::string NginxFront::error_log() const {
  return file_exists(prefix_ + "/error.log") ? read_file(prefix_ + "/error.log") : std::string();
}

}  // namespace lodestow::testing

namespace lodestow::testing {

std::string NginxFront::access_log() const {
  return file_exists(prefix_ + "/access.log") ? read_file(prefix_ + "/access.log") : std::string();
}

}  // namespace lodestow::testing
