// The package manifest "orvik-package/1": its complete validation against
// the SHA-256 a consumer learned elsewhere.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "frontend/image/package_index.h"

namespace orvik {

struct CloudManifest {
  Json::Value document;         // a copy of the validated manifest
  std::string canonical_text;   // its canonical text
  std::string sha256;           // SHA-256 of the canonical text (the expected digest)
  std::string guest_arch;       // requirements.guest_arch
  std::vector<CloudIndexReference> index_references;  // asset order, then page order
};

// Validates the manifest completely; the first failure throws Error
// PACKAGE_INVALID (or the network section's own error) with its message.
CloudManifest cloud_validate_manifest(const Json::Value& manifest, const std::string& expected_sha256);

}  // namespace orvik
