// Random node answers and history files into the image client's checks
// (build it in a sanitizer build and run: node_image_client_fuzz SECONDS
// [SEED]): answers over an in-memory channel into the image RPC, mutated
// task, execution and cache receipts into their validators, mutated
// progress records into the upload step's acknowledgement check, and
// mutated or random files in place of the client image task and cache pull
// records. Only orvik::Error may come out, and no history file that a
// check refused is changed.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "frontend/image/canonical_json.h"
#include "frontend/node/control_files.h"
#include "frontend/node/image/client_internal.h"
#include "frontend/node/image/image_client.h"
#include "frontend/node/images.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/node/testing/fuzz_values.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

namespace fs = std::filesystem;
using orvik::object;
using orvik_fuzz::below;
using orvik_node_test::kNode;
using orvik_node_test::kRoot;

// Each round builds valid JSON seeds, damages copies of them and hands them to the client's checks
// through only_errors, which separates an accepted input, an orvik::Error and anything else. The
// RPC part needs a live ChannelPair and replaces it whenever an exchange leaves the two ends out
// of step. The history part writes a record to disk, runs the client call on it and compares the
// bytes afterwards. All seeds in main hang together through one body, its hash and its request
// reference, so a change to one has to be carried into the others. Every random choice made here
// draws on the one seeded source in orvik_fuzz.
std::string random_text(std::size_t limit) {
  return orvik_fuzz::random_text(limit, "ABCabc019+/=-_.:\n \"{}[]\\\x01\xc3\xa9");
}

// The listed strings are states, an architecture, kinds and ids of the right shape. A mutation can
// therefore put a well-formed but wrong value in a field, which gets past a simple type or length
// test and reaches the comparisons behind it.
Json::Value random_scalar() {
  return orvik_fuzz::random_scalar(
      600000, {"completed", "receiving", "verified", "failed", "not_started", "incomplete", "x86_64", "descriptor",
               "object", std::string(64, 'a'), "vm-" + std::string(32, 'a'), "image-channel-" + std::string(32, 'c')},
      [] { return random_text(40); });
}

void mutate(Json::Value& value) {
  orvik_fuzz::mutate(value, random_scalar, [] { return random_text(12); });
}

// Up to three mutations; none for a quarter of the values, so valid ones
// also pass through.
Json::Value mutated(const Json::Value& seed) {
  // The work is done on a copy, because main reuses the same seeds in every round and damage must
  // not add up.
  Json::Value v = seed;
  // below(4) gives 0 to 3. With 0 the loop does not run and the seed comes back unchanged.
  const int cuts = static_cast<int>(below(4));
  for (int i = 0; i < cuts; ++i) mutate(v);
  return v;
}

template <typename F>
bool only_errors(F&& f, std::uint64_t* passed = nullptr) {
  // Returns true both when f returns and when it throws orvik::Error, since a refusal is a proper
  // outcome. Only another exception gives false, and the caller then prints the input and ends the
  // run.
  try {
    f();
    // This line is reached only if f did not throw, so the counter holds accepted inputs and
    // leaves out refusals.
    if (passed) ++*passed;
  } catch (const orvik::Error&) {
  } catch (...) {
    return false;
  }
  return true;
}

std::string slurp(const fs::path& path) {
  // A file that cannot be opened reads as an empty string. A record that was deleted thus shows up
  // as a difference from any non-empty bytes written before.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spill(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // client call that follows reads the complete file. The parent directory must already exist.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Both ends of one channel in memory, handshaken.
struct ChannelPair {
  // The stream factories capture this, so a pair has to stay at one address. main keeps it behind
  // a unique_ptr and replaces the whole object instead of moving or resetting it.
  ChannelPair() : pipe(std::make_shared<orvik_node_test::Pipe>()) {
    // The currency check returns without throwing for any input, so it never ends a channel here.
    const orvik::NodeCurrencyCheck current = [](const Json::Value&, int) {};
    client = std::make_unique<orvik::NodePeerChannel>(
        orvik_node_test::admission("client", "a", "owner1", "create"),
        [this](const orvik::NodeChannelAdmission&) { return std::make_unique<orvik_node_test::MemoryStream>(pipe, 0); },
        current);
    // This end mirrors the client's admission except for the role, and takes side 1 of the pipe
    // where the client takes side 0.
    node = std::make_unique<orvik::NodePeerChannel>(
        orvik_node_test::admission("node", "a", "owner1", "create"),
        [this](const orvik::NodeChannelAdmission&) { return std::make_unique<orvik_node_test::MemoryStream>(pipe, 1); },
        current);
    // The node's handshake gets its own thread so that both ends are in the handshake at the same
    // time. The join makes sure it has finished before anyone uses the pair, and from then on main
    // drives both ends from one thread.
    std::thread node_side([this] { node->handshake(); });
    client->handshake();
    node_side.join();
  }
  std::shared_ptr<orvik_node_test::Pipe> pipe;
  std::unique_ptr<orvik::NodePeerChannel> client, node;
};

}  // namespace

int main(int argc, char** argv) {
  // A first argument that is not a number gives 0, and the loop then runs no round at all.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  // The private home is set up before any record path is asked for below. If it cannot be made,
  // the program stops with 2, which keeps this case apart from the 1 of a failed check.
  const fs::path home = orvik_fuzz::private_home("orvik-image-client-fuzz");
  if (home.empty()) return 2;
  // Without a second argument the seed is 1, so two plain runs draw the same sequence of choices.
  // The rounds they complete can still differ, because the loop is bounded by time.
  orvik_fuzz::random_source.seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);

  // These ids equal those the gateway returns for /nodes/authority, so the history records written
  // below belong to the account that asks.
  const Json::Value scope = object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}});
  const Json::Value location =
      object({{"schema", "orvik-node-image-location/1"}, {"node_id", kNode}, {"root_id", kRoot}});
  // The sizes agree with the upload source further down: the descriptor {"d":1} is 7 bytes, the
  // one object is 300000 bytes, and together they make the transfer_bytes of 300007.
  const Json::Value body = object({{"schema_version", 1},
                                   {"operation", "run"},
                                   {"request_id", "call-1"},
                                   {"location", location},
                                   {"source", object({{"schema", "orvik-node-image-source/1"},
                                                      {"kind", "client-package"},
                                                      {"image_sha256", orvik::digest("{\"d\":1}")},
                                                      {"image_bytes", 7},
                                                      {"transfer_bytes", 300007},
                                                      {"object_count", 1}})},
                                   {"arguments", object({{"name", "copy"}, {"guest_arch", "x64"}})}});
  // The hash is taken over the canonical form of the body. The task receipt, the execution
  // receipt, the upload progress and the history record all carry it, so an edit to body reaches
  // them through this value.
  const std::string body_sha = orvik::digest(orvik::cloud_canonical_json(body));
  const std::string ref = orvik::node_image_request_ref(location, "call-1");
  const Json::Value receipt = object({{"schema", "orvik-node-image-task/1"}, {"request_id", "call-1"},
                                      {"request_ref", ref}, {"request_sha256", body_sha}, {"location", location},
                                      {"operation", "run"}, {"source", body["source"]}, {"state", "accepted"},
                                      {"accepted_at", "2026-01-01T00:00:00Z"},
                                      {"updated_at", "2026-01-01T00:00:00Z"}, {"result", Json::Value()},
                                      {"receipt_is_current_authority", false}});
  const std::string vm = "vm-" + std::string(32, 'a');
  // The VM id stands both at the top level and inside result. A mutation that hits only one of
  // them yields a receipt that contradicts itself.
  const Json::Value execution =
      object({{"schema", "orvik-node-image-execution/1"}, {"request_ref", ref}, {"request_sha256", body_sha},
              {"state", "completed"}, {"vm_id", vm},
              {"result", object({{"vm_id", vm}, {"name", "copy"}, {"vm_state", "running"},
                                 {"guest_readiness", "unverified"}})},
              {"error", Json::Value()}, {"receipt_is_current_authority", false}});
  const std::string cache_ref = orvik::node_cache_pull_ref(location, "pull-1");
  // The hashed text has the cloud reference, the architecture and a fixed tag on three lines. The
  // first two have to stay equal to source and arch in cache_record, or the unmutated receipt no
  // longer belongs to that record.
  const std::string fingerprint = orvik::digest("cloud://lab:v1\nx86_64\nnode-transfer-v1");
  const Json::Value cache_receipt =
      object({{"schema", "orvik-node-cache-pull/1"}, {"request_ref", cache_ref}, {"state", "completed"},
              {"source_fingerprint", fingerprint},
              {"cache", object({{"cache_id", "cache_" + std::string(32, 'b')},
                                {"version_id", "ver_" + std::string(32, 'c')},
                                {"manifest_sha256", std::string(64, 'd')},
                                {"guest_arch", "x86_64"},
                                {"namespace", "private"}})},
              {"VM_created", false}, {"receipt_is_current_authority", false}});
  // The record describes a request that was already sent and answered: send_attempted is true, one
  // transport is listed and last_receipt is the accepted receipt for this same body.
  const Json::Value image_record =
      object({{"schema_version", 1}, {"scope", scope}, {"body", body}, {"body_sha256", body_sha},
              {"send_attempted", true}, {"transports", orvik::array({"image-channel-" + std::string(32, 'c')})},
              {"last_receipt", receipt}, {"updated_at", "2026-01-01T00:00:00Z"}});
  // The scope is stored under owner here, while the image record stores it under scope.
  const Json::Value cache_record =
      object({{"schema_version", 1}, {"owner", scope}, {"request_id", "pull-1"},
              {"body", object({{"location", location}, {"source", "cloud://lab:v1"}, {"arch", "x86_64"}})},
              {"attempted", true}, {"observed", true}, {"last_receipt", cache_receipt}});

  // The upload step's source: the descriptor and one object of two chunks.
  const std::string descriptor = "{\"d\":1}";
  std::string content(300000, '\0');
  // The bytes follow from the index alone, starting 7, 38, 69, and repeat every 256 bytes. The
  // object's digest is therefore the same in every run.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  const Json::Value content_entry =
      object({{"kind", "object"}, {"sha256", orvik::digest(content)}, {"size", Json::UInt64(content.size())}});
  // The view has two entries, index 0 for the descriptor and index 1 for the object. Its functions
  // capture descriptor, content and content_entry by reference, so these must live as long as the
  // view does.
  const orvik::NodeImageUploadView view{
      body["source"], 2,
      [&](std::uint64_t i) {
        return i == 0 ? object({{"kind", "descriptor"}, {"sha256", orvik::digest(descriptor)}, {"size", 7}})
                      : content_entry;
      },
      [&](std::uint64_t i) { return i == 0 ? descriptor : content; }};
  // Builds an unmutated answer whose numbers agree with the list of missing chunks. With [0, 1]
  // missing, all 300000 bytes are outstanding, received_bytes is 0 and the state is receiving.
  // With an empty list nothing is outstanding, received_bytes is 300000 and the state is verified.
  const auto progress = [&](const Json::Value& missing) {
    std::uint64_t outstanding = 0;
    for (const Json::Value& k : missing) outstanding += orvik::node_image_chunk_length(content.size(), k.asUInt64());
    return object({{"schema", "orvik-node-image-object/1"}, {"request_ref", ref}, {"request_sha256", body_sha},
                   {"kind", "object"}, {"sha256", content_entry["sha256"]}, {"size", Json::UInt64(content.size())},
                   {"state", missing.empty() ? "verified" : "receiving"},
                   {"received_bytes", Json::UInt64(content.size() - outstanding)}, {"missing_chunks", missing},
                   {"pending_chunk", Json::Value()}, {"package_validated", false}, {"VM_created", false}});
  };

  // A gateway that knows the account and refuses everything after it.
  int refused_calls = 0;
  const orvik::CloudCall gateway = [&](const std::string&, const std::string& path, const Json::Value&,
                                       const std::string&, int) -> Json::Value {
    // Answering this one path lets a request get past the account lookup to the code that reads
    // the history file. The expiry in 2099 keeps the answer current for any run.
    if (path == "/nodes/authority") {
      return object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "fam1"},
                     {"observed_at", "2024-01-01T00:00:00Z"}, {"authority_expires_at", "2099-01-01T00:00:00Z"}});
    }
    // The count is printed at the end and shows how often a request got as far as a further
    // gateway call.
    ++refused_calls;
    throw orvik::Error("NODE_SESSION_EXPIRED", "the fuzz gateway answers nothing else");
  };
  // Dialling fails with an orvik::Error, so an accept that wants a direct connection still ends in
  // a permitted way and opens no stream.
  const orvik::NodePeerConnector dial = [](const orvik::NodeChannelAdmission&) -> std::unique_ptr<orvik::NodePeerStream> {
    throw orvik::Error("NODE_DIRECT_CONNECTION_FAILED", "no peer in the fuzz");
  };

  // The path comes from the same scope and request id as body, so an accept of the unmutated body
  // meets the file that the loop writes here.
  const fs::path image_path = orvik::node_image_client_record_path(scope, "call-1");
  // Both history directories are prepared before the loop, since spill creates none.
  orvik::node_image_client_directory(true);
  const fs::path cache_dir = orvik::node_control_path() / "client-cache-pulls";
  fs::create_directories(cache_dir);
  // The permissions are replaced, not added to, so the directory ends up open to its owner alone
  // whatever the umask was.
  fs::permissions(cache_dir, fs::perms::owner_all, fs::perm_options::replace);
  // The file name is a digest over a tag line, the canonical scope and the request id pull-1. A
  // change to the scope or the id in cache_record needs the same change here.
  const fs::path cache_path =
      cache_dir / (orvik::digest("orvik-client-cache-pull/1\n" + orvik::cloud_canonical_json(scope) + "\npull-1") +
                   ".json");

  auto pair = std::make_unique<ChannelPair>();
  // The steady clock is used so that a change of the system time neither shortens nor prolongs the
  // run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t rounds = 0, rpc_ok = 0, task_ok = 0, execution_ok = 0, cache_ok = 0, steps_ok = 0, pages_ok = 0;
  // Prints the offending input as JSON, so that it can be replayed, and returns the exit code that
  // main passes on.
  const auto fail = [](const char* what, const Json::Value& value) {
    std::fprintf(stderr, "%s threw something else: %s\n", what, orvik::encode(value).c_str());
    return 1;
  };
  while (std::chrono::steady_clock::now() < end) {
    ++rounds;
    // A node's answer to one image request.
    const Json::Value request = object({{"schema_version", 1}, {"domain", "image"}, {"operation", "request"},
                                        {"request_id", "image-read-" + std::string(32, '1')},
                                        {"original_request_id", "call-1"}});
    // The answer repeats the request's own id, while the receipt in data belongs to the original
    // request call-1. A quarter of the answers have ok set to false before the mutations.
    Json::Value answer = mutated(object({{"schema_version", 1}, {"request_id", request["request_id"]},
                                         {"ok", below(4) != 0}, {"data", receipt}, {"error", Json::Value()}}));
    // About half of the refusals become well-formed, with null data and an error code. The others
    // keep a receipt beside ok false and a null error, which is a contradictory answer.
    if (answer.isObject() && answer["ok"] == false && below(2) == 0) {
      answer["data"] = Json::Value();
      answer["error"] = object({{"code", below(2) == 0 ? "NOT_FOUND" : random_text(8)}});
    }
    // Only objects go over the channel. If a mutation turned the answer into another type, the
    // round skips the RPC and goes on with the receipts.
    if (answer.isObject()) {
      bool sent = true;
      try {
        // The answer is sent before the client asks. It already lies in the pipe when rpc wants to
        // read it, so one thread can play both ends.
        pair->node->send_payload(answer);
      } catch (const orvik::Error&) {
        sent = false;
      }
      if (sent) {
        bool broken = false;
        try {
          orvik::image_client::rpc(*pair->client, request, 1000);
          ++rpc_ok;
        } catch (const orvik::Error& error) {
          // A code that begins with NODE_CHANNEL means the channel itself failed. With any other
          // code only the content of the answer was refused, and the pair can serve the next
          // round.
          broken = std::string(error.code).rfind("NODE_CHANNEL", 0) == 0;
        } catch (...) {
          return fail("rpc", answer);
        }
        try {
          // Takes the client's request out of the pipe. Left there, it would be what the node
          // reads in the next round. If nothing usable arrives, the ends are out of step and the
          // pair is replaced.
          pair->node->receive_payload(1000);
        } catch (const orvik::Error&) {
          broken = true;
        }
        if (broken) pair = std::make_unique<ChannelPair>();
      } else {
        // The node end refused to send this answer, so the next round starts with a freshly
        // handshaken pair.
        pair = std::make_unique<ChannelPair>();
      }
    }

    // Receipts.
    const Json::Value r = mutated(receipt);
    if (!only_errors([&] { orvik::validate_node_image_task_receipt(r, body); }, &task_ok)) return fail("task", r);
    const Json::Value e = mutated(execution);
    // The last argument is the hash in half of the calls and an empty string in the others, so
    // both forms of the call are run. The cache receipt below is treated the same way.
    if (!only_errors([&] { orvik::validate_node_image_execution_receipt(e, ref, below(2) ? body_sha : ""); },
                     &execution_ok)) {
      return fail("execution", e);
    }
    const Json::Value c = mutated(cache_receipt);
    if (!only_errors([&] { orvik::validate_node_cache_pull_receipt(c, cache_ref, below(2) ? fingerprint : ""); },
                     &cache_ok)) {
      return fail("cache", c);
    }

    // The upload step against a node whose answers are mutated.
    const Json::Value first = mutated(progress(orvik::array({0, 1})));
    // Drawn once per step, so either all chunk answers of a step are correct or all of them go
    // through mutated. The first answer may be damaged in both cases.
    const bool honest = below(2) == 0;
    orvik::NodeImageUploadPort port{
        [&](const Json::Value&) { return first; },
        [&](const Json::Value&, std::uint64_t offset, const std::string&) {
          // An answer to offset 0 leaves chunk 1 missing. An answer to any later offset leaves
          // nothing missing, and progress then reports the object as verified.
          const Json::Value rest = offset == 0 ? orvik::array({1}) : Json::Value(Json::arrayValue);
          return honest ? progress(rest) : mutated(progress(rest));
        }};
    // The fourth argument runs from 1 to 32 and is never 0.
    if (!only_errors([&] { orvik::node_image_upload_step(view, body, 1, 1 + below(32), port); }, &steps_ok)) {
      return fail("upload step", first);
    }

    // History files: a mutated record, now and then bytes of no JSON.
    const std::string image_bytes =
        below(8) == 0 ? random_text(200) : orvik::encode(mutated(image_record));
    spill(image_path, image_bytes);
    // Three quarters of the requests equal the recorded body. The rest are mutated, so the request
    // on disk and the new one can disagree.
    Json::Value asked = body;
    if (below(4) == 0) mutate(asked);
    if (!only_errors([&] { orvik::node_image_client_accept(asked, 1000, gateway, dial); })) {
      // The bytes may not be JSON, so they are wrapped in a string value that can be encoded for
      // the message.
      return fail("image history", Json::Value(image_bytes));
    }
    // The comparison is made whether accept threw or returned, so a record that passes the checks
    // has to keep its bytes here as well.
    if (slurp(image_path) != image_bytes) {
      std::fprintf(stderr, "an image history record changed: %s\n", image_bytes.c_str());
      return 1;
    }
    const std::string cache_bytes = below(8) == 0 ? random_text(200) : orvik::encode(mutated(cache_record));
    spill(cache_path, cache_bytes);
    if (!only_errors([&] { orvik::node_cache_pull_history_page(scope, "", 1000); }, &pages_ok)) {
      return fail("cache history page", Json::Value(cache_bytes));
    }
    if (slurp(cache_path) != cache_bytes) {
      std::fprintf(stderr, "a cache history record changed: %s\n", cache_bytes.c_str());
      return 1;
    }
    // The receipt is observed against the record file just written, which may itself be damaged.
    // This follows the comparison because no unchanged file is demanded after it, and the next
    // round overwrites whatever it leaves.
    const Json::Value observed = mutated(cache_receipt);
    if (!only_errors([&] { orvik::node_cache_pull_observe_existing(scope, cache_ref, observed); })) {
      return fail("cache observe", observed);
    }
  }
  // The channel is closed before the home goes. The early returns above skip this removal, so the
  // home with the last written records stays behind for a look.
  pair.reset();
  fs::remove_all(home);
  // The counters tell whether valid inputs got through. A 0 would mean that the check behind it
  // saw only input it refused, and so was never exercised past that point.
  std::printf("%llu rounds; passed: rpc %llu, task receipts %llu, executions %llu, cache receipts %llu, "
              "upload steps %llu, cache pages %llu; %d refused gateway calls\n",
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(rpc_ok),
              static_cast<unsigned long long>(task_ok), static_cast<unsigned long long>(execution_ok),
              static_cast<unsigned long long>(cache_ok), static_cast<unsigned long long>(steps_ok),
              static_cast<unsigned long long>(pages_ok), refused_calls);
  return 0;
}
