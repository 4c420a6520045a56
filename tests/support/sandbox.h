#pragma once
// Test fixtures: a scratch folder, file helpers, and a real lodestow-sandbox
// listening on 127.0.0.1 with an ephemeral port.
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace lodestow::testing {

inline constexpr const char* sandbox_email = "demo@corvane.example";
inline constexpr const char* sandbox_password = "demo-password";
inline constexpr const char* sandbox_token = "sandbox-uat-token-0001";

std::string lodestow_binary();
std::string sandbox_binary();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// A loopback port that nothing listens on while the test runs.
int unused_port();

class Sandbox {
 public:
  // extra_args: further sandbox options (faults, --no-idempotency, ...).
  // The record file lives in dir and is kept across restarts.
  Sandbox(const std::string& dir, std::vector<std::string> extra_args = {});
  // Not started: start_on() starts it.
  struct NotStarted {};
  Sandbox(const std::string& dir, NotStarted);
  ~Sandbox();

  // https:// when started with --tls-cert.
  std::string url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& record_path() const { return record_path_; }
  const std::string& output_path() const { return output_path_; }

  // Applied batches, in order (lines without "repeat").
  std::vector<nlohmann::ordered_json> batches() const;
  // Repeats the sandbox dropped because of their Idempotency-Key.
  std::vector<nlohmann::ordered_json> repeats() const;
  // Every key value of every applied batch, in order.
  std::vector<std::string> received_keys(const std::string& data_key = "extended_id") const;

  // The sandbox's own counts (GET /sandbox/stats): applied_batches,
  // applied_items, dropped_repeats, peak_in_flight.
  nlohmann::json stats() const;

  void stop();
  // Starts again on a new port with other options; the record file is kept.
  void restart(std::vector<std::string> extra_args = {});
  // Starts (again) on the given port, for a client that keeps its address
  // across an outage.
  void start_on(int port, std::vector<std::string> extra_args = {});

 private:
  void start(std::vector<std::string> extra_args, int port = 0);
  std::vector<nlohmann::ordered_json> record_lines() const;

  std::string dir_;
  std::string record_path_;
  std::string output_path_;
  std::string port_path_;
  int port_ = 0;
  bool tls_ = false;
  std::unique_ptr<BackgroundProcess> process_;
};

// Runs lodestow with args (the binary is put in front) and standard input.
ProcessResult run_lodestow(const std::vector<std::string>& args, const std::string& input = {},
                           bool merge_output = true);

// The request run_lodestow makes, for a test to adjust (environment,
// limits, closed descriptors) before run_process. Its environment removes
// the LODESTOW_* credential variables; add changes after them.
ProcessRequest lodestow_request(const std::vector<std::string>& args, const std::string& input = {},
                                bool merge_output = true);
// As run_lodestow, standard error kept apart, with changes to the environment
// ("NAME=value" sets, "NAME" removes) on top of the variables that reach the
// network (proxies, CA bundles), which are removed first.
ProcessResult run_lodestow_in(const std::vector<std::string>& environment, const std::vector<std::string>& args,
                              const std::string& input = {});
// Runs lodestow with args, acting on its output as it comes (see ProcessStep).
ProcessResult run_lodestow_with_steps(const std::vector<std::string>& args, std::vector<ProcessStep> steps);

// A CSV file of n rows: extended_id,batch,expiry with keys K0000000000 ... .
std::string make_csv(std::size_t rows, const std::string& key_column = "extended_id",
                     std::size_t first = 0);

}  // namespace lodestow::testing
