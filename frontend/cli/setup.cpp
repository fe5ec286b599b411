// The setup command: installs, checks, updates, removes and exports the
// agent Skill of the coding-agent clients. Everything is planned in memory;
// a directory is only ever replaced as a whole, and a user's own edits are
// preserved or refused, never overwritten.
#include "frontend/cli/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <system_error>

#include "frontend/cli/identity.h"
#include "frontend/cli/services.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/roots.h"

namespace orvik {

// Turns the text compiled into the program into a Skill directory on disk, and takes it away
// again. agent_setup resolves the options or terminal answers to a set of target directories, and
// each one passes through the same steps: snapshot reads it into a map, manifest and inspect judge
// that map, a planned map is derived from it, and publish swaps the directory. The maps are the
// shared currency: comparing two of them decides whether anything changed and whether someone else
// touched the directory meanwhile. Ownership rests on installation.json, whose digests tell text
// written by setup from text edited since. Writes need the lock in the target's work area, taken
// before the snapshot that publish later compares against.
extern const char skill_SKILL_md[];
extern const std::size_t skill_SKILL_md_size;
extern const char skill_references_console_md[];
extern const std::size_t skill_references_console_md_size;
extern const char skill_references_machines_md[];
extern const std::size_t skill_references_machines_md_size;
extern const char skill_references_recovery_md[];
extern const std::size_t skill_references_recovery_md_size;

// Built on first use and then shared by reference, so callers that add files copy the map first,
// as generated does. The explicit sizes mean the arrays need no terminating zero.
const SkillFiles& embedded_agent_skill() {
  static const SkillFiles files = {
      {"SKILL.md", std::string(skill_SKILL_md, skill_SKILL_md_size)},
      {"references/console.md", std::string(skill_references_console_md, skill_references_console_md_size)},
      {"references/machines.md", std::string(skill_references_machines_md, skill_references_machines_md_size)},
      {"references/recovery.md", std::string(skill_references_recovery_md, skill_references_recovery_md_size)},
  };
  return files;
}

namespace skill {
namespace {

namespace fs = std::filesystem;

// Bounds on what snapshot holds in memory: 4 MiB for a single file, 8 MiB for a directory's files
// together. They matter most for directories where a user keeps additional files.
constexpr std::uintmax_t kFileLimit = 4194304;
constexpr std::uintmax_t kTotalLimit = 8388608;
constexpr std::size_t kEntryLimit = 1000;
// The one managed text that is composed at install time rather than embedded, because it carries
// this machine's program and data root paths.
constexpr const char* kInvocation = "references/invocation.md";

Json::Value empty() { return Json::Value(Json::objectValue); }
Error conflict(const std::string& message, Json::Value details = Json::Value(Json::objectValue)) {
  return Error("SETUP_CONFLICT", message, std::move(details));
}

// What setup knows of a client: the id used in --clients and in installation records, the program
// looked up on PATH, and a directory under the home. The last two serve detection only; folder
// alone decides where the Skill goes.
struct Client {
  const char* id;
  const char* command;
  const char* config_dir;
};
// The order must match client_ids: the menu numbers its lines from this array, and the chosen
// digit then indexes that other list.
const Client kClients[] = {{"codex", "codex", ".codex"},
                           {"claude-code", "claude", ".claude"},
                           {"opencode", "opencode", ".config/opencode"}};

// An unset variable and an empty one both come back as the empty string, so callers test for
// emptiness only.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Each run needs this, project scope included, because detection and the discovery scan look under
// the home. A relative HOME is refused, since the paths derived from it would change with the
// working directory.
fs::path home_path() {
  const std::string home = env("HOME");
  if (home.empty() || !fs::path(home).is_absolute()) {
    throw Error("IO_ERROR", "An absolute user home is required for Skill setup", empty());
  }
  return normalized_path(home);
}

// Drops empty pieces: "codex,,opencode" gives two pieces, not three. A caller for whom an empty
// piece is an error has to count the separators itself.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == separator) {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// Searches PATH in order as a shell would, without starting anything. Relative entries are skipped
// because their meaning depends on the current directory. stat follows links, so a link to an
// executable regular file counts. The result is empty when no entry matches.
fs::path path_command(const std::string& name) {
  for (const std::string& entry : split(env("PATH"), ':')) {
    if (!fs::path(entry).is_absolute()) continue;
    const fs::path candidate = fs::path(entry) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
      return normalized_path(candidate);
    }
  }
  return {};
}

// One sign is enough: the program on PATH, its configuration directory, or an installation record
// in the home. As folder gives codex and opencode the same directory, a record there marks both as
// detected. The answer only feeds the table and a warning; it does not block an installation.
bool detected(const Client& client, const fs::path& home) {
  if (!path_command(client.command).empty()) return true;
  std::error_code ec;
  if (fs::is_directory(home / client.config_dir, ec)) return true;
  // The link itself is tested rather than what it points to, so a dangling installation.json still
  // counts.
  return fs::exists(fs::symlink_status(folder(client.id, home) / "installation.json", ec));
}

// Returns nullptr for an unknown id. manifest and agent_setup use that to reject names, so a
// client found in an accepted record can be looked up again without a check.
const Client* find_client(const std::string& id) {
  for (const Client& c : kClients) {
    if (id == c.id) return &c;
  }
  return nullptr;
}

using Targets = std::map<fs::path, std::set<std::string>>;

// Looks for further copies of the Skill that a selected client might load besides the targets. It
// gathers candidates under the home, under each directory from start upwards and, for opencode,
// under XDG_CONFIG_HOME, then reports them as warnings without changing anything.
Json::Value discovery_conflicts(const fs::path& home, const fs::path& start, const std::vector<std::string>& selected,
                                const Targets& targets) {
  // A set, since the home and the upward walk, or two clients sharing a folder, can name the same
  // location and should yield one warning.
  std::set<fs::path> locations;
  const bool opencode = std::find(selected.begin(), selected.end(), "opencode") != selected.end();
  const auto collect = [&](const fs::path& dir, bool is_home) {
    for (const std::string& client : selected) locations.insert(folder(client, dir));
    // opencode is checked in the other client's folder and in its own as well as in the shared
    // one. Its own folder is .config/opencode beneath the home but .opencode beneath any other
    // directory.
    if (opencode) {
      locations.insert(dir / ".claude/skills/orvik");
      locations.insert(dir / (is_home ? ".config/opencode/skills/orvik" : ".opencode/skills/orvik"));
    }
  };
  collect(home, true);
  fs::path dir = start;
  // The walk ends at the filesystem root or at the home, whichever comes first, and the counter
  // caps it at 64 levels. From /home/u/a/b with home /home/u it visits b, a and u.
  for (int visited = 0; visited < 64; ++visited) {
    collect(dir, false);
    if (dir == dir.root_path() || dir == home) break;
    dir = dir.parent_path();
  }
  const std::string xdg = env("XDG_CONFIG_HOME");
  if (opencode && !xdg.empty() && fs::path(xdg).is_absolute()) locations.insert(fs::path(xdg) / "opencode/skills/orvik");
  Json::Value warnings(Json::arrayValue);
  for (const fs::path& location : locations) {
    // Targets are left out here because the main pass inspects them and reports on them itself.
    if (targets.count(location)) continue;
    // A link on the way makes check_path throw. Here that becomes a warning, so a linked directory
    // that setup will not write to cannot stop the run.
    try {
      check_path(location);
    } catch (const Error&) {
      warnings.append(object({{"code", "SKILL_SOURCE_NOT_INSPECTED"},
                              {"path", utf8(location)},
                              {"message", "A discovery path contains a link or junction; setup did not read or modify it"}}));
      continue;
    }
    std::error_code ec;
    if (fs::is_regular_file(location / "SKILL.md", ec)) {
      warnings.append(object({{"code", "OTHER_SKILL_SOURCE"},
                              {"path", utf8(location)},
                              {"message", "Another orvik Skill may be discovered; inspect client precedence and reload before use"}}));
    }
  }
  return warnings;
}

// The names a record may list under files. installation.json is not among them, because a record
// never carries its own digest.
bool known_file(const std::string& name) { return name == kInvocation || embedded_agent_skill().count(name); }

// Builds the complete content of an installation in memory: the embedded texts, the invocation
// page and the record. The clients passed in must be the full set to be served, as the record
// lists exactly these.
SkillFiles generated(const fs::path& directory, const fs::path& root, const std::string& scope,
                     const std::set<std::string>& clients) {
  SkillFiles files = embedded_agent_skill();
  const std::string x = utf8(normalized_path(executable()));
  const std::string r = utf8(root);
  // PowerShell needs the call operator & to run a quoted path; without it the quoted text is just
  // a string expression. A POSIX shell runs the quoted word directly.
  const std::string p = "& " + shell_quote(x, true);
  const std::string pr = shell_quote(r, true);
  const std::string s = shell_quote(x, false);
  const std::string sr = shell_quote(r, false);
  files[kInvocation] =
      "# This installation\n\nThe adjacent installation.json is the current local record. Read it again after "
      "resuming; do not use an old cached path.\n\nPowerShell (read-only startup checks):\n\n```powershell\n" +
      p + " version\n" + p + " capabilities\n" + p + " --root " + pr + " list\n```\n\nPOSIX shell:\n\n```sh\n" + s +
      " version\n" + s + " capabilities\n" + s + " --root " + sr +
      " list\n```\n\nUse the shell of the actual execution host, not the user's desktop OS. Images returned by screen "
      "capture must be opened using the client's image-reading capability. A shell exit code or PNG path does not "
      "confirm visual understanding.\n";
  // Digests are taken after the invocation page is added and before installation.json is, so they
  // cover every text except the record that holds them. This is why remove can rewrite the client
  // list without invalidating a digest.
  Json::Value digests(Json::objectValue);
  for (const auto& [name, content] : files) digests[name] = digest(content);
  // manifest insists on executable and build_id, and neither is set below, so they have to come
  // from product_identity. A record without them would be refused when publish validates the plan.
  Json::Value record = product_identity();
  record["managed_by"] = "orvik";
  record["schema_version"] = 1;
  record["scope"] = scope;
  record["skill_directory"] = utf8(directory);
  record["root"] = r;
  record["clients"] = Json::Value(Json::arrayValue);
  for (const std::string& c : clients) record["clients"].append(c);
  record["files"] = digests;
  files["installation.json"] = encode(record) + "\n";
  return files;
}

void write_bytes(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing before the test flushes the buffer, so a full disk shows up as a failure here rather
  // than passing unnoticed.
  out.close();
  if (!out) throw Error("IO_ERROR", "Cannot stage Skill text", object({{"path", utf8(path)}}));
}

// Reads one file whole and adds its size to total, which the caller compares with the directory
// limit. The size is checked before memory is allocated, and a file that shrinks in between fails
// the count check instead of being returned padded with zeros.
std::string read_file(const fs::path& path, std::uintmax_t& total) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("IO_ERROR", "Cannot read Skill file", object({{"path", utf8(path)}}));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) throw Error("IO_ERROR", "Cannot read Skill file", object({{"path", utf8(path)}}));
  if (static_cast<std::uintmax_t>(size) > kFileLimit) throw conflict("Skill file exceeds 4 MiB");
  in.seekg(0);
  std::string content(static_cast<std::size_t>(size), '\0');
  in.read(content.data(), size);
  if (in.gcount() != size) throw Error("IO_ERROR", "Incomplete Skill file read", empty());
  total += static_cast<std::uintmax_t>(size);
  return content;
}

}  // namespace

const std::vector<std::string>& client_ids() {
  static const std::vector<std::string> ids = {"codex", "claude-code", "opencode"};
  return ids;
}

// Only claude-code has a directory of its own; codex and opencode share .agents. An installation
// can therefore serve two clients, which is why records hold a client list and why remove may have
// to keep the files.
fs::path folder(const std::string& client, const fs::path& base) {
  return base / (client == "claude-code" ? ".claude" : ".agents") / "skills" / "orvik";
}

// Throws if any component of the path is a symbolic link, not just the last one. For /a/b/c it
// tests /a, then /a/b, then /a/b/c, so a linked parent cannot redirect a write elsewhere.
void check_path(const fs::path& path) {
  const fs::path absolute = fs::absolute(path);
  fs::path prefix;
  for (const fs::path& part : absolute) {
    prefix /= part;
    if (is_symbolic_link(prefix)) throw conflict("Skill setup does not follow links", object({{"path", utf8(prefix)}}));
  }
}

// Wraps text in single quotes, where neither shell expands anything, so only the quote itself
// needs care. PowerShell doubles it: it's becomes 'it''s'. A POSIX shell has to close, add a
// double-quoted apostrophe and reopen: 'it'"'"'s'.
std::string shell_quote(const std::string& text, bool powershell) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += powershell ? "''" : "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Reads a directory into a map from relative path, with forward slashes, to content. A missing
// directory and an empty one both give an empty map. Links and special files are refused rather
// than skipped, because publish replaces the whole directory and whatever the map left out would
// be lost.
SkillFiles snapshot(const fs::path& directory) {
  check_path(directory);
  SkillFiles files;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(directory, ec);
  if (!fs::exists(status)) return files;
  if (!fs::is_directory(status)) throw conflict("Skill destination is not a directory");
  std::uintmax_t total = 0;
  for (auto it = fs::recursive_directory_iterator(directory); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const std::string key = path.lexically_relative(directory).generic_string();
    const fs::file_status st = fs::symlink_status(path);
    if (fs::is_symlink(st)) throw conflict("Skill directory contains a link or special file");
    if (fs::is_regular_file(st)) {
      if (files.size() > kEntryLimit) throw conflict("Skill directory exceeds setup snapshot limits");
      std::string content = read_file(path, total);
      if (total > kTotalLimit) throw conflict("Skill directory exceeds setup snapshot limits");
      files[key] = std::move(content);
    } else if (fs::is_directory(st)) {
      if (fs::is_empty(path)) {
        // An empty directory has no file to stand for it, so it gets a key ending in a slash, such
        // as "notes/", with empty content. publish recognises the slash and recreates the
        // directory.
        files[key + "/"] = "";
        if (files.size() > kEntryLimit) throw conflict("Skill directory exceeds setup snapshot limits");
      }
    } else {
      throw conflict("Skill directory contains a link or special file");
    }
  }
  return files;
}

// Chooses where staging, backups and the lock live. ~/.agents/skills/orvik maps to
// ~/.agents/.orvik-setup, outside skills, so half-built copies do not lie among the Skills. Any
// other target, such as an export, uses its parent directory. Staying near the target matters
// because publish renames between the two, and a rename cannot cross filesystems.
fs::path work_area(const fs::path& target) {
  const fs::path parent = target.parent_path();
  const std::string grand = parent.parent_path().filename().string();
  if (parent.filename() == "skills" && (grand == ".agents" || grand == ".claude")) {
    return parent.parent_path() / ".orvik-setup";
  }
  return parent / ".orvik-setup";
}

// Replaces target with planned, provided it still holds exactly expected. The new tree is built
// aside, the old one is renamed away, checked once more and only then succeeded by the new one; a
// failure puts the old one back. An empty planned map means the directory is removed. The caller
// holds the work area's lock.
void publish(const fs::path& target, const SkillFiles& expected, const SkillFiles& planned) {
  const fs::path area = work_area(target);
  check_path(area);
  fs::create_directories(area);
  // A fresh id for each call keeps leftovers of an interrupted run from colliding with this one's
  // names.
  const std::string id = uuid();
  const fs::path staged = area / (id + ".staged");
  const fs::path previous = area / (id + ".previous");
  const auto drop = [](const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
  };
  // The earlier content is saved before anything is moved, and nothing here deletes that backup.
  // With nothing installed before there is nothing to save.
  if (!expected.empty()) {
    Json::Value files(Json::objectValue);
    for (const auto& [key, content] : expected) files[key] = content;
    save_json(area / (id + ".backup.json"),
              object({{"target", utf8(target)}, {"files", files}, {"created_at", timestamp()}}));
  }
  if (!planned.empty()) {
    try {
      fs::create_directory(staged);
      // Validates the planned record before the target is touched. It is null when a removal
      // leaves only preserved files behind, hence the isObject test below.
      const Json::Value record = manifest(planned);
      for (const auto& [key, content] : planned) {
        if (!key.empty() && key.back() == '/') {
          fs::create_directories(staged / key);
          continue;
        }
        const fs::path destination = staged / key;
        fs::create_directories(destination.parent_path());
        // True for text that belongs to setup: the record itself, or a file whose content matches
        // its recorded digest. Such files are written from memory. Anything else that is unchanged
        // belongs to the user and is copied from disk, which carries over its attributes as well
        // as its bytes.
        const bool fresh = key == "installation.json" ||
                           (record.isObject() && record["files"].isMember(key) &&
                            record["files"][key].asString() == digest(content));
        const auto old = expected.find(key);
        if (!fresh && old != expected.end() && old->second == content) {
          fs::copy_file(target / key, destination);
        } else {
          write_bytes(destination, content);
        }
      }
    } catch (...) {
      drop(staged);
      throw;
    }
  }
  try {
    // Catches edits made since the caller's snapshot while the old directory is still in place, so
    // refusing costs no more than dropping the staged copy.
    if (snapshot(target) != expected) throw conflict("Skill changed during setup; retry after reviewing changes");
  } catch (...) {
    drop(staged);
    throw;
  }
  std::error_code ec;
  // This can hold even when expected is empty, since an existing empty directory also snapshots as
  // empty. It then has to be moved aside like any other.
  if (fs::exists(fs::symlink_status(target, ec))) {
    // Moves the old directory back only if nothing stands at target, which also covers the case
    // where the first rename failed and the old one never left. If moving back fails, the old tree
    // stays in the work area, as this path does not drop it.
    const auto restore = [&] {
      std::error_code ignored;
      if (!fs::exists(fs::symlink_status(target, ignored))) fs::rename(previous, target, ignored);
      drop(staged);
    };
    try {
      fs::rename(target, previous);
      // An edit can land between the earlier comparison and the rename. Once moved, the tree no
      // longer sits at the path editors use, so this second comparison covers that gap before the
      // old content is deleted.
      if (snapshot(previous) != expected) throw conflict("Skill changed during publication");
      if (!planned.empty()) {
        fs::create_directories(target.parent_path());
        fs::rename(staged, target);
      }
    } catch (...) {
      restore();
      throw;
    }
    // Runs only after the new directory is in place. Errors are ignored, because a leftover old
    // copy does not undo a finished publication.
    drop(previous);
  } else if (!planned.empty()) {
    try {
      fs::create_directories(target.parent_path());
      fs::rename(staged, target);
    } catch (...) {
      drop(staged);
      throw;
    }
  }
}

// Returns the validated ownership record, or null when there is no installation.json. Null thus
// means absent or unmanaged, and callers tell the two apart by whether the map is empty. A record
// that is present but malformed throws, so it is not mistaken for either.
Json::Value manifest(const SkillFiles& files) {
  const auto found = files.find("installation.json");
  if (found == files.end()) return Json::Value();
  const Json::Value record = decode(found->second);
  // isObject comes first because JsonCpp does not allow a member lookup by name on an array or a
  // scalar. The fields required here are those later code reads without checking again.
  const bool owned = record.isObject() && record["managed_by"] == "orvik" && record["schema_version"].isInt() &&
                     !record["schema_version"].isBool() && record["schema_version"].asInt() == 1 &&
                     record["files"].isObject() && record["clients"].isArray() && record["executable"].isString() &&
                     record["root"].isString() && record["build_id"].isString() && record["scope"].isString();
  if (!owned) throw conflict("Unrecognized Skill ownership record");
  // remove erases files by the names listed here, so a record may name only texts that setup
  // itself writes. Otherwise an altered record could have a user's own file deleted as managed.
  for (const std::string& name : record["files"].getMemberNames()) {
    if (!known_file(name) || !record["files"][name].isString()) {
      throw conflict("Unrecognized managed file in installation record");
    }
  }
  for (const Json::Value& client : record["clients"]) {
    if (!client.isString() || !find_client(client.asString())) throw conflict("Unrecognized client in installation record");
  }
  return record;
}

// Reports on a map, not on the disk, so the same code describes the current state and a planned
// one. A managed file counts as modified when its digest differs or when it is missing; files the
// record does not name are not mentioned.
Json::Value inspect(const fs::path& directory, const SkillFiles& files) {
  const Json::Value record = manifest(files);
  Json::Value modified(Json::arrayValue);
  if (!record.isNull()) {
    for (const std::string& name : record["files"].getMemberNames()) {
      const auto found = files.find(name);
      if (found == files.end() || digest(found->second) != record["files"][name].asString()) modified.append(name);
    }
  }
  Json::Value result = object({{"skill_directory", utf8(directory)},
                               {"installed", !record.isNull()},
                               {"modified_files", modified},
                               {"client_loaded", "unverified"},
                               {"image_reading", "requires_client_verification"},
                               {"reload", "Reload skills or start a new client session"}});
  // Compares the recorded installation with the running program. A moved program and a rebuilt one
  // show up separately, through the path and the build id.
  if (!record.isNull()) {
    const fs::path recorded = fs::u8path(record["executable"].asString());
    std::error_code ec;
    result["installation"] = record;
    result["executable_exists"] = fs::is_regular_file(recorded, ec);
    result["matches_running_program"] = normalized_path(recorded) == normalized_path(executable());
    result["matches_running_build"] = record["build_id"].asString() == build_id();
    result["compatible_contract"] = record["agent_skill_contract"].isInt() &&
                                    !record["agent_skill_contract"].isBool() &&
                                    record["agent_skill_contract"].asInt() == 1;
  }
  return result;
}

}  // namespace skill

namespace {

namespace fs = std::filesystem;

Error invalid(const std::string& message) { return Error("INVALID_ARGUMENT", message, Json::Value(Json::objectValue)); }

// Keys that are new or whose content differs. Files that the plan drops are not listed, so a full
// removal can report a change with no planned files.
std::vector<std::string> planned_keys(const SkillFiles& now, const SkillFiles& planned) {
  std::vector<std::string> keys;
  for (const auto& [key, content] : planned) {
    const auto old = now.find(key);
    if (old == now.end() || old->second != content) keys.push_back(key);
  }
  return keys;
}

Json::Value strings(const std::vector<std::string>& list) {
  Json::Value array(Json::arrayValue);
  for (const std::string& s : list) array.append(s);
  return array;
}

// Reads one line from standard input; false at the end or on an error.
bool read_line(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }

}  // namespace

// Resolves the whole request first, then checks all targets without writing, and only then changes
// them one after another. Problems visible from the start therefore surface before the first
// directory is touched. The answer lists one result per directory, not per client.
Json::Value agent_setup(const std::vector<std::string>& words, const std::map<std::string, std::string>& options) {
  using namespace skill;
  if (words.size() != 1) {
    throw invalid("Use setup [--action install|check|update|remove|export] [--clients codex,claude-code,opencode]");
  }
  static const std::set<std::string> accepted = {"action", "clients", "scope",  "project",   "root",
                                                 "dry-run", "output", "json", "request-id"};
  for (const auto& [key, value] : options) {
    if (!accepted.count(key)) throw invalid("Unknown setup option --" + key);
  }
  // Gives nullptr for an option that was not named, which keeps it distinct from one given with an
  // empty value.
  const auto option = [&](const char* name) -> const std::string* {
    const auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second;
  };
  const fs::path home = home_path();
  const std::string scope = option("scope") ? *option("scope") : "user";
  if (scope == "user" && option("project")) throw invalid("--project requires --scope project");
  if (scope != "user" && scope != "project") throw invalid("Scope must be user or project");
  // A directory the line names must be one: a Skill written for a missing
  // project, or naming a data root that is a file or nothing, serves nobody.
  const auto require_directory = [&](const char* name) {
    std::error_code ec;
    if (option(name) && !fs::is_directory(fs::u8path(*option(name)), ec)) {
      throw Error("INVALID_ARGUMENT", std::string("--") + name + " must name an existing directory: " + *option(name),
                  object({{"path", *option(name)}}));
    }
  };
  require_directory("project");
  const fs::path base =
      scope == "user" ? home : normalized_path(option("project") ? fs::u8path(*option("project")) : fs::current_path());
  // Given options are taken as written: an empty action is no action, and
  // an empty client between commas is no client.
  if (option("action") && option("action")->empty()) throw invalid("Unknown setup action");
  std::string action = option("action") ? *option("action") : "";
  std::vector<std::string> selected = option("clients") ? split(*option("clients"), ',') : std::vector<std::string>();
  // split drops empty pieces, so the count is compared with the commas. "codex,,opencode" has two
  // commas and should give three names, but yields two and is refused; an empty value expects one
  // and yields none.
  if (option("clients") && std::count(option("clients")->begin(), option("clients")->end(), ',') + 1 !=
                               static_cast<std::ptrdiff_t>(selected.size())) {
    throw invalid("Clients must be unique: codex,claude-code,opencode");
  }

  Json::Value table(Json::arrayValue);
  for (const Client& c : kClients) {
    table.append(object({{"client", c.id}, {"detected", detected(c, home)}, {"skill_directory", utf8(folder(c.id, base))}}));
  }
  const Json::Value cancelled = object({{"cancelled", true}});
  // Asking happens only for actions that need a choice; check and export have defaults further
  // down. Both standard input and standard error must be terminals, since the prompts go to
  // standard error and leave standard output to the answer.
  if (selected.empty() && action != "check" && action != "export") {
    if (!::isatty(0) || !::isatty(2)) {
      throw Error("SETUP_SELECTION_REQUIRED", "Run setup in a terminal, or specify --clients and --action",
                  object({{"clients", table}}));
    }
    std::cerr << "orvik Skill setup / AI 工具接入\n";
    for (Json::ArrayIndex i = 0; i < table.size(); ++i) {
      std::cerr << (i + 1) << ". " << table[i]["client"].asString()
                << (table[i]["detected"].asBool() ? " (detected / 已发现)" : " (not detected / 未发现)") << "\n";
    }
    std::cerr << "选择客户端 / Select clients (e.g. 1,2; empty = cancel): " << std::flush;
    std::string line;
    // End of input and an empty line both cancel, before anything has been written.
    if (!read_line(line) || line.empty()) return cancelled;
    for (std::string piece : split(line, ',')) {
      std::string bare;
      for (char c : piece) {
        if (!std::isspace(static_cast<unsigned char>(c))) bare += c;
      }
      if (bare != "1" && bare != "2" && bare != "3") throw invalid("Select client numbers 1..3");
      // Only the digits 1 to 3 get this far, so the index is 0 to 2; "2" selects claude-code.
      selected.push_back(client_ids()[static_cast<std::size_t>(bare[0] - '1')]);
    }
    if (action.empty()) {
      std::cerr << "1. 安装/更新 Install/update (default)\n2. 检查 Check\n3. 移除 Remove\n选择 / Action: " << std::flush;
      // Here end of input cancels while an empty line accepts the default, so a closed terminal
      // cannot start an installation.
      if (!read_line(line)) return cancelled;
      if (line.empty() || line == "1") {
        action = "install";
      } else if (line == "2") {
        action = "check";
      } else if (line == "3") {
        action = "remove";
      } else {
        throw invalid("Select action 1..3");
      }
    }
  }
  // Reached with an empty action when --clients was given without --action; install is the default
  // there as well.
  if (action.empty()) action = "install";
  if (action != "install" && action != "check" && action != "update" && action != "remove" && action != "export") {
    throw invalid("Unknown setup action");
  }
  // Only what is written names the data root; a check reads none.
  if (action != "check") require_directory("root");
  // Refuses both mismatches: an export without --output and an --output with any other action.
  if ((action == "export") != (option("output") != nullptr)) {
    throw invalid("--output is required only for setup --action export");
  }
  // check without a selection covers all clients. An export goes to one given directory whatever
  // the client, so a single name is enough to fill the record's client list.
  if (selected.empty()) {
    if (action == "check") selected = client_ids();
    if (action == "export") selected = {"codex"};
  }
  std::set<std::string> unique;
  for (const std::string& id : selected) {
    if (!find_client(id) || !unique.insert(id).second) throw invalid("Clients must be unique: codex,claude-code,opencode");
  }
  const bool dry_run = option("dry-run") != nullptr;
  // Grouping by directory keeps a shared folder from being processed twice. Selecting all three
  // clients in user scope gives two targets: .agents/skills/orvik for codex and opencode, and
  // .claude/skills/orvik for claude-code.
  Targets targets;
  for (const std::string& id : selected) {
    targets[action == "export" ? normalized_path(fs::u8path(*option("output"))) : folder(id, base)].insert(id);
  }

  const fs::path running = normalized_path(executable());
  Json::Value warnings =
      discovery_conflicts(home, scope == "project" ? base : normalized_path(fs::current_path()), selected, targets);
  const fs::path on_path = path_command("orvik");
  // Warns when typing the command would start a different program from the one the installation is
  // about to record.
  if (!on_path.empty() && on_path != running) {
    warnings.append(object({{"code", "PATH_POINTS_ELSEWHERE"}, {"path", utf8(on_path)}}));
  }
  for (const std::string& id : selected) {
    if (!detected(*find_client(id), home)) warnings.append(object({{"code", "CLIENT_NOT_DETECTED"}, {"client", id}}));
  }

  // A first pass over all targets before any is changed, so a conflict in the second does not
  // leave the first already updated. It runs without locks, which is why the loop below repeats
  // these checks once it holds one.
  if (action != "check") {
    for (const auto& [target, clients] : targets) {
      const SkillFiles files = snapshot(target);
      const Json::Value record = manifest(files);
      if (record.isNull() && !files.empty()) throw conflict("Existing unmanaged Skill will not be overwritten", inspect(target, files));
      if (action == "update" && record.isNull()) throw Error("NOT_FOUND", "No managed Skill to update", empty());
      // Removal skips the check for edits because it keeps edited files rather than replacing
      // them.
      if (action == "remove") continue;
      const Json::Value inspection = inspect(target, files);
      if (!inspection["modified_files"].empty()) throw conflict("Skill was edited; preserve edits before updating", inspection);
    }
  }

  Json::Value results(Json::arrayValue);
  for (const auto& [target, clients] : targets) {
    check_path(target);
    std::unique_ptr<FileLock> lock;
    // Held until this target is finished, so two setup runs cannot interleave on it. check and a
    // dry run change nothing and take no lock. The lock's own path is tested for links before it
    // is opened.
    if (action != "check" && !dry_run) {
      const fs::path lock_path = work_area(target) / "lock";
      check_path(lock_path);
      lock = std::make_unique<FileLock>(lock_path, /*wait=*/true);
    }
    // Read again under the lock. This is the state that the plan starts from and that publish
    // demands to find unchanged.
    const SkillFiles current = snapshot(target);
    Json::Value record = manifest(current);
    Json::Value inspection = inspect(target, current);
    if (action == "check") {
      results.append(inspection);
      continue;
    }
    if (record.isNull() && !current.empty()) throw conflict("Existing unmanaged Skill will not be overwritten", inspection);
    if (action == "update" && record.isNull()) throw Error("NOT_FOUND", "No managed Skill to update", inspection);
    std::set<std::string> recorded;
    if (!record.isNull()) {
      for (const Json::Value& c : record["clients"]) recorded.insert(c.asString());
    }
    // Starting from the current content keeps files that setup does not know; the branches below
    // add, replace or erase only managed names.
    SkillFiles planned = current;
    std::vector<std::string> preserved;
    fs::path root;
    // An explicit --root wins, then the root already recorded, then the selected one. An update
    // without --root therefore keeps the installation tied to its data root.
    if (option("root")) {
      root = normalized_path(fs::u8path(*option("root")));
    } else if (!record.isNull()) {
      root = fs::u8path(record["root"].asString());
    } else {
      root = normalized_path(selected_root());
    }
    if (action == "remove") {
      for (const std::string& c : clients) recorded.erase(c);
      // Other clients still use this directory, so only the client list shrinks and the texts
      // stay. With codex and opencode recorded, removing codex leaves a record for opencode alone.
      if (!record.isNull() && !recorded.empty()) {
        record["clients"] = strings({recorded.begin(), recorded.end()});
        planned["installation.json"] = encode(record) + "\n";
      } else if (!record.isNull()) {
        for (const std::string& name : record["files"].getMemberNames()) {
          const auto found = planned.find(name);
          if (found == planned.end()) continue;
          // Only text identical to what was installed is erased. An edited file stays and is
          // reported, while one the user already deleted is passed over above.
          if (digest(found->second) == record["files"][name].asString()) {
            planned.erase(found);
          } else {
            preserved.push_back(name);
          }
        }
        planned.erase("installation.json");
        // Lists what remains besides the managed names; edited managed files were added above and
        // must not appear twice. If nothing remains, the plan is empty and publish removes the
        // directory itself.
        for (const auto& [key, content] : planned) {
          if (!record["files"].isMember(key)) preserved.push_back(key);
        }
      }
    } else {
      if (!inspection["modified_files"].empty()) throw conflict("Skill was edited; preserve edits before updating", inspection);
      // The clients already recorded stay in the list. Installing for opencode where codex is
      // recorded yields a record naming both.
      std::set<std::string> served = recorded;
      served.insert(clients.begin(), clients.end());
      for (auto& [key, content] : generated(target, root, scope, served)) planned[key] = content;
    }
    // Saved first, because the next line replaces the inspection with one of the planned state. A
    // dry run keeps the inspection of what is on disk now.
    const bool installed_before = inspection["installed"].asBool();
    if (!dry_run) inspection = inspect(target, planned);
    inspection["action"] = action;
    inspection["dry_run"] = dry_run;
    inspection["changed"] = planned != current;
    inspection["root"] = utf8(root);
    inspection["preserved_files"] = strings(preserved);
    inspection["planned_files"] = strings(planned_keys(current, planned));
    inspection["installed_before"] = installed_before;
    if (dry_run) {
      inspection["configuration_state"] = "preview";
    } else {
      // An identical plan skips publish altogether, so repeating an installation writes no backup
      // and renames nothing.
      if (planned != current) {
        try {
          publish(target, current, planned);
        } catch (const Error& e) {
          // Earlier targets are already changed and are not rolled back, so the error carries
          // their results to show how far the run came. The code and message of the original error
          // are kept.
          Json::Value details = e.details.isObject() ? e.details : Json::Value(Json::objectValue);
          details["completed_targets"] = results;
          throw Error(e.code, e.what(), details);
        } catch (const std::exception& e) {
          throw Error("IO_ERROR", e.what(), object({{"completed_targets", results}, {"target", utf8(target)}}));
        }
      }
      // After a removal, the record's presence in the plan tells the two outcomes apart: it stays
      // while other clients are served and is gone otherwise. "removed" can still leave preserved
      // files in the directory.
      inspection["configuration_state"] =
          action != "remove" ? "installed"
                             : (planned.count("installation.json") ? "shared_installation_retained" : "removed");
    }
    results.append(inspection);
  }
  return object({{"action", action},
                 {"scope", scope},
                 {"executable", utf8(running)},
                 {"clients", table},
                 {"results", results},
                 {"warnings", warnings}});
}

}  // namespace orvik
