// Random and mutated gateway answers into the node directory commands, and
// random session journals, request journals and identity files into their
// readers, in a private per-user folder. Every call must return or throw
// orvik::Error and (in a sanitizer build) touch no memory it does not own.
// Usage: node_directory_fuzz SECONDS [SEED]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frontend/node/directory.h"
#include "frontend/node/identity.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"
#include "frontend/store/roots.h"

namespace fs = std::filesystem;

namespace {

// Every random choice below draws from this one generator, which main seeds before anything else
// uses it.
std::mt19937_64 rng;
// Gives 0 to n - 1. n must not be zero, since the remainder would be undefined, so callers check
// for empty containers and texts first.
std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

std::string hex(std::size_t digits) {
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out += "0123456789abcdef"[pick(16)];
  return out;
}

// These three are filled once by main before its loop. The scripted answers and planted files copy
// them, so that part of the data agrees with the local node and gets past the first comparisons.
std::string node_id;
std::string root_id;
Json::Value identity;

// The list is rebuilt on each call because the ids are known only after main has set them and the
// hex texts should differ. Well-formed values stand beside near misses: 64 digits with capitals
// among them, 30 February, and bytes that are not UTF-8.
Json::Value interesting_text() {
  const std::vector<std::string> texts = {"",
                                          "node-" + hex(32),
                                          node_id,
                                          "root-" + hex(32),
                                          root_id,
                                          hex(64),
                                          "ABCDEF" + hex(58),
                                          "enrolled",
                                          "revoked",
                                          "view",
                                          "manager",
                                          "admin",
                                          std::string(300, 'n'),
                                          "2026-01-01T00:00:00Z",
                                          "2026-01-01T00:00:00.123456789+23:59",
                                          "1969-12-31T23:59:59Z",
                                          "9999-12-31T23:59:59Z",
                                          "2026-02-30T00:00:00Z",
                                          "app_orvik",
                                          "owner_1",
                                          "a b",
                                          "\xff\xfe",
                                          "nodeB"};
  return texts[pick(texts.size())];
}

Json::Value scalar() {
  switch (pick(9)) {
    case 0: return Json::Value();
    case 1: return pick(2) == 0;
    // Gives -1 to 3, so negative, zero and small positive numbers all turn up where a revision or
    // a limit is expected.
    case 2: return static_cast<Json::Int64>(pick(5)) - 1;
    case 3: return Json::Value(static_cast<Json::UInt64>(rng()));
    case 4: return Json::Value(static_cast<Json::Int64>(rng()));
    case 5: return 2.5;
    case 6: return Json::Value(Json::arrayValue);
    case 7: return Json::Value(Json::objectValue);
    default: return interesting_text();
  }
}

// Works on its own copy and returns it unchanged three times in four, at each level again. For a
// nested member of an object to be reached and changed takes 1/4 x 2/5 x 1/4, or one call in 40.
// An empty object matches neither container branch and is replaced by a scalar.
Json::Value mutate(Json::Value value, int depth = 0) {
  if (pick(4) != 0 || depth > 6) return value;
  if (value.isObject() && !value.empty()) {
    // getMemberNames returns a copy of the keys, so the reference to the chosen name stays valid
    // after removeMember.
    const auto names = value.getMemberNames();
    const std::string& name = names[pick(names.size())];
    switch (pick(5)) {
      case 0: value.removeMember(name); break;
      case 1: value["extra_" + std::to_string(pick(3))] = scalar(); break;
      case 2: value[name] = scalar(); break;
      default: value[name] = mutate(value[name], depth + 1); break;
    }
    return value;
  }
  if (value.isArray()) {
    switch (pick(4)) {
      case 0: value.clear(); break;
      case 1:
        if (!value.empty()) {
          // The element is copied first, so append does not read from the array it is growing. A
          // list of one entry can reach 71 entries, all equal, which tests both length limits and
          // duplicate checks.
          const Json::Value first = value[0];
          for (std::size_t i = 0, n = 1 + pick(70); i < n; ++i) value.append(first);
        }
        break;
      case 2: value.append(scalar()); break;
      default:
        // Target and source index are drawn separately, so one element may be overwritten by
        // another: [a, b] can become [a, a] even when the inner call changes nothing.
        if (!value.empty()) value[static_cast<Json::ArrayIndex>(pick(value.size()))] =
            mutate(value[static_cast<Json::ArrayIndex>(pick(value.size()))], depth + 1);
        break;
    }
    return value;
  }
  return scalar();
}

// The fingerprint and public key are the local node's even when the id is a random one, which
// yields records whose keys match while their id does not. The revision runs from 1 to 3.
Json::Value node_record(const std::string& id, const std::string& name) {
  Json::Value roots(Json::arrayValue);
  roots.append(orvik::object({{"root_id", root_id}, {"role", "manager"}}));
  return orvik::object({{"node_id", id},
                        {"tls_fingerprint", identity["tls_fingerprint"]},
                        {"public_key", identity["public_key"]},
                        {"name", name},
                        {"state", pick(4) == 0 ? "revoked" : "enrolled"},
                        {"roots", roots},
                        {"revision", static_cast<Json::Int64>(1 + pick(3))}});
}

// A plausible answer for the request, often mutated.
Json::Value answer(const std::string& method, const std::string& path) {
  // The path decides the shape of the answer. The more specific prefixes must be tested before the
  // final branch, which takes whatever follows "/nodes/" as a node id.
  Json::Value data;
  if (path == "/nodes/authority") {
    data = orvik::object({{"app_id", "app_orvik"},
                          {"owner_id", "owner_1"},
                          {"session_family_id", "fam_1"},
                          {"observed_at", "2026-01-01T00:00:00Z"},
                          {"authority_expires_at", "2026-01-01T01:00:00Z"}});
  } else if (path.rfind("/nodes?", 0) == 0) {
    Json::Value nodes(Json::arrayValue);
    for (std::size_t i = 0, n = pick(4); i < n; ++i) nodes.append(node_record(pick(2) ? node_id : "node-" + hex(32), "nodeB"));
    data = orvik::object({{"nodes", nodes}});
    // The cursor does not depend on how many nodes were added, so an empty page may still announce
    // a next one.
    if (pick(2)) data["next_cursor"] = "node-" + hex(32);
  } else if (path.rfind("/nodes/requests/", 0) == 0) {
    data = orvik::object(
        {{"node", node_record(node_id, "nodeB")}, {"historical", true}, {"receipt_is_current_authority", false}});
  } else if (method == "POST") {
    data = orvik::object({{"node", node_record(pick(3) ? node_id : "node-" + hex(32), "nodeB")},
                          {"replayed", pick(2) == 0},
                          {"receipt_is_current_authority", false}});
  } else {
    // "/nodes/" is 7 characters long, so substr(7) is the id that was asked for; a path with
    // nothing after it gets the local id.
    data = node_record(path.size() > 7 ? path.substr(7) : node_id, "nodeB");
  }
  // One answer in 30 becomes an error thrown out of the gateway call, which exercises the paths a
  // command takes when the request itself fails.
  if (pick(30) == 0) throw orvik::Error("NETWORK_ERROR", "Scripted network failure");
  return mutate(data);
}

// Makes the parent folder first, so a file can be planted before any command has created the
// folder it belongs to.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Makes zero to three edits, so one text in four comes back as it was. The emptiness test is
// repeated because an erase can remove the last character.
std::string text_mutation(std::string text) {
  for (std::size_t i = 0, n = pick(4); i < n && !text.empty(); ++i) {
    const std::size_t at = pick(text.size());
    switch (pick(3)) {
      case 0: text[at] = static_cast<char>(rng()); break;
      case 1: text.erase(at, 1 + pick(8)); break;
      default: text.insert(at, std::string(1 + pick(3), "{[\"0:,}]"[pick(8)])); break;
    }
  }
  return text;
}

// Random local files for the readers: session journals, request journals.
void plant(const fs::path& control) {
  // Half of the session journals carry a lease, with a node revision from 0 to 3 that may or may
  // not agree with the revisions in the scripted answers.
  const Json::Value lease = orvik::object({{"node_revision", static_cast<Json::Int64>(pick(4))}});
  Json::Value session = orvik::object({{"schema_version", 1},
                                       {"node_id", node_id},
                                       {"scope", Json::Value()},
                                       {"pending", Json::Value()},
                                       {"lease", pick(2) ? lease : Json::Value()},
                                       {"closing", false},
                                       {"closed", pick(2) == 0}});
  if (pick(3) == 0) {
    session["pending"] = orvik::object(
        {{"operation", "renew"}, {"proof", orvik::object({{"claim", orvik::object({{"node_revision", 1}})}})}});
  }
  // The last case leaves in place whatever an earlier round wrote, so commands also meet the same
  // session journal twice.
  switch (pick(4)) {
    case 0: fs::remove(control / "session.json"); break;
    case 1: write(control / "session.json", orvik::encode(mutate(session))); break;
    case 2: write(control / "session.json", text_mutation(orvik::encode(session))); break;
    default: break;
  }
  // This name matches the request id main passes most often. The journal is only altered or
  // removed here, never made from nothing, so the damage starts from content that was already on
  // disk.
  const fs::path journal = control / "directory-requests" / "fuzz-1.json";
  if (pick(3) == 0 && fs::exists(journal)) {
    std::ifstream in(journal, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    if (pick(2)) {
      write(journal, text_mutation(text));
    } else {
      // An earlier text edit may have left the journal unreadable as JSON. decode then throws, and
      // the file stays as it is for the next command.
      try {
        write(journal, orvik::encode(mutate(orvik::decode(text))));
      } catch (const orvik::Error&) {
      }
    }
  } else if (pick(6) == 0) {
    fs::remove(journal);
  }
}

}  // namespace

// Moves the per-user folders into a temporary directory, makes an identity there, then plants
// files and runs one command per round until the time is up. Just orvik::Error is caught around
// the calls; another exception ends the process abnormally, which is how such a failure shows.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: node_directory_fuzz SECONDS [SEED]\n");
    return 2;
  }
  const long seconds = std::strtol(argv[1], nullptr, 10);
  // The seed is printed with the totals, also when it was drawn here, so its choices can be drawn
  // again.
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device()();
  rng.seed(seed);
  std::string pattern = (fs::temp_directory_path() / "orvik-directory-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 2;
  const fs::path base = pattern;
  for (const char* name : {"LOCALAPPDATA", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    // The variables must be set before the first orvik call, or the identity and journals would
    // land in the real user's folders.
    fs::create_directories(base / name);
    ::setenv(name, (base / name).c_str(), 1);
  }
  orvik::set_node_build_id(std::string(64, 'b'));
  identity = orvik::node_public_identity(true);
  node_id = identity["node_id"].asString();
  root_id = orvik::roots_command("list", "", false)["roots"][0]["root_id"].asString();
  // plant writes below this path directly, so it has to stay equal to the control folder the
  // library derives from LOCALAPPDATA.
  const fs::path control = base / "LOCALAPPDATA" / "orvik" / "node-control";
  const orvik::CloudCall gateway = [](const std::string& method, const std::string& path, const Json::Value&,
                                      const std::string&, int) { return answer(method, path); };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  unsigned long long rounds = 0, errors = 0, results = 0;
  std::map<std::string, unsigned long long> outcomes;  // "command code" -> count
  while (std::chrono::steady_clock::now() < end) {
    ++rounds;
    plant(control);
    Json::Value grants(Json::arrayValue);
    grants.append(root_id + ":manager");
    const std::vector<std::string> targets = {"local", node_id, "nodeB", "node-" + hex(32), "a/b", ""};
    // The limit runs from 0 to 101 and the revision from 0 to 2. The operation is drawn apart from
    // the command chosen below, so the two may disagree.
    Json::Value options = orvik::object({{"timeout_ms", 30000},
                                         {"limit", static_cast<Json::Int64>(pick(102))},
                                         {"operation", pick(2) ? "register" : "unregister"},
                                         {"name", "nodeB"},
                                         {"grants", grants},
                                         {"revision", static_cast<Json::Int64>(pick(3))}});
    options = mutate(options);
    // Now and then a damaged identity file into its reader, then the real one back.
    const fs::path identity_file = base / "LOCALAPPDATA" / "orvik" / "node-private" / "identity.json";
    if (pick(10) == 0) {
      std::ifstream in(identity_file, std::ios::binary);
      const std::string saved((std::istreambuf_iterator<char>(in)), {});
      in.close();
      write(identity_file, pick(2) ? text_mutation(saved) : orvik::encode(mutate(orvik::decode(saved))));
      try {
        orvik::node_public_identity(pick(2) == 0);
      } catch (const orvik::Error&) {
        ++errors;
      }
      // Runs whether or not the reader threw. It replaces whatever the reader left, so the file
      // again matches the ids kept in the globals.
      write(identity_file, saved);
    }
    const std::vector<std::string> commands = {"list", "show", "request", "register", "unregister", "other"};
    const std::string command = commands[pick(commands.size())];
    try {
      // Seven rounds in eight reuse the request id "fuzz-1", so a command often meets a journal
      // from an earlier round, possibly with other options or damaged by plant.
      orvik::node_directory_command(command, command == "request" ? "fuzz-1" : targets[pick(targets.size())],
                                    options, pick(8) ? "fuzz-1" : "fuzz-" + std::to_string(pick(4)), gateway);
      ++results;
      ++outcomes[command + " ok"];
    } catch (const orvik::Error& e) {
      ++errors;
      ++outcomes[command + " " + e.code];
    }
  }
  for (const auto& [outcome, count] : outcomes) std::printf("  %s: %llu\n", outcome.c_str(), count);
  std::printf("seed %llu: %llu rounds, %llu results, %llu orvik::Error\n", seed, rounds, results, errors);
  // With an error code, remove_all reports trouble instead of throwing, so a failed cleanup does
  // not change the exit status.
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
