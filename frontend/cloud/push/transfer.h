// The pieces of the upload transfer that the resume of completed uploads
// shares with it.
#pragma once

#include <json/value.h>

#include <chrono>
#include <functional>
#include <string>

namespace orvik::push {

// "push-" and 40 hex digits of the SHA-256 of base, ":" and the step.
std::string subrequest(const std::string& base, const std::string& step);

// Binds a transfer record to one capture and one destination.
std::string transfer_fingerprint(const Json::Value& capture, const Json::Value& target);

// `result` completed with the members every upload result carries from the
// capture and the task (and `published` false for an official draft).
Json::Value upload_result(Json::Value result, const Json::Value& capture, const std::string& task_id, bool official,
                          bool replayed);

// The fixed deadline of one transfer.
struct Budget {
  std::chrono::steady_clock::time_point deadline;
  // Time left, at most 300000 ms; OUTCOME_UNKNOWN once under 1 ms.
  int remaining_ms() const;
};

// The committed private version of a task the service reports completed,
// found on the repository's version pages.
Json::Value completed_transfer_result(const Json::Value& transfer, const Json::Value& capture,
                                      const std::string& repository, const std::string& task_id,
                                      const std::string& request_id, const std::function<int()>& remaining_ms);

// The official draft of a completed official upload task.
Json::Value completed_official_result(const Json::Value& answer, const Json::Value& capture,
                                      const std::string& system, const std::string& task_id);

}  // namespace orvik::push
