#pragma once
// Running the real binaries from a benchmark: a program started with its
// output in a file, and the sandbox on a free loopback port.
#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

std::string read_file(const std::string& path);

// Starts a program with standard input from /dev/null and its standard
// output and error into output_path.
pid_t spawn(const std::vector<std::string>& args, const std::string& output_path);

// lodestow-sandbox with extra_args, stopped when this goes; its request log
// goes to output_path().
class SandboxProcess {
 public:
  SandboxProcess(const std::string& sandbox_binary, const std::string& scratch, int serial,
                 const std::vector<std::string>& extra_args);
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;
  const std::string& url() const { return url_; }
  const std::string& output_path() const { return output_path_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string output_path_;
};

}  // namespace bench
