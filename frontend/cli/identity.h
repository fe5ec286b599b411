// Which program is running: the product identity record and the version answer.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>

namespace orvik {

// Product constants of this build.
extern const char* const product_version;
extern const char* const product_platform;

// The SHA-256 digest of this build's source, fixed when the program is built,
// and how it was obtained.
const char* build_id();
const char* build_id_kind();

// Absolute, then canonical as far as the path exists (existing leading
// components resolved, links included; the rest kept as written).
std::filesystem::path normalized_path(const std::filesystem::path& path);

// {product, version, build_id, build_id_kind, platform, executable,
//  agent_skill_contract, result_schema_version}
Json::Value product_identity();

// The data of the `version` command: the identity plus the build's kind,
// engine, configuration schema versions and firmware bundle.
Json::Value version_record();

}  // namespace orvik
