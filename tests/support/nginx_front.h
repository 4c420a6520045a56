#pragma once
// A real nginx in front of a service, the way a company runs one: started
// as a child process (one process, no daemon, no system service) on a free
// port of 127.0.0.1 with a configuration written to a scratch folder, so it
// works as root and as any other user. Tests that need it skip, saying why,
// when nginx is not installed.
#include <memory>
#include <string>

#include "support/process.h"

namespace lodestow::testing {

struct NginxSettings {
  std::string certificate;  // PEM; with key, the front speaks TLS
  std::string key;
  bool http2 = false;  // offered over TLS (ALPN)
  std::string http_directives;    // inside http { }, before the server
  std::string server_directives;  // inside server { } (locations, limits, ...)
};

class NginxFront {
 public:
  // The nginx program, or empty when it is not installed.
  static std::string binary();

  // dir: a folder of the test's own; the configuration, logs and nginx's
  // temporary files go into dir/nginx. Throws when nginx does not start.
  NginxFront(const std::string& dir, const NginxSettings& settings);
  ~NginxFront();
  NginxFront(const NginxFront&) = delete;
  NginxFront& operator=(const NginxFront&) = delete;

  int port() const { return port_; }
  // https:// when it speaks TLS.
  std::string url() const;
  // "http://127.0.0.1:PORT" of a sandbox, for proxy_pass.
  static std::string upstream(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  // nginx's own error log, for a failing test's message.
  std::string error_log() const;
  // Every request nginx took, a line each (its "combined" format: the
  // request line with its protocol, the status).
  std::string access_log() const;

 private:
  std::string prefix_;
  int port_ = 0;
  bool tls_ = false;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace lodestow::testing
