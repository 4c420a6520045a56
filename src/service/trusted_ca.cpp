#include "service/trusted_ca.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/core.h>

namespace lodestow {
namespace {

// Far beyond any real bundle (the system's holds a few hundred kilobytes).
constexpr off_t max_bundle_bytes = off_t{64} << 20;

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// Whole PEM certificates in text; what a TLS library trusts from the file.
int certificate_count(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!in) return 0;
  int count = 0;
  while (X509* certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    X509_free(certificate);
    ++count;
  }
  ERR_clear_error();  // the read that found no more certificates leaves an error behind
  return count;
}

bool read_whole(int fd, std::size_t size, std::string& text) {
  text.resize(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd, text.data() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

TrustedCa trusted_ca(const std::optional<std::string>& cacert_option) {
  if (cacert_option) return {*cacert_option, "--cacert"};
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return {value, name};
  }
  return {};
}

std::string trust_description(const TrustedCa& ca) {
  if (ca.source.empty()) return "Trusting the system's CA certificates";
  return fmt::format("Trusting the CA certificates in {} (given by {})", ca.file, ca.source);
}

// A file that is not a bundle of CA certificates (a CSV or a key given by
// mistake) would only show later as "the service's certificate was refused",
// which points at the service instead of the option.
std::string unreadable_ca_reason(const TrustedCa& ca) {
  if (ca.source.empty()) return {};
  auto refuse = [&](const char* why) {
    return fmt::format("Usage error: cannot read the CA bundle \"{}\" given by {}: {}.", ca.file, ca.source, why);
  };
  if (ca.file.empty()) return refuse("no file named");
  int fd = ::open(ca.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse(std::strerror(errno));
  Closer closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  if (info.st_size > max_bundle_bytes) return refuse("larger than 64 MiB, so not a CA bundle");
  std::string text;
  errno = 0;
  if (!read_whole(fd, static_cast<std::size_t>(info.st_size), text)) return refuse(std::strerror(errno ? errno : EIO));
  if (text.find("-----BEGIN ") == std::string::npos) {
    return fmt::format("Usage error: the CA bundle \"{}\" given by {} is not a PEM file of CA certificates.", ca.file,
                       ca.source);
  }
  if (certificate_count(text) == 0) {
    return fmt::format("Usage error: the CA bundle \"{}\" given by {} holds no certificate.", ca.file, ca.source);
  }
  return {};
}

}  // namespace lodestow
