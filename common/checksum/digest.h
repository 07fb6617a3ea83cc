// Streamed message digests; the cryptographic library stays behind this header.
#pragma once

#include <string>

#include "common/base/error.h"
#include "common/base/io.h"

namespace common::checksum {

enum class Digest { MD5, SHA1, SHA256 };

// Reads the stream to its end through a small fixed buffer and gives the digest in
// lower-case hexadecimal; a read error is returned unchanged.
base::Result<std::string> HexDigest(Digest kind, base::Reader& stream);

}  // namespace common::checksum
