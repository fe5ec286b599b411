/*
 * Binds a set of callables to one selected local machine row, so that a form acts on that machine.
 * The root, the binding and the guard are derived from the row once and shared by the callables;
 * run and submit both end in run_line. There the row is checked against a fresh root listing, the
 * positional words must name the bound machine, and the line goes to the in-process command line
 * behind its --root. The guard repeats the root and placement checks later, because the listing
 * can go stale in between.
 */
#include "frontend/ui/manager/local_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>

#include "frontend/cli/router.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/manager/rows.h"

namespace orvik {

namespace {

// Largest request record in bytes: 1048576 still passes, one byte more is refused.
constexpr std::size_t kRecordLimit = 1048576;

// The id becomes a file name under requests/, so the form admits neither slash nor dot: `a/b`
// fails, as do an empty id and one of 101 characters.
bool request_id_form(const std::string& id) {
  static const std::regex form("[A-Za-z0-9_-]{1,100}");
  return std::regex_match(id, form);
}

// Lists the roots anew on each call; the returned row is dropped, because only the throw matters
// here.
void row_check(const Json::Value& row) {
  manager_current_local_row(row, roots_command("list", "", false));
}

// Reads requests/<id>.json without following a link swapped in: the
// descriptor opened with O_NOFOLLOW is the one checked and read.
Json::Value read_request_record(const std::filesystem::path& root, const std::string& id) {
  const Error missing("REQUEST_NOT_FOUND", "Original VM request is unavailable");
  const std::filesystem::path file = root / "requests" / (id + ".json");
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name, which the S_ISREG test then
  // refuses.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw missing;
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kRecordLimit;
  if (ok) {
    // The spare byte shows a file that grew after fstat: at the limit the buffer holds 1048577
    // bytes, and filling it pushes `used` over the limit.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    while (used < text.size()) {
      const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    if (used > kRecordLimit) ok = false;
    text.resize(used);
  }
  ::close(fd);
  if (!ok) throw missing;
  return decode(text);
}

// Index of the word that must name the machine: 1 for `start ID`, 2 for `config apply ID`, 3 for
// `network nic add ID`. Commands not listed give npos, which run_line refuses. `p` must not be
// empty.
std::size_t machine_word_index(const std::vector<std::string>& p) {
  static const std::set<std::string> second = {"show", "start", "shutdown", "poweroff", "reboot", "reset", "delete",
                                               "view"};
  static const std::set<std::string> third = {"config", "device", "media", "screen", "input", "control", "record"};
  static const std::set<std::string> network_third = {"show", "set", "connect", "disconnect", "capabilities"};
  const std::string& first = p[0];
  if (second.count(first)) return 1;
  if (third.count(first)) return 2;
  if (first == "storage" && p.size() > 1 && p[1] == "create") return 2;
  if (first == "network" && p.size() > 1) {
    if (p[1] == "nic" || p[1] == "forward") return 3;
    if (network_third.count(p[1])) return 2;
  }
  return std::string::npos;
}

struct Bound {
  Json::Value row;
  std::filesystem::path root;
  Json::Value binding;
  Guard guard;
};

Json::Value run_line(const Bound& b, std::vector<std::string> line, const Json::Value& document) {
  row_check(b.row);
  const std::vector<std::string> p = manager_commands::words(line);
  std::vector<std::string> argv = {"--root", utf8(b.root)};
  if (p.size() == 3 && p[0] == "request" && p[1] == "show") {
    if (!document.isNull() || !request_id_form(p[2])) {
      throw Error("INVALID_ARGUMENT", "Read the original local VM request");
    }
    // The third word is a request id, not a machine, so ownership is proven from the record
    // itself: both its request id and its vm id must match.
    const Json::Value record = read_request_record(b.root, p[2]);
    if (!record.isObject() || record["request_id"] != Json::Value(p[2]) || record["vm_id"] != b.binding["vm_id"]) {
      throw Error("REQUEST_CONFLICT", "Original request belongs to a different VM");
    }
    argv.insert(argv.end(), line.begin(), line.end());
    return manager_commands::data(run_cli(argv));
  }
  if (p.empty()) throw Error("INVALID_ARGUMENT", "Choose an explicit VM operation");
  const std::size_t at = machine_word_index(p);
  // The size test refuses a line that is too short: `network nic ID` has 3 words, but its machine
  // belongs at index 3.
  if (at == std::string::npos || at >= p.size() ||
      (p[at] != b.binding["vm_id"].asString() && p[at] != b.binding["ref"].asString())) {
    throw Error("VM_LOCATION_CHANGED", "This form can operate only its original complete VM target");
  }
  argv.insert(argv.end(), line.begin(), line.end());
  return manager_commands::data(run_cli_guarded(argv, b.guard, document));
}

}  // namespace

namespace manager_commands {

std::vector<std::string> words(const std::vector<std::string>& line) {
  static const std::set<std::string> location = {"--root", "--node", "--local", "--cloud"};
  const Error replaced("VM_LOCATION_CHANGED", "A manager form cannot replace its selected VM location");
  std::optional<Args> parsed;
  try {
    parsed.emplace(line);
  } catch (const Error& e) {
    // `show ID --root` ends in a location option and counts as a change of location; `start ID
    // --timeout` is a plain argument error.
    if (std::string(e.what()).rfind("Missing value for --", 0) == 0) {
      if (!line.empty() && location.count(line.back())) throw replaced;
      throw Error("INVALID_ARGUMENT", "Manager option is missing its value");
    }
    throw;
  }
  for (const char* option : {"root", "node", "local", "cloud"}) {
    if (parsed->has(option)) throw replaced;
  }
  return parsed->words;
}

// Success needs an object whose `ok` is the boolean true; a success without data gives null.
Json::Value data(const Json::Value& envelope) {
  if (!envelope.isObject() || !(envelope["ok"].isBool() && envelope["ok"].asBool())) {
    const Json::Value& error = envelope.isObject() ? envelope["error"] : Json::Value::nullSingleton();
    Json::Value details = error["details"].isObject() ? error["details"] : Json::Value(Json::objectValue);
    throw Error(error["code"].isString() ? error["code"].asString() : "INTERNAL_ERROR",
                error["message"].isString() ? error["message"].asString() : "The command failed", details);
  }
  return envelope["data"];
}

}  // namespace manager_commands

Guard manager_local_placement_guard(const Json::Value& row) {
  const std::filesystem::path root = manager_local_path(row);
  const Json::Value binding = vm_target_binding(row);
  return [root, binding](const Store& store, const Json::Value& target) {
    const Error changed("ROOT_IDENTITY_CHANGED", "The selected data root changed before the VM operation");
    if (store::path_key(store.root) != store::path_key(root) || store.record["root_id"] != binding["root_id"]) {
      throw changed;
    }
    // The store's record was loaded when the store was opened, so root.json is read again to
    // notice a root replaced since then.
    std::error_code ec;
    const std::filesystem::path record = root / "root.json";
    if (!std::filesystem::is_regular_file(record, ec)) throw changed;
    Json::Value on_disk;
    try {
      on_disk = read_json(record);
    } catch (const Error&) {
      throw changed;
    }
    if (!on_disk.isObject() || on_disk["root_id"] != binding["root_id"]) throw changed;
    Json::Value placement = vm_placement_metadata(store, target);
    placement["vm_id"] = target["vm_id"];
    if (vm_target_binding(placement) != binding) {
      throw Error("VM_LOCATION_CHANGED", "The selected VM placement changed before its effect");
    }
  };
}

ManagerLocalCommands normal_manager_local_vm_commands(const Json::Value& row) {
  auto b = std::make_shared<Bound>();
  b->row = row;
  b->root = manager_local_path(row);
  b->binding = vm_target_binding(row);
  b->guard = manager_local_placement_guard(row);
  const native_request_journal::Journal journal = native_request_journal::local(b->root, b->binding["vm_id"].asString());

  ManagerLocalCommands c;
  c.current = [b] { row_check(b->row); };
  c.run = [b](const std::vector<std::string>& line) { return run_line(*b, line, Json::Value()); };
  c.submit = [b](const std::vector<std::string>& line, const Json::Value& document, const std::string& request_id) {
    // A null document is what `run` passes, so it cannot mark a submission.
    if (document.isNull() || !request_id_form(request_id)) {
      throw Error("INVALID_ARGUMENT", "Document submission needs its original request ID");
    }
    for (const std::string& w : line) {
      if (w == "--file" || w == "--request-id") {
        throw Error("INVALID_ARGUMENT", "The typed document retains its own request and payload");
      }
    }
    std::vector<std::string> full = line;
    // These parse as options, so the positional words and the machine check stay the same; the
    // document itself is passed beside the line.
    full.insert(full.end(), {"--file", "manager-typed-document", "--request-id", request_id});
    return run_line(*b, full, document);
  };
  c.journal.pending = [b, journal] {
    row_check(b->row);
    return journal.pending();
  };
  c.journal.begin = [b, journal](const Json::Value& record) {
    row_check(b->row);
    journal.begin(record);
  };
  c.journal.resolve = [b, journal](const std::string& id) {
    row_check(b->row);
    journal.resolve(id);
  };
  return c;
}

}  // namespace orvik
