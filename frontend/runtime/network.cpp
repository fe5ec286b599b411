// Live network changes of a running machine: a card's link goes up or down
// in the engine (with the host forwards of a NAT card) and in the saved
// configuration, journalled by request id so that a repeated request answers
// its first outcome.
#include <cstdio>
#include <optional>

#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/runtime/runtime.h"
#include "frontend/runtime/ymp.h"

namespace orvik {

namespace {

// Accepts a JSON boolean true and nothing else: null, the number 1 and the text "true" all count
// as false.
bool is_true(const Json::Value& value) { return value.isBool() && value.asBool(); }

bool lan_forward(const Json::Value& forward) {
  return is_true(member(forward, "enabled")) && member(forward, "host_address") != Json::Value("127.0.0.1");
}

std::string port(const Json::Value& value) { return std::to_string(value.asUInt64()); }

}  // namespace

void Runtime::forward_change(const Json::Value& nic, const Json::Value& forward, bool add) {
  const std::string backend = runtime_deps::network_engine_backend_id(config, nic);
  const std::string host = text_of(member(forward, "protocol")) + ":" + text_of(member(forward, "host_address")) +
                           ":" + port(member(forward, "host_port"));
  const std::string line =
      add ? "hostfwd_add " + backend + " " + host + "-" + runtime_deps::network_nat_guest_address(nic) + ":" +
                port(member(forward, "guest_port"))
          : "hostfwd_remove " + backend + " " + host;
  const Json::Value reply = engine->command("human-monitor-command", object({{"command-line", line}}), kEngineCommandMs);
  const std::string answer = reply.isString() ? reply.asString() : encode(reply);
  // The monitor reports a refusal as ordinary reply text, so the command returning is no proof of
  // success. An add succeeded when the reply is empty; a removal needs " removed" in the reply, so
  // "... not found" counts as unconfirmed and throws.
  if (add ? answer.empty() : answer.find(" removed") != std::string::npos) return;
  throw Error("NETWORK_PORT_CONFLICT",
              add ? "Cannot acquire NAT forwarding endpoint" : "Cannot confirm NAT forwarding endpoint removal",
              object({{"nic_id", member(nic, "id")}, {"rule_id", member(forward, "rule_id")}, {"engine_message", answer}}));
}

// Changes the link in the engine, and in the broker or the host forwards, but leaves the
// configuration to the caller. When an error leaves the real state uncertain, it clears
// config_consistent before throwing, and network_set reads that flag to choose the journal state.
void Runtime::network_link(const Json::Value& nic, bool up) {
  const std::string id = text_of(member(nic, "id"));
  const auto failed = binding_failures.find(id);
  // A card with a lost binding cannot go up again. Going down is a no-op once its cleanup is done,
  // since link and forwards are already gone; while cleanup is pending the normal steps below
  // still run.
  if (failed != binding_failures.end()) {
    if (up)
      throw Error("NETWORK_BINDING_REQUIRED",
                  "LAN binding was lost; stop this VM and explicitly confirm its LAN forwarding again", failed->second);
    if (!is_true(member(failed->second, "cleanup_pending"))) return;
  }
  const std::string device = runtime_deps::network_engine_device_id(config, nic);
  auto set_link = [&](bool state) {
    engine->command("set_link", object({{"name", device}, {"up", state}}), kEngineCommandMs);
  };

  // A card outside NAT mode has no forwards to handle here. The broker hears of the change first;
  // if the engine then refuses, the broker is told the opposite state so that the two agree again.
  if (member(nic, "mode") != Json::Value("nat")) {
    runtime_deps::network_backend_link(store, runtime_id, vm_id, id, up);
    try {
      set_link(up);
    } catch (const Error&) {
      try {
        runtime_deps::network_backend_link(store, runtime_id, vm_id, id, !up);
      } catch (const Error&) {
        config_consistent = false;
      }
      // The inner handler has ended by now, so this rethrows the engine's error even when telling
      // the broker failed as well.
      throw;
    }
    return;
  }

  const Json::Value& forwards = member(nic, "forwards");
  if (!up) {
    // The link goes down before any forward is removed, so if the engine refuses this step, the
    // forwards are all still in place.
    set_link(false);
    for (const Json::Value& forward : forwards) {
      if (!is_true(member(forward, "enabled"))) continue;
      try {
        forward_change(nic, forward, false);
      } catch (const Error&) {
        // The link is already down, so this is no plain refusal: the host port may still be held.
        // The port conflict is therefore replaced by STATE_UNKNOWN, and the remaining forwards are
        // not tried.
        config_consistent = false;
        throw Error("STATE_UNKNOWN", "NIC is disconnected but forwarding cleanup is unconfirmed",
                    object({{"nic_id", id}}));
      }
    }
    return;
  }

  // Holds the forwards the engine has confirmed, as pointers into the card's own list. One that
  // failed to be added is left out, because asking for its removal would fail and make a clean
  // rollback look uncertain.
  std::vector<const Json::Value*> added;
  std::optional<Error> cause;
  try {
    for (const Json::Value& forward : forwards) {
      if (!is_true(member(forward, "enabled"))) continue;
      // Authorization is checked right before the host port is opened, so a LAN forward that no
      // longer verifies is not added, and those added before it are rolled back.
      if (lan_forward(forward)) runtime_deps::network_forward_binding_verify(store, config, nic, forward);
      forward_change(nic, forward, true);
      added.push_back(&forward);
    }
    // The link comes up last, when every enabled forward is in place.
    set_link(true);
    return;
  } catch (const Error& error) {
    cause = error;
  }
  // Roll back every step, each attempted whatever the others did.
  bool clean = true;
  // Sent even if the link was not yet raised, since a failed "up" command may still have taken
  // effect. If port 2222 was added and 8080 refused, the engine sees the link go down and then the
  // removal of 2222 alone.
  try {
    set_link(false);
  } catch (const Error&) {
    clean = false;
  }
  for (auto forward = added.rbegin(); forward != added.rend(); ++forward) {
    try {
      forward_change(nic, **forward, false);
    } catch (const Error&) {
      clean = false;
    }
  }
  // After a full rollback the first error is the whole story and the request can be journalled as
  // rejected. Otherwise the cause gives way to STATE_UNKNOWN.
  if (clean) throw *cause;
  config_consistent = false;
  throw Error("STATE_UNKNOWN", "NIC reconnection failed and resource rollback needs inspection",
              object({{"nic_id", id}}));
}

// A connected card whose LAN forward no longer verifies (its authorization
// was revoked or changed, or the host lost the adapter or address it names)
// goes down at once and loses its grants; the failure is kept until the
// machine stops, and the card cannot be connected again before that.
void Runtime::lan_binding_guard() {
  for (const Json::Value& nic : runtime_deps::network_interfaces(config)) {
    if (!is_true(member(nic, "enabled")) || member(nic, "link_state") != Json::Value("connected")) continue;
    const std::string id = text_of(member(nic, "id"));
    // The guard does not change the saved link_state, so a card taken down here still reads
    // "connected". This test keeps later polls from repeating the cleanup and overwriting the
    // first failure.
    if (binding_failures.count(id) != 0) continue;
    std::vector<const Json::Value*> lan;
    for (const Json::Value& forward : member(nic, "forwards")) {
      if (lan_forward(forward)) lan.push_back(&forward);
    }
    if (lan.empty()) continue;

    // A network change of any machine of the user holds the lock: check this
    // card at the next poll instead of waiting behind it.
    std::unique_ptr<FileLock> lock;
    // The lock lives until the end of this card's turn, so verification, disconnection and
    // revocation happen under one hold of it.
    try {
      lock = runtime_deps::network_transaction(store, false);
    } catch (const Error& error) {
      if (error.code == "OPERATION_BUSY") continue;
      throw;
    }

    Json::Value lost;
    try {
      // The first forward that fails ends the check: one lost forward takes the whole card down,
      // its other forwards included.
      for (const Json::Value* forward : lan) runtime_deps::network_forward_binding_verify(store, config, nic, *forward);
    } catch (const Error& error) {
      lost = object({{"code", error.code},
                     {"message", error.what()},
                     {"cleanup_pending", true},
                     {"observed_at", timestamp()}});
    }
    if (lost.isNull()) continue;

    // Both steps run whatever the other did: the grants no longer hold
    // even when the engine could not take the link down.
    std::optional<Error> cleanup;
    try {
      // The failure is not in binding_failures yet, so network_link takes its normal path and
      // really sends the commands.
      network_link(nic, false);
    } catch (const Error& error) {
      cleanup = error;
    }
    try {
      runtime_deps::network_forward_bindings_revoke_nic(store, config, nic);
    } catch (const Error& error) {
      if (!cleanup) cleanup = error;
    }
    if (cleanup) {
      config_consistent = false;
      lost["cleanup_error"] = failure(*cleanup, "")["error"];
    } else {
      lost["cleanup_pending"] = false;
    }
    binding_failures[id] = lost;
  }
}

void Runtime::link_readiness_check() {
  std::vector<std::string> managed;
  // Every enabled card outside NAT mode is looked at, bridged ones included and whatever their
  // link state.
  for (const Json::Value& nic : runtime_deps::network_interfaces(config)) {
    if (is_true(member(nic, "enabled")) && member(nic, "mode") != Json::Value("nat"))
      managed.push_back(text_of(member(nic, "id")));
  }
  // Once back on a broker the cards are looked at again at once, so that a
  // cable change right after is not refused by the poll that found them
  // lost.
  if (managed_link_status(managed) && !managed.empty() && rejoin_broker()) managed_link_status(managed);
}

// Rebuilds unready_nics and returns whether the broker is lost. A card listed with ready false is
// unready but known, which is no reason to rejoin; a card with no entry is both unready and a sign
// of a new broker.
bool Runtime::managed_link_status(const std::vector<std::string>& managed) {
  unready_nics.clear();
  // The broker is lost when none answers and none holds the root's broker
  // lock (it was killed, or ended), or when the one that answers does not
  // know a card of this run (a new broker).
  bool lost = false;
  try {
    const Json::Value status = runtime_deps::network_backend_status(store);
    for (const std::string& id : managed) {
      bool known = false;
      bool ready = false;
      for (const Json::Value& network : member(status, "networks")) {
        for (const Json::Value& entry : member(network, "members")) {
          if (member(entry, "runtime_id") != Json::Value(runtime_id) || member(entry, "vm_id") != Json::Value(vm_id) ||
              member(entry, "nic_id") != Json::Value(id))
            continue;
          known = true;
          ready = ready || is_true(member(entry, "ready"));
        }
      }
      if (!ready) unready_nics.insert(id);
      lost = lost || !known;
    }
  } catch (const Error& error) {
    // Without a usable answer no card can be called ready. A held lock means a broker still
    // exists, so it is left alone.
    unready_nics.insert(managed.begin(), managed.end());
    try {
      lost = error.code != "PROTOCOL_MISMATCH" && lock_available(store.root / "networks" / "backend.lock");
    } catch (const Error&) {
      lost = false;  // the next poll looks again
    }
  }
  return lost;
}

bool Runtime::rejoin_broker() {
  try {
    // Passing the current channels lets the new broker take over those the engine already has
    // open; the result is noted for the next rejoin.
    note_network_channels(runtime_deps::network_backend_prepare(store, config, runtime_id, network_channels));
    // Forgetting the last message lets a later loss be logged again, even with the same text.
    rejoin_failure.clear();
    return true;
  } catch (const std::exception& error) {
    // Tried again at the next poll; said once in the runtime's log.
    if (rejoin_failure != error.what()) {
      rejoin_failure = error.what();
      std::fprintf(stderr, "Network broker not rejoined yet: %s\n", error.what());
      std::fflush(stderr);
    }
    return false;
  }
}

// Answers a known request id from its journal; otherwise it validates, journals the intent,
// changes the link and then saves the configuration. Checks that refuse a request come before any
// write, so a refused id stays free for other arguments.
Json::Value Runtime::network_set(const Json::Value& request) {
  const std::string request_id = text_of(member(request, "request_id"));
  if (request_id.empty()) throw Error("INVALID_ARGUMENT", "Network changes require a request ID");
  const std::filesystem::path requests = vm_dir / "network-requests";
  const std::filesystem::path record_path = requests / (digest(request_id) + ".json");
  const std::filesystem::path transaction = vm_dir / "network-transaction.json";
  // Covers the values as they were sent, so revision 3 and "3" differ, and so do a missing nic_id
  // and one that names the same card.
  const std::string fingerprint = digest(encode(object(
      {{"mode", member(request, "mode")}, {"nic_id", member(request, "nic_id")}, {"revision", member(request, "revision")}})));

  // Comes before the revision check: a request that moved revision 3 to 4 can be repeated with
  // revision 3 and gets its stored outcome, not CONFIG_CONFLICT.
  if (entry_exists(record_path)) {
    const Json::Value recorded = read_json(record_path);
    if (member(recorded, "fingerprint") != Json::Value(fingerprint))
      throw Error("REQUEST_CONFLICT", "Network request ID has different arguments");
    const Json::Value& state = member(recorded, "state");
    if (state == Json::Value("completed")) return member(recorded, "after");
    if (state == Json::Value("rejected")) {
      const Json::Value& error = member(recorded, "error");
      Json::Value details = member(error, "details");
      if (!details.isObject()) details = Json::Value(Json::objectValue);
      throw Error(text_of(member(error, "code")), text_of(member(error, "message")), details);
    }
    // The state is "prepared", from a run that stopped midway, or "unknown". Either way the engine
    // may have changed, so the request is not carried out again.
    throw Error("STATE_UNKNOWN", "Previous link transaction needs reconciliation",
                object({{"request_id", request_id}}));
  }

  const std::string mode = text_of(member(request, "mode"));
  if (mode != "nat" && mode != "disconnected")
    throw Error("INVALID_ARGUMENT", "Live network mode must be nat or disconnected");
  const std::uint64_t index = runtime_deps::network_interface_index(config, text_of(member(request, "nic_id")));
  const Json::Value nic = runtime_deps::network_interfaces(config)[Json::ArrayIndex(index)];
  const std::string nic_id = text_of(member(nic, "id"));
  if (!is_true(member(nic, "enabled"))) throw Error("NIC_DISABLED", "The selected network interface is disabled");
  const std::string nic_mode = text_of(member(nic, "mode"));
  const bool bridged = nic_mode == "bridged";
  if (nic_mode != "nat" && !bridged && unready_nics.count(nic_id) != 0)
    throw Error("NETWORK_BACKEND_UNAVAILABLE", "Managed NIC backend is not healthy; reconcile it");
  const Json::Value& revision = member(request, "revision");
  const Json::Value& current = member(config, "config_revision");
  if (!revision.isIntegral() || !revision.isUInt64() || !current.isUInt64() || revision.asUInt64() != current.asUInt64())
    throw Error("CONFIG_CONFLICT", "Config revision mismatch");
  // In a request "nat" means connect, whatever the card's own mode; a bridged card stays bridged.
  const std::string target = mode == "nat" ? "connected" : "disconnected";
  if (mode == "nat") {
    const auto failed = binding_failures.find(nic_id);
    if (failed != binding_failures.end())
      throw Error("NETWORK_BINDING_REQUIRED",
                  "LAN binding was lost; stop this VM and explicitly confirm its LAN forwarding again", failed->second);
  }

  create_private_directories(requests);
  const bool changes = member(nic, "link_state") != Json::Value(target);
  // An unchanged link is journalled as completed without reaching the engine. Connecting a bridged
  // card is the exception: the link is sent again even if already connected, and the revision then
  // stays as it is.
  if (!changes && !(bridged && mode == "nat")) {
    save_json(record_path, object({{"state", "completed"},
                                   {"fingerprint", fingerprint},
                                   {"after", config},
                                   {"request_id", request_id}}));
    return config;
  }

  Json::Value next = config;
  const Json::Value& schema = member(config, "schema_version");
  if (schema.isIntegral() && schema.asInt64() == 2)
    next["network"]["interfaces"][Json::ArrayIndex(index)]["link_state"] = target;
  else
    next["network"]["mode"] = mode;
  if (changes) next["config_revision"] = Json::Value(Json::UInt64(current.asUInt64() + 1));

  Json::Value record = object({{"state", "prepared"},
                               {"before", config},
                               {"after", next},
                               {"nic_id", nic_id},
                               {"request_id", request_id},
                               {"fingerprint", fingerprint},
                               {"runtime_id", runtime_id}});
  // Written before the engine is touched, so that an interruption leaves a "prepared" record
  // behind instead of no trace.
  save_json(record_path, record);
  save_json(transaction, record);

  try {
    network_link(nic, mode == "nat");
  } catch (const Error& error) {
    // The flag may already be cleared by network_link while the error keeps an ordinary code, as
    // when the broker could not be set back. The journal state therefore follows the flag, not the
    // code alone.
    if (error.code == "OUTCOME_UNKNOWN" || error.code == "STATE_UNKNOWN") config_consistent = false;
    record["state"] = config_consistent ? "rejected" : "unknown";
    record["error"] = failure(error, request_id)["error"];
    save_json(record_path, record);
    save_json(transaction, record);
    throw;
  }

  // Reached once the engine has accepted the change, so a failure from here on concerns saving and
  // not the link.
  commit_config(next, record, {record_path, transaction}, "Network link changed but configuration persistence failed");
  return config;
}

}  // namespace orvik
