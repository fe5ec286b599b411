/*
 * Keeps each transfer as a directory of JSON files and works out its state from them at every
 * read, so that unrelated processes agree on it. A start writes the request once under a lock of
 * its identity and goes on to the launch, which spawns a child and records its process. The child
 * takes the worker role: it holds the worker lock while it runs the stored words as a command
 * line, and leaves the result before the lock goes. Reading and listing join request, liveness and
 * result into one record. A stored request is checked against identity, root and accepted words
 * before it is used.
 */
#include "frontend/cloud/transfer_jobs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>

#include "frontend/cli/identity.h"
#include "frontend/cli/router.h"
#include "frontend/cloud/cloud_ui.h"
#include "frontend/platform/child.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"

namespace orvik::native_transfer_jobs {

namespace fs = std::filesystem;

namespace {

constexpr int kExitFailed = 2;

// True when exactly `count` lower-case hex digits follow position `from` and end the text. The
// characters before `from` are left to the caller: "job-" plus 32 digits is checked with 4 and 32.
bool lower_hex(const std::string& text, std::size_t from, std::size_t count) {
  if (text.size() != from + count) return false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Uses lstat because stat would follow the link and describe its target. A path that does not
// exist gives false, so a job not yet created passes.
bool link_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

fs::path transfers(const fs::path& root) { return root / "forms" / "transfers"; }

// The root as a job records it: absolute and lexically normal, without a
// trailing separator.
std::string recorded_root(const fs::path& root) {
  // Normalising keeps a final separator ("/data/x/.." becomes "/data/"), hence the loop below; its
  // size test leaves the root directory "/" as it is.
  std::string text = utf8(fs::absolute(root).lexically_normal());
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Resolves links in the part of the path that exists. Failure gives an empty text, which
// Root::same takes as no match.
std::string canonical_text(const std::string& path) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::u8path(path), ec);
  return ec ? std::string() : canonical.string();
}

// One data root as the jobs of a listing compare it: its recorded text and,
// computed once when first needed, its canonical path, so that one root
// reached by two spellings (a link, a bind of the folder) reads its jobs.
struct Root {
  explicit Root(const fs::path& p) : path(p), text(recorded_root(p)) {}
  // Compares the plain texts first, which touches no file. Only when they differ are both sides
  // resolved, the stored one anew at each call.
  bool same(const std::string& stored) {
    if (stored == text) return true;
    if (!canonical_known) {
      canonical = canonical_text(text);
      // Set even when the resolution failed, so that a failure is not tried again for every job of
      // a listing.
      canonical_known = true;
    }
    // Without the test for empty, two paths that both failed to resolve would count as the same
    // root.
    return !canonical.empty() && canonical_text(stored) == canonical;
  }
  fs::path path;
  std::string text;
  std::string canonical;
  bool canonical_known = false;
};

[[noreturn]] void record_mismatch() {
  throw Error("LOCAL_STATE_INVALID", "Native transfer record does not match its identity or data root");
}

bool starts_with(const std::vector<std::string>& words, std::initializer_list<const char*> first) {
  // The size test comes first because the loop indexes `words` without a check of its own.
  if (words.size() < first.size()) return false;
  std::size_t i = 0;
  for (const char* w : first) {
    if (words[i++] != w) return false;
  }
  return true;
}

Json::Value words_value(const std::vector<std::string>& words) {
  Json::Value out(Json::arrayValue);
  for (const std::string& w : words) out.append(w);
  return out;
}

// Reads request.json and refuses it unless version, both identities and root fit the job asked
// for. Returns it with its words normalised, which is the form that start compares and worker
// runs.
Json::Value descriptor_of(Root& root, const std::string& id, const fs::path& dir) {
  Json::Value request = read_json(dir / "request.json");
  if (!request.isObject()) record_mismatch();
  const Json::Value& version = member(request, "schema_version");
  const bool version_ok = version.isNull() ? false : version.isIntegral() && version.asLargestInt() == 1;
  const Json::Value& arguments = member(request, "arguments");
  if (!version_ok || text_of(member(request, "id")) != id || text_of(member(request, "request_id")) != id ||
      !member(request, "root").isString() || !root.same(member(request, "root").asString()) ||
      !arguments.isArray()) {
    record_mismatch();
  }
  std::vector<std::string> words;
  for (const Json::Value& word : arguments) {
    if (!word.isString()) throw Error("LOCAL_STATE_INVALID", "Invalid native transfer arguments");
    words.push_back(word.asString());
  }
  // Has to come before the validation, which accepts push and pull only behind "cloud": {"push",
  // "img"} becomes {"cloud", "push", "img"}.
  if (!words.empty() && (words[0] == "push" || words[0] == "pull")) words.insert(words.begin(), "cloud");
  // Stored words meet the same rules as new ones, so an edited request that names --root stops
  // here and never reaches the command line.
  validate_arguments(words);
  request["arguments"] = words_value(words);
  return request;
}

// Whether the job's worker lives: it holds worker.lock, or the process that
// launch.json names still runs (between its start and its taking the lock).
// The lock is only observed (a shared probe), so that a worker taking it at
// this moment never meets the probe as a holder.
bool alive(const fs::path& dir) {
  if (!existing_lock_available((dir / "worker.lock").c_str())) return true;
  Json::Value launched;
  FileStamp stamp;
  if (!read_json_if_present((dir / "launch.json").c_str(), launched, stamp)) return false;
  const Json::Value& creation = member(launched, "creation_stamp");
  const Json::Value& pid = member(launched, "pid");
  if (!creation.isIntegral() || !pid.isIntegral()) return false;
  const uint64_t expected = creation.asLargestUInt();
  // A zero stamp identifies no process and is not compared.
  if (expected == 0) return false;
  const uint64_t process = pid.asLargestUInt();
  // The cast below keeps 32 bits only: 4294967297 would turn into process 1.
  if (process == 0 || process > 0xffffffffu) return false;
  try {
    // A process id can be reused after its owner ends, so the id alone proves nothing; the
    // creation stamp has to agree as well.
    return process_creation_stamp(static_cast<uint32_t>(process)) == expected;
  } catch (const Error&) {
    return false;
  }
}

Json::Value read_at(Root& root, const std::string& id, const fs::path& dir) {
  Json::Value record = descriptor_of(root, id, dir);
  // Liveness is taken before the result is read. A worker saves its result while it still holds
  // the lock, so in the other order one that finished in between would show neither result nor
  // life and be reported as "unknown".
  const bool active = alive(dir);
  record["active"] = active;
  Json::Value result;
  FileStamp stamp;
  if (read_json_if_present((dir / "result.json").c_str(), result, stamp)) {
    if (!result.isObject() || !member(result, "ok").isBool()) {
      throw Error("LOCAL_STATE_INVALID", "Invalid native transfer result");
    }
    // While a worker lives the stored result is not yet presented as the outcome, since it may
    // come from an earlier run.
    if (active) {
      record["stage"] = "transferring";
      record["previous_result"] = result;
    } else {
      const bool ok = result["ok"].asBool();
      const std::string code = text_of(member(member(result, "error"), "code"));
      // OUTCOME_UNKNOWN is kept apart from a plain failure because the command itself could not
      // tell how it ended. A failure without a code counts as "failed".
      record["stage"] = ok ? "completed" : code == "OUTCOME_UNKNOWN" ? "unknown" : "failed";
      record["result"] = result;
    }
  } else {
    record["stage"] = active ? "transferring" : "unknown";
  }
  Json::Value state;
  // Passed on for display only. The stage is not taken from it, because a killed worker leaves
  // "transferring" behind in this file.
  if (read_json_if_present((dir / "state.json").c_str(), state, stamp)) record["worker"] = state;

  const Json::Value& words = record["arguments"];
  if (words.size() >= 2 && words[0].asString() == "cloud" && words[1].asString() == "push") {
    // The upload directory is named after a digest of the job identity, so the task can be found
    // without the worker reporting it. Before that file exists the record simply has no task_id.
    const fs::path upload =
        root.path / "cloud" / "uploads" / ("capture_" + digest(id).substr(0, 32)) / "transfer.json";
    std::error_code ec;
    if (fs::is_regular_file(upload, ec)) {
      const std::string task = text_of(member(read_json(upload), "task_id"));
      // The length 37 is "task_" (5) plus 32 digits. A text of another form is left out and does
      // not fail the read.
      if (task.size() == 37 && task.compare(0, 5, "task_") == 0 && lower_hex(task, 5, 32)) record["task_id"] = task;
    }
  } else if (words.size() >= 4 && words[0].asString() == "cloud" && words[1].asString() == "task" &&
             words[2].asString() == "resume") {
    record["task_id"] = words[3];
  }
  return record;
}

std::vector<std::string> words_of(const Json::Value& record) {
  std::vector<std::string> words;
  for (const Json::Value& w : record["arguments"]) words.push_back(w.asString());
  return words;
}

Json::Value state_record(const char* stage, const char* time_key, const std::string& id) {
  return object({{"stage", stage}, {time_key, timestamp()}, {"request_id", id}});
}

}  // namespace

fs::path directory(const fs::path& root, const std::string& id) {
  // Checked before the path is built, so that an identity can bring no separator or ".." into it.
  if (!lower_hex(id, 0, 32)) throw Error("INVALID_ARGUMENT", "Invalid native transfer identity");
  fs::path dir = transfers(root) / ("job-" + id);
  if (link_at(dir)) throw Error("LOCAL_STATE_INVALID", "Native transfer directory cannot be a symbolic link");
  return dir;
}

void validate_arguments(const std::vector<std::string>& words) {
  const bool accepted = starts_with(words, {"run"}) || starts_with(words, {"image", "export"}) ||
                        starts_with(words, {"cloud", "push"}) || starts_with(words, {"cloud", "pull"}) ||
                        (starts_with(words, {"cloud", "task", "resume"}) && words.size() >= 4);
  if (!accepted) throw Error("INVALID_ARGUMENT", "Only Cloud transfers can run in this worker");
  for (const std::string& w : words) {
    // The worker puts the identity, and where needed the root, in front of these words itself; a
    // second value among them could contradict the job. The rfind calls at position 0 test for a
    // prefix.
    if (w == "--root" || w == "--request-id" || w.rfind("--root=", 0) == 0 || w.rfind("--request-id=", 0) == 0 ||
        w.find('\0') != std::string::npos) {
      throw Error("INVALID_ARGUMENT", "Transfer identity and data root are fixed by the original request");
    }
  }
}

Json::Value descriptor(const fs::path& root, const std::string& id) {
  const fs::path dir = directory(root, id);
  Root r(root);
  return descriptor_of(r, id, dir);
}

Json::Value read(const fs::path& root, const std::string& id) {
  const fs::path dir = directory(root, id);
  Root r(root);
  return read_at(r, id, dir);
}

Json::Value list(const fs::path& root) {
  Json::Value out(Json::arrayValue);
  const fs::path base = transfers(root);
  // The owner closes the directory also when a damaged job throws out of the loop.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(base.c_str()), ::closedir);
  if (!listing) {
    // No transfers directory means that no job was ever made, which is an empty listing and not an
    // error.
    if (errno == ENOENT) return out;
    throw io_error(errno, utf8(base));
  }
  Root r(root);
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name.size() != 36 || name.compare(0, 4, "job-") != 0 || !lower_hex(name, 4, 32)) continue;
    unsigned char type = entry->d_type;
    // Some file systems do not report the type of an entry. An entry that vanished before lstat is
    // skipped.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((base / name).c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type != DT_DIR) continue;
    out.append(read_at(r, name.substr(4), base / name));
  }
  return out;
}

Json::Value start(const fs::path& root, const std::vector<std::string>& words, const std::string& request_id) {
  validate_arguments(words);
  const std::string id = request_id.empty() ? uuid() : request_id;
  const fs::path dir = directory(root, id);
  // Held until launch returns. A second start of the same identity then finds the request and
  // launch.json of the first, and neither overwrites the one nor spawns a second worker.
  FileLock serial(transfers(root) / ("launch-" + id + ".lock"), true);
  const fs::path request = dir / "request.json";
  if (!entry_exists(request)) {
    const Json::Value record = object({{"schema_version", 1},
                                       {"id", id},
                                       {"request_id", id},
                                       {"root", recorded_root(root)},
                                       {"arguments", words_value(words)},
                                       {"created_at", timestamp()},
                                       {"product", product_identity()}});
    try {
      create_private_directories(dir);
    } catch (const fs::filesystem_error& e) {
      throw file_system_failure(e);
    }
    // Checked again because directory() looked before the directory was created, and a link could
    // have taken the name since.
    if (link_at(dir)) throw Error("LOCAL_STATE_INVALID", "Native transfer directory cannot be a symbolic link");
    atomic_write(request, encode(record) + "\n", false, true, false);
  } else if (descriptor(root, id)["arguments"] != words_value(words)) {
    throw Error("REQUEST_CONFLICT", "Transfer request has different arguments");
  }
  return launch(root, id);
}

Json::Value launch(const fs::path& root, const std::string& id) {
  const fs::path dir = directory(root, id);
  Root r(root);
  Json::Value record = read_at(r, id, dir);
  // A job that is "failed" or "unknown" goes on to a new worker under the same identity.
  if (record["active"].asBool() || record["stage"].asString() == "completed") return record;
  try {
    Child child({"__gui-transfer", "--root", utf8(root), "--job", id}, dir / "worker.log", true);
    const uint32_t pid = static_cast<uint32_t>(child.process_id());
    const uint64_t stamp = process_creation_stamp(pid);
    // Covers the time between the spawn and the child's taking worker.lock, in which alive() has
    // only this file to go by.
    save_json(dir / "launch.json", object({{"pid", pid},
                                           {"creation_stamp", Json::Value::UInt64(stamp)},
                                           {"created_at", timestamp()}}));
    // The record was read before the spawn, so the new state is entered by hand.
    record["stage"] = "starting";
    record["active"] = true;
  } catch (const Error& e) {
    record["stage"] = "unknown";
    record["launch_error"] = object({{"code", e.code}, {"message", e.what()}});
  }
  return record;
}

int worker(const fs::path& root, const std::string& id) {
  const fs::path dir = directory(root, id);
  Root r(root);
  // A job that does not exist fails on its request before any file is made.
  if (!entry_exists(dir)) descriptor_of(r, id, dir);
  // Held to the end of the function, so that result.json and state.json are written by one worker
  // at a time.
  FileLock running(dir / "worker.lock", false);
  const Json::Value request = descriptor_of(r, id, dir);
  Json::Value earlier;
  FileStamp stamp;
  // A stored success is final. A missing, damaged or failed result lets the command run again.
  if (read_json_if_present((dir / "result.json").c_str(), earlier, stamp) && earlier.isObject() &&
      member(earlier, "ok") == Json::Value(true)) {
    return 0;
  }
  save_json(dir / "state.json", state_record("transferring", "started_at", id));
  const std::vector<std::string> words = words_of(request);
  // The job identity doubles as the request id, so a restarted job repeats the same request. The
  // line reads: --request-id ID, then --root R unless remote_run claims the words, then the words.
  std::vector<std::string> line = {"--request-id", id};
  if (!image_run_ui::remote_run(words)) line.insert(line.end(), {"--root", utf8(root)});
  line.insert(line.end(), words.begin(), words.end());
  Json::Value envelope;
  try {
    envelope = run_cli(line);
  } catch (const std::exception& e) {
    // The command layer answers every line with an envelope; should anything
    // escape it all the same, the job still ends with a result of its own
    // rather than as an outcome nobody recorded.
    envelope = failure(Error("INTERNAL_ERROR", e.what()), id);
  }
  // read_at throws on a result without a boolean `ok`, so storing such an envelope would make the
  // job unreadable.
  if (!envelope.isObject() || !member(envelope, "ok").isBool()) {
    envelope = failure(Error("INTERNAL_ERROR", "Transfer command gave no result"), id);
  }
  // The result goes first: a worker killed between the two writes leaves its outcome recorded,
  // with only state.json out of date.
  save_json(dir / "result.json", envelope);
  const bool ok = envelope["ok"].asBool();
  save_json(dir / "state.json", state_record(ok ? "completed" : "failed", "finished_at", id));
  return ok ? 0 : kExitFailed;
}

}  // namespace orvik::native_transfer_jobs
