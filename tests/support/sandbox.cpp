/*
 * Gives tests scratch folders, a running sandbox process and ways to launch the lodestow binary.
 * Sandbox starts its program as a BackgroundProcess, learns the port from a file the program
 * writes, and later reads what was received from the record file, or its counts over HTTP.
 * Stopping and starting again changes the process and port but keeps the record and output paths.
 * The run helpers build a ProcessRequest and differ in environment, merged output and steps.
 */
#include "support/sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lodestow::testing {

std::string lodestow_binary() { return LODESTOW_BINARY; }
std::string sandbox_binary() { return SANDBOX_BINARY; }

// Binding to port 0 makes the kernel choose a free port, and getsockname reads the choice back.
// The socket closes before returning so that the caller's program can bind the number.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// mkdtemp replaces the six X in place, so the pattern must be a writable string and holds the real
// name afterwards.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lodestow-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken permissions from the folder, and without them its entries could not be
  // removed. The error_code forms keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as empty; start depends on this while the port file does not
// exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

Sandbox::Sandbox(const std::string& dir, std::vector<std::string> extra_args)
    : dir_(dir), record_path_(dir + "/sandbox-record.jsonl"), output_path_(dir + "/sandbox-output.txt") {
  start(std::move(extra_args));
}

Sandbox::Sandbox(const std::string& dir, NotStarted)
    : dir_(dir), record_path_(dir + "/sandbox-record.jsonl"), output_path_(dir + "/sandbox-output.txt") {}

Sandbox::~Sandbox() { stop(); }

// The running process is stopped first, as it may hold the very port asked for.
void Sandbox::start_on(int port, std::vector<std::string> extra_args) {
  stop();
  start(std::move(extra_args), port);
}

void Sandbox::start(std::vector<std::string> extra_args, int port) {
  // A new file name for every start, so the port left by an earlier process is not taken for the
  // new one's.
  static int serial = 0;
  port_path_ = dir_ + "/sandbox-port-" + std::to_string(++serial);
  std::vector<std::string> args = {sandbox_binary(), "--port", std::to_string(port), "--port-file", port_path_,
                                   "--record", record_path_};
  // Only a separate "--tls-cert" element is recognised; it decides the scheme url() gives.
  tls_ = std::find(extra_args.begin(), extra_args.end(), "--tls-cert") != extra_args.end();
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<BackgroundProcess>(args, output_path_);
  // Waits up to about 5 seconds, 500 tries 10 ms apart. The final newline shows the number is
  // complete: a read that caught "41" of "41233\n" is tried again.
  for (int i = 0; i < 500; ++i) {
    std::string text = read_file(port_path_);
    if (!text.empty() && text.back() == '\n') {
      port_ = std::stoi(text);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the sandbox did not start: " + read_file(output_path_));
}

// Does nothing when no process was started, so the destructor, restart and start_on can call it in
// any state.
void Sandbox::stop() {
  if (process_) process_->stop();
  process_.reset();
}

void Sandbox::restart(std::vector<std::string> extra_args) {
  stop();
  start(std::move(extra_args));
}

// A plain HTTP/1.0 GET over loopback: the test support needs no HTTP library.
nlohmann::json Sandbox::stats() const {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // With HTTP/1.0 and Connection: close the answer ends when the server closes, so reading to
    // the end replaces any parsing of lengths. The status line is not looked at; the text after
    // the blank line must be JSON.
    const std::string request = "GET /sandbox/stats HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  const auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) throw std::runtime_error("no answer from /sandbox/stats: " + answer);
  return nlohmann::json::parse(answer.substr(body + 4));
}

// Reads the file afresh on each call, so lines from before a restart are included. ordered_json
// keeps the fields in the order they were written.
std::vector<nlohmann::ordered_json> Sandbox::record_lines() const {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(read_file(record_path_));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::ordered_json::parse(line));
  }
  return lines;
}

std::vector<nlohmann::ordered_json> Sandbox::batches() const {
  std::vector<nlohmann::ordered_json> out;
  for (auto& line : record_lines()) {
    if (!line.contains("repeat")) out.push_back(std::move(line));
  }
  return out;
}

std::vector<nlohmann::ordered_json> Sandbox::repeats() const {
  std::vector<nlohmann::ordered_json> out;
  for (auto& line : record_lines()) {
    if (line.contains("repeat")) out.push_back(std::move(line));
  }
  return out;
}

// Every item must hold data_key as a string; another JSON type throws.
std::vector<std::string> Sandbox::received_keys(const std::string& data_key) const {
  std::vector<std::string> keys;
  for (const auto& batch : batches()) {
    for (const auto& item : batch["items"]) keys.push_back(item[data_key].get<std::string>());
  }
  return keys;
}

ProcessRequest lodestow_request(const std::vector<std::string>& args, const std::string& input, bool merge_output) {
  ProcessRequest request;
  request.args = {lodestow_binary()};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.input = input;
  request.merge_output = merge_output;
  // Credentials exported in the shell that runs the tests must not answer the prompts under test.
  request.environment = {"LODESTOW_TOKEN", "LODESTOW_TOKEN_FILE", "LODESTOW_USER", "LODESTOW_PASSWORD"};
  return request;
}

ProcessResult run_lodestow(const std::vector<std::string>& args, const std::string& input, bool merge_output) {
  return run_process(lodestow_request(args, input, merge_output));
}

ProcessResult run_lodestow_in(const std::vector<std::string>& environment, const std::vector<std::string>& args,
                              const std::string& input) {
  ProcessRequest request;
  request.args = {lodestow_binary()};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.input = input;
  request.environment = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                         "no_proxy",   "NO_PROXY",   "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  // Changes apply in order, so a proxy variable set by the caller survives the removals listed
  // before it.
  request.environment.insert(request.environment.end(), environment.begin(), environment.end());
  return run_process(request);
}

ProcessResult run_lodestow_with_steps(const std::vector<std::string>& args, std::vector<ProcessStep> steps) {
  ProcessRequest request;
  request.args = {lodestow_binary()};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.merge_output = true;
  request.steps = std::move(steps);
  return run_process(request);
}

// Row i = 100 gives "K0000000100,L-3,2027-02-15": 100 % 97 is 3 and 1 + 100 % 9 is 2. The month
// stays within 1 to 9, which the fixed "0" before it needs. Keys are zero-padded, so text order is
// number order, and `first` lets two files have separate key ranges.
std::string make_csv(std::size_t rows, const std::string& key_column, std::size_t first) {
  std::string csv = key_column + ",batch,expiry\n";
  for (std::size_t i = first; i < first + rows; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "K%010zu", i);
    csv += std::string(key) + ",L-" + std::to_string(i % 97) + ",2027-0" + std::to_string(1 + i % 9) + "-15\n";
  }
  return csv;
}

}  // namespace lodestow::testing
