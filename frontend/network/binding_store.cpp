// Where the user's LAN forward authorization records live, how their
// directory and files are kept private, and how a record is read and
// validated. Records are written by the configuration transactions and by
// revocation, never here.
#include <regex>

#include "frontend/network/checks.h"
#include "frontend/network/host.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {

namespace net::lan {

namespace {

// A malformed identity, address or record raises this code, while a link, wrong file type, foreign
// owner or loose mode raises kDenied, so callers can tell bad content from an unacceptable path.
constexpr const char* kInvalid = "NETWORK_BINDING_INVALID";
constexpr const char* kDenied = "ACCESS_DENIED";
constexpr std::size_t kMaxGrants = 64;

// The uintValue test comes first because asInt64 throws on values above the signed 64-bit maximum;
// only signed integers reach the sign check.
bool unsigned64(const Json::Value& value) {
  return is_integer(value) && (value.type() == Json::uintValue || value.asInt64() >= 0);
}

// The type and sign test must come first, since asUInt64 throws on a negative number or a
// non-numeric value. Revision 0 is refused.
bool nonzero_revision(const Json::Value& value) { return unsigned64(value) && value.asUInt64() != 0; }

}  // namespace

void require(bool ok, const char* message, const char* code) {
  if (!ok) throw Error(code, message);
}

// The length limit counts the prefix: the whole identity has 2 to 128 characters, all lowercase
// letters, digits, underscore or hyphen. That rules out slashes, dots and newlines, which
// network_forward_binding_path relies on when it joins two identities.
std::string identifier(const Json::Value& value, const std::string& prefix) {
  static const std::regex pattern("[a-z0-9][a-z0-9_-]{1,127}");
  const bool ok = value.isString() && value.asString().size() >= prefix.size() &&
                  value.asString().compare(0, prefix.size(), prefix) == 0 &&
                  std::regex_match(value.asString(), pattern);
  require(ok, "Invalid forward authorization identity", kInvalid);
  return value.asString();
}

void ipv4(const std::string& text) {
  static const std::regex pattern(R"((0|[1-9][0-9]{0,2})(\.(0|[1-9][0-9]{0,2})){3})");
  require(std::regex_match(text, pattern), "Forward authorization requires a canonical IPv4 address", kInvalid);
  unsigned components[4];
  std::size_t start = 0;
  for (unsigned& component : components) {
    // For the last component find returns npos; the oversized count makes substr stop at the end
    // of the text. The start computed after it wraps to 0, but the loop is over by then.
    const std::size_t dot = text.find('.', start);
    component = static_cast<unsigned>(std::stoul(text.substr(start, dot - start)));
    start = dot + 1;
    require(component <= 255, "Forward IPv4 component exceeds 255", kInvalid);
  }
  require(components[0] >= 1 && components[0] <= 223 && components[0] != 127,
          "Forward authorization requires a non-loopback unicast IPv4", kInvalid);
}

// Checks member names only; a required member that holds null still counts as present, so callers
// test the types themselves. Missing members are reported before unknown ones.
void shape(const Json::Value& value, const std::vector<const char*>& required,
           const std::vector<const char*>& optional) {
  require(value.isObject(), "Invalid forward authorization object", kInvalid);
  for (const char* key : required) {
    if (!value.isMember(key)) throw Error(kInvalid, std::string("Forward authorization is missing ") + key);
  }
  // getMemberNames lists the members in byte order of their names.
  for (const std::string& name : value.getMemberNames()) {
    bool known = false;
    for (const char* key : required) known = known || name == key;
    for (const char* key : optional) known = known || name == key;
    if (!known) throw Error(kInvalid, "Unknown forward authorization field: " + name);
  }
}

// Checks the path itself and then each ancestor, since a link at any level could lead elsewhere.
// It does not require the entry to exist; callers test that separately.
void no_redirect(const fs::path& path) {
  fs::path current = path;
  while (!current.empty()) {
    const EntryFacts facts = entry_facts(current);
    require(facts.error == 0, "Cannot inspect forward authorization path", kDenied);
    require(!facts.link, "Forward authorization paths cannot use symbolic links", kDenied);
    // Linux has no reparse points; symbolic links are the only redirection.
    const fs::path parent = current.parent_path();
    // The parent of the root directory is itself, so without this test an absolute path would loop
    // forever. A relative path ends with an empty parent instead.
    if (parent == current) break;
    current = parent;
  }
}

// Owner and mode are checked on the last entry alone; ancestors are only checked for links. Mode
// 0600 passes, while 0640 fails because 0640 & 077 leaves 040.
void private_path(const fs::path& path, bool directory) {
  no_redirect(path);
  const EntryFacts facts = entry_facts(path);
  require(facts.error == 0 && facts.exists && (directory ? facts.directory : facts.regular),
          "Forward authorization path has an unexpected type", kDenied);
  // Owner-only: owned by this user, and no access for the group or others.
  require(facts.owner == current_user() && (facts.mode & 077) == 0,
          "Forward authorizations require private owner-only permissions", kDenied);
}

// Returns null when no record exists and throws when one exists but fails a check. The
// private_path check precedes the read, so a file with the wrong owner or mode is never parsed.
Json::Value read_binding(const fs::path& path) {
  no_redirect(path);
  if (!entry_facts(path).exists) return Json::Value();
  private_path(path, false);
  const Json::Value record = read_json(path);
  shape(record, {"schema_version", "host_id", "owner_id", "root_id", "root_path", "vm_id", "revision", "bindings"},
        {});
  // An empty bindings list is valid. The isArray test guards the size check that follows it.
  require(equals_int(record["schema_version"], 1) && nonzero_revision(record["revision"]) &&
              record["bindings"].isArray() && record["bindings"].size() <= kMaxGrants,
          "Invalid forward authorization record", kInvalid);
  identifier(record["host_id"], "host-");
  identifier(record["owner_id"], "owner-");
  identifier(record["root_id"], "root-");
  identifier(record["vm_id"], "vm-");
  require(record["root_path"].isString(), "Invalid bound root path", kInvalid);

  static const std::regex fingerprint("[0-9a-f]{64}");
  std::set<std::string> rules;
  for (const Json::Value& grant : record["bindings"]) {
    shape(grant,
          {"nic_id", "rule_id", "revision", "fingerprint", "host_adapter_id", "host_address", "guest_ipv4",
           "firewall_state"},
          {});
    identifier(grant["nic_id"], "nic-");
    const std::string rule_id = identifier(grant["rule_id"], "fwd-");
    // The insert fails on a rule_id already seen, so two grants for the same rule make the whole
    // record invalid. Each isString test must precede its asString, which throws a JSON error on
    // arrays and objects.
    const bool ok = rules.insert(rule_id).second && nonzero_revision(grant["revision"]) &&
                    grant["fingerprint"].isString() && std::regex_match(grant["fingerprint"].asString(), fingerprint) &&
                    grant["host_adapter_id"].isString() && grant["host_address"].isString() &&
                    grant["guest_ipv4"].isString() && grant["firewall_state"] == Json::Value("unknown");
    require(ok, "Invalid per-rule forward authorization", kInvalid);
    ipv4(grant["host_address"].asString());
    ipv4(grant["guest_ipv4"].asString());
  }
  return record;
}

}  // namespace net::lan

// Returns where the record belongs, whether or not it exists yet, but creates the directory as a
// side effect. Throws if the directory or an existing record is not private.
fs::path network_forward_binding_path(const Store& store, const std::string& vm_id) {
  const std::string root_id = net::lan::identifier(member(store.record, "root_id"), "root-");
  net::lan::identifier(Json::Value(vm_id), "vm-");
  network_host_identity();
  const fs::path dir = default_root().parent_path() / "network-host" / "forward-bindings";
  // Checked before creation so that the directory is not made through a link.
  net::lan::no_redirect(dir);
  if (!entry_facts(dir).exists) {
    // Only this last level is made here; the host identity made its parent.
    try {
      create_private_directories(dir);
    } catch (const fs::filesystem_error&) {
      throw Error("ACCESS_DENIED", "Cannot create forward authorization directory");
    }
  }
  net::lan::private_path(dir, true);
  // The newline cannot occur in either identity, so different root and VM pairs never hash the
  // same text. Changing this format would orphan the existing records.
  const fs::path record = dir / (digest(root_id + "\n" + vm_id) + ".json");
  net::lan::no_redirect(record);
  if (entry_facts(record).exists) net::lan::private_path(record, false);
  return record;
}

}  // namespace orvik
