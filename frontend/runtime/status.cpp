// The periodic tick and the status snapshot that the status operation reads.
#include <fstream>
#include <mutex>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/runtime/runtime.h"
#include "frontend/runtime/ymp.h"

namespace orvik {

namespace {

// How long one query-status may take, while the interval below is the least time between two
// polls.
constexpr int kStatusPollMs = 500;
constexpr int64_t kStatusPollIntervalNs = 500000000;

// Just the end of the log is searched, which bounds the work of each poll however large the log
// grows.
constexpr std::streamoff kEngineLogTail = 64 * 1024;
constexpr std::size_t kEngineErrorLimit = 1024;

bool is_true(const Json::Value& value) { return value.isBool() && value.asBool(); }

// The line as printable UTF-8 of at most kEngineErrorLimit bytes.
std::string printable(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size() && out.size() < kEngineErrorLimit;) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // Sequence length from the lead byte: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three.
    // A stray continuation byte such as 0x80 matches no case and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Just the offending byte is replaced and decoding resumes at the next one, so 0xC3 followed
    // by "A" becomes "?A" and the letter survives.
    if (n == 0 || i + n > line.size() || !valid_utf8(std::string_view(line).substr(i, n))) {
      out += '?';
      ++i;
    } else if (n == 1 && (c < 0x20 || c == 0x7f)) {
      out += c == '\t' ? ' ' : '?';
      ++i;
    } else {
      out.append(line, i, n);
      i += n;
    }
  }
  return out;
}

// Adds the effective state of every NIC and forward of the network view.
void add_effective_states(Json::Value& view, bool consistent, const std::set<std::string>& unready,
                          const std::map<std::string, Json::Value>& failures) {
  Json::Value& interfaces = view["interfaces"];
  if (!interfaces.isArray()) return;
  for (Json::Value& nic : interfaces) {
    if (!nic.isObject()) continue;
    const std::string id = text_of(member(nic, "id"));
    const bool live = is_true(nic["enabled"]) && nic["link_state"] == Json::Value("connected");
    // Readiness is tracked for NICs outside NAT mode, so an entry in unready does not affect a NAT
    // NIC. An inconsistent configuration makes the state of either kind unknown.
    const bool managed = nic["mode"] != Json::Value("nat");
    const bool known = consistent && !(managed && unready.count(id) != 0);

    Json::Value effective(Json::objectValue);
    effective["state"] = !known ? "unknown" : (live ? "connected" : "inactive");
    effective["firewall_state"] = "unknown";
    effective["guest_service_verified"] = false;

    const auto failure = failures.find(id);
    const bool failed = failure != failures.end();
    const bool cleanup_pending = failed && is_true(failure->second["cleanup_pending"]);
    // A recorded failure overrides the state derived above. While its cleanup is pending the
    // outcome is still open, hence "unknown" rather than "needs_rebind".
    if (failed) {
      effective["state"] = cleanup_pending ? "unknown" : "needs_rebind";
      effective["error"] = failure->second;
    }
    nic["effective"] = effective;

    Json::Value& forwards = nic["forwards"];
    if (!forwards.isArray()) continue;
    for (Json::Value& forward : forwards) {
      if (!forward.isObject()) continue;
      const bool enabled = is_true(forward["enabled"]);
      // The failure is considered first, then missing knowledge, then the link. On a failed NIC
      // whose cleanup is done, an enabled forward needs a rebind while a disabled one is merely
      // inactive.
      std::string state;
      if (failed)
        state = cleanup_pending ? "unknown" : (enabled ? "needs_rebind" : "inactive");
      else if (!known)
        state = "unknown";
      else if (live)
        state = enabled ? "listening" : "inactive";
      else
        state = "inactive";
      forward["effective_state"] = state;
    }
  }
}

}  // namespace

// Walks the log backwards and returns the newest report of the program that is neither a warning
// nor an info line, without its prefix. The result is empty when the log is missing, empty or
// holds no such line.
std::string last_engine_error(const std::filesystem::path& log, const std::string& program) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return "";
  const std::streamoff from = size > kEngineLogTail ? size - kEngineLogTail : 0;
  in.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // Fewer bytes than measured may arrive, and the unread rest would otherwise stay as NULs.
  tail.resize(static_cast<std::size_t>(in.gcount()));
  const std::string prefix = program + ": ";
  std::size_t end = tail.size();
  while (end > 0) {
    // end is exclusive and, after the first round, is the index of a newline. For "a\nb\n" the
    // rounds yield an empty line, then "b" (start 2, end 3), then "a" (start 0), which ends the
    // loop.
    std::size_t start = tail.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = tail.substr(start, end - start);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line cut by the tail's start is not a whole report.
    const bool whole = start > 0 || from == 0;
    // rfind at position 0 is a starts-with test. With program "engine", "engine: warning: x" is
    // passed over and "engine: disk full" gives "disk full".
    if (whole && line.rfind(prefix, 0) == 0) {
      const std::string text = line.substr(prefix.size());
      if (text.rfind("warning: ", 0) != 0 && text.rfind("info: ", 0) != 0 && !text.empty()) return printable(text);
    }
    if (start == 0) break;
    end = start - 1;
  }
  return "";
}

// Never waits for a running operation: if one holds the mutex, the whole tick is skipped and
// readers keep the last published snapshot.
void Runtime::tick() {
  std::unique_lock<std::mutex> lock(operation_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  try {
    lease_upkeep();
  } catch (const Error&) {
    // The engine did not take the key-ups (one that is ending as its guest
    // powers off no longer reads them): the input stays held and the next
    // tick tries again. Once the engine has ended, serving ends and the run
    // is recorded as usual; the tick must not end the runtime itself.
  }
  // While stopping, the engine is no longer polled, but publish() below still runs so that readers
  // see the "stopping" state.
  if (!stopping) {
    const int64_t now = monotonic_ns();
    if (now - last_status_poll >= kStatusPollIntervalNs) {
      // Set before the command, so a poll that fails or times out also waits for the next interval
      // instead of repeating on each tick.
      last_status_poll = now;
      try {
        // Sends a missing engine down the same path as a failed command, which records the status
        // as unknown and not running.
        if (!engine) throw Error("ENGINE_FAILED", "Engine output closed");
        engine_status = engine->command("query-status", Json::Value(Json::objectValue), kStatusPollMs);
      } catch (const Error&) {
        Json::Value unknown(Json::objectValue);
        unknown["status"] = "unknown";
        unknown["running"] = false;
        engine_status = unknown;
      }
      // An engine that stopped on an error has said why in its log.
      if (is_true(engine_status["running"])) {
        engine_error.clear();
      } else {
        engine_error = last_engine_error(vm_dir / "logs" / "engine.log", engine_program);
      }
      lan_binding_guard();
      if (managed_links) link_readiness_check();
    }
  }
  publish();
}

// Assembles the snapshot from a copy of the record, replacing fields of the same name. The caller
// must keep the runtime's state steady meanwhile, as tick() does with operation_mutex;
// status_mutex covers the final move alone.
void Runtime::publish() {
  const Json::Value status = engine_status;
  const Json::Value& cfg = config;
  Json::Value snapshot = record;
  snapshot["state"] = stopping ? "stopping" : "running";
  snapshot["name"] = cfg["name"];
  snapshot["execution_state"] = status.isObject() ? status["status"] : Json::Value();
  // Before the first successful or failed poll the status may not be an object yet; that counts as
  // "attention", with a null execution state.
  snapshot["health"] = status.isObject() && is_true(status["running"]) ? "ok" : "attention";
  if (!engine_error.empty() && snapshot["health"] == Json::Value("attention")) snapshot["engine_error"] = engine_error;
  snapshot["config_revision"] = cfg["config_revision"];
  snapshot["config_consistent"] = config_consistent;
  snapshot["acceleration"] = cfg["execution"] == Json::Value("software") ? "tcg" : "whpx";

  Json::Value control(Json::objectValue);
  control["epoch"] = Json::UInt64(control_epoch);
  control["held"] = !control_session.isNull();
  control["owner_kind"] = member(control_session, "owner_kind");
  snapshot["control"] = control;

  snapshot["observed_at"] = timestamp();
  // Any other input setting leaves both flags false. Runtime::screen copies these two from the
  // published snapshot.
  snapshot["absolute_input"] = cfg["input"] == Json::Value("usb-tablet");
  snapshot["relative_input"] = cfg["input"] == Json::Value("ps2");

  Json::Value network = runtime_deps::network_config_view(config);
  add_effective_states(network, config_consistent, unready_nics, binding_failures);
  snapshot["network"] = network;

  // Taken last, so that screen() never waits while the snapshot is being built.
  std::lock_guard<std::mutex> guard(status_mutex);
  published_status = std::move(snapshot);
}

}  // namespace orvik
