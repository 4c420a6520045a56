#include "upload/idempotency_key.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace lodestow {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

void add(EVP_MD_CTX* context, const void* bytes, std::size_t size) {
  if (EVP_DigestUpdate(context, bytes, size) != 1) throw std::runtime_error("SHA-256 failed");
}

// The digests as little-endian bytes, a block at a time, so that a batch
// costs a few calls and no allocation.
void add_digests(EVP_MD_CTX* context, std::span<const std::uint64_t> digests) {
  unsigned char block[512];
  std::size_t used = 0;
  for (std::uint64_t digest : digests) {
    for (int i = 0; i < 8; ++i) block[used++] = static_cast<unsigned char>(digest >> (8 * i));
    if (used == sizeof block) {
      add(context, block, used);
      used = 0;
    }
  }
  if (used > 0) add(context, block, used);
}

}  // namespace

std::string idempotency_key(const LogEpoch& epoch, std::span<const std::uint64_t> logged_digests,
                            std::string_view request_body) {
  const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  add(context.get(), epoch.data(), epoch.size());
  add_digests(context.get(), logged_digests);
  add(context.get(), request_body.data(), request_body.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace lodestow
