// The portable bridge transaction: a plan for one adapter of the driver's
// inspection, a journaled open that creates, attaches and verifies exactly
// one native port, its release, and the recovery observation of a record.
#include <cstring>
#include <exception>
#include <utility>

#include "frontend/network/bridge/bridge.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

// Opens one native bridge port per request and keeps a journal record in step with it, so that an
// interrupted attempt can be told from a finished one. Planning reduces an inspection to one
// adapter's observation and hashes it; opening inspects again and goes on only if that observation
// is unchanged. Each native step is followed by a journal write, and a failure closes the port and
// records either a clean rejection or an unknown outcome. Release accepts only a port whose
// receipt equals the one journaled last.
constexpr std::uint64_t kPlanLifetime = 600;

// Strict boolean read: a missing member, a number or the string "true" counts as false, so an
// unclear report never makes an adapter eligible.
bool flag(const Json::Value& value, const char* key) {
  const Json::Value& item = member(value, key);
  return item.isBool() && item.asBool();
}

// A JSON integer (never a real number) that fits an unsigned 64-bit value.
bool unsigned64(const Json::Value& value) {
  return value.type() == Json::uintValue || (value.type() == Json::intValue && value.asInt64() >= 0);
}

// The port the open transaction hands out: the native port, held to the
// NIC's MAC and to the frame bounds.
class BoundPort final : public BridgePosixPort {
 public:
  // Octet i sits at text offset 3 * i: for "02:00:00:00:00:01", i = 5 reads offset 15, "01",
  // giving 1. std::stoul throws on text that is not hex, so the MAC must already have passed
  // bridge::mac_form, as it has in the open.
  BoundPort(std::unique_ptr<BridgePosixPort> native, const std::string& mac) : native_(std::move(native)) {
    for (int i = 0; i < 6; ++i) mac_[i] = static_cast<unsigned char>(std::stoul(mac.substr(i * 3, 2), nullptr, 16));
  }
  // This runs even after an explicit close, so a native port must accept a second close. The
  // result is dropped here; whoever needs confirmation has to call close first.
  ~BoundPort() override {
    if (native_) native_->close();
  }
  Json::Value receipt() const override { return native_->receipt(); }
  void attach() override { native_->attach(); }
  void verify() override { native_->verify(); }
  bool close() override { return native_->close(); }
  // An Ethernet header takes 14 bytes, with the source address in bytes 6 to 11. The null and
  // length tests must come before memcmp, which reads those bytes. A frame with another source MAC
  // is refused without reaching the native port.
  bool send(const unsigned char* bytes, std::size_t length) override {
    if (bytes == nullptr || length < 14 || length > 2048 || std::memcmp(bytes + 6, mac_, 6) != 0) return false;
    return native_->send(bytes, length);
  }
  // A frame outside 14 to 2048 bytes is dropped and looks to the caller just like an empty
  // receive.
  std::vector<unsigned char> receive() override {
    std::vector<unsigned char> frame = native_->receive();
    if (!frame.empty() && (frame.size() < 14 || frame.size() > 2048)) return {};
    return frame;
  }

 private:
  std::unique_ptr<BridgePosixPort> native_;
  unsigned char mac_[6];
};

}  // namespace

// Both the plan and the open build their observation here, so the two encodings can be compared.
// Other adapters are left out, which means a change to one of them does not make a plan stale.
Json::Value network_bridge_posix_selected(const Json::Value& inspection, const std::string& adapter_id) {
  if (!inspection.isObject() || !member(inspection, "adapters").isArray() ||
      !member(inspection, "platform").isString() || !member(inspection, "backend").isString()) {
    throw Error("INVALID_ARGUMENT", "Native bridge inspection is required");
  }
  const Json::Value* found = nullptr;
  // Comparing as JSON values means an adapter whose ID is not a string cannot match.
  const Json::Value wanted(adapter_id);
  for (const Json::Value& adapter : inspection["adapters"]) {
    if (member(adapter, "adapter_id") == wanted) {
      // The scan runs on after a match so that a duplicate ID is refused rather than settled by
      // list order.
      if (found != nullptr) throw Error("INVALID_ARGUMENT", "Ambiguous native bridge adapter identity");
      found = &adapter;
    }
  }
  if (found == nullptr) throw Error("ADAPTER_NOT_FOUND", "The selected host adapter no longer exists");
  Json::Value observation(Json::objectValue);
  observation["platform"] = inspection["platform"];
  observation["backend"] = inspection["backend"];
  observation["adapter"] = *found;
  // Copied without a type check; the plan and the open each test for an array themselves.
  observation["prerequisites"] = member(inspection, "prerequisites");
  return observation;
}

Json::Value network_bridge_posix_prepare_plan(const BridgePosixContext& context, const std::string& adapter_id,
                                              const Json::Value& inspection, std::uint64_t now) {
  const Json::Value context_value = bridge::context_json(context);
  // The limit is the largest 64-bit value less the plan lifetime: 18446744073709551015 + 600 =
  // 18446744073709551615, so the expiry sum below cannot wrap.
  if (!bridge::opaque(adapter_id) || now > 18446744073709551015ull) {
    throw Error("INVALID_ARGUMENT", "Invalid bridge plan input");
  }
  const Json::Value observation = network_bridge_posix_selected(inspection, adapter_id);
  const Json::Value& adapter = observation["adapter"];
  if (!member(inspection, "prerequisites").isArray()) {
    throw Error("INVALID_ARGUMENT", "Invalid native bridge prerequisites");
  }
  // Starts from the host-wide prerequisites and adds those of the adapter. An unmet one does not
  // fail the planning; it only turns backend_executable off.
  Json::Value missing = inspection["prerequisites"];
  const bool linux_tap = text_of(inspection["backend"]) == "linux-tap";
  if (text_of(member(adapter, "link_state")) != "up") missing.append("selected_adapter_link_not_up");
  if (!flag(adapter, "bridge_eligible")) {
    missing.append(linux_tap ? "existing_unfiltered_linux_bridge_required" : "interface_not_offered_by_vmnet");
  }
  Json::Value not_implemented(Json::arrayValue);
  // Informational only, with no effect on backend_executable. A Linux adapter that is up but
  // neither eligible nor an existing bridge gets one entry here and one in the missing list.
  if (!flag(adapter, "existing_bridge") && linux_tap) {
    not_implemented.append("network_manager_coordinated_physical_bridge_creation");
  }
  Json::Value plan(Json::objectValue);
  plan["schema_version"] = 1;
  plan["authorization_protocol"] = 2;
  plan["plan_id"] = "brplan-" + uuid();
  plan["operation"] = "prepare";
  plan["mode"] = "bridged";
  plan["context"] = context_value;
  plan["adapter_id"] = adapter_id;
  plan["observation"] = observation;
  plan["observation_hash"] = bridge::hash(observation);
  plan["created_at_epoch"] = Json::UInt64(now);
  plan["expires_at_epoch"] = Json::UInt64(now + kPlanLifetime);
  plan["backend_executable"] = missing.empty();
  plan["runtime_ready"] = false;
  plan["requires_local_os_authorization"] = true;
  plan["web_execution_allowed"] = false;
  plan["changes_physical_interface"] = false;
  plan["missing_prerequisites"] = missing;
  plan["steps"] = array({"persist scoped NIC transaction before native creation",
                         "create one ephemeral native port for authenticated VM/NIC",
                         "attach to the exact authorized adapter", "verify resource identity and persist completion"});
  plan["not_implemented"] = not_implemented;
  plan["rollback"] = array({"close only the native port created by this transaction",
                            "never remove the existing bridge or move addresses, routes or DNS",
                            "retain outcome_unknown if native release or journal persistence is uncertain"});
  return plan;
}

// Runs in a fixed order: input checks, journal lookup, plan window, fresh inspection, two journal
// writes, then the native steps. Nothing is written or created until all the checks have passed.
// The returned port owns the native one and closes it when destroyed.
std::unique_ptr<BridgePosixPort> network_bridge_posix_open(const BridgePosixContext& context,
                                                           const BridgePosixNic& nic, const Json::Value& plan,
                                                           const std::string& request_id, BridgePosixDriver& driver,
                                                           BridgePosixJournal& journal, std::uint64_t now) {
  // Checks that change nothing.
  const Json::Value context_value = bridge::context_json(context);
  if (!bridge::opaque(nic.vm_id) || !bridge::opaque(nic.nic_id) || !bridge::opaque(nic.runtime_id) ||
      !bridge::mac_form(nic.mac)) {
    throw Error("INVALID_ARGUMENT", "Invalid authenticated bridge NIC identity");
  }
  // The lowest bit of the first octet marks a group address: 01 & 1 is 1 and is refused, 02 & 1 is
  // 0 and passes.
  if ((std::stoul(nic.mac.substr(0, 2), nullptr, 16) & 1) != 0 || nic.mac == "00:00:00:00:00:00") {
    throw Error("INVALID_ARGUMENT", "Bridge NIC MAC must be nonzero and unicast");
  }
  const Json::Value nic_value = bridge::nic_json(nic);
  if (!bridge::opaque(request_id)) throw Error("INVALID_ARGUMENT", "Invalid bridge request ID");
  const auto opaque_member = [&](const char* key) {
    const Json::Value& item = member(plan, key);
    return item.isString() && bridge::opaque(item.asString());
  };
  // The types are settled here because later code reads these members with asString and asUInt64
  // and does not test them again. Contexts are compared by their encoded text.
  if (!plan.isObject() || member(plan, "schema_version") != Json::Value(1) ||
      member(plan, "operation") != Json::Value("prepare") || member(plan, "mode") != Json::Value("bridged") ||
      !member(plan, "context").isObject() || encode(plan["context"]) != encode(context_value) ||
      !opaque_member("plan_id") || !opaque_member("adapter_id") || !member(plan, "observation").isObject() ||
      !member(plan, "observation_hash").isString() || !unsigned64(member(plan, "created_at_epoch")) ||
      !unsigned64(member(plan, "expires_at_epoch"))) {
    throw Error("PLAN_STALE", "The bridge plan does not match this authenticated context");
  }
  Json::Value input(Json::objectValue);
  input["plan"] = plan;
  input["nic"] = nic_value;
  input["request_id"] = request_id;
  // Ties the request ID to the exact plan and NIC. A retry that differs in any of them gets
  // REQUEST_CONFLICT before the journaled state is even looked at.
  const std::string fingerprint = bridge::hash(input);

  // The journal is consulted before the plan window, so repeating a completed request reports
  // ALREADY_APPLIED even once its plan has expired.
  const Json::Value existing = journal.read();
  std::string resource_id;
  if (!existing.isNull()) {
    if (member(existing, "request_id") != Json::Value(request_id) ||
        member(existing, "fingerprint") != Json::Value(fingerprint)) {
      throw Error("REQUEST_CONFLICT", "This host request ID already names different input");
    }
    const std::string state = text_of(member(existing, "state"));
    if (state == "completed") throw Error("ALREADY_APPLIED", "Use the original bridge port or query its receipt", existing);
    // "prepared" is journaled before the driver is asked to create anything, so this attempt can
    // go on. It keeps the journaled resource ID instead of drawing a new one.
    if (state == "prepared") {
      const Json::Value& id = member(existing, "resource_id");
      if (!id.isString() || !bridge::opaque(id.asString())) {
        throw Error("STATE_UNKNOWN", "The protected bridge journal has an invalid resource identity", existing);
      }
      resource_id = id.asString();
    } else if (state == "rejected") {
      throw Error("REQUEST_REJECTED", "The original bridge transaction must be reconciled before continuing", existing);
    } else {
      throw Error("STATE_UNKNOWN", "The original bridge transaction must be reconciled before continuing", existing);
    }
  }
  const std::uint64_t created = plan["created_at_epoch"].asUInt64();
  const std::uint64_t expires = plan["expires_at_epoch"].asUInt64();
  // The order test comes first so that the subtraction cannot wrap. With created 1000000 and
  // expires 1000600, times 1000000 to 1000599 are accepted and 1000600 is not.
  if (expires < created || expires - created > kPlanLifetime || now < created || now >= expires) {
    throw Error("PLAN_STALE", "The bridge plan has expired");
  }
  const Json::Value observation = network_bridge_posix_selected(driver.inspect(), plan["adapter_id"].asString());
  // The encoding catches a change on the host; the hash also catches a plan whose stored hash does
  // not belong to its own observation.
  if (encode(observation) != encode(plan["observation"]) ||
      plan["observation_hash"].asString() != bridge::hash(observation)) {
    throw Error("PLAN_STALE", "The selected bridge observation changed");
  }
  // Judged on the fresh observation; the plan's backend_executable is not consulted.
  const Json::Value& prerequisites = observation["prerequisites"];
  if (!prerequisites.isArray() || !prerequisites.empty() ||
      text_of(member(observation["adapter"], "link_state")) != "up" ||
      !flag(observation["adapter"], "bridge_eligible")) {
    throw Error("NETWORK_HOST_PREREQUISITE_MISSING", "The selected bridge is not executable");
  }

  // The record, rebuilt from scratch on a resumption.
  Json::Value record(Json::objectValue);
  record["schema_version"] = 1;
  record["request_id"] = request_id;
  record["fingerprint"] = fingerprint;
  record["context"] = context_value;
  record["nic"] = nic_value;
  record["plan_id"] = plan["plan_id"];
  record["state"] = "prepared";
  record["resource_id"] = resource_id.empty() ? "brp-" + uuid() : resource_id;
  record["stages"] = Json::Value(Json::arrayValue);
  // Stores the resource ID before any native work. A failure of this write or the next leaves
  // through the journal's own exception, with no port to roll back.
  journal.write(record);
  // Must be persisted before the driver is called. From here on an interrupted attempt reads as
  // "applying", and a retry is refused instead of creating a second port.
  record["state"] = "applying";
  record["stages"].append("before_native_create");
  journal.write(record);

  std::unique_ptr<BridgePosixPort> native;
  bool persistence = false;  // the failure is a journal write of checkpoints 3 to 5
  // The stage is added before the write, so it stays in the in-memory record when the write fails
  // and the rollback record still shows how far the open got.
  const auto checkpoint = [&](const char* stage) {
    record["stages"].append(stage);
    try {
      journal.write(record);
    } catch (...) {
      persistence = true;
      throw;
    }
  };
  try {
    native = driver.create(plan, nic, record["resource_id"].asString());
    if (!native) throw Error("STATE_UNKNOWN", "The bridge driver returned no owned port");
    record["resource"] = native->receipt();
    checkpoint("native_created");
    // The receipt is taken again after attach and verify: a port records
    // its attachment in it, and release compares the current receipt with
    // the one journaled last.
    native->attach();
    record["resource"] = native->receipt();
    checkpoint("native_attached");
    native->verify();
    record["resource"] = native->receipt();
    // Set just before the last checkpoint, so the journal says "completed" only if that write
    // succeeds; otherwise the handler below replaces the state.
    record["state"] = "completed";
    checkpoint("native_verified");
    return std::make_unique<BoundPort>(std::move(native), nic.mac);
  } catch (const std::exception& failure) {
    const Error* error = dynamic_cast<const Error*>(&failure);
    const bool unknown = error != nullptr && error->code == "STATE_UNKNOWN";
    bool owned_closed = true;
    bool reconcile = false;
    if (native) {
      const bool closed = native->close();
      owned_closed = closed;
      // A confirmed close is not enough for "rejected": a failed checkpoint or a STATE_UNKNOWN
      // error also calls for reconciliation. An attach error followed by a good close gives
      // "rejected".
      reconcile = persistence || !closed || unknown;
    } else if (unknown) {
      owned_closed = false;
      reconcile = true;
    }
    record["state"] = reconcile ? "outcome_unknown" : "rejected";
    record["owned_resource_closed"] = owned_closed;
    Json::Value described(Json::objectValue);
    if (error != nullptr) {
      described["code"] = error->code;
      described["message"] = error->what();
      described["details"] = error->details;
    } else {
      described["code"] = "NETWORK_HOST_OPERATION_FAILED";
      described["message"] = failure.what();
    }
    record["error"] = described;
    record["stages"].append("rollback_attempted");
    bool written = true;
    try {
      journal.write(record);
    } catch (...) {
      written = false;
    }
    // Comes before the original error is passed on: if the rollback record was not written or the
    // outcome is in doubt, the caller must see STATE_UNKNOWN.
    if (!written || reconcile) throw Error("STATE_UNKNOWN", "Bridge transaction requires reconciliation", record);
    if (error != nullptr) throw Error(*error);
    throw Error("NETWORK_HOST_OPERATION_FAILED", failure.what(), record);
  }
}

// Needs a completed record whose resource encodes the same as the port's current receipt, so
// another port cannot be released against this journal.
Json::Value network_bridge_posix_release(BridgePosixPort& port, BridgePosixJournal& journal) {
  Json::Value record = journal.read();
  if (!record.isObject() || text_of(member(record, "state")) != "completed" || !member(record, "stages").isArray() ||
      encode(port.receipt()) != encode(member(record, "resource"))) {
    throw Error("STATE_UNKNOWN", "Bridge release has no matching completed ownership receipt");
  }
  // Makes a repeated release harmless: no write and no close. The receipt test above still
  // applies, so a closed port has to keep giving the same receipt.
  if (flag(record, "released")) return record;
  // Journaled before the close, so an interruption between the two leaves "applying" rather than a
  // "completed" record for a port that may be gone.
  record["state"] = "applying";
  record["stages"].append("before_owned_port_release");
  journal.write(record);
  const bool closed = port.close();
  record["state"] = closed ? "completed" : "outcome_unknown";
  record["released"] = closed;
  record["owned_resource_closed"] = closed;
  record["stages"].append("owned_port_release_attempted");
  try {
    journal.write(record);
  } catch (...) {
    throw Error("STATE_UNKNOWN", "Native port release result could not be persisted", record);
  }
  // Thrown only after the unconfirmed result is in the journal, where "outcome_unknown" blocks
  // another release.
  if (!closed) throw Error("STATE_UNKNOWN", "Native port release was not confirmed", record);
  return record;
}

// Only reads the record. Every state short of a confirmed release is reported as outcome_unknown,
// including "rejected" and a completed port still in use.
Json::Value network_bridge_posix_recovery_observation(const Json::Value& record) {
  if (!record.isObject() || member(record, "schema_version") != Json::Value(1)) {
    throw Error("INVALID_ARGUMENT", "A protected bridge journal is required");
  }
  return object({{"host_changes_performed", false},
                 {"automatic_recreate", false},
                 {"automatic_delete", false},
                 {"state", flag(record, "released") ? "released" : "outcome_unknown"}});
}

}  // namespace orvik
