#pragma once
// A file in a folder of its own that each fuzz input is written to, for the
// code under test that reads from a path. The folder is made once per
// process under $TMPDIR (or /tmp) and removed when the process exits
// normally; a crash leaves it behind for the caller's temporary folder to
// take away.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

class ScratchFile {
 public:
  explicit ScratchFile(std::string_view file_name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lodestow-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    folder_ = pattern;
    path_ = folder_ + "/" + std::string(file_name);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }

  const std::string& path() const { return path_; }

  // Replaces the file's content with bytes.
  void write(std::string_view bytes) const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) std::abort();
      done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
  }

 private:
  std::string folder_;
  std::string path_;
};

// Ends the run on a broken rule. The message goes through the sanitizers'
// report channel, because the target's own stderr is closed when libFuzzer
// runs with -close_fd_mask=2; abort() then makes libFuzzer save the input.
[[noreturn]] inline void broken(const char* rule) {
  std::string summary = std::string("broken invariant: ") + rule;
  __sanitizer_report_error_summary(summary.c_str());
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::fuzz::broken(#condition " at " __FILE__ ":" FUZZ_LINE_STRING(__LINE__)); \
  } while (0)
#define FUZZ_LINE_STRING(line) FUZZ_LINE_STRING2(line)
#define FUZZ_LINE_STRING2(line) #line
