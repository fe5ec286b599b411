// A private version of the repository "lab" on the cloud test server: one
// raw disk (the file the caller wrote), a machine section and this build's
// BIOS, so that the version runs. The including program defines
// ORVIK_OFFICIAL_TEST_KEY (the test signing key's file).
#pragma once

#include <filesystem>
#include <string>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/platform/json.h"
#include "system/firmware.h"

namespace orvik_image_test {

inline void seed_lab_version(orvik_cloud_test::CloudPeer& server, const std::string& label,
                             const std::filesystem::path& disk) {
  using orvik::object;
  const std::filesystem::path bundle = server.base / "bundle";
  orvik_prepare_resources(bundle.c_str());
  std::string bios;
  for (const Json::Value& entry : orvik::decode(orvik_cloud_test::slurp(bundle / "manifest.json"))) {
    if (entry["name"] == "bios-256k.bin") bios = entry["sha256"].asString();
  }
  const Json::Value recipe = object(
      {{"guest_arch", "x86_64"},
       {"capabilities", Json::Value(Json::arrayValue)},
       {"assets", orvik::array({object({{"id", "disk0"}, {"kind", "disk"}, {"format", "raw"}, {"file", disk.string()}})})},
       {"devices", orvik::array({object({{"id", "disk0"}, {"kind", "disk"}, {"bus", "ide"}, {"slot", 0},
                                         {"asset_id", "disk0"}})})},
       {"machine", object({{"serial", true}, {"memory_mib", 64}, {"audio", "off"}, {"display", "cirrus"},
                           {"input", "ps2"}, {"boot_order", "c"},
                           {"cpu", object({{"model", "pentium3"}, {"count", 1}})},
                           {"network", object({{"mode", "off"}, {"model", "e1000"}})}})},
       {"mutations", orvik::array({object({{"path", orvik::array({"firmware", "sha256"})}, {"value", bios}})})},
       {"execution", "software"}});
  server.control("POST", "/test/version",
                 object({{"namespace", "private"},
                         {"repository", "lab"},
                         {"label", label},
                         {"aliases", Json::Value(Json::arrayValue)},
                         {"recipe", recipe},
                         {"key", ORVIK_OFFICIAL_TEST_KEY}}));
}

}  // namespace orvik_image_test
