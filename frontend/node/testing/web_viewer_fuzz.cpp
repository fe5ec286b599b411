// Random browser messages into orvik::NodeWebViewer::receive, with ticks,
// closes and new bridges in between, from two threads as the web service
// calls it (one reading the browser's messages, one serving the frames).
// Every call must return or throw orvik::Error; the bridge's status keeps
// its identity, a closed bridge refuses everything, and (in a sanitizer
// build) no call touches memory it does not own.
// Usage: node_web_viewer_fuzz SECONDS [SEED]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/node/testing/fuzz_values.h"
#include "frontend/node/web_viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace {

using orvik_fuzz::below;

// Holds operations, actions, argument values and member names together, because both scalar and
// name draw from it. A mutation can thus put a known word in the wrong place, which gets further
// than random letters.
const std::vector<std::string> kWords = {"active", "input", "take", "release", "refresh", "key", "key-down", "key-up",
                                         "move", "button", "wheel", "a", "ctrl+alt+delete", "left", "down",
                                         "absolute", "relative", "schema_version", "viewer_id", "request_id"};

Json::Value target() {
  const std::string node = "node-" + std::string(32, 'a'), vm = "vm-" + std::string(32, '1');
  return orvik::object({{"schema", "orvik-vm-target/1"}, {"ref", node + "/" + vm}, {"node_id", node},
                        {"root_id", "root-" + std::string(32, 'b')}, {"vm_id", vm}, {"placement_revision", 1}});
}

// Together with no_stream this leaves the bridge without a node: each request and each stream it
// tries fails with orvik::Error, so no network is used and the failure paths are what runs.
Json::Value unreachable(const std::string&, const std::string&, const Json::Value&, const std::string&, int) {
  throw orvik::Error("NODE_UNREACHABLE", "scripted");
}

std::unique_ptr<orvik::NodePeerStream> no_stream(const orvik::NodeChannelAdmission&) {
  throw orvik::Error("NODE_UNREACHABLE", "scripted");
}

Json::Value scalar() {
  return orvik_fuzz::random_scalar(1ULL << 40, kWords, [] {
    return orvik_fuzz::random_text(120, "abcAZ09_-.+ \"\\/\xc3\xa9");
  });
}

std::string name() { return below(2) == 0 ? kWords[below(kWords.size())] : orvik_fuzz::random_text(12, "abc_"); }

// A well-formed message of a random operation, then mutated or not.
Json::Value message(const std::string& viewer_id, std::uint64_t& serial) {
  static const char* kOperations[] = {"active", "input", "take", "release", "refresh"};
  const std::string operation = kOperations[below(5)];
  // Three ids in four are the next serial; the others come from id-0 to id-63 and may repeat one
  // already used. After id-1, id-2 and id-3, a draw of 2 sends id-2 again.
  Json::Value m = orvik::object({{"schema_version", 1},
                                 {"viewer_id", viewer_id},
                                 {"operation", operation},
                                 {"request_id", "id-" + std::to_string(below(4) == 0 ? below(64) : ++serial)}});
  if (operation == "active") m["active"] = below(2) == 0;
  if (operation == "input") {
    static const char* kActions[] = {"key", "key-down", "key-up", "move", "button", "wheel"};
    const std::string action = kActions[below(6)];
    m["action"] = action;
    // The draws are unsigned, so they are cast before the subtraction; otherwise 0 - 1000 would
    // wrap round to a huge number. Coordinates run from -1000 to 999 in both modes, and wheel
    // steps from -100 to 99.
    if (action == "move") {
      m["arguments"] = orvik::object({{"mode", below(2) ? "absolute" : "relative"},
                                      {"x", static_cast<Json::Int>(below(2000)) - 1000},
                                      {"y", static_cast<Json::Int>(below(2000)) - 1000}});
    } else if (action == "button") {
      m["arguments"] = orvik::object({{"button", "left"}, {"state", below(2) ? "down" : "up"}});
    } else if (action == "wheel") {
      m["arguments"] = orvik::object({{"steps", static_cast<Json::Int>(below(200)) - 100}});
    } else {
      m["arguments"] = orvik::object({{"key", below(2) ? "a" : "ctrl+alt+delete"}});
    }
    m["surface_generation"] = static_cast<Json::UInt64>(below(3));
  }
  // Zero to three changes, so about a quarter of the messages stay well formed. The viewer id may
  // be hit as well, which makes the message name another bridge.
  const std::uint64_t changes = below(4);
  for (std::uint64_t i = 0; i < changes; ++i) orvik_fuzz::mutate(m, scalar, name);
  return m;
}

// Called from both threads. Aborting stops the whole process at once, at the state that broke the
// rule.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "web viewer fuzz: %s\n", what.c_str());
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: node_web_viewer_fuzz SECONDS [SEED]\n");
    return 2;
  }
  const int seconds = std::atoi(argv[1]);
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device()();
  // Printed and flushed before any work, because fail ends in abort, which need not write out
  // buffered output, and a seed drawn at random would then be lost.
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  orvik_fuzz::random_source.seed(seed);
  orvik_fuzz::private_home("orvik-web-viewer-fuzz");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t bridges = 0, messages = 0, accepted = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto viewer = std::make_unique<orvik::NodeWebViewer>(target(), unreachable, no_stream);
    ++bridges;
    // Messages must carry this id to be meant for this bridge, and the loop below compares the
    // status with it after each tick.
    const Json::Value id = viewer->status()["viewer_id"];
    // The messages are made before the reader starts: the source of random
    // values belongs to one thread.
    std::vector<Json::Value> batch;
    std::uint64_t serial = 0;
    const std::uint64_t count = 1 + below(6000);
    for (std::uint64_t i = 0; i < count; ++i) batch.push_back(message(id.asString(), serial));
    // The close always falls inside the tick loop, which runs i from 0 to count / 8. With 20
    // messages there are three ticks, and the largest close_at, 20, gives 20 / 8 = 2, the last of
    // them.
    const std::uint64_t close_at = below(count + 1);
    std::atomic<bool> closed{false};
    std::thread reader([&] {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        // Read before the call: true proves that close had already returned. A message under way
        // while the bridge closes reads false and may be taken or refused.
        const bool after_close = closed.load();
        try {
          viewer->receive(batch[i]);
          if (after_close) fail("a closed bridge took a message");
          // The two counters are plain integers: only the reader changes them, and the main thread
          // reads them after the join.
          ++accepted;
        } catch (const orvik::Error& e) {
          // After the close a mutated message may still be refused for its form, so
          // INVALID_ARGUMENT is allowed beside the expiry. Before the close, any orvik::Error will
          // do.
          if (after_close && e.code != "NODE_VIEW_EXPIRED" && e.code != "INVALID_ARGUMENT") {
            fail("a closed bridge answered " + e.code);
          }
        } catch (const std::exception& e) {
          fail(std::string("receive threw ") + e.what());
        }
        ++messages;
      }
    });
    for (std::uint64_t i = 0; i < count / 8 + 1; ++i) {
      try {
        viewer->tick();
      } catch (const orvik::Error&) {
      } catch (const std::exception& e) {
        fail(std::string("tick threw ") + e.what());
      }
      if (viewer->status()["viewer_id"] != id) fail("the status lost the bridge's id");
      (void)viewer->frame();
      // The flag is set only after close has returned. The other way round, the reader could see
      // it while the bridge was still open and report a rightly accepted message as a failure.
      if (i == close_at / 8) {
        viewer->close();
        closed.store(true);
      }
    }
    // The reader uses the viewer, the batch and the flag by reference, so it has to end before
    // they go out of scope.
    reader.join();
    // This is the second close of the same bridge, so closing again must do no harm.
    viewer->close();
    if (viewer->status()["closed"] != true || viewer->frame()) fail("a closed bridge still shows a session");
  }
  std::printf("%llu bridges, %llu messages, %llu accepted\n", static_cast<unsigned long long>(bridges),
              static_cast<unsigned long long>(messages), static_cast<unsigned long long>(accepted));
  return 0;
}
