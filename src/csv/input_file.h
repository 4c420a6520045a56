#pragma once
// The CSV file as the command line opened it: an open descriptor and the
// path as the operator wrote it. The run reads it through CsvReader.
#include <string>
#include <string_view>

namespace lodestow {

class InputFile {
 public:
  // Opens path for reading; on failure error holds the system's reason, or
  // not_regular_file for anything but a folder or a regular file: the run
  // reads the file twice (checked, then posted), which a pipe or a device
  // cannot give, and opening a FIFO must not wait for a writer.
  static InputFile open(const std::string& path, std::string& error);
  static constexpr std::string_view not_regular_file = "not a regular file";

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int descriptor() const { return fd_; }
  const std::string& name() const { return name_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  InputFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

}  // namespace lodestow
