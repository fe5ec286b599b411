// `image export`: a stopped machine becomes a new local image directory,
// journaled under its request id so that a repeat continues or answers the
// first result.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik {

class Store;

// The export plan when `plan_only`, else the result document.
Json::Value image_export_command(Store& store, const std::string& vm_reference, const std::filesystem::path& output,
                                 const std::vector<std::string>& include, const std::vector<std::string>& eject,
                                 const std::string& request_id, bool plan_only, std::uint64_t budget_ms);

}  // namespace orvik
