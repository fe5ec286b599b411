/*
 * Builds the records that tell which program is running. product_identity gathers the build
 * constants, the source digest and the path of the executable; version_record starts from that
 * record and adds the build's state, engine, schema versions and firmware bundle, so a field
 * changed in the first appears in both.
 */
#include "frontend/cli/identity.h"

#include <system_error>

#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "system/firmware.h"

// Written by the build (build_id.cmake) into the build directory.
extern "C" const char orvik_source_digest[];

namespace orvik {

const char* const product_version = "1.1.1";
const char* const product_platform = "linux-x64";

const char* build_id() { return orvik_source_digest; }
const char* build_id_kind() { return "normalized-product-source-sha256"; }

std::filesystem::path normalized_path(const std::filesystem::path& path) {
  // A relative path is taken from the current directory.
  std::filesystem::path absolute = std::filesystem::absolute(path);
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  // When the file system cannot resolve the path, the absolute path is only tidied as text: dots
  // are folded and links stay unresolved.
  return ec ? absolute.lexically_normal() : canonical;
}

Json::Value product_identity() {
  return object({{"product", "orvik"},
                 {"version", product_version},
                 {"build_id", build_id()},
                 {"build_id_kind", build_id_kind()},
                 {"platform", product_platform},
                 {"executable", utf8(normalized_path(executable()))},
                 {"agent_skill_contract", 1},
                 {"result_schema_version", 1}});
}

Json::Value version_record() {
  Json::Value record = product_identity();
  // This build is a development build of an incomplete system; it never
  // presents itself as a release.
  record["build_kind"] = "development";
  record["release_ready"] = false;
  record["engine"] = "YAVO 11.1.1";
  record["config_schema_version"] = 2;
  record["readable_config_schema_versions"] = array({1, 2});
  record["firmware_bundle"] = orvik_firmware_bundle();
  return record;
}

}  // namespace orvik
