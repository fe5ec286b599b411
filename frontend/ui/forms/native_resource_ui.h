// The resources panel's pages: registered Web media, the cleanup of owned
// disks and firmware caches behind a plan that must not change between
// preview and deletion, and the resource view of one machine.
#pragma once

#include <json/value.h>

#include <string>

#include "frontend/ui/forms/native_list.h"

namespace orvik::native_resource_ui {

// A record in a read-only view titled `title`.
void details(const native_list::Form& form, const std::string& title, const Json::Value& record);
void media(const native_list::Form& form, const native_list::Choose& choose, const native_list::Run& run);
// firmware true: firmware caches; false: owned disks.
void assets(bool firmware, const std::string& root, const native_list::Form& form, const native_list::Choose& choose,
            const native_list::Confirm& confirm, const native_list::Run& run);
void machine(const std::string& vm_id, const std::string& root, const native_list::Form& form,
             const native_list::Choose& choose, const native_list::Run& run);

}  // namespace orvik::native_resource_ui
