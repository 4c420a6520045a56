#include "service/trusted_ca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

namespace lodestow {

TrustedCa trusted_ca(const std::optional<std::string>& cacert_option) {
  if (cacert_option) return {*cacert_option, "--cacert"};
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return {value, name};
  }
  return {};
}

std::string unreadable_ca_reason(const TrustedCa& ca) {
  if (ca.source.empty()) return {};
  auto refuse = [&](const char* why) {
    return fmt::format("Usage error: cannot read the CA bundle \"{}\" given by {}: {}.", ca.file, ca.source, why);
  };
  if (ca.file.empty()) return refuse("no file named");
  int fd = ::open(ca.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse(std::strerror(errno));
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular ? std::string() : refuse("not a regular file");
}

}  // namespace lodestow
