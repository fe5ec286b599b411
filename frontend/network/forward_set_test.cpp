#include "frontend/network/forward_set.h"

#include <gtest/gtest.h>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

using orvik::Error;
using orvik::NetworkForwardSet;

namespace {

Json::Value rule(const char* id) { return orvik::object({{"rule_id", id}, {"host_port", 8080}}); }

// A forward callback that fails for the named rules and records every call.
struct Listeners {
  std::set<std::string> fail_add, fail_remove;
  std::vector<std::string> calls;
  NetworkForwardSet::Callback callback() {
    return [this](const Json::Value& r, bool add) {
      std::string id = r["rule_id"].asString();
      calls.push_back((add ? "+" : "-") + id);
      if ((add ? fail_add : fail_remove).count(id)) throw Error("NETWORK_PORT_CONFLICT", "busy " + id);
    };
  }
};

std::string code_of(const std::function<void()>& f, Json::Value* details = nullptr) {
  try {
    f();
  } catch (const Error& e) {
    if (details) *details = e.details;
    return e.code + " " + e.what();
  }
  return "";
}

}  // namespace

TEST(NetworkForwardSet, ValidatesRuleLists) {
  const std::pair<std::vector<Json::Value>, bool> cases[] = {
      {{}, true},
      {{rule("a"), rule("b")}, true},
      {{rule("a"), rule("a")}, false},
      {{orvik::object({{"rule_id", 7}})}, false},
      {{rule("")}, false},
      {{Json::Value("a")}, false},
  };
  for (const auto& [rules, ok] : cases)
    EXPECT_EQ(code_of([&] { NetworkForwardSet::validate_rules(rules); }),
              ok ? "" : "INVALID_ARGUMENT Forwarding rules require distinct nonempty rule IDs");
}

TEST(NetworkForwardSet, DescribesFailures) {
  EXPECT_EQ(NetworkForwardSet::describe(nullptr), Json::Value(Json::objectValue));
  EXPECT_EQ(orvik::encode(NetworkForwardSet::describe(std::make_exception_ptr(Error("X", "m")))),
            "{\"code\":\"X\",\"message\":\"m\"}");
  EXPECT_EQ(orvik::encode(NetworkForwardSet::describe(std::make_exception_ptr(std::runtime_error("r")))),
            "{\"message\":\"r\"}");
  EXPECT_EQ(orvik::encode(NetworkForwardSet::describe(std::make_exception_ptr(5))),
            "{\"message\":\"Unknown callback failure\"}");
  NetworkForwardSet empty;
  EXPECT_EQ(orvik::encode(empty.unknown("m", nullptr, nullptr).details),
            "{\"cleanup_pending\":false,\"pending_rule_ids\":[]}");
}

TEST(NetworkForwardSet, AcquiresAsAWholeAndRollsBack) {
  Listeners l;
  l.fail_add = {"b"};
  NetworkForwardSet set;
  EXPECT_EQ(code_of([&] { set.acquire({rule("a"), rule("b"), rule("c")}, l.callback()); }),
            "NETWORK_PORT_CONFLICT busy b");
  EXPECT_EQ(l.calls, (std::vector<std::string>{"+a", "+b", "-a"}));
  EXPECT_TRUE(set.rules().empty());
  EXPECT_FALSE(set.cleanup_pending());

  l.calls.clear();
  l.fail_remove = {"a"};
  Json::Value details;
  EXPECT_EQ(code_of([&] { set.acquire({rule("a"), rule("b")}, l.callback()); }, &details),
            "STATE_UNKNOWN Forwarding acquisition failed and rollback is incomplete");
  EXPECT_EQ(orvik::encode(details),
            "{\"cleanup_error\":{\"code\":\"NETWORK_PORT_CONFLICT\",\"message\":\"busy a\"},\"cleanup_pending\":true,"
            "\"original_error\":{\"code\":\"NETWORK_PORT_CONFLICT\",\"message\":\"busy b\"},"
            "\"pending_rule_ids\":[\"a\"]}");
  EXPECT_EQ(code_of([&] { set.acquire({rule("c")}, l.callback()); }),
            "STATE_UNKNOWN Forwarding cleanup must complete before adding listeners");
  EXPECT_EQ(code_of([&] { set.release(l.callback()); }),
            "STATE_UNKNOWN Cannot confirm release of every forwarding listener");
  l.fail_remove.clear();
  set.release(l.callback());
  EXPECT_FALSE(set.cleanup_pending());
  EXPECT_TRUE(set.rules().empty());

  l.fail_add.clear();
  l.calls.clear();
  set.acquire({rule("a"), rule("b")}, l.callback());
  set.acquire({rule("b"), rule("a")}, l.callback());  // the same rules: nothing happens
  EXPECT_EQ(l.calls, (std::vector<std::string>{"+a", "+b"}));
  EXPECT_EQ(code_of([&] { set.acquire({rule("a")}, l.callback()); }),
            "INVALID_ARGUMENT Release the existing forwarding set before replacing it");
  EXPECT_EQ(code_of([&] { set.acquire({rule("a"), rule("a")}, l.callback()); }),
            "INVALID_ARGUMENT Forwarding rules require distinct nonempty rule IDs");

  l.fail_remove = {"a", "b"};
  std::exception_ptr first = set.release_all(l.callback());
  EXPECT_EQ(NetworkForwardSet::describe(first)["message"].asString(), "busy a");
  EXPECT_EQ(set.rules().size(), 2u);
  EXPECT_TRUE(set.cleanup_pending());
}
