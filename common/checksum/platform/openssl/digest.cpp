#include "common/checksum/digest.h"

#include <openssl/evp.h>

#include <memory>

namespace common::checksum {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

const EVP_MD* algorithm(Digest kind) {
  // Fetched once: the provider's implementation, with its accelerated code paths.
  static EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  switch (kind) {
    case Digest::MD5:
      return md5;
    case Digest::SHA1:
      return sha1;
    case Digest::SHA256:
      return sha256;
  }
  return nullptr;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

base::Result<std::string> HexDigest(Digest kind, base::Reader& stream) {
  const EVP_MD* md = algorithm(kind);
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (md == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
    return std::unexpected(base::Error::New("digest unavailable"));
  }
  auto buf = std::make_unique<char[]>(kBufferSize);
  for (;;) {
    auto n = stream.Read(buf.get(), kBufferSize);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), *n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

}  // namespace common::checksum
