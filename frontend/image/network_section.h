// The portable network section of a package: export from a machine
// configuration, validation inside a manifest, and the restore of a
// destination machine's NICs through an explicit network mapping.
#pragma once

#include <json/value.h>

#include <string>
#include <utility>

namespace orvik {

// The section for `network_requirements`, or null for a legacy (schema 1)
// configuration.
Json::Value cloud_network_export(const Json::Value& config);
// Validates `network_requirements`, `machine.pci_layout` and the
// "network-intent-v2" capability of a manifest.
void cloud_network_validate_manifest(const Json::Value& manifest);
// The destination configuration with its network rebuilt and the mapping
// summary (null for a legacy package).
std::pair<Json::Value, Json::Value> cloud_network_restore(const Json::Value& config, const Json::Value& manifest,
                                                          const Json::Value& mapping, const Json::Value& networks);
// The mapping summary of a restore onto the manifest's validation machine,
// without `local_nic_id`.
Json::Value cloud_network_mapping_preview(const Json::Value& manifest, const Json::Value& mapping,
                                          const Json::Value& networks);
// SHA-256 of the mapping document's canonical text; "" for null.
std::string cloud_network_mapping_fingerprint(const Json::Value& mapping);

}  // namespace orvik
