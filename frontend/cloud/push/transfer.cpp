// The upload of a published capture to a private repository version or an
// official draft: the transfer record, the fenced task lease, the object
// pass with its one upload worker, the verification pass and the commit.
#include <algorithm>
#include <future>
#include <thread>

#include "frontend/cloud/push/image_core.h"
#include "frontend/cloud/push/objects.h"
#include "frontend/cloud/push/push.h"
#include "frontend/cloud/push/transfer.h"
#include "frontend/cloud/session/session.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace orvik {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace push {

// Uploads a published capture and commits it as a private version or an official draft, in steps
// that a later call can continue. Transfer::run locks the capture directory, loads or creates
// transfer.json, makes sure that repository and task exist, takes the lease, and then sends,
// verifies and commits according to the stage the service reports. Leased requests carry the
// current revision, holder, fence and proof, so each newer task value must be taken over before
// the next request. Request ids are digests of a base and a step name, so repeating a step repeats
// its id. One time budget covers the whole run.
std::string subrequest(const std::string& base, const std::string& step) {
  return "push-" + digest(base + ":" + step).substr(0, 40);
}

// Ties a transfer record to one capture and one target. The version label is part of the target,
// so repeating an upload with another label gives another fingerprint and is refused as a
// conflict.
std::string transfer_fingerprint(const Json::Value& capture, const Json::Value& target) {
  return digest(cloud_canonical_json(object({{"capture_id", member(capture, "capture_id")},
                                             {"manifest_sha256", member(capture, "manifest_sha256")},
                                             {"target", target}})));
}

Json::Value upload_result(Json::Value result, const Json::Value& capture, const std::string& task_id, bool official,
                          bool replayed) {
  result["manifest_sha256"] = member(capture, "manifest_sha256");
  result["task_id"] = task_id;
  result["capture_id"] = member(capture, "capture_id");
  result["object_count"] = member(capture, "object_count");
  result["stored_bytes"] = member(capture, "stored_bytes");
  // Only official results carry this member; an upload ends in a draft, so it is false.
  if (official) result["published"] = false;
  result["replayed"] = replayed;
  return result;
}

// Throws instead of returning zero, so a caller can pass the result on as a timeout of at least 1
// ms. One step gets at most 300000 ms: with 600000 ms left it returns 300000, with 1200 ms left it
// returns 1200.
int Budget::remaining_ms() const {
  image_budget_check();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 1) {
    throw Error("OUTCOME_UNKNOWN", "Cloud push paused at the timeout; repeat the same request ID");
  }
  return static_cast<int>(std::min<long long>(left, 300000));
}

}  // namespace push

namespace {

using push::subrequest;

const char* const kRepositoryPattern = "repo_[0-9a-f]{32}";
const char* const kVersionPattern = "ver_[0-9a-f]{32}";
const char* const kDraftPattern = "draft_[0-9a-f]{32}";
const char* const kCursorPattern = "[A-Za-z0-9_-]{1,256}";

Error protocol(const std::string& message) { return Error("CLOUD_PROTOCOL_ERROR", message); }

// The `object` of an answer that must carry a task and an object.
const Json::Value& task_and_object(const Json::Value& answer, const std::string& label, const std::string& task_label,
                                   const std::string& object_label) {
  require_object(answer, label);
  require_object(member(answer, "task"), task_label);
  const Json::Value& carried = member(answer, "object");
  require_object(carried, object_label);
  return carried;
}

// One object the worker sends to its signed URL; it sees nothing else of
// the transfer.
struct UploadJob {
  Json::Value signed_request;
  std::string digest;
  std::uint64_t size = 0;
  std::string bytes;
  int timeout_ms = 1;
  std::function<void()> authority;
};

// Runs on its own thread and owns its job by value, so it shares no Transfer member with the main
// thread, which goes on renewing the lease. Whatever it throws reaches the main thread through the
// future.
void upload_worker(UploadJob job) {
  ImageOperationScope scope(static_cast<std::uint64_t>(job.timeout_ms), std::move(job.authority));
  image_budget_check();
  cloud_upload_signed_object(job.signed_request, job.digest, job.size, job.bytes, job.timeout_ms);
}

// State of one upload run, used for a single call of run(). The capture and the store are held by
// reference and must outlive it. What has to survive the process is in record_; the lease,
// revision and stage live only in memory and are obtained again by the next run.
class Transfer {
 public:
  Transfer(Store& store, const Json::Value& plan, const Json::Value& capture, const std::string& request_id,
           int timeout_ms, std::function<void()> request_guard)
      : store_(store),
        target_(member(plan, "target")),
        capture_(capture),
        request_id_(request_id),
        guard_(std::move(request_guard)) {
    // The deadline is fixed here once, on the steady clock, so retries and waits use up the same
    // time and a change of the system time does not move it.
    budget_.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }

  Json::Value run();

 private:
  int remaining() const { return budget_.remaining_ms(); }
  Json::Value send(const std::string& method, const std::string& path, const Json::Value& body,
                   const std::string& id, int cap, bool idempotent = false);
  // Built anew for each request, because the revision moves on with the task; a kept copy would go
  // stale after the next take_task.
  Json::Value proof() const {
    return object({{"revision", Json::UInt64(revision_)},
                   {"holder", holder_},
                   {"fence", Json::UInt64(fence_)},
                   {"proof", lease_proof_}});
  }
  // Called after each step that a later run must not lose, such as a new task id or the commit
  // revision.
  void save() { save_json(directory_ / "transfer.json", record_); }
  void take_task(const Json::Value& task, const std::string& label, bool stage);
  void find_repository();
  void create_task();
  void take_lease();
  void renew_lease();
  Json::Value leased_request(const std::string& path, const std::string& step);
  void upload();
  void object_pass();
  void verification_pass();
  Json::Value commit();
  Json::Value finish(Json::Value result);

  Store& store_;
  Json::Value target_;
  const Json::Value& capture_;
  std::string request_id_;
  std::function<void()> guard_;
  push::Budget budget_;
  fs::path directory_;
  Json::Value record_;
  std::string account_;
  std::string repository_;
  bool official_ = false;
  std::string task_id_;
  std::string task_path_;
  Json::Value task_;
  std::uint64_t revision_ = 0;
  std::string stage_;
  std::string holder_;
  std::uint64_t fence_ = 0;
  std::string lease_proof_;
  // Earliest moment at which renew_lease really sends a renewal.
  Clock::time_point renewal_;
  std::string manifest_text_;
  CloudManifest manifest_;
};

Json::Value Transfer::send(const std::string& method, const std::string& path, const Json::Value& body,
                           const std::string& id, int cap, bool idempotent) {
  // The guard runs before the timeout is worked out, so the time it takes is charged to the
  // budget. Reads skip it, because they change nothing at the service.
  image_budget_check();
  if (method != "GET" && guard_) guard_();
  const int timeout = std::min(cap, remaining());
  // The key equals the request id, so a repeat with the same base and step presents the same key.
  if (idempotent) return cloud_api_request_headers(method, path, body, id, {{"Idempotency-Key", id}}, timeout);
  return cloud_api_request(method, path, body, id, timeout);
}

// The task value of a response; its revision becomes the current one, and
// with `stage` its stage too.
void Transfer::take_task(const Json::Value& task, const std::string& label, bool stage) {
  // With `stage` false the old stage_ stays, although the answer may carry another; run() and
  // commit() choose their path by stage_, so only the steps meant to move it pass true.
  require_object(task, label);
  task_ = task;
  revision_ = positive_number(member(task, "revision"), "task revision");
  if (stage) stage_ = text_of(member(task, "stage"));
}

// Looks the repository up by its slug through the whole list and creates it only when no page has
// it. The id is saved at once, so a later run skips the search.
void Transfer::find_repository() {
  std::string cursor;
  bool found = false;
  std::string id;
  for (std::uint64_t page = 0;; ++page) {
    std::string path = "/repositories?limit=200";
    if (page > 0) path += "&cursor=" + cursor;
    const Json::Value answer =
        send("GET", path, Json::Value(), subrequest(request_id_, "repository-list-" + std::to_string(page)), remaining());
    if (!answer.isObject() || !member(answer, "repositories").isArray()) {
      throw protocol("Cloud repository list is invalid");
    }
    for (const Json::Value& element : answer["repositories"]) {
      require_object(element, "repository");
      if (member(element, "slug") != Json::Value(repository_)) continue;
      // The loop does not stop at the first hit: a second repository with the same slug makes the
      // choice ambiguous and throws.
      if (found || !full_match(text_of(member(element, "id")), kRepositoryPattern)) {
        throw protocol("Cloud repository identity is ambiguous");
      }
      found = true;
      id = element["id"].asString();
    }
    const Json::Value& next = member(answer, "next_cursor");
    if (!next.isString() || next.asString().empty()) break;
    // A cursor equal to the previous one would fetch the same page again without end.
    if ((page > 0 && next.asString() == cursor) || !full_match(next.asString(), kCursorPattern) || page >= 100000) {
      throw protocol("Cloud repository cursor is invalid");
    }
    cursor = next.asString();
  }
  if (!found) {
    // The id is based on the account and the slug, not on the request, so two uploads that both
    // find the repository missing send the same idempotency key.
    const Json::Value answer = send("POST", "/repositories", object({{"slug", repository_}, {"display_name", repository_}}),
                                    subrequest(account_, "repository:" + repository_), remaining(), true);
    require_object(answer, "repository creation");
    const Json::Value& created = member(answer, "repository");
    require_object(created, "repository");
    if (member(created, "slug") != Json::Value(repository_) ||
        !full_match(text_of(member(created, "id")), kRepositoryPattern)) {
      throw protocol("Created Cloud repository is invalid");
    }
    id = created["id"].asString();
  }
  record_["repository_id"] = id;
  record_["state"] = "repository-ready";
  save();
}

// Creates the task for this capture. The key comes from the account and the capture id, so if the
// answer is lost before the task id is saved, the next run repeats the creation with the same key.
void Transfer::create_task() {
  const Json::Value& manifest = member(capture_, "manifest_sha256");
  const Json::Value& arch = member(member(capture_, "source"), "guest_arch");
  const Json::Value& version = member(target_, "version");
  const Json::Value body =
      official_ ? object({{"system_slug", repository_}, {"version_label", version}, {"guest_arch", arch},
                          {"manifest_sha256", manifest}})
                : object({{"repository_id", record_["repository_id"]}, {"manifest_sha256", manifest},
                          {"direction", "upload"}});
  const Json::Value answer = send("POST", official_ ? "/admin/uploads" : "/tasks", body,
                                  subrequest(account_, "task:" + text_of(member(capture_, "capture_id"))),
                                  remaining(), true);
  require_object(answer, "task creation");
  const Json::Value& task = member(answer, "task");
  require_object(task, "task");
  const auto text = [&](const char* name) { return Json::Value(text_of(member(task, name))); };
  bool valid = full_match(text_of(member(task, "id")), "task_[0-9a-f]{32}") && text("manifest_sha256") == manifest;
  if (official_) {
    // A label missing from the answer and a null version in the target both count as the empty
    // string, so an upload without a version still matches its task.
    valid = valid && text("system_slug") == Json::Value(repository_) &&
            (task.isMember("version_label") ? task["version_label"] : Json::Value("")) ==
                (version.isNull() ? Json::Value("") : version) &&
            (task.isMember("guest_arch") ? task["guest_arch"] : Json::Value("")) == arch;
  } else {
    valid = valid && text("repository_id") == record_["repository_id"];
  }
  if (!valid) throw protocol("Created Cloud transfer task is invalid");
  // The answer is checked before its id is saved, since later runs trust the saved id and do not
  // create a task again.
  record_["task_id"] = task["id"];
  record_["state"] = "task-created";
  save();
}

// Takes the lease with the revision last read from the task, then adopts the revision and stage of
// the leased task. Fence and proof from here go into each later leased request.
void Transfer::take_lease() {
  const Json::Value body = object({{"revision", Json::UInt64(positive_number(member(task_, "revision"), "task revision"))},
                                   {"holder", holder_}});
  const Json::Value answer = send("POST", task_path_ + "/lease", body, subrequest(request_id_, "lease"), remaining());
  require_object(answer, "task lease");
  require_object(member(answer, "task"), "leased task");
  const Json::Value& lease = member(answer, "lease");
  if (!lease.isObject()) throw protocol("Cloud lease credential is invalid");
  take_task(answer["task"], "leased task", true);
  fence_ = positive_number(member(lease, "fence"), "lease fence");
  lease_proof_ = text_of(member(lease, "proof"));
  // The holder must come back unchanged, and a proof must have 1 to 1024 bytes.
  if (text_of(member(lease, "holder")) != holder_ || lease_proof_.empty() || lease_proof_.size() > 1024) {
    throw protocol("Cloud lease credential is invalid");
  }
  // Renewal falls due after 15 seconds.
  renewal_ = Clock::now() + std::chrono::seconds(15);
}

// Cheap to call before any step: it returns at once until the renewal time is reached. A renewal
// may raise the revision, so it has to come before proof() is built, not after.
void Transfer::renew_lease() {
  if (Clock::now() < renewal_) return;
  const int cap = remaining();
  const Json::Value answer = send("PATCH", task_path_ + "/lease", proof(), subrequest(request_id_, "lease-renew"), cap);
  require_object(answer, "renewed task lease");
  require_object(member(answer, "task"), "renewed task");
  require_object(member(answer, "lease"), "renewed lease");
  take_task(answer["task"], "renewed task", false);
  const Json::Value& lease = answer["lease"];
  // A different fence would mean a new lease and not a longer one, so the run stops instead of
  // going on under it.
  if (text_of(member(lease, "holder")) != holder_ || positive_number(member(lease, "fence"), "lease fence") != fence_) {
    throw protocol("Renewed Cloud lease changed identity");
  }
  renewal_ = Clock::now() + std::chrono::seconds(15);
}

// Posts with the current proof and repeats while storage is reported unavailable with status 503;
// other errors go straight to the caller. The request id stays the same over the repeats, while
// the proof is built again each time.
Json::Value Transfer::leased_request(const std::string& path, const std::string& step) {
  const std::string id = subrequest(request_id_, step);
  for (;;) {
    renew_lease();
    // A single try is limited to 25 seconds, so control comes back here and the lease can be
    // renewed between tries.
    const int cap = std::min(remaining(), 25000);
    try {
      return send("POST", path, proof(), id, cap);
    } catch (const Error& e) {
      const Json::Value& status = member(e.details, "http_status");
      const bool unavailable = (e.code == "MANAGED_STORAGE_UNAVAILABLE" || e.code == "OFFICIAL_STORAGE_UNAVAILABLE") &&
                               status.isUInt64() && status.asUInt64() == 503;
      if (!unavailable) throw;
    }
    const Json::Value answer =
        send("GET", task_path_, Json::Value(), subrequest(request_id_, "storage-wait-task"), remaining());
    // The official route wraps the task in an answer object, the private one returns it bare.
    const Json::Value& task = official_ ? member(answer, "task") : answer;
    require_object(task, "storage-wait task");
    // The task may have moved on while storage was unavailable; without the new revision the next
    // try would send an old one.
    revision_ = positive_number(member(task, "revision"), "task revision");
    // Waits 2 seconds, or less when the budget is nearly used up; the call after the sleep throws
    // once it is spent.
    const auto wake = Clock::now() + std::chrono::milliseconds(std::min(remaining(), 2000));
    std::this_thread::sleep_until(wake);
    remaining();
  }
}

// Takes the objects one after another: authorize, send unless the service already has the bytes,
// then verify. Progress is saved after each object. The pass starts at the first object on each
// run, and those already stored are skipped through the deduplication answer, not through the
// saved counters.
void Transfer::object_pass() {
  const Json::Value& objects = capture_["objects"];
  for (Json::ArrayIndex i = 0; i < objects.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string digest_text = text_of(member(objects[i], "digest"));
    const Json::Value& size_value = member(objects[i], "size");
    // A missing or malformed size becomes 0, which cannot equal the authorized size because that
    // must be at least 1.
    const std::uint64_t size = size_value.isUInt64() ? size_value.asUInt64() : 0;
    renew_lease();
    const Json::Value answer = leased_request(task_path_ + "/objects/" + digest_text + "/authorize", "authorize-" + n);
    const Json::Value& authorized =
        task_and_object(answer, "object authorization", "authorized task", "authorized object");
    if (text_of(member(authorized, "digest")) != digest_text ||
        positive_number(member(authorized, "size"), "object size") != size) {
      throw protocol("Cloud object authorization has wrong identity");
    }
    // Taken before the upload begins, since renewals during it send this revision.
    take_task(answer["task"], "authorized task", false);
    const Json::Value& deduplicated = member(answer, "deduplicated");
    if (answer.isMember("deduplicated") && !deduplicated.isBool()) {
      throw protocol("Cloud deduplication fact is invalid");
    }
    if (!(deduplicated.isBool() && deduplicated.asBool())) {
      UploadJob job;
      job.signed_request = member(authorized, "upload");
      job.digest = digest_text;
      job.size = size;
      // The whole object is held in memory while it is sent. Its time limit is the remaining
      // budget, at most 300000 ms for one object even when the run has more left.
      job.bytes = push::read_capture_bytes(directory_, digest_text, size);
      job.timeout_ms = remaining();
      if (image_authority) job.authority = *image_authority;
      // The upload goes to a signed URL and not through send(), so the guard has to be called here
      // by hand.
      if (guard_) guard_();
      std::future<void> worker = std::async(std::launch::async, upload_worker, std::move(job));
      // Keeps the lease alive while the worker sends, looking about every 100 ms. If the renewal
      // or the budget throws, the worker is waited for first and that error goes on; an error of
      // the worker is then not reported.
      try {
        while (worker.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          renew_lease();
          worker.wait_for(std::chrono::milliseconds(100));
          remaining();
        }
      } catch (...) {
        // The worker's deadline is no later than ours: it ends on its own.
        worker.wait();
        throw;
      }
      // Rethrows an error of the worker, so an object that failed to upload does not go on to
      // verification.
      worker.get();
    }
    renew_lease();
    const Json::Value verified = leased_request(task_path_ + "/objects/" + digest_text + "/verify", "stream-verify-" + n);
    const Json::Value& object_state = task_and_object(verified, "streamed object verification",
                                                      "streamed verification task", "streamed verified object");
    if (text_of(member(object_state, "digest")) != digest_text || text_of(member(object_state, "state")) != "verified") {
      throw protocol("Cloud streamed verification has wrong identity");
    }
    take_task(verified["task"], "streamed verification task", false);
    // Counts finished objects: after the object at index 0 the record says 1.
    record_["verified_objects"] = Json::UInt64(i + 1);
    record_["state"] = "transferring";
    record_["uploaded_objects"] = Json::UInt64(i + 1);
    save();
  }
}

// Verifies each object once more after the task has entered the verifying stage. Its step names
// differ from those of the object pass, so these requests do not reuse the earlier ids.
void Transfer::verification_pass() {
  const Json::Value& objects = capture_["objects"];
  for (Json::ArrayIndex i = 0; i < objects.size(); ++i) {
    const std::string digest_text = text_of(member(objects[i], "digest"));
    renew_lease();
    const Json::Value answer =
        leased_request(task_path_ + "/objects/" + digest_text + "/verify", "verify-" + std::to_string(i + 1));
    require_object(answer, "object verification");
    const Json::Value& verified = member(answer, "object");
    require_object(verified, "verified object");
    if (text_of(member(verified, "digest")) != digest_text || text_of(member(verified, "state")) != "verified") {
      throw protocol("Cloud object verification has wrong identity");
    }
    record_["verified_objects"] = Json::UInt64(i + 1);
    save();
  }
  // Saved as the last step of the pass, so a run that stops before the commit leaves the revision
  // to commit with.
  record_["commit_revision"] = Json::UInt64(revision_);
  record_["state"] = "committing";
  save();
}

// The order is fixed: manifest, index pages, object plan, the objects themselves, and then the
// move to verification. The planned and verifying answers also set stage_, which run() reads
// afterwards to decide on the verification pass.
void Transfer::upload() {
  Json::Value body = proof();
  body["manifest"] = manifest_.document;
  send("PUT", task_path_ + "/manifest", body, subrequest(request_id_, "manifest"), remaining());
  std::size_t n = 0;
  for (const CloudIndexReference& reference : manifest_.index_references) {
    renew_lease();
    const std::string text = push::read_capture_bytes(directory_, reference.sha256, reference.object_bytes);
    Json::Value page = proof();
    // Index pages travel as JSON inside the request, decoded from the stored capture object that
    // the manifest refers to by digest.
    page["index"] = decode(text);
    send("PUT", task_path_ + "/indexes/" + reference.sha256, page, subrequest(request_id_, "index-" + std::to_string(++n)),
         remaining());
  }
  const Json::Value& objects = capture_["objects"];
  // Plans go out in batches of 4096: 10000 objects make three requests with 4096, 4096 and 1808
  // entries, numbered 0 to 2.
  for (Json::ArrayIndex first = 0, batch = 0; first < objects.size(); first += 4096, ++batch) {
    renew_lease();
    Json::Value plan = proof();
    Json::Value entries(Json::arrayValue);
    for (Json::ArrayIndex i = first; i < objects.size() && i < first + 4096; ++i) entries.append(objects[i]);
    plan["objects"] = entries;
    const Json::Value answer = send("POST", task_path_ + "/objects:plan", plan,
                                    subrequest(request_id_, "object-plan-" + std::to_string(batch)), remaining());
    require_object(answer, "object plan");
    take_task(member(answer, "task"), "planned task", true);
  }
  object_pass();
  renew_lease();
  const Json::Value verifying =
      send("POST", task_path_ + "/verification", proof(), subrequest(request_id_, "verification"), remaining());
  // This answer is the task itself and not an object with a task member.
  take_task(verifying, "verifying task", true);
  record_["commit_revision"] = Json::UInt64(revision_);
  record_["state"] = "verifying";
  save();
}

// Commits with a revision kept in the record, so that a repeated commit can name the same one.
// Only the lease fields come from the current proof.
Json::Value Transfer::commit() {
  renew_lease();
  // While the task is still verifying, the renewal above may have raised the revision, so the
  // saved one is brought up to date. In a later stage the value saved by an earlier run is kept.
  if (stage_ == "verifying") {
    record_["commit_revision"] = Json::UInt64(revision_);
    save();
  }
  Json::Value body = proof();
  body["revision"] = Json::UInt64(positive_number(member(record_, "commit_revision"), "commit revision"));
  const Json::Value& version = member(target_, "version");
  // An official upload gave its label when the task was created, so only a private commit sends
  // it, and only when it is not empty.
  if (!official_ && version.isString() && !version.asString().empty()) body["label"] = version;
  const Json::Value answer =
      send("POST", task_path_ + "/commit", body, subrequest(request_id_, "commit"), remaining(), official_);
  require_object(answer, "commit result");
  const std::string manifest = text_of(member(capture_, "manifest_sha256"));
  Json::Value result;
  if (official_) {
    const Json::Value& draft = member(answer, "draft");
    require_object(draft, "official draft");
    const Json::Value& published = member(answer, "published");
    // The draft must belong to this task, system and manifest, and `published` must be present and
    // false; a missing member is an error, not a no.
    if (!full_match(text_of(member(draft, "id")), kDraftPattern) ||
        !full_match(text_of(member(draft, "version_id")), kVersionPattern) ||
        text_of(member(draft, "task_id")) != task_id_ || text_of(member(draft, "system_slug")) != repository_ ||
        text_of(member(draft, "manifest_sha256")) != manifest || !published.isBool() || published.asBool()) {
      throw protocol("Committed official draft is invalid");
    }
    result = object({{"system", repository_},
                     {"draft_id", draft["id"]},
                     {"version_id", draft["version_id"]},
                     {"version_label", member(draft, "version_label")},
                     {"guest_arch", member(draft, "guest_arch")}});
  } else {
    const Json::Value& committed = member(answer, "version");
    require_object(committed, "private version");
    if (!full_match(text_of(member(committed, "id")), kVersionPattern) ||
        member(committed, "repository_id") != record_["repository_id"] ||
        text_of(member(committed, "manifest_sha256")) != manifest) {
      throw protocol("Committed Cloud version is invalid");
    }
    result = object({{"repository", repository_},
                     {"repository_id", record_["repository_id"]},
                     {"version_id", committed["id"]},
                     {"label", member(committed, "label")}});
  }
  // A missing or malformed member counts as not replayed.
  const Json::Value& replayed = member(answer, "replayed");
  return push::upload_result(std::move(result), capture_, task_id_, official_, replayed.isBool() && replayed.asBool());
}

// Stores the result before returning it, so a repeat of the request is answered from the record.
Json::Value Transfer::finish(Json::Value result) {
  record_["state"] = "completed";
  record_["completed_at"] = timestamp();
  record_["result"] = result;
  save();
  return result;
}

// Drives the upload from its saved state and the stage of the service. Each part is skipped when
// an earlier run has done it, so the same call serves a first try, a continuation and a repeat.
Json::Value Transfer::run() {
  directory_ = push::uploads_directory(store_) / text_of(member(capture_, "capture_id"));
  // Held until the run ends, so two processes do not write the same transfer record at once.
  FileLock lock(directory_ / "transfer.lock", true);
  const std::string fingerprint = push::transfer_fingerprint(capture_, target_);
  push::validate_capture_record(directory_, capture_, text_of(member(capture_, "fingerprint")));
  const std::string space = text_of(member(target_, "namespace"));
  if (space != "official-draft" && space != "private") {
    throw Error("INVALID_ARGUMENT", "Cloud upload target namespace is invalid");
  }
  official_ = space == "official-draft";
  repository_ = text_of(member(target_, "repository"));
  const Json::Value credentials = cloud_account_credentials(remaining(), false);
  account_ = text_of(member(member(credentials, "account"), "globalUserId"));
  if (account_.empty()) throw Error("CREDENTIAL_CORRUPT", "Stored Cloud account identity is missing");

  const fs::path file = directory_ / "transfer.json";
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as existing and is not
  // taken for a first upload.
  if (fs::exists(fs::symlink_status(file, ec))) {
    record_ = read_json(file);
    const Json::Value& schema = member(record_, "schema_version");
    if (!record_.isObject() || !schema.isIntegral() || schema.asLargestInt() != 1 ||
        text_of(member(record_, "fingerprint")) != fingerprint || text_of(member(record_, "account_subject")) != account_) {
      throw Error("REQUEST_CONFLICT", "Saved Cloud upload belongs to different input or account");
    }
    // A finished upload is answered from disk, marked as replayed, without reading the task or
    // taking a lease.
    if (member(record_, "state") == Json::Value("completed") && member(record_, "result").isObject()) {
      Json::Value result = record_["result"];
      result["replayed"] = true;
      return result;
    }
  } else {
    // Written before the first request that changes anything at the service, so later steps have a
    // record to add their ids to.
    record_ = object({{"schema_version", 1},
                      {"fingerprint", fingerprint},
                      {"account_subject", account_},
                      {"request_id", request_id_},
                      {"capture_id", member(capture_, "capture_id")},
                      {"manifest_sha256", member(capture_, "manifest_sha256")},
                      {"repository", member(target_, "repository")},
                      {"state", "prepared"},
                      {"created_at", timestamp()}});
    save();
  }

  // An official upload has no repository to look up; its target name is sent as the system slug.
  if (!official_ && !record_.isMember("repository_id")) find_repository();
  if (!record_.isMember("task_id")) create_task();
  task_id_ = text_of(record_["task_id"]);
  task_path_ = (official_ ? "/admin/uploads/" : "/tasks/") + task_id_;
  // Derived from account and capture, so a later run presents itself as the same holder and not as
  // a rival.
  holder_ = "orvik-" + digest(account_ + ":" + text_of(member(capture_, "capture_id"))).substr(0, 32);

  const Json::Value read = send("GET", task_path_, Json::Value(), subrequest(request_id_, "task-read"), remaining());
  const Json::Value& task = official_ ? member(read, "task") : read;
  require_object(task, "task");
  // Only the value is kept here; take_lease reads the revision from it and then sets revision_ and
  // stage_ from the leased task.
  task_ = task;
  const std::string stage = text_of(member(task, "stage"));
  if (stage == "failed" || stage == "canceled") {
    throw Error("TRANSFER_TERMINAL", "Cloud upload task cannot continue",
                object({{"task_id", task_id_}, {"stage", stage}}));
  }
  // The commit went through earlier but its result was not saved here, so it is rebuilt from the
  // service and stored.
  if (stage == "completed") {
    if (official_) return finish(push::completed_official_result(read, capture_, repository_, task_id_));
    return finish(push::completed_transfer_result(record_, capture_, repository_, task_id_, request_id_,
                                                  [this] { return remaining(); }));
  }

  take_lease();
  const std::string manifest_digest = text_of(member(capture_, "manifest_sha256"));
  std::uint64_t manifest_size = 0;
  // The manifest is one of the capture's own objects; its size is found by digest because reading
  // a stored object needs both.
  for (const Json::Value& entry : capture_["objects"]) {
    if (text_of(member(entry, "digest")) == manifest_digest) {
      manifest_size = member(entry, "size").isUInt64() ? entry["size"].asUInt64() : 0;
      break;
    }
  }
  manifest_text_ = push::read_capture_bytes(directory_, manifest_digest, manifest_size);
  manifest_ = cloud_validate_manifest(decode(manifest_text_), manifest_digest);

  // The leased stage decides where to enter: early stages send everything, verifying only checks
  // the objects again, and a stage beyond that goes straight to the commit.
  if (stage_ == "preflight" || stage_ == "reserving" || stage_ == "transferring") {
    upload();
    if (stage_ == "verifying") verification_pass();
  } else if (stage_ == "verifying") {
    verification_pass();
  }
  return finish(commit());
}

}  // namespace

Json::Value cloud_push_transfer(Store& store, const Json::Value& plan, const Json::Value& capture,
                                const std::string& request_id, int timeout_ms,
                                const std::function<void()>& request_guard) {
  // The request id must be the one the capture was made for, and the capture must be complete,
  // before anything is locked or sent.
  if (timeout_ms < 1 || timeout_ms > 86400000 || !capture.isObject() ||
      text_of(member(capture, "state")) != "complete" || text_of(member(capture, "request_id")) != request_id ||
      !member(capture, "objects").isArray()) {
    throw Error("INVALID_ARGUMENT", "Cloud upload requires a complete immutable capture");
  }
  Transfer transfer(store, plan, capture, request_id, timeout_ms, request_guard);
  return transfer.run();
}

}  // namespace orvik
