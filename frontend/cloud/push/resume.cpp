// Uploads answered from durable records: the resume by task id, the first
// outcome of a request id, and the recovery of a completed task's version
// or draft from the service.
#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "frontend/cloud/push/push.h"
#include "frontend/cloud/push/transfer.h"
#include "frontend/cloud/session/session.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace orvik {
namespace fs = std::filesystem;

namespace {

// The text of a member, the empty string when it is absent or no string.
std::string text(const Json::Value& value, const char* name) { return text_of(member(value, name)); }

}  // namespace

namespace push {

// Answers upload requests from what the disk or the service already holds. Resume scans the
// capture directories for the one whose transfer.json names the task and hands that capture, with
// its own target and request id, to cloud_push_transfer. The original-result lookup only reads: it
// checks the saved record against its capture and returns the stored result once completed. The
// two recovery functions rebuild a result when the service reports the task as completed: a
// private version is searched for page by page, while an official draft comes with the answer
// passed in.
Json::Value completed_transfer_result(const Json::Value& transfer, const Json::Value& capture,
                                      const std::string& repository, const std::string& task_id,
                                      const std::string& request_id, const std::function<int()>& remaining_ms) {
  const std::string repository_id = text(transfer, "repository_id");
  if (!full_match(repository_id, "repo_[0-9a-f]{32}")) {
    throw Error("CLOUD_PROTOCOL_ERROR", "Saved Cloud repository identity is invalid");
  }
  std::string cursor;
  for (std::uint64_t page = 0;; ++page) {
    std::string path = "/repositories/" + repository_id + "/versions?limit=200";
    if (!cursor.empty()) path += "&cursor=" + cursor;
    // The remaining time is asked for again on each page, and the page number keeps the request
    // ids of the pages apart.
    const Json::Value answer = cloud_api_request("GET", path, Json::Value(),
                                                 subrequest(request_id, "version-recovery-" + std::to_string(page)),
                                                 remaining_ms());
    require_object(answer, "version page");
    if (!member(answer, "versions").isArray()) throw Error("CLOUD_PROTOCOL_ERROR", "Cloud version page is invalid");
    for (const Json::Value& version : answer["versions"]) {
      require_object(version, "private version");
      // Versions of other tasks are passed over, but once the task matches, a differing repository
      // or manifest is an error and not a reason to search on.
      if (text(version, "task_id") != task_id) continue;
      if (!full_match(text(version, "id"), "ver_[0-9a-f]{32}") || text(version, "repository_id") != repository_id ||
          text(version, "manifest_sha256") != text(capture, "manifest_sha256")) {
        throw Error("CLOUD_PROTOCOL_ERROR", "Recovered Cloud version does not match the completed upload");
      }
      return upload_result(object({{"repository", repository},
                                   {"repository_id", repository_id},
                                   {"version_id", version["id"]},
                                   {"label", member(version, "label")}}),
                           capture, task_id, false, true);
    }
    const Json::Value& next = member(answer, "next_cursor");
    // The last page was reached without a match. The task is known to be complete, so this is
    // reported as an unknown outcome with both ids, not as a failed upload.
    if (!next.isString() || next.asString().empty()) {
      throw Error("OUTCOME_UNKNOWN", "Cloud task is complete but its immutable version is not visible yet",
                  object({{"task_id", task_id}, {"repository_id", repository_id}}));
    }
    // The cursor is put into the next query string unescaped, so only characters that need no
    // escaping are let through. The page limit ends a listing that keeps returning cursors.
    if (!full_match(next.asString(), "[A-Za-z0-9_-]{1,256}") || page >= 100000) {
      throw Error("CLOUD_PROTOCOL_ERROR", "Cloud version cursor is invalid");
    }
    cursor = next.asString();
  }
}

// Makes no request of its own: task and draft must both be in the answer, and the draft must match
// the task, system and manifest and still be in state draft before its ids are used.
Json::Value completed_official_result(const Json::Value& answer, const Json::Value& capture,
                                      const std::string& system, const std::string& task_id) {
  require_object(answer, "official upload");
  const Json::Value& task = member(answer, "task");
  require_object(task, "official upload task");
  const Json::Value& draft = member(answer, "draft");
  require_object(draft, "official draft");
  if (text(task, "id") != task_id || text(task, "stage") != "completed" ||
      !full_match(text(draft, "id"), "draft_[0-9a-f]{32}") ||
      !full_match(text(draft, "version_id"), "ver_[0-9a-f]{32}") || text(draft, "task_id") != task_id ||
      text(draft, "system_slug") != system || text(draft, "manifest_sha256") != text(capture, "manifest_sha256") ||
      text(draft, "state") != "draft") {
    throw Error("CLOUD_PROTOCOL_ERROR", "Recovered official draft does not match the completed upload");
  }
  return upload_result(object({{"system", system},
                               {"draft_id", draft["id"]},
                               {"version_id", draft["version_id"]},
                               {"version_label", member(draft, "version_label")},
                               {"guest_arch", member(draft, "guest_arch")}}),
                       capture, task_id, true, true);
}

}  // namespace push

Json::Value cloud_push_resume(Store& store, const std::string& task_id, int timeout_ms) {
  // The upper limit of 86400000 ms is 24 hours.
  if (!full_match(task_id, "task_[0-9a-f]{32}") || timeout_ms < 1 || timeout_ms > 86400000) {
    throw Error("INVALID_ARGUMENT", "Cloud task identity or timeout is invalid");
  }
  const fs::path uploads = push::uploads_directory(store);
  std::optional<fs::path> found;
  if (DIR* dir = ::opendir(uploads.c_str())) {
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      const fs::path directory = uploads / name;
      struct stat st {};
      // lstat does not follow symbolic links, so a linked directory or record is passed over. A
      // capture without transfer.json has no saved upload and is skipped as well.
      if (!full_match(name, "capture_[0-9a-f]{32}") || ::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          ::lstat((directory / "transfer.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        continue;
      }
      Json::Value record;
      // An unreadable record is skipped so that one damaged capture does not block resuming
      // another.
      try {
        record = read_json(directory / "transfer.json");
      } catch (const Error&) {
        continue;
      }
      if (text_of(member(record, "task_id")) != task_id) continue;
      // The scan goes on after the first match just to notice a second one; picking either could
      // upload the wrong capture.
      if (found) {
        throw Error("CLOUD_STATE_AMBIGUOUS", "More than one local immutable capture names this Cloud task");
      }
      found = directory;
    }
  }
  if (!found) {
    throw Error("RESUME_DATA_MISSING", "This upload cannot resume because its immutable local capture is absent",
                object({{"task_id", task_id}}));
  }
  const Json::Value capture = read_json(*found / "capture.json");
  // The record must carry the name of the directory it lies in, which catches a capture that was
  // copied or renamed.
  if (!capture.isObject() || member(capture, "capture_id") != Json::Value(found->filename().string()) ||
      !member(capture, "target").isObject() ||
      !full_match(text_of(member(capture, "request_id")), "[A-Za-z0-9_-]{1,100}")) {
    throw Error("CAPTURE_CORRUPT", "The immutable Cloud capture record is invalid");
  }
  // The plan is rebuilt from the target frozen in the capture, since the transfer reads nothing
  // else of it. The empty function means that no request guard runs.
  return cloud_push_transfer(store, object({{"target", capture["target"]}}), capture, capture["request_id"].asString(),
                             timeout_ms, {});
}

Json::Value cloud_push_original_result(const Store& store, const std::string& request_id,
                                       const std::string& account_subject) {
  const Json::Value capture = cloud_push_original_capture(store, request_id);
  if (capture.isNull()) return Json::Value();
  const fs::path file = push::uploads_directory(store) / capture["capture_id"].asString() / "transfer.json";
  struct stat st {};
  // No transfer record means that no upload was started for this capture, which is answered with
  // null; a record that exists but does not fit throws instead.
  if (::lstat(file.c_str(), &st) != 0) return Json::Value();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > 131072) {
    throw Error("CAPTURE_CORRUPT", "Preserve invalid original transfer");
  }
  const Json::Value record = read_json(file);
  const Json::Value& schema = member(record, "schema_version");
  // The fingerprint is computed again from the capture and its target, so a record saved for
  // another target is refused. An empty account subject is refused even if the record holds an
  // empty one too.
  if (!record.isObject() || !schema.isIntegral() || schema.asLargestInt() != 1 ||
      member(record, "request_id") != Json::Value(request_id) ||
      member(record, "capture_id") != capture["capture_id"] || account_subject.empty() ||
      member(record, "account_subject") != Json::Value(account_subject) ||
      member(record, "fingerprint") != Json::Value(push::transfer_fingerprint(capture, capture["target"])) ||
      member(record, "manifest_sha256") != capture["manifest_sha256"]) {
    throw Error("CAPTURE_CORRUPT", "Original transfer belongs to different input or account");
  }
  // An upload still under way gives null, just like one that was not started.
  if (member(record, "state") != Json::Value("completed")) return Json::Value();
  const Json::Value& result = member(record, "result");
  if (member(result, "manifest_sha256") != capture["manifest_sha256"] ||
      member(result, "task_id") != member(record, "task_id")) {
    throw Error("CAPTURE_CORRUPT", "Completed upload result differs from its frozen capture");
  }
  return result;
}

}  // namespace orvik
