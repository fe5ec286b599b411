// The storage command's list and cleanup actions over the retained disk
// records of a data root (owned-disks/).
#pragma once

#include <json/value.h>

#include <string>

namespace orvik {

class Store;

// "list": every record (optionally only those whose vm_id equals
// arguments.vm_id). "cleanup": the cleanup plan of arguments.asset with
// arguments.plan true; otherwise deletes the image when nothing refers to it
// or uses it and returns the record marked removed. Any other action fails
// with INVALID_ARGUMENT "Use storage list/create/cleanup".
Json::Value storage_command(const Store& store, const std::string& action, const Json::Value& arguments);

}  // namespace orvik
