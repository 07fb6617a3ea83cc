/*
 * Implements Hasher and HexDigest on OpenSSL's EVP digests. Each Hasher owns one EVP context in
 * its State. The constructor initialises that context for the chosen algorithm, Update feeds bytes
 * and HexFinal finishes the digest once. HexDigest drives a fresh Hasher over a stream through a
 * 64 KiB heap buffer.
 */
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

struct Hasher::State {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx;
  // False when the algorithm, the context or the init failed, and again after HexFinal. While
  // false, Update drops its data and HexFinal returns an error.
  bool ready = false;
};

Hasher::Hasher(Digest kind) : state_(std::make_unique<State>()) {
  const EVP_MD* md = algorithm(kind);
  state_->ctx.reset(EVP_MD_CTX_new());
  state_->ready =
      md != nullptr && state_->ctx && EVP_DigestInit_ex2(state_->ctx.get(), md, nullptr) == 1;
}

Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
  if (state_->ready) EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

base::Result<std::string> Hasher::HexFinal() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!state_->ready || EVP_DigestFinal_ex(state_->ctx.get(), out, &len) != 1) {
    state_->ready = false;
    return std::unexpected(base::Error::New("digest unavailable"));
  }
  state_->ready = false;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // Two digits per byte, high nibble first; for example 0x9c becomes "9c".
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

base::Result<std::string> HexDigest(Digest kind, base::Reader& stream) {
  Hasher hasher(kind);
  // The buffer lives on the heap to keep 64 KiB off the stack.
  auto buf = std::make_unique<char[]>(kBufferSize);
  for (;;) {
    auto n = stream.Read(buf.get(), kBufferSize);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes marks the end of the stream.
    if (*n == 0) break;
    hasher.Update(std::string_view(buf.get(), *n));
  }
  return hasher.HexFinal();
}

}  // namespace common::checksum
