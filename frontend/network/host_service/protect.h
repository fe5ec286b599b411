// The protected host directory /var/lib/orvik-network-host: its access rule
// (owned by root, writable by nobody else, no link on the way), its journal
// records, the authorized-users record and the identity checks of callers.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>

namespace orvik::host_service {

std::filesystem::path base();
// No ancestor of the directory is a link; then protect_path on it.
void validate_base(bool create);
// Optionally creates the directory (root, 0755), then requires that the
// path is no link, is owned by root and is writable by nobody else.
void protect_path(const std::filesystem::path& path, bool create);
// Root-only atomic write of one protected JSON file (mode 0644).
void protected_json(const std::filesystem::path& path, const Json::Value& value);
// The same bytes without the root check, for callers that already checked.
void write_protected_file(const std::filesystem::path& path, const std::string& content, mode_t mode);

// Journal records: "(bridge-grant|port|adapter-offload)-<64 hex>".
std::filesystem::path journal_path(const std::string& id);
Json::Value read_record(const std::string& id);
void write_record(const std::string& id, const Json::Value& value);

std::filesystem::path users_path();
Json::Value read_users();
// Rewrites the polkit rule that lets the listed users start and stop the
// unit, then saves the record.
void set_service_users(const Json::Value& users);
bool service_user(const std::string& sid);
// Whether `users` lists `sid` (a well-formed record and user text).
bool service_user_allowed(const Json::Value& users, const std::string& sid);

// The calling process's user as text (its uid in decimal).
std::string caller_sid();
// Fails unless the process runs as root.
void system();
// Fails LOCAL_AUTHORIZATION_REQUIRED unless the process runs as root.
void admin();
bool elevated();
// A user's identity text: decimal uid.
bool valid_sid(const std::string& sid);

// The polkit rule file the users record is mirrored into.
const char* const kPolkitRule = "/etc/polkit-1/rules.d/50-orvik-network-host.rules";

}  // namespace orvik::host_service
