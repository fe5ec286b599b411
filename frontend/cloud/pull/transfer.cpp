// Object downloads with their checkpoints, and the transfer of a version's
// package closure in groups of four into the object cache.
#include <sys/stat.h>

#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/pull/pull_internal.h"
#include "frontend/cloud/session/session.h"
#include "frontend/cloud/session/settings.h"
#include "frontend/image/image_paths.h"
#include "frontend/image/official.h"
#include "frontend/image/package_manifest.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {
namespace pull {

namespace {

// Used where the pull's own time runs out, before a transfer or during one. Repeating the request
// ID then continues from the objects already cached and the checkpoints left in partials.
const char* const kPaused = "Cloud pull paused at the timeout; repeat the same request ID";

void remove_checkpoint(const fs::path& part) {
  // A file that does not exist counts as removed, so callers need not know whether a checkpoint
  // was ever written.
  std::error_code ec;
  fs::remove(part, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw Error("IO_ERROR", "Cannot remove a completed Cloud object checkpoint");
  }
}

// The prefix an earlier attempt left in the checkpoint, "" when none is usable.
std::string saved_prefix(const fs::path& part, const fs::path& partials, const std::string& digest,
                         std::uint64_t size) {
  std::error_code ec;
  // symlink_status does not follow links, so a link under this name is seen as a link and refused
  // below. A missing file may set ec as well, which is why the type is tested along with it.
  const fs::file_status status = fs::symlink_status(part, ec);
  if (ec && status.type() != fs::file_type::not_found) {
    throw Error("IO_ERROR", "Cannot inspect a Cloud object checkpoint");
  }
  if (status.type() == fs::file_type::not_found) return std::string();
  // Anything but a regular file directly inside partials stops the download and is left in place,
  // as the code that writes checkpoints does not produce such an entry.
  if (!fs::is_regular_file(status) || !direct_child(part, partials)) {
    throw Error("CACHE_CORRUPT", "Cloud object checkpoint has an unsafe type");
  }
  const std::uint64_t held = fs::file_size(part, ec);
  if (ec) throw Error("IO_ERROR", "Cannot size a Cloud object checkpoint");
  // An empty checkpoint saves nothing and one longer than the object cannot be its prefix, so both
  // are dropped. For an object of 100 bytes, 0 or 101 held bytes start over, while 40 are kept.
  if (held == 0 || held > size) {
    remove_checkpoint(part);
    return std::string();
  }
  std::string prefix;
  // Comparing the length read with the length measured catches a file that changed between the two
  // steps.
  if (!read_whole(part, prefix) || prefix.size() != held) throw Error("IO_ERROR", "Cannot read a Cloud object checkpoint");
  // The digest covers the whole object, so it can be tested here only when all bytes are held. A
  // shorter prefix is returned unchecked; if it is bad, the integrity failure in
  // download_and_cache_object discards it and starts again from nothing.
  if (held == size && orvik::digest(prefix) != digest) {
    remove_checkpoint(part);
    return std::string();
  }
  return prefix;
}

// A worker may run on another thread, so it owns copies of its inputs; the store is a pointer and
// must outlive it. transfer_closure fills this struct by position: five strings stand in a row,
// and swapping two of them would still compile.
struct WorkerInputs {
  const Store* store;
  std::string version_id, digest, name_space, subject, request_id;
  std::uint64_t size;
  Clock::time_point transfer_deadline, pull_deadline;
  // When this is empty, the worker falls back to the image_authority it finds where it runs.
  std::optional<std::function<void()>> authority;
  std::function<void()> commit_guard;
};

std::string worker(const WorkerInputs& in) {
  // A worker whose share of time is under a millisecond fails before it opens a transfer.
  const auto left = in.transfer_deadline - Clock::now();
  if (left < std::chrono::milliseconds(1)) {
    throw Error("OUTCOME_UNKNOWN", "Original download reached its node authority budget");
  }
  // The budget is in whole milliseconds and capped at 86400000, which is 24 hours.
  const auto budget = std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count(),
                                             86400000);
  Clock::time_point scope_deadline = Clock::now() + std::chrono::milliseconds(budget);
  const std::function<void()>* authority = in.authority ? &*in.authority : image_authority;
  // The nearer deadline wins: with 60 seconds of budget and an image_deadline 20 seconds away, the
  // scope ends after 20. An image_deadline is considered only together with an authority.
  if (authority && image_deadline && *image_deadline < scope_deadline) scope_deadline = *image_deadline;
  // The context keeps a pointer to scope_deadline, so it must be declared after it; it is then
  // destroyed first and puts the old pointers back while the variable still exists.
  ThreadImageContext context(&scope_deadline, authority);
  image_budget_check();
  // The pull's own deadline is passed on for the network timeouts; the possibly shorter scope
  // deadline acts through image_budget_check, which the checkpoint callback calls.
  return download_and_cache_object(*in.store, in.version_id, in.digest, in.size, in.name_space, in.subject,
                                   in.request_id, in.pull_deadline, in.commit_guard);
}

}  // namespace

// Both old pointers are saved before the body overwrites them. The object stores pointers and no
// copies, so the deadline and the function must live at least as long as it does.
ThreadImageContext::ThreadImageContext(const Clock::time_point* deadline, const std::function<void()>* authority)
    : saved_deadline_(image_deadline), saved_authority_(image_authority) {
  image_deadline = deadline;
  image_authority = authority;
}

ThreadImageContext::~ThreadImageContext() {
  // The earlier values are restored, not null, so contexts can be nested as long as they end in
  // the reverse order of their start.
  image_deadline = saved_deadline_;
  image_authority = saved_authority_;
}

// Gives the time left in whole milliseconds, from 1 to 300000, and pauses the pull when less than
// one is left. 999999 ns throws, 1999999 ns gives 1, and ten minutes give 300000. The result is
// therefore usable as a timeout without a test for zero.
std::int32_t remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
  if (left < 1000000) throw Error("OUTCOME_UNKNOWN", kPaused);
  return static_cast<std::int32_t>(std::min<std::int64_t>(left / 1000000, 300000));
}

std::string object_request_id(const std::string& request_id, std::uint64_t number) {
  // The cut at 70 characters bounds the result: with "-object-" and at most 20 digits it has no
  // more than 98 characters. The number tells the objects of one pull apart.
  return request_id.substr(0, 70) + "-object-" + std::to_string(number);
}

void add_object(std::map<std::string, std::uint64_t>& closure, const std::string& digest, std::uint64_t size) {
  // emplace leaves an existing entry alone, so a digest named twice counts once. 4096 followed by
  // 4096 is accepted; 4096 followed by 8192 throws.
  const auto [it, added] = closure.emplace(digest, size);
  if (!added && it->second != size) throw Error("PACKAGE_INVALID", "One package digest declares conflicting sizes");
}

std::string download_and_cache_object(const Store& store, const std::string& version_id, const std::string& digest,
                                      std::uint64_t size, const std::string& name_space,
                                      const std::string& account_subject, const std::string& request_id,
                                      Clock::time_point deadline, const std::function<void()>& commit_guard) {
  const fs::path partials = cloud_root(store) / "partials";
  create_private_directories(partials);
  // The lock belongs to one digest and is held to the end of the call, across the cache check, the
  // checkpoint and the store. A later holder thus finds the object that an earlier one stored and
  // returns it without a download.
  FileLock lock(partials / (digest + ".lock"), true);
  const fs::path part = partials / (digest + ".part");
  if (cloud_cache_has_object(store, digest, size)) {
    std::string bytes = cloud_cache_read_object(store, digest, size);
    remove_checkpoint(part);
    return bytes;
  }
  std::string prefix = saved_prefix(part, partials, digest, size);
  // Receives the bytes held so far. The budget is checked before the write, so when that check
  // throws, the transfer stops and the last written checkpoint stays for the next attempt.
  const CloudObjectProgress checkpoint = [&part](const std::string& held) {
    image_budget_check();
    atomic_write(part, held, true, true, false);
  };
  for (int attempt = 1;; ++attempt) {
    // Declared outside the try block because the handler compares it to tell a full timeout from a
    // shortened one.
    std::int32_t timeout = 300000;
    try {
      // Computed anew for each attempt, so a retry gets only the time that the first one left.
      timeout = remaining(deadline);
      std::string bytes =
          name_space == "official"
              ? cloud_download_official_object(version_id, digest, size, request_id, timeout, prefix, checkpoint)
              : cloud_download_version_object(version_id, digest, size, account_subject, request_id, timeout, prefix,
                                              checkpoint);
      // The guard runs between the download and the store: if it throws, the object does not enter
      // the cache and a saved checkpoint stays.
      if (commit_guard) commit_guard();
      cloud_cache_store_object(store, digest, bytes);
      // The checkpoint goes after the object is stored. A failure between the two steps leaves a
      // spare file, which the cached branch above removes on the next call.
      remove_checkpoint(part);
      return bytes;
    } catch (const Error& e) {
      // A transfer that had all the rest of the pull's time and ran out of
      // it pauses the pull.
      if (e.code == "NETWORK_TIMEOUT" && timeout < 300000) {
        throw Error("OUTCOME_UNKNOWN", kPaused);
      }
      if (e.code != "OBJECT_INTEGRITY_FAILED") throw;
      // An integrity failure makes the checkpoint worthless, whether the saved prefix or the new
      // bytes were bad. One retry follows from the first byte, with the prefix cleared; the second
      // failure is thrown.
      remove_checkpoint(part);
      if (attempt == 2) throw;
      prefix.clear();
    }
  }
}

// Index pages are fetched one after another because they name the remaining objects; only then is
// the closure known and the missing part loaded in groups. Publishing comes last, after the totals
// match, so a failed or paused transfer leaves cached objects but no published version. `label` is
// set early, before the steps that may throw.
Json::Value transfer_closure(const Store& store, const CloudReference& reference, const std::string& request_id,
                             const std::string& account_subject, const Json::Value& answer,
                             const Json::Value& description, Clock::time_point deadline,
                             const std::function<void()>& commit_guard, std::string& label) {
  const bool official = reference.name_space == "official";
  const Json::Value& resolution = answer["resolution"];
  if (official) refresh_official_trust(store, resolution["publication"], request_id, deadline);
  const std::string version_id = description[official ? "version_id" : "id"].asString();
  label = description[official ? "version_label" : "label"].asString();
  const std::string repository_id =
      official ? description["publication_id"].asString() : resolution["repository"]["id"].asString();
  const std::string manifest_digest = description["manifest_sha256"].asString();
  const std::uint64_t object_count = description["object_count"].asUInt64();
  const std::uint64_t stored_bytes = description["stored_bytes"].asUInt64();
  const CloudManifest manifest = cloud_validate_manifest(resolution["manifest"], manifest_digest);
  // The architecture in the official description must equal the one the manifest declares, and the
  // test comes before anything is stored.
  if (official && description["guest_arch"].asString() != manifest.guest_arch) {
    throw Error("OFFICIAL_SIGNATURE_INVALID", "Official manifest architecture does not match the signed publication");
  }
  std::map<std::string, std::uint64_t> closure;
  // The manifest is itself an object of the closure, with the length of its canonical text as its
  // size, so it counts in the totals compared below.
  add_object(closure, manifest.sha256, manifest.canonical_text.size());
  if (commit_guard) commit_guard();
  cloud_cache_store_object(store, manifest.sha256, manifest.canonical_text);

  std::uint64_t number = 0;
  for (const CloudIndexReference& page : manifest.index_references) {
    image_budget_check();
    add_object(closure, page.sha256, page.object_bytes);
    std::string bytes;
    if (cloud_cache_has_object(store, page.sha256, page.object_bytes)) {
      // A cached page is read directly and takes no number; `number` counts the objects handed to
      // a download.
      if (!read_whole(object_path(store, page.sha256), bytes)) {
        throw Error("IO_ERROR", "Cannot read a cached index page");
      }
    } else {
      ++number;
      bytes = download_and_cache_object(store, version_id, page.sha256, page.object_bytes, reference.name_space,
                                        account_subject, object_request_id(request_id, number), deadline,
                                        commit_guard);
    }
    Json::Value document;
    try {
      document = decode(bytes);
    } catch (const Error&) {
      throw Error("PACKAGE_INVALID", "Index page is not valid JSON");
    }
    for (const CloudObjectReference& object : cloud_validate_index(document, page).objects) {
      // Objects shared by several pages fall together here, so they are fetched once and counted
      // once.
      add_object(closure, object.sha256, object.length);
    }
  }

  std::vector<std::pair<std::string, std::uint64_t>> missing;
  for (const auto& [digest, size] : closure) {
    if (!cloud_cache_has_object(store, digest, size)) missing.emplace_back(digest, size);
  }
  std::optional<std::function<void()>> authority;
  // The function is copied, not the pointer, so workers on other threads do not depend on what
  // image_authority points to later.
  if (image_authority) authority = *image_authority;
  Clock::time_point transfer_deadline = deadline;
  if (image_deadline && *image_deadline < deadline) transfer_deadline = *image_deadline;

  // A group is finished before the next one starts, so at most four downloads run at once: ten
  // missing objects go as 4, 4 and 2.
  for (std::size_t first = 0; first < missing.size(); first += 4) {
    std::vector<std::future<std::string>> group;
    std::vector<bool> deferred;
    std::exception_ptr failure;
    for (std::size_t i = first; i < std::min(first + 4, missing.size()); ++i) {
      ++number;
      WorkerInputs in{&store,
                      version_id,
                      missing[i].first,
                      reference.name_space,
                      account_subject,
                      object_request_id(request_id, number),
                      missing[i].second,
                      transfer_deadline,
                      deadline,
                      authority,
                      commit_guard};
      // Time is checked before each start. Once it has run out no more workers are added, but
      // those already started are still waited for below.
      try {
        remaining(deadline);
      } catch (...) {
        failure = std::current_exception();
        break;
      }
      try {
        group.push_back(std::async(std::launch::async, worker, std::move(in)));
        deferred.push_back(false);
      } catch (const std::system_error&) {
        group.push_back(std::async(std::launch::deferred, worker, std::move(in)));
        deferred.push_back(true);
      }
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      // A deferred worker would run inside get() on this thread, so it can be skipped after a
      // failure. Workers started as threads are waited for in either case.
      if (failure && deferred[i]) continue;  // never started; dropped
      try {
        group[i].get();
      } catch (...) {
        // The first failure is kept and later ones are dropped, so the caller sees one cause after
        // the whole group has ended.
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  std::uint64_t total = 0;
  Json::Value objects(Json::arrayValue);
  for (const auto& [digest, size] : closure) {
    // Unsigned addition wraps around, so a sum below the old total means an overflow.
    if (total + size < total) throw Error("PACKAGE_INVALID", "Package object byte count overflows");
    total += size;
    objects.append(object({{"digest", digest}, {"size", Json::UInt64(size)}}));
  }
  // Count and bytes must both agree with the description. A manifest, one index page and three
  // distinct objects make a count of 5.
  if (closure.size() != object_count || total != stored_bytes) {
    throw Error("PACKAGE_INVALID", "Package object closure differs from the committed version");
  }
  // Trust is refreshed a second time because the downloads may have taken long: a refusal at this
  // point still comes before the version is published.
  if (official) refresh_official_trust(store, resolution["publication"], request_id, deadline);
  if (commit_guard) commit_guard();
  return cloud_cache_publish(store, object({{"service_id", cloud_settings().service_id},
                                            {"account_subject", account_subject},
                                            {"namespace", reference.name_space},
                                            {"repository_id", repository_id},
                                            {"version_id", version_id},
                                            {"manifest_sha256", manifest.sha256},
                                            {"selector", label},
                                            {"guest_arch", manifest.guest_arch},
                                            {"objects", objects}}));
}

}  // namespace pull
}  // namespace orvik
