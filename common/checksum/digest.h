// Streamed message digests; the cryptographic library stays behind this header.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/io.h"

namespace common::checksum {

enum class Digest { MD5, SHA1, SHA256 };

// A digest fed piece by piece, for data that is checked while it passes by (a download is
// hashed as it is written). Used by one task at a time.
class Hasher {
 public:
  explicit Hasher(Digest kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far, in lower-case hexadecimal; ends the hasher.
  base::Result<std::string> HexFinal();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads the stream to its end through a small fixed buffer and gives the digest in
// lower-case hexadecimal; a read error is returned unchanged.
base::Result<std::string> HexDigest(Digest kind, base::Reader& stream);

}  // namespace common::checksum
