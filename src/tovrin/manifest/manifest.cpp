/*
 * Decodes a manifest file into a fresh record with the hooked deserializer, returning the record
 * and the error together.
 */
#include "src/tovrin/manifest/manifest.h"

namespace tovrin::manifest {

std::pair<PackageManifest, Error> readManifestFile(const std::string& path) {
  PackageManifest m;
  Error err = getDeserializer()->ReadFile(&m, path);
  return {std::move(m), std::move(err)};
}

}  // namespace tovrin::manifest
