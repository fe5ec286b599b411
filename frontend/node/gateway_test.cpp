// The currency checks, the client channel and the signalling cycle against
// a scripted gateway: the answers of the test server's node routes, held in
// memory, which each case changes where it needs to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "frontend/node/control_files.h"
#include "frontend/node/peering.h"
#include "frontend/node/rtc/peer.h"
#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

using namespace orvik_node_test;
namespace fs = std::filesystem;

// Gateway times are fixed in the past. The checks still pass because what counts is the distance
// from an observation to an expiry, here one hour, laid onto the local monotonic clock.
const char* const kT0 = "2024-01-01T00:00:00Z";
const char* const kT1 = "2024-01-01T01:00:00Z";

// The node gateway as the test server answers it: the account authority,
// the node entry, its session, channel admission and the signalling paths
// of both sides (posts stored in order, reads behind a cursor of the other
// side). `edit` sees every answer before it leaves and may change it or
// throw to fail the request.
class ScriptedGateway {
 public:
  // One request as recorded. It is stored before it is routed, so a request that ends in an
  // exception stays in the list with a null `answer`; the tests that count failed calls depend on
  // this.
  struct Call {
    std::string method, path;
    Json::Value body;
    std::string id;
    int timeout_ms = 0;
    Json::Value answer;  // as it left, after `edit`
    std::int64_t at = 0;  // node_monotonic_ns when it was made
  };

  // The first three members are the account that an admission is bound to; changing one of them
  // makes a check fail as a changed authority. The two times are compared with each other.
  Json::Value authority = object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "a"},
                                  {"observed_at", kT0}, {"authority_expires_at", kT1}});
  // By default the root is granted to an operator. That is why the unchanged gateway permits
  // "reboot" in the fact table but refuses "export".
  Json::Value node = object({{"node_id", kNode}, {"revision", 1}, {"state", "enrolled"},
                             {"tls_fingerprint", kFingerprint}, {"protocol", "orvik-node/1"},
                             {"roots", array({object({{"root_id", kRoot}, {"role", "operator"}})})}});
  // The lease repeats the node id, revision and fingerprint of `node`, and a check compares them
  // with the original channel. A case that changes one copy leaves the other as it was, so it
  // tests exactly that copy.
  Json::Value session = object(
      {{"node_id", kNode}, {"node_revision", 1}, {"enrollment_state", "enrolled"}, {"online", true},
       {"liveness_source", "signed-control-lease"}, {"execution_ready", false}, {"observed_at", kT0},
       {"lease", object({{"node_id", kNode}, {"node_revision", 1}, {"session_id", kSession}, {"epoch", 1},
                         {"tls_fingerprint", kFingerprint}, {"state", "active"}, {"expires_at", kT1}})}});
  // An empty server list is a valid answer: the connecting tests run with it. Only its type, its
  // length and its entries can make it unusable.
  Json::Value capabilities = object({{"rtc_api_enabled", true}, {"stun_servers", array({})}});
  // Runs while the gateway's mutex is held, so it must not call `calls()` or `calls_of()`: the
  // mutex is not recursive. It gets the recorded request and the routed answer, before the caller
  // sees either.
  std::function<void(const Call&, Json::Value&)> edit;

  // The returned function keeps a plain pointer to this object. The gateway must therefore outlive
  // every copy, including those held by guards, channels and open streams, which still send a
  // close notice when they are destroyed.
  CloudCall call() {
    return [this](const std::string& method, const std::string& path, const Json::Value& body, const std::string& id,
                  int timeout_ms) {
      // One lock spans the whole request. Two sides connecting from different threads are thus
      // served one after the other, and comparing an offset with the stored count and appending
      // the signals is a single step.
      std::lock_guard lock(mutex_);
      calls_.push_back(Call{method, path, body, id, timeout_ms, Json::Value(), node_monotonic_ns()});
      const Call call = calls_.back();
      Json::Value answer = route(call);
      if (edit) edit(call, answer);
      // Reached only if neither `route` nor `edit` threw. The signalling test reads this stored
      // answer to see which read delivered the offer.
      calls_.back().answer = answer;
      return answer;
    };
  }
  // The calls made so far whose path starts with `prefix`.
  std::vector<Call> calls(const std::string& prefix = "") const {
    // Returns copies made under the lock, so a test may inspect the calls while a connection
    // thread is still adding more.
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The empty default prefix matches every path.
      if (c.path.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  // Filters the snapshot from `calls()` and takes no lock itself; locking here as well would block
  // on the same mutex.
  std::vector<Call> calls_of(const std::string& method, const std::string& prefix = "") const {
    std::vector<Call> out;
    for (const Call& c : calls(prefix)) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }

 private:
  // Picks the answer by method and path. Whatever matches nothing ends in NOT_FOUND, so a request
  // to an unexpected path shows up as a failure with its own code instead of an empty answer.
  Json::Value route(const Call& c) {
    const std::string node_path = "/nodes/" + kNode;
    // The path without its query. With no '?' the search gives npos and the whole path is kept, so
    // posts, which have no cursor, compare the same way as reads.
    const std::string bare = c.path.substr(0, c.path.find('?'));
    if (c.method == "GET" && c.path == "/nodes/capabilities") return capabilities;
    if (c.method == "GET" && c.path == "/nodes/authority") return authority;
    if (c.method == "GET" && c.path == node_path) return node;
    if (c.method == "GET" && c.path == node_path + "/session") return session;
    if (c.method == "POST" && c.path == node_path + "/rtc") {
      // The body is echoed as `request` because the client compares the recorded request with what
      // it sent. The lifetime is two minutes from the observation, the source of the 120000 ms
      // bound tested on the admission's deadline.
      return object({{"rtc_id", kChannel}, {"node_id", kNode}, {"request", c.body}, {"created_at", kT0},
                     {"observed_at", kT0}, {"expires_at", "2024-01-01T00:02:00Z"}});
    }
    // Side 0 is the client and side 1 the node; the same number indexes `signals_`.
    for (int side = 0; side < 2; ++side) {
      if (bare != node_path + "/rtc/" + kChannel + (side == 0 ? "/client" : "/node")) continue;
      const Json::Value session_of = object({{"rtc_id", kChannel}});
      if (c.method == "POST") {
        // A post must continue exactly where the stored list ends. After a first post of three
        // signals at offset 0, the next has to say 3; another post at 0 is refused, which is how a
        // repeated attempt on the same channel is noticed.
        if (c.body["offset"].asUInt() != signals_[side].size()) throw Error("SIGNAL_OFFSET_DIFFERS", "Signal offset differs");
        for (const Json::Value& s : c.body["signals"]) signals_[side].append(s);
        return object({{"sent", signals_[side].size()}, {"session", session_of}});
      }
      if (c.method == "GET") {
        // The 8 is the length of "?cursor=", so what is parsed is the number behind it. A
        // signalling read must carry that query.
        const Json::ArrayIndex cursor = static_cast<Json::ArrayIndex>(std::stoul(c.path.substr(c.path.find("?cursor=") + 8)));
        Json::Value signals(Json::arrayValue);
        // A side reads what the other one posted: the client (0) gets list 1, the node (1) gets
        // list 0.
        const Json::Value& other = signals_[1 - side];
        // At most 128 signals leave per read. With 130 stored, cursor 0 yields 128 and `next` 128,
        // then cursor 128 yields 2 and `next` 130. A cursor at the end yields an empty list and
        // comes back unchanged.
        for (Json::ArrayIndex i = cursor; i < other.size() && i < cursor + 128; ++i) signals.append(other[i]);
        return object({{"session", session_of}, {"signals", signals}, {"next", cursor + signals.size()}});
      }
      // Closing is only acknowledged. The stored signals stay, so a later attempt on the same
      // channel still finds them.
      if (c.method == "DELETE") return object({{"closed", true}});
    }
    throw Error("NOT_FOUND", "No such node route");
  }

  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  // What each side has posted, in order. A signal's index is both the offset it was posted at and
  // the cursor it is read at.
  Json::Value signals_[2] = {Json::Value(Json::arrayValue), Json::Value(Json::arrayValue)};
};

// Checks the form of an id: the prefix followed by exactly 32 lower-case hex digits, with nothing
// before or after. The prefix is used as regex text, so it must hold no special characters; the
// ones passed here are letters and hyphens.
bool fresh_id(const std::string& id, const std::string& prefix) {
  return std::regex_match(id, std::regex(prefix + "[0-9a-f]{32}"));
}

// ---------------------------------------------------------------- currency

TEST(NodeChannelCurrency, ReadsAccountNodeAndSession) {
  ScriptedGateway g;
  const NodeChannelAdmission a = admission("client");
  const std::int64_t until = node_channel_current(a, g.call(), 5000);
  // The lease lasts an hour: the admission's deadline bounds the answer.
  EXPECT_EQ(until, a.deadline);
  // The order of the three queries matters to other tests: a refusal on the node's answer leaves
  // two calls recorded, a refusal on the session's answer three.
  const auto calls = g.calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string paths[] = {"/nodes/authority", "/nodes/" + kNode, "/nodes/" + kNode + "/session"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].method, "GET");
    EXPECT_EQ(calls[i].path, paths[i]);
    EXPECT_TRUE(calls[i].body.isNull());
    EXPECT_TRUE(fresh_id(calls[i].id, "node-current-")) << calls[i].id;
    // The 5000 ms are a budget for the whole check, so a single query may be given less, but not
    // zero and not more than the total.
    EXPECT_GE(calls[i].timeout_ms, 1);
    EXPECT_LE(calls[i].timeout_ms, 5000);
  }
  // `fresh_id` looks only at the form; this shows that two queries of one check do not share an
  // id.
  EXPECT_NE(calls[0].id, calls[1].id);
  // A lease ending 100 ms after the session's observation bounds it instead.
  g.session["lease"]["expires_at"] = "2024-01-01T00:00:00.100Z";
  // Taken before the check, so that the result can be shown to lie ahead of its start. The upper
  // bound reads the clock after the check, which leaves room for however long the check itself
  // took.
  const std::int64_t before = node_monotonic_ns();
  const std::int64_t soon = node_channel_current(a, g.call(), 5000);
  EXPECT_LE(soon, node_monotonic_ns() + 100 * kMs);
  EXPECT_GT(soon, before);
}

TEST(NodeChannelCurrency, TimeoutsAndTheGateway) {
  ScriptedGateway g;
  const NodeChannelAdmission a = admission("client");
  // The accepted range is 1 to 5000 ms; these values sit just outside both ends, plus a negative
  // one. The call with 5000 further down covers the upper end itself.
  for (int timeout : {0, 5001, -1}) {
    EXPECT_FAILS(node_channel_current(a, g.call(), timeout), "INVALID_ARGUMENT",
                 "Current channel check requires a bounded normal gateway");
  }
  EXPECT_FAILS(node_channel_current(a, CloudCall(), 5000), "INVALID_ARGUMENT",
               "Current channel check requires a bounded normal gateway");
  // Bad arguments are refused before the first query, so the gateway has recorded nothing up to
  // here.
  EXPECT_TRUE(g.calls().empty());
  EXPECT_NO_THROW(node_channel_current(a, g.call(), 5000));
  // 1 ms is a bounded timeout: what remains of it may be too little for a query.
  const Error e = orvik_test::failure_of([&] { node_channel_current(a, g.call(), 1); });
  // Both outcomes are right: a fast machine finishes the three queries within the millisecond, a
  // slower one runs out of time. A different error code would be a failure.
  EXPECT_TRUE(e.code == "NONE" || e.code == "NODE_CHANNEL_TIMEOUT") << e.code;
}

TEST(NodeChannelCurrency, EveryFactTable) {
  // The node's own registration grants the root to a manager: the directory's grant decides.
  orvik_cloud_test::CloudPeer home;
  // The admissions in this table are for the node's side, which also consults the registration
  // record on disk. The home directory and the record have to exist before the first case runs.
  home.open_home();
  record_registration(array({object({{"root_id", kRoot}, {"role", "manager"}})}));
  const Json::Value view_root = object({{"root_id", kRoot}, {"role", "view"}});
  const Json::Value manager_root = object({{"root_id", kRoot}, {"role", "manager"}});
  // 65 grants, all for another root. If the list were merely searched, the answer would be a
  // denied permission; the protocol error expected below shows that the length is refused first.
  Json::Value many(Json::arrayValue);
  for (int i = 0; i < 65; ++i) many.append(object({{"root_id", "root-" + std::string(32, 'f')}, {"role", "view"}}));
  // One row changes one fact of an otherwise current gateway and names the expected outcome. Rows
  // that capture by reference use the local root values above, so the table must not outlive this
  // function.
  struct Case {
    const char* name;
    const char* action;
    std::function<void(ScriptedGateway&)> change;
    const char* code;  // "NONE": current
    const char* message;
  };
  // The messages follow the part of the check that refuses. A malformed answer is a protocol
  // error, while a well-formed one that no longer matches the admission is fenced, denied or
  // reported as changed.
  const char* const kInvalid = "Invalid current node authorization response";
  const char* const kNodeDiffers = "Current enrolled node or protocol differs from the original channel";
  const char* const kSessionDiffers = "Current online session differs from the original channel";
  const char* const kDenied = "Current directory grant no longer permits this channel operation";
  // The rows follow the order of the queries: authority, node, roots, session, lease. An expiry
  // equal to the observation already counts as over. When a root is listed twice the later grant
  // decides: manager then view refuses "configure", view then manager permits it.
  const Case cases[] = {
      {"unchanged", "show", [](ScriptedGateway&) {}, "NONE", ""},
      {"authority not an object", "show", [](ScriptedGateway& g) { g.authority = array({1}); }, "NODE_PROTOCOL_ERROR", kInvalid},
      {"another owner", "show", [](ScriptedGateway& g) { g.authority["owner_id"] = "owner2"; },
       "NODE_AUTHORITY_CHANGED", "Current normal account or login family changed"},
      {"another login family", "show", [](ScriptedGateway& g) { g.authority["session_family_id"] = "b"; },
       "NODE_AUTHORITY_CHANGED", "Current normal account or login family changed"},
      {"another app", "show", [](ScriptedGateway& g) { g.authority["app_id"] = "app_other"; },
       "NODE_AUTHORITY_CHANGED", "Current normal account or login family changed"},
      {"authority observed at its expiry", "show", [](ScriptedGateway& g) { g.authority["authority_expires_at"] = kT0; },
       "NODE_AUTHORITY_CHANGED", "Current normal authority expired"},
      {"authority time unreadable", "show", [](ScriptedGateway& g) { g.authority["observed_at"] = "yesterday"; },
       "NODE_PROTOCOL_ERROR", "Node control response or journal is invalid"},
      {"node not an object", "show", [](ScriptedGateway& g) { g.node = "node"; }, "NODE_SESSION_FENCED", kNodeDiffers},
      {"revision as text", "show", [](ScriptedGateway& g) { g.node["revision"] = "1"; }, "NODE_SESSION_FENCED", kNodeDiffers},
      {"another revision", "show", [](ScriptedGateway& g) { g.node["revision"] = 2; }, "NODE_SESSION_FENCED", kNodeDiffers},
      {"node revoked", "show", [](ScriptedGateway& g) { g.node["state"] = "revoked"; }, "NODE_SESSION_FENCED", kNodeDiffers},
      {"another certificate", "show", [](ScriptedGateway& g) { g.node["tls_fingerprint"] = std::string(64, 'e'); },
       "NODE_SESSION_FENCED", kNodeDiffers},
      {"another protocol", "show", [](ScriptedGateway& g) { g.node["protocol"] = "orvik-node/2"; },
       "NODE_SESSION_FENCED", kNodeDiffers},
      {"65 roots", "show", [&](ScriptedGateway& g) { g.node["roots"] = many; }, "NODE_PROTOCOL_ERROR", kInvalid},
      {"roots not an array", "show", [](ScriptedGateway& g) { g.node["roots"] = object({}); }, "NODE_PROTOCOL_ERROR", kInvalid},
      {"admin for another root", "show",
       [&](ScriptedGateway& g) {
         // The list still holds the operator grant for the right root, which alone would permit
         // "show". A role of an unknown name spoils the whole answer, even on a root that the
         // channel does not use.
         g.node["roots"].append(object({{"root_id", "root-" + std::string(32, 'f')}, {"role", "admin"}}));
       },
       "NODE_PROTOCOL_ERROR", kInvalid},
      {"view may view", "view", [&](ScriptedGateway& g) { g.node["roots"] = array({view_root}); }, "NONE", ""},
      {"view may not reboot", "reboot", [&](ScriptedGateway& g) { g.node["roots"] = array({view_root}); },
       "NODE_PERMISSION_DENIED", kDenied},
      {"operator may reboot", "reboot", [](ScriptedGateway&) {}, "NONE", ""},
      {"operator may not export", "export", [](ScriptedGateway&) {}, "NODE_PERMISSION_DENIED", kDenied},
      {"manager then view: configure", "configure",
       [&](ScriptedGateway& g) { g.node["roots"] = array({manager_root, view_root}); }, "NODE_PERMISSION_DENIED", kDenied},
      {"view then manager: configure", "configure",
       [&](ScriptedGateway& g) { g.node["roots"] = array({view_root, manager_root}); }, "NONE", ""},
      {"no grant for the root", "show", [](ScriptedGateway& g) { g.node["roots"] = array({}); },
       "NODE_PERMISSION_DENIED", kDenied},
      {"session not an object", "show", [](ScriptedGateway& g) { g.session = Json::Value(); }, "NODE_PROTOCOL_ERROR", kInvalid},
      {"execution ready", "show", [](ScriptedGateway& g) { g.session["execution_ready"] = true; },
       "NODE_SESSION_FENCED", kSessionDiffers},
      {"offline", "show", [](ScriptedGateway& g) { g.session["online"] = false; }, "NODE_SESSION_FENCED", kSessionDiffers},
      {"another liveness source", "show", [](ScriptedGateway& g) { g.session["liveness_source"] = "presence"; },
       "NODE_SESSION_FENCED", kSessionDiffers},
      {"lease revoked", "show", [](ScriptedGateway& g) { g.session["lease"]["state"] = "revoked"; },
       "NODE_SESSION_FENCED", kSessionDiffers},
      {"another epoch", "show", [](ScriptedGateway& g) { g.session["lease"]["epoch"] = 2; },
       "NODE_SESSION_FENCED", kSessionDiffers},
      {"another session", "show", [](ScriptedGateway& g) { g.session["lease"]["session_id"] = "ns_" + std::string(32, 'f'); },
       "NODE_SESSION_FENCED", kSessionDiffers},
      {"lease of another certificate", "show",
       [](ScriptedGateway& g) { g.session["lease"]["tls_fingerprint"] = std::string(64, 'e'); },
       "NODE_SESSION_FENCED", kSessionDiffers},
      {"no lease", "show", [](ScriptedGateway& g) { g.session.removeMember("lease"); }, "NODE_SESSION_FENCED", kSessionDiffers},
      {"lease ends as observed", "show", [](ScriptedGateway& g) { g.session["lease"]["expires_at"] = kT0; },
       "NODE_SESSION_EXPIRED", "Authority expired during the current node check"},
      {"the gateway fails", "show",
       [](ScriptedGateway& g) {
         // Compares the full path, so the authority query before it still succeeds and the failure
         // comes from the second query. The gateway's own error has to reach the caller unchanged.
         g.edit = [](const ScriptedGateway::Call& c, Json::Value&) {
           if (c.path == "/nodes/" + kNode) throw Error("NETWORK_ERROR", "Gateway unreachable");
         };
       },
       "NETWORK_ERROR", "Gateway unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway per row, so a change made by one case cannot leak into the next.
    ScriptedGateway g;
    c.change(g);
    // Uses the node's side, where both the record and the directory's answer are consulted. The
    // record grants manager, so the refusals in this table stem from the gateway's answers.
    const NodeChannelAdmission a = admission("node", "a", "owner1", c.action);
    const Error e = orvik_test::failure_of([&] { node_channel_current(a, g.call(), 5000); });
    EXPECT_EQ(e.code, c.code);
    // A passing row has no message to compare; "NONE" is the code that `failure_of` reports when
    // nothing was thrown.
    if (std::string(c.code) != "NONE") {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  home.close_home();
}

// The serving node admits what both its own registration record and the
// directory grant; beyond the record it refuses and logs the refusal. The
// client's end takes the directory's grant alone.
TEST(NodeChannelCurrency, TheNodeAdmitsNoMoreThanItsRegistrationGranted) {
  orvik_cloud_test::CloudPeer home;
  home.open_home();
  // Builds a list with a single grant. The registration record and the directory's node answer
  // take the same shape, so one helper serves both.
  const auto grant = [](const std::string& root, const char* role) {
    return array({object({{"root_id", root}, {"role", role}})});
  };
  const std::string other_root = "root-" + std::string(32, 'f');
  const char* const kBeyond = "This node's registration does not grant this channel operation";
  const char* const kDenied = "Current directory grant no longer permits this channel operation";
  // `registered` is what the node's own record grants and `directory_role` what the gateway says;
  // `side` decides whether the record counts at all.
  struct Case {
    const char* name;
    Json::Value registered;  // null: no record
    const char* directory_role;
    const char* action;
    const char* side;
    const char* code;  // "NONE": current
    const char* message;
  };
  // Which grant is too small decides the message. With view registered and manager in the
  // directory, "reboot" fails as beyond the registration. With operator registered and view in the
  // directory, the same action fails as denied by the directory and is not logged.
  const Case cases[] = {
      {"both grant", grant(kRoot, "manager"), "operator", "reboot", "node", "NONE", ""},
      {"view registered, directory manager: reboot", grant(kRoot, "view"), "manager", "reboot", "node",
       "NODE_PERMISSION_DENIED", kBeyond},
      {"view registered, directory manager: show", grant(kRoot, "view"), "manager", "show", "node", "NONE",
       ""},
      {"operator registered, directory manager: configure", grant(kRoot, "operator"), "manager",
       "configure", "node", "NODE_PERMISSION_DENIED", kBeyond},
      {"operator registered, directory view: reboot", grant(kRoot, "operator"), "view", "reboot", "node",
       "NODE_PERMISSION_DENIED", kDenied},
      {"another root registered", grant(other_root, "manager"), "manager", "show", "node",
       "NODE_PERMISSION_DENIED", kBeyond},
      {"no record", Json::Value(), "manager", "show", "node", "NODE_PERMISSION_DENIED", kBeyond},
      {"the client's end", grant(kRoot, "view"), "manager", "reboot", "client", "NONE", ""},
  };
  const fs::path record = home.base / "appdata" / "orvik" / "node-private" / "registration.json";
  const fs::path log = home.base / "appdata" / "orvik" / "node-control" / "refusals.log";
  // Counted across the rows, since the log is not emptied between them. Four rows exceed the
  // record, so the log ends with four lines.
  int refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registered.isNull()) {
      // Deletes the record that the preceding row wrote. Without this step the row meant to have
      // no record would still find the old one.
      fs::remove(record);
    } else {
      record_registration(c.registered);
    }
    ScriptedGateway g;
    // Replaces the default operator grant, so the directory's answer is this row's role and
    // nothing else.
    g.node["roots"] = grant(kRoot, c.directory_role);
    const NodeChannelAdmission a = admission(c.side, "a", "owner1", c.action);
    const Error e = orvik_test::failure_of([&] { node_channel_current(a, g.call(), 5000); });
    EXPECT_EQ(e.code, c.code);
    if (std::string(c.code) != "NONE") EXPECT_EQ(std::string(e.what()), c.message);
    // Permitted rows and refusals by the directory stop here. They are still covered, because a
    // line logged by mistake would break the count in the next row that gets past this point.
    if (std::string(c.message) != kBeyond) continue;
    // Each refusal beyond the record is one line of the log, naming both grants.
    ++refusals;
    std::vector<Json::Value> lines;
    // The whole log is read again each time and split into lines, each of which must decode as
    // JSON by itself. The line break at the end adds no empty entry.
    std::istringstream text(orvik_cloud_test::slurp(log));
    for (std::string line; std::getline(text, line);) lines.push_back(decode(line));
    // Has to be an assertion that ends the test: with an empty list the following `back()` would
    // be undefined.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(refusals));
    const Json::Value& last = lines.back();
    EXPECT_EQ(last["event"], "grant-beyond-registration");
    EXPECT_EQ(last["root_id"], kRoot);
    EXPECT_EQ(last["action"], c.action);
    // Names the directory's role, not the registered one, so the log shows what was offered beyond
    // the record.
    EXPECT_EQ(last["directory_role"], c.directory_role);
  }

  // A record changed by hand opens no more.
  record_registration(grant(kRoot, "manager"));
  std::string sealed = orvik_cloud_test::slurp(record);
  // The searched text is 14 characters long, so adding 20 lands on the seventh character of the
  // ciphertext, well inside the value and clear of the JSON around it.
  const std::size_t at = sealed.find("\"ciphertext\":\"") + 20;
  // A '0' becomes '1' and anything else becomes '0', so the character differs in each case and the
  // length of the record stays the same.
  sealed[at] = sealed[at] == '0' ? '1' : '0';
  orvik_cloud_test::spit(record, sealed);
  ScriptedGateway g;
  const NodeChannelAdmission a = admission("node", "a", "owner1", "show");
  const Error e = orvik_test::failure_of([&] { node_channel_current(a, g.call(), 5000); });
  // A damaged record is told apart from an absent one: it fails with its own code, not with the
  // permission error that the row without a record gets.
  EXPECT_EQ(e.code, "ACCESS_DENIED");
  home.close_home();
}

// The serving node keeps the roots its record grants while the files they
// were read from stay unchanged; a kept answer ends as soon as any of them
// changes, however it changed.
TEST(NodeChannelCurrency, TheKeptRegistrationEndsWhenItsRecordChanges) {
  orvik_cloud_test::CloudPeer home;
  home.open_home();
  const auto grant = [](const std::string& root) { return array({object({{"root_id", root}, {"role", "manager"}})}); };
  const char* const kBeyond = "This node's registration does not grant this channel operation";
  const fs::path record = home.base / "appdata" / "orvik" / "node-private" / "registration.json";
  // `change` alters the record after its answer has been kept. A null `message` means that only
  // the code is compared.
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* code;
    const char* message;
  };
  // Three ways for the file to change: written anew by the usual route, deleted, and overwritten
  // with the same number of bytes. The last one cannot be noticed by size alone.
  const Case cases[] = {
      {"another root registered", [&] { record_registration(grant("root-" + std::string(32, 'f'))); },
       "NODE_PERMISSION_DENIED", kBeyond},
      {"the record removed", [&] { fs::remove(record); }, "NODE_PERMISSION_DENIED", kBeyond},
      {"the record changed in place, same size",
       [&] {
         std::string sealed = orvik_cloud_test::slurp(record);
         const std::size_t at = sealed.find("\"ciphertext\":\"") + 20;
         sealed[at] = sealed[at] == '0' ? '1' : '0';
         // Opening for both reading and writing keeps the existing file and does not truncate it,
         // so the bytes are replaced in place. The temporary stream is flushed and closed at the
         // end of this statement, before the next check reads the record.
         std::ofstream(record, std::ios::in | std::ios::out | std::ios::binary).write(sealed.data(), sealed.size());
       },
       "ACCESS_DENIED", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores a good record for each row, since the row before it left the record changed or
    // removed.
    record_registration(grant(kRoot));
    // Until the record is older than a tick of the file system's clock it
    // is read again each time; then its answer is kept.
    while (!node_file_stamps({record}).settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ScriptedGateway g;
    const NodeChannelAdmission a = admission("node", "a", "owner1", "show");
    // The first check reads the settled record and the second may use the kept roots. Both must
    // pass, so the refusal after `change` can only come from the change.
    node_channel_current(a, g.call(), 5000);
    node_channel_current(a, g.call(), 5000);
    c.change();
    const Error e = orvik_test::failure_of([&] { node_channel_current(a, g.call(), 5000); });
    EXPECT_EQ(e.code, c.code);
    if (c.message) EXPECT_EQ(std::string(e.what()), c.message);
  }
  home.close_home();
}

// Waits for a monotonic time point.
void sleep_until(std::int64_t due) {
  while (node_monotonic_ns() < due) std::this_thread::sleep_for(std::chrono::nanoseconds(due - node_monotonic_ns()));
}

TEST(NodeChannelCurrency, GuardKeepsItsAnswerUntilTheLeaseEnds) {
  ScriptedGateway g;
  // Shortens the lease so that it, and not the keep interval, sets the next check, and the test
  // can wait for it. The gateway repeats the same two times on a later query, which gives each
  // successful check a new span of two seconds.
  g.session["lease"]["expires_at"] = "2024-01-01T00:00:02Z";  // 2 s after the session's observation
  const NodeChannelAdmission a = admission("client");
  // The value that a caller hands to a guard on each call. A guard compares it with its own
  // admission and refuses another one.
  const Json::Value binding = node_channel_binding(a);
  const NodeCurrencyCheck guard = node_channel_guard(a, g.call());
  // Copies share one state: a check made through `guard` must be visible through `copy`, and the
  // other way round.
  const NodeCurrencyCheck copy = guard;
  // Zero means that nothing is kept yet and the next call will ask. Minus one, on the next line,
  // marks a callable that is not a guard.
  EXPECT_EQ(node_channel_guard_next_check(guard), 0);
  EXPECT_EQ(node_channel_guard_next_check([](const Json::Value&, int) {}), -1);
  // A plain check without a guard of its account and claim keeps nothing.
  bool asked = false;
  // The claim here is for "screen", so its answer is of no use to the guard above, whose first
  // call still makes three queries of its own.
  node_channel_kept(admission("client", "a", "owner1", "screen"), g.call(), 5000, &asked);
  EXPECT_TRUE(asked);
  EXPECT_EQ(g.calls().size(), 3u);
  // Read before the guard's first check, so that the time of the next check can be shown to lie
  // after it.
  const std::int64_t first = node_monotonic_ns();
  guard(binding, 5000);
  EXPECT_EQ(g.calls().size(), 6u);
  const std::int64_t due = node_channel_guard_next_check(guard);
  EXPECT_EQ(node_channel_guard_next_check(copy), due);
  EXPECT_GT(due, first);
  // The bound is the two seconds of the lease, counted from a clock read after the check.
  EXPECT_LE(due, node_monotonic_ns() + 2000 * kMs);
  // Until then the guard, its copies and plain checks of another channel
  // with the same account and claim read the kept answer.
  NodeChannelAdmission next_channel = admission("client");
  // Changes the channel id and the claim's request id. What remains equal is the account and the
  // substance of the claim, and that is enough to share a kept answer.
  next_channel.channel["channel_id"] = "rtc_" + std::string(32, 'f');
  next_channel.channel["claim"]["request_id"] = "rtc-read-2";
  copy(binding, 5000);
  const std::int64_t until = node_channel_kept(next_channel, g.call(), 5000, &asked);
  // On a slow machine the kept answer may have ended already, and a new query would then be right.
  // The assertions count only if the time is still ahead after the calls.
  if (node_monotonic_ns() < due) {
    EXPECT_FALSE(asked);
    EXPECT_EQ(g.calls().size(), 6u);
    // A shared answer is still cut to the asking channel's own deadline.
    EXPECT_LE(until, next_channel.deadline);
  }
  // Another claim has answers of its own.
  node_channel_kept(admission("client", "a", "owner1", "list"), g.call(), 5000, &asked);
  EXPECT_TRUE(asked);
  sleep_until(due);
  // Counted afresh because the calls above may have queried or not, depending on timing. The sums
  // below then hold in either case.
  const std::size_t before = g.calls().size();
  guard(binding, 5000);
  EXPECT_EQ(g.calls().size(), before + 3);
  // The renewed answer moves the next check past the old time.
  EXPECT_GT(node_channel_guard_next_check(guard), due);
  // A request that changes something asks the gateway whatever is kept.
  node_channel_current(next_channel, g.call(), 5000);
  // Three queries came from the guard and three from this check, which asks even though the guard
  // has just stored a usable answer.
  EXPECT_EQ(g.calls().size(), before + 6);
}

TEST(NodeChannelCurrency, KeptAnswersEndWithARefusalOfTheNode) {
  ScriptedGateway g;
  const NodeChannelAdmission a = admission("client");
  const Json::Value binding = node_channel_binding(a);
  const NodeCurrencyCheck guard = node_channel_guard(a, g.call());
  guard(binding, 5000);
  EXPECT_EQ(g.calls().size(), 3u);
  const std::int64_t due = node_channel_guard_next_check(guard);
  // The lease lasts an hour, so the keep interval decides here. The lower bound allows five
  // seconds for the check itself, the upper one is the exact interval after the present.
  EXPECT_GT(due, node_monotonic_ns() + (kNodeChannelKeepMs - 5000) * kMs);
  EXPECT_LE(due, node_monotonic_ns() + kNodeChannelKeepMs * kMs);
  guard(binding, 5000);
  // Still three: the second call was answered from what the guard kept.
  EXPECT_EQ(g.calls().size(), 3u);
  // The gateway refuses another channel of the node (its grant was taken
  // away): the kept answer ends at once, for plain checks and for the guard.
  g.node["roots"] = array({});
  // A guard for another claim has no kept answer to use, so it must ask and meets the withdrawn
  // grant. The first guard has not asked since the change.
  const NodeCurrencyCheck other = node_channel_guard(admission("client", "a", "owner1", "screen"), g.call());
  EXPECT_FAILS(other(node_channel_binding(admission("client", "a", "owner1", "screen")), 5000),
               "NODE_PERMISSION_DENIED", "Current directory grant no longer permits this channel operation");
  // The refusal costs two queries, authority and node. The empty grant list ends the check before
  // the session is asked: 3 + 2 = 5.
  EXPECT_EQ(g.calls().size(), 5u);
  // By its own schedule this guard would not ask again yet. That it fails now shows that its kept
  // answer was dropped by the other channel's refusal.
  EXPECT_FAILS(guard(binding, 5000), "NODE_PERMISSION_DENIED",
               "Current directory grant no longer permits this channel operation");
  // Two more queries, again ended by the node's answer: 5 + 2 = 7.
  EXPECT_EQ(g.calls().size(), 7u);
  EXPECT_FAILS(node_channel_current(a, g.call(), 5000), "NODE_PERMISSION_DENIED",
               "Current directory grant no longer permits this channel operation");
}

TEST(NodeChannelCurrency, GuardTakesOverAFullRecheck) {
  ScriptedGateway g;
  const NodeChannelAdmission a = admission("client");
  const Json::Value binding = node_channel_binding(a);
  const NodeCurrencyCheck guard = node_channel_guard(a, g.call());
  const NodeCurrencyCheck copy = guard;
  // A full re-check made beside the guard counts as the guard's own: the
  // guard (and every copy) answers the keep interval without a query.
  const std::int64_t before = node_monotonic_ns();
  // This check knows nothing of the guard; its result has to be handed over explicitly on the next
  // line.
  const std::int64_t until = node_channel_current(a, g.call(), 5000);
  node_channel_guard_renewed(guard, until);
  EXPECT_EQ(g.calls().size(), 3u);
  // Asked through the copy although the original was renewed, to show that the renewal is shared.
  const std::int64_t due = node_channel_guard_next_check(copy);
  // Half a second is a loose lower bound. It rules out a renewal that had no effect, which would
  // leave the time at 0.
  EXPECT_GT(due, before + 500 * kMs);
  // The next check comes after the keep interval or when the handed-over result ends, whichever is
  // sooner.
  EXPECT_LE(due, std::min(node_monotonic_ns() + kNodeChannelKeepMs * kMs, until));
  copy(binding, 5000);
  if (node_monotonic_ns() < due) {
    EXPECT_EQ(g.calls().size(), 3u);
  }
  // A channel current for less than the interval is re-checked when that
  // time has come; a callable that is no guard is left alone.
  const std::int64_t soon = node_monotonic_ns() + 50 * kMs;
  node_channel_guard_renewed(guard, soon);
  // A renewal replaces the time and does not keep the later of the two: the guard had a more
  // distant time, and now it has exactly the 50 ms one.
  EXPECT_EQ(node_channel_guard_next_check(guard), soon);
  sleep_until(soon);
  guard(binding, 5000);
  // Three queries from the full check and three from the guard once the short time had passed.
  EXPECT_EQ(g.calls().size(), 6u);
  // An ordinary callable of the same type. Renewing it must do no harm and must not turn it into a
  // guard, so the answer stays -1.
  const NodeCurrencyCheck other = [](const Json::Value&, int) {};
  node_channel_guard_renewed(other, until);
  EXPECT_EQ(node_channel_guard_next_check(other), -1);
}

TEST(NodeChannelCurrency, GuardFailuresAndBounds) {
  ScriptedGateway g;
  // A failed re-check leaves the next-check time: the next call asks again.
  g.session["online"] = false;
  const NodeChannelAdmission a = admission("client");
  const Json::Value binding = node_channel_binding(a);
  const NodeCurrencyCheck guard = node_channel_guard(a, g.call());
  // Two rounds, because a failure that was kept would show only on the second: the count would
  // stay at 3 instead of rising to 6.
  for (std::size_t round = 1; round <= 2; ++round) {
    EXPECT_FAILS(guard(binding, 5000), "NODE_SESSION_FENCED", "Current online session differs from the original channel");
    EXPECT_EQ(node_channel_guard_next_check(guard), 0);
    EXPECT_EQ(g.calls().size(), 3 * round);
  }
  // A lease ending sooner than the interval brings the next check forward.
  g.session["online"] = true;
  g.session["lease"]["expires_at"] = "2024-01-01T00:00:00.100Z";
  guard(binding, 5000);
  // After the failures the guard recovers on the next good answer, and the 100 ms lease bounds the
  // time until it asks again.
  EXPECT_LE(node_channel_guard_next_check(guard), node_monotonic_ns() + 100 * kMs);

  // Another binding fails before the deadline test; past the deadline the
  // guard fails without a query.
  NodeChannelAdmission short_lived = admission("client");
  // The deadline is set on the admission before the guard is made, while 20 ms are still left;
  // creating the guard later would fail, as the last expectation of this test shows.
  short_lived.deadline = node_monotonic_ns() + 20 * kMs;
  // A gateway of its own, so that the empty call list at the end speaks for this guard alone.
  ScriptedGateway quiet;
  const NodeCurrencyCheck ending = node_channel_guard(short_lived, quiet.call());
  // Differs in the owner only, which is enough to be another binding.
  const Json::Value other = node_channel_binding(admission("client", "a", "owner2"));
  EXPECT_FAILS(ending(other, 5000), "NODE_PROTOCOL_ERROR", "Invalid current node authorization response");
  // The loop covers a sleep that ends early; the expectations below need the deadline to have
  // passed.
  while (node_monotonic_ns() < short_lived.deadline) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(short_lived.deadline - node_monotonic_ns()));
  }
  // After the deadline a foreign binding still gets the binding error, so the order of the two
  // tests is fixed: binding first, then deadline.
  EXPECT_FAILS(ending(other, 5000), "NODE_PROTOCOL_ERROR", "Invalid current node authorization response");
  // This binding comes from a different admission with another deadline and is still accepted as
  // the guard's own, so the deadline is not part of a binding.
  EXPECT_FAILS(ending(node_channel_binding(admission("client")), 5000), "NODE_CHANNEL_EXPIRED", "Original channel expired");
  EXPECT_TRUE(quiet.calls().empty());
  // An admission already expired fails at creation.
  EXPECT_FAILS(node_channel_guard(short_lived, quiet.call()), "NODE_CHANNEL_EXPIRED", "WebRTC connection budget expired");
}

// ---------------------------------------------------------------- client channel

TEST(NodeClientChannelTable, FactoriesAndConstruction) {
  ScriptedGateway g;
  // Each row calls one of three factories through a function pointer. A factory admits only the
  // actions of its purpose: "show" passes for read-only and is refused for interactive, "input"
  // the reverse.
  struct Factory {
    const char* action;
    std::unique_ptr<NodeClientChannel> (*make)(CloudCall, const Json::Value&);
    const char* prefix;  // nullptr: refused with `refusal`
    const char* refusal;
  } factories[] = {
      {"view", &NodeClientChannel::read_only, nullptr, "Read-only peer requires a query action"},
      {"screen", &NodeClientChannel::read_only, "rtc-read-", ""},
      {"list", &NodeClientChannel::read_only, "rtc-read-", ""},
      {"show", &NodeClientChannel::read_only, "rtc-read-", ""},
      {"input", &NodeClientChannel::interactive, "rtc-input-", ""},
      {"show", &NodeClientChannel::interactive, nullptr, "Interactive peer requires input authority"},
      {"create", &NodeClientChannel::image_transfer, "rtc-image-", ""},
      {"input", &NodeClientChannel::image_transfer, nullptr, "Image peer requires create authority"},
  };
  for (const Factory& f : factories) {
    SCOPED_TRACE(std::string(f.action) + " " + (f.prefix ? f.prefix : f.refusal));
    if (!f.prefix) {
      // The refusal comes from the factory itself, before a channel exists.
      EXPECT_FAILS(f.make(g.call(), grant_for(f.action)), "INVALID_ARGUMENT", f.refusal);
      continue;
    }
    const auto channel = f.make(g.call(), grant_for(f.action));
    EXPECT_TRUE(fresh_id(channel->request_id(), f.prefix)) << channel->request_id();
  }
  // "rtc-read-" has 9 characters and the random part 32, which makes 41, well under the limit of
  // 100 tested below.
  EXPECT_EQ(NodeClientChannel::read_only(g.call(), grant_for("screen"))->request_id().size(), 41u);

  // Both broken grants start from a valid one and spoil a single member: one lacks the
  // fingerprint, the other holds a number where the node id must be text.
  Json::Value no_fingerprint = grant_for();
  no_fingerprint.removeMember("tls_fingerprint");
  Json::Value numbered = grant_for();
  numbered["node_id"] = 7;
  // `gateway` false stands for an empty callable. The id rows pin the rule: 1 to 100 characters
  // are possible, 101 are not, and a dot is refused at any length.
  struct Construction {
    const char* name;
    bool gateway;
    std::string id;
    Json::Value grant;
    bool accepted;
  } constructions[] = {
      {"100 characters", true, std::string(100, 'a'), grant_for(), true},
      {"101 characters", true, std::string(101, 'a'), grant_for(), false},
      {"a dot", true, "vm-channel.1", grant_for(), false},
      {"empty id", true, "", grant_for(), false},
      {"empty gateway", false, "vm-channel-1", grant_for(), false},
      {"grant not an object", true, "vm-channel-1", array({}), false},
      {"no fingerprint", true, "vm-channel-1", no_fingerprint, false},
      {"numbered node", true, "vm-channel-1", numbered, false},
  };
  for (const Construction& c : constructions) {
    SCOPED_TRACE(c.name);
    // Builds a channel and drops it at once; only whether the constructor throws is of interest.
    const auto make = [&] { NodeClientChannel(c.gateway ? g.call() : CloudCall(), c.id, c.grant); };
    if (c.accepted) {
      EXPECT_NO_THROW(make());
    } else {
      // The same code and message serve all the causes, so the row's name in the trace is what
      // tells them apart.
      EXPECT_FAILS(make(), "INVALID_ARGUMENT", "Use a current node target for WebRTC");
    }
  }
  // Making a channel asks nothing. The first request goes out when the channel is prepared or its
  // connection is taken.
  EXPECT_TRUE(g.calls().empty());
}

TEST(NodeClientChannelTable, PrepareOnceThenOneAttempt) {
  ScriptedGateway g;
  const auto channel = NodeClientChannel::read_only(g.call(), grant_for());
  const Json::Value prepared = channel->prepare();
  // The names come back sorted and are compared as a whole, so a member added to the result would
  // fail here as well as one removed.
  EXPECT_EQ(prepared.getMemberNames(), (std::vector<std::string>{"authorization_current", "channel", "execution_ready"}));
  EXPECT_EQ(prepared["authorization_current"], true);
  EXPECT_EQ(prepared["execution_ready"], false);
  EXPECT_EQ(prepared["channel"]["channel_id"], kChannel);
  EXPECT_EQ(prepared["channel"]["claim"], claim());
  const auto calls = g.calls();
  // Preparing takes two requests in this order: the account authority, then the post that creates
  // the channel.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "/nodes/authority");
  EXPECT_TRUE(fresh_id(calls[0].id, "rtc-authority-")) << calls[0].id;
  EXPECT_EQ(calls[0].timeout_ms, 5000);
  EXPECT_EQ(calls[1].method, "POST");
  EXPECT_EQ(calls[1].path, "/nodes/" + kNode + "/rtc");
  // The post uses the channel's own id rather than a new one. That keeps a repeated exchange
  // recognisable as the same request.
  EXPECT_EQ(calls[1].id, channel->request_id());
  EXPECT_EQ(calls[1].timeout_ms, 5000);
  Json::Value request = grant_for();
  // The node id travels in the path and the fingerprint is not sent, so the expected body is the
  // grant without these two and with the request id added.
  request.removeMember("node_id");
  request.removeMember("tls_fingerprint");
  request["request_id"] = channel->request_id();
  EXPECT_EQ(calls[1].body, request);
  EXPECT_EQ(channel->prepare(), prepared);
  // The second `prepare` returned an equal result without another request, so the first answer is
  // stored in the channel.
  EXPECT_EQ(g.calls().size(), 2u);

  const Json::Value begun = channel->begin_connection();
  EXPECT_EQ(begun.getMemberNames(), (std::vector<std::string>{"channel", "connection", "execution_ready"}));
  // What the caller gets to see of the connection is the side and nothing more.
  EXPECT_EQ(begun["connection"], object({{"side", "client"}}));
  // `begin_connection` has used up the one attempt that it shares with `take_connection`, so the
  // second of them is refused.
  EXPECT_FAILS(channel->take_connection(), "NODE_CHANNEL_CONSUMED",
               "This peer connection was already attempted; query the original VM task after an uncertain result");

  // A new channel is needed because the first one's attempt is spent.
  const auto second = NodeClientChannel::read_only(g.call(), grant_for());
  const NodeChannelAdmission a = second->take_connection();
  EXPECT_EQ(a.account, object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "a"}}));
  EXPECT_EQ(a.connection["side"], "client");
  EXPECT_GT(a.deadline, node_monotonic_ns());
  // The channel's two minutes are the bound here, since the authority lasts an hour. The clock is
  // read after the call, so the limit is not too tight.
  EXPECT_LE(a.deadline, node_monotonic_ns() + 120000 * kMs);
  EXPECT_FAILS(second->take_connection(), "NODE_CHANNEL_CONSUMED",
               "This peer connection was already attempted; query the original VM task after an uncertain result");
}

// The edits that test for POST touch only the answer that creates the channel, the single post
// made here. The recorded request must equal the sent one as a whole, so one extra member is
// refused like a wrong epoch.
TEST(NodeClientChannelTable, GatewayAnswers) {
  struct Case {
    const char* name;
    std::function<void(const ScriptedGateway::Call&, Json::Value&)> edit;
    const char* code;
    const char* message;
  } cases[] = {
      {"another epoch recorded",
       [](const ScriptedGateway::Call& c, Json::Value& answer) {
         if (c.method == "POST") answer["request"]["epoch"] = 2;
       },
       "NODE_PROTOCOL_ERROR", "WebRTC signaling returned another target"},
      {"another node answered",
       [](const ScriptedGateway::Call& c, Json::Value& answer) {
         if (c.method == "POST") answer["node_id"] = "node-" + std::string(32, 'f');
       },
       "NODE_PROTOCOL_ERROR", "WebRTC signaling returned another target"},
      {"a member more recorded",
       [](const ScriptedGateway::Call& c, Json::Value& answer) {
         if (c.method == "POST") answer["request"]["extra"] = 1;
       },
       "NODE_PROTOCOL_ERROR", "WebRTC signaling returned another target"},
      {"answer not an object",
       [](const ScriptedGateway::Call& c, Json::Value& answer) {
         if (c.method == "POST") answer = array({});
       },
       "NODE_PROTOCOL_ERROR", "WebRTC signaling returned another target"},
      {"a channel id of another form",
       [](const ScriptedGateway::Call& c, Json::Value& answer) {
         // The target still matches, so this answer passes the comparison and fails on the form of
         // the id, with another message.
         if (c.method == "POST") answer["rtc_id"] = "rtc_1";
       },
       "NODE_PROTOCOL_ERROR", "Invalid WebRTC node connection metadata"},
      {"authority not an object",
       [](const ScriptedGateway::Call& c, Json::Value& answer) {
         if (c.path == "/nodes/authority") answer = "signed in";
       },
       "NODE_PROTOCOL_ERROR", "Node control response or journal is invalid"},
      {"authority ends as observed",
       [](const ScriptedGateway::Call& c, Json::Value& answer) {
         // A time span of zero counts as expired, as it does in the currency checks.
         if (c.path == "/nodes/authority") answer["authority_expires_at"] = kT0;
       },
       "NODE_CHANNEL_EXPIRED", "WebRTC signaling session expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGateway g;
    g.edit = c.edit;
    const auto channel = NodeClientChannel::read_only(g.call(), grant_for());
    EXPECT_FAILS(channel->prepare(), c.code, c.message);
  }
  // A record stored before its lifetime ran out stays: the attempt then
  // fails for its budget.
  ScriptedGateway g;
  // Here the authority itself is expired while the channel's record is in order, so the record is
  // stored before the lifetime is found to be over.
  g.authority["authority_expires_at"] = kT0;
  const auto channel = NodeClientChannel::read_only(g.call(), grant_for());
  EXPECT_FAILS(channel->prepare(), "NODE_CHANNEL_EXPIRED", "WebRTC signaling session expired");
  EXPECT_FAILS(channel->take_connection(), "NODE_CHANNEL_EXPIRED", "WebRTC connection budget expired");
  // Both failures together cost the two requests of the first exchange: `take_connection` worked
  // from the stored record and asked nothing.
  EXPECT_EQ(g.calls().size(), 2u);
}

TEST(NodeClientChannelTable, AFailedExchangeIsRepeatedWithTheSameId) {
  ScriptedGateway g;
  bool fail_once = true;
  g.edit = [&](const ScriptedGateway::Call& c, Json::Value&) {
    if (c.method == "POST" && fail_once) {
      // Cleared before throwing, so only the first post fails and the repeat goes through.
      fail_once = false;
      throw Error("OUTCOME_UNKNOWN", "The request's outcome is unknown");
    }
  };
  const auto channel = NodeClientChannel::read_only(g.call(), grant_for());
  // A failed exchange does not spend the attempt: the same channel can be asked again and then
  // succeeds.
  EXPECT_FAILS(channel->take_connection(), "OUTCOME_UNKNOWN", "The request's outcome is unknown");
  const NodeChannelAdmission a = channel->take_connection();
  EXPECT_EQ(a.channel["channel_id"], kChannel);
  const auto posts = g.calls_of("POST");
  // The failed post is counted too, because the gateway records a request before `edit` can throw.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].id, channel->request_id());
  EXPECT_EQ(posts[1].id, channel->request_id());
  EXPECT_EQ(posts[0].body, posts[1].body);
}

TEST(NodeClientChannelTable, AuthorizationLapsesAtTheDeadline) {
  ScriptedGateway g;
  g.edit = [](const ScriptedGateway::Call& c, Json::Value& answer) {
    // 50 ms after the fixed observation time, so the channel lapses while the test watches.
    if (c.method == "POST") answer["expires_at"] = "2024-01-01T00:00:00.050Z";
  };
  const auto channel = NodeClientChannel::read_only(g.call(), grant_for());
  const std::int64_t start = node_monotonic_ns();
  EXPECT_EQ(channel->prepare()["authorization_current"], true);
  // The deadline comes about 50 ms after the start; the channel says so
  // without asking the gateway again.
  while (channel->prepare()["authorization_current"] == true && node_monotonic_ns() < start + 10000 * kMs) {
    // Polls with short sleeps. The loop condition gives up after 10 s, so a channel that never
    // lapses fails the next expectation instead of hanging the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(channel->prepare()["authorization_current"], false);
  // Every `prepare` in the loop was answered from the stored record, so the count is still that of
  // the first one.
  EXPECT_EQ(g.calls().size(), 2u);
}

// ---------------------------------------------------------------- signalling

class NodeSignalling : public ::testing::Test {
 protected:
  // One side's connection made on a thread of its own.
  struct SideConnecting {
    std::unique_ptr<NodePeerStream> stream;
    std::string failure;
    // Declared last on purpose: members are initialised in order, so `stream` and `failure` exist
    // before the thread that writes them starts.
    std::thread thread;
    // The admission and the gateway function are captured by copy, so temporaries may be passed.
    // `this` is captured as well, so the object has to stay where it is until the thread has
    // ended.
    SideConnecting(const NodeChannelAdmission& a, const CloudCall& call)
        : thread([this, a, call] {
            try {
              stream = node_connect_rtc(a, call);
            } catch (const Error& e) {
              // An exception leaving a thread's function ends the program, so the error is kept as
              // text and the test prints it when the stream is null.
              failure = e.code + " " + e.what();
            }
          }) {}
    // Destroying a thread that is still joinable would terminate the program. This covers a test
    // that returns early from a failed assertion before calling `join`.
    ~SideConnecting() {
      if (thread.joinable()) thread.join();
    }
    // To be called once. `stream` and `failure` may be read only after it, since the thread writes
    // them without a lock; a null result means that the connection failed.
    std::unique_ptr<NodePeerStream> join() {
      thread.join();
      return std::move(stream);
    }
  };

  void SetUp() override {
    // An empty text means that the private network is ready. Otherwise the test is skipped with
    // the reason, and its body does not run.
    const std::string reason = orvik_test::private_network(5);
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
  static std::string path(const std::string& side) { return "/nodes/" + kNode + "/rtc/" + kChannel + "/" + side; }
};

TEST_F(NodeSignalling, RefusalsOfTheClientSide) {
  const auto on_signalling = [](const char* method, std::function<void(Json::Value&)> change) {
    // The inner function takes copies of both arguments, so it stays valid in the table after the
    // helper has returned. It changes only answers on the client's signalling path and leaves the
    // creation and capability routes alone.
    return [method, change](const ScriptedGateway::Call& c, Json::Value& answer) {
      if (c.method == method && c.path.rfind(path("client"), 0) == 0) change(answer);
    };
  };
  // Each entry is acceptable by itself; five are one more than the list may hold or beyond it, and
  // the refusal is therefore about the count.
  Json::Value five(Json::arrayValue);
  for (int i = 0; i < 5; ++i) five.append("stun:10.231.5.1");
  Json::Value too_many(Json::arrayValue);
  // One more signal than the 128 that the scripted gateway itself sends in a read.
  for (int i = 0; i < 129; ++i) too_many.append(object({{"type", "candidate"}}));
  const char* const kAck = "WebRTC signal acknowledgment differs";
  const char* const kCursor = "WebRTC signaling cursor differs";
  struct Case {
    const char* name;
    Json::Value capabilities;  // null: the default
    std::function<void(const ScriptedGateway::Call&, Json::Value&)> edit;
    const char* code;
    const char* message;
    // How many close notices must follow: none if the capabilities already rule the connection
    // out, one as soon as signalling has begun, whatever ends it.
    int close_notices;
  } cases[] = {
      {"enabled as text", object({{"rtc_api_enabled", "true"}, {"stun_servers", array({})}}), nullptr,
       "CAPABILITY_UNAVAILABLE", "WebRTC signaling is not enabled", 0},
      {"five STUN URLs", object({{"rtc_api_enabled", true}, {"stun_servers", five}}), nullptr, "CAPABILITY_UNAVAILABLE",
       "WebRTC signaling is not enabled", 0},
      {"servers not an array", object({{"rtc_api_enabled", true}, {"stun_servers", "stun:10.231.5.1"}}), nullptr,
       "CAPABILITY_UNAVAILABLE", "WebRTC signaling is not enabled", 0},
      {"capabilities not an object", array({true}), nullptr, "CAPABILITY_UNAVAILABLE", "WebRTC signaling is not enabled", 0},
      {"a number", object({{"rtc_api_enabled", true}, {"stun_servers", array({5})}}), nullptr, "NODE_PROTOCOL_ERROR",
       "Invalid configured STUN server", 0},
      {"a TURN URL", object({{"rtc_api_enabled", true}, {"stun_servers", array({"turn:10.231.5.1"})}}), nullptr,
       "INVALID_ARGUMENT", "Use a configured STUN URL without credentials", 0},
      {"one more sent", Json::Value(), on_signalling("POST", [](Json::Value& a) { a["sent"] = a["sent"].asUInt() + 1; }),
       "NODE_PROTOCOL_ERROR", kAck, 1},
      {"sent as text", Json::Value(), on_signalling("POST", [](Json::Value& a) { a["sent"] = "1"; }), "NODE_PROTOCOL_ERROR",
       kAck, 1},
      {"another channel acknowledged", Json::Value(),
       on_signalling("POST", [](Json::Value& a) { a["session"]["rtc_id"] = "rtc_" + std::string(32, 'f'); }),
       "NODE_PROTOCOL_ERROR", kAck, 1},
      {"post answer not an object", Json::Value(), on_signalling("POST", [](Json::Value& a) { a = 1; }),
       "NODE_PROTOCOL_ERROR", kAck, 1},
      {"next one too far", Json::Value(), on_signalling("GET", [](Json::Value& a) { a["next"] = a["next"].asUInt() + 1; }),
       "NODE_PROTOCOL_ERROR", kCursor, 1},
      {"next below zero", Json::Value(), on_signalling("GET", [](Json::Value& a) { a["next"] = -1; }), "NODE_PROTOCOL_ERROR",
       kCursor, 1},
      {"129 signals", Json::Value(),
       on_signalling("GET", [&](Json::Value& a) {
         a["signals"] = too_many;
         // `next` agrees with the 129 signals, so the number of signals is the only thing wrong
         // with this answer.
         a["next"] = 129;
       }),
       "NODE_PROTOCOL_ERROR", kCursor, 1},
      {"signals not an array", Json::Value(), on_signalling("GET", [](Json::Value& a) { a["signals"] = object({}); }),
       "NODE_PROTOCOL_ERROR", kCursor, 1},
      {"another channel read", Json::Value(),
       on_signalling("GET", [](Json::Value& a) { a["session"]["rtc_id"] = "rtc_" + std::string(32, 'f'); }),
       "NODE_PROTOCOL_ERROR", kCursor, 1},
      {"a signal the peer refuses", Json::Value(),
       on_signalling("GET",
                     [](Json::Value& a) {
                       a["signals"] = array({object({{"type", "hello"}})});
                       // Cursor and count fit together here, so the read is accepted and it is the
                       // peer that refuses the unknown type. Its error is passed on as it is.
                       a["next"] = 1;
                     }),
       "INVALID_ARGUMENT", "Unknown WebRTC signal type", 1},
      {"a read that fails", Json::Value(),
       [](const ScriptedGateway::Call& c, Json::Value&) {
         if (c.method == "GET" && c.path.rfind(path("client"), 0) == 0) throw Error("NETWORK_ERROR", "Gateway unreachable");
       },
       "NETWORK_ERROR", "Gateway unreachable", 1},
      {"signals of an earlier attempt at the gateway", Json::Value(),
       [](const ScriptedGateway::Call& c, Json::Value&) {
         if (c.method == "POST" && c.path.rfind(path("client"), 0) == 0) {
           // The same code as `route` uses when signals are already stored. The connection turns
           // it into the error of a consumed channel, since it means that an earlier attempt has
           // posted.
           throw Error("SIGNAL_OFFSET_DIFFERS", "Signal offset differs");
         }
       },
       "NODE_CHANNEL_CONSUMED",
       "This peer connection was already attempted; query the original VM task after an uncertain result", 1},
      {"a failing close notice changes nothing", Json::Value(),
       [](const ScriptedGateway::Call& c, Json::Value&) {
         // Both the read and the notice after it fail. The caller must see the read's error, the
         // first one, and not the one from closing.
         if (c.method == "DELETE") throw Error("NETWORK_ERROR", "Gateway unreachable");
         if (c.method == "GET" && c.path.rfind(path("client"), 0) == 0) throw Error("NODE_BUSY", "Gateway busy");
       },
       "NODE_BUSY", "Gateway busy", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGateway g;
    if (!c.capabilities.isNull()) g.capabilities = c.capabilities;
    g.edit = c.edit;
    EXPECT_FAILS(node_connect_rtc(admission("client"), g.call()), c.code, c.message);
    const auto notices = g.calls_of("DELETE");
    // A notice that failed is counted as well, because requests are recorded before `edit` runs.
    ASSERT_EQ(notices.size(), static_cast<std::size_t>(c.close_notices));
    for (const auto& notice : notices) {
      EXPECT_EQ(notice.path, path("client"));
      EXPECT_TRUE(fresh_id(notice.id, "rtc-close-")) << notice.id;
      // Closing has a short limit of its own, so a dead gateway cannot hold up the caller for the
      // 5 s of a normal request.
      EXPECT_EQ(notice.timeout_ms, 1000);
      EXPECT_TRUE(notice.body.isNull());
    }
    const auto asked = g.calls("/nodes/capabilities");
    // The capabilities are asked once per connection, even in the rows that are refused because of
    // them.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(fresh_id(asked[0].id, "rtc-capabilities-")) << asked[0].id;
  }
  EXPECT_FAILS(node_connect_rtc(admission("client"), CloudCall()), "INVALID_ARGUMENT",
               "Cloud signaling gateway required");
}

// A side whose other side never answers spends the admission's short
// budget, not 20 s, reading on its own path, and gives notice once.
TEST_F(NodeSignalling, ASilentOtherSideSpendsTheBudget) {
  for (const char* side : {"client", "node"}) {
    SCOPED_TRACE(side);
    ScriptedGateway g;
    NodeChannelAdmission a = admission(side);
    // Replaces the fixture's deadline with 300 ms from now, so the budget comes from the admission
    // and the test stays short.
    a.deadline = node_monotonic_ns() + 300 * kMs;
    EXPECT_FAILS(node_connect_rtc(a, g.call()), "NODE_DIRECT_CONNECTION_FAILED",
                 "ICE could not establish a direct connection; no relay fallback is enabled");
    // Allows a millisecond for giving up slightly early, when what is left is too little for
    // another read.
    EXPECT_GE(node_monotonic_ns(), a.deadline - kMs);
    for (const auto& call : g.calls("/nodes/" + kNode + "/rtc")) {
      EXPECT_EQ(call.path.substr(0, call.path.find('?')), path(side));
      // No request on the signalling path may be given more time than the 300 ms budget. The close
      // notice is exempt, since it is sent when that budget is spent.
      EXPECT_LE(call.timeout_ms, call.method == "DELETE" ? 1000 : 300);
    }
    const auto reads = g.calls_of("GET", path(side));
    ASSERT_GE(reads.size(), 2u);
    // Reads are paced by sleeps of up to 100 ms: three of them fill 300 ms,
    // the rest can only be slivers of the last millisecond or two.
    EXPECT_LE(reads.size(), 6u);
    for (const auto& read : reads) {
      // Nothing ever arrived from the other side, so the cursor must not have moved.
      EXPECT_EQ(read.path, path(side) + "?cursor=0");
      EXPECT_TRUE(fresh_id(read.id, "rtc-read-")) << read.id;
    }
    // The answerer has nothing to post before it has the offer.
    EXPECT_EQ(g.calls_of("POST", path(side)).size(), std::string(side) == "client" ? 1u : 0u);
    EXPECT_EQ(g.calls_of("DELETE").size(), 1u);
  }
}

// Both sides through one gateway: the offer first, the answer only after
// the answerer read it, acknowledged offsets, then an open channel each.
TEST_F(NodeSignalling, BothSidesConnectThroughTheGateway) {
  ScriptedGateway g;
  // Each connect call blocks until its channel is open, so the two sides need separate threads.
  // The gateway is declared first and is therefore destroyed last, after the thread and both
  // streams.
  SideConnecting node(admission("node"), g.call());
  std::unique_ptr<NodePeerStream> client_stream = node_connect_rtc(admission("client"), g.call());
  std::unique_ptr<NodePeerStream> node_stream = node.join();
  // `failure` may be read here because `join` has returned.
  ASSERT_TRUE(node_stream) << node.failure;
  const std::uint8_t hello[3] = {1, 2, 3};
  ASSERT_EQ(client_stream->send(hello, 3, 5000), 3);
  std::uint8_t got[3] = {};
  ASSERT_EQ(node_stream->receive(got, 3, 5000), 3);
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 3), std::vector<std::uint8_t>(hello, hello + 3));

  for (const char* side : {"client", "node"}) {
    SCOPED_TRACE(side);
    const auto posts = g.calls_of("POST", path(side));
    ASSERT_FALSE(posts.empty());
    // The description has to lead, before any candidates: an offer from the client, an answer from
    // the node.
    const Json::Value& first = posts[0].body["signals"][0];
    EXPECT_EQ(first["type"], "description");
    EXPECT_EQ(first["description_type"], std::string(side) == "client" ? "offer" : "answer");
    // Adds up the signals sent so far. Posts of 3 and 2 signals must carry the offsets 0 and 3,
    // without gaps or overlaps.
    unsigned offset = 0;
    for (const auto& post : posts) {
      EXPECT_TRUE(fresh_id(post.id, "rtc-signal-")) << post.id;
      EXPECT_EQ(post.body["offset"].asUInt(), offset);
      EXPECT_GE(post.body["signals"].size(), 1u);
      // A post carries 1 to 16 signals, so a larger backlog goes out in several posts.
      EXPECT_LE(post.body["signals"].size(), 16u);
      offset += post.body["signals"].size();
    }
    // Posts and the open channel never wait for the pause between reads,
    // and reads keep at least 100 ms apart all the same.
    const auto reads = g.calls_of("GET", path(side));
    for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_GE(reads[i].at - reads[i - 1].at, 100 * kMs) << i;
  }
  // The node's first post comes after the read that brought it the offer.
  const auto node_calls = g.calls(path("node"));
  // Index of the node's first post among its own signalling calls; it equals the size of the list
  // if there was none, which the next assertion catches.
  std::size_t first_post = 0;
  while (first_post < node_calls.size() && node_calls[first_post].method != "POST") ++first_post;
  ASSERT_LT(first_post, node_calls.size());
  ASSERT_GE(first_post, 1u);
  EXPECT_EQ(node_calls[first_post - 1].method, "GET");
  // Uses the stored answer to prove that this very read delivered something, so the answer was a
  // reaction to it and not a guess made earlier.
  EXPECT_GE(node_calls[first_post - 1].answer["signals"].size(), 1u);
  // As long as both streams are open no side has given notice; the notices below are therefore
  // caused by the resets.
  EXPECT_TRUE(g.calls_of("DELETE").empty());
  client_stream.reset();
  node_stream.reset();
  EXPECT_EQ(g.calls_of("DELETE", path("client")).size(), 1u);
  EXPECT_EQ(g.calls_of("DELETE", path("node")).size(), 1u);
}

// The node side handed the read that brought it the offer (as the serving
// loop makes it while it waits for a client's first signal) goes on from
// that read: it answers without reading cursor 0 again, and its next read
// keeps 100 ms from the first as every read does. A first read that is not
// the gateway's answer to it is refused like any other.
TEST_F(NodeSignalling, TheNodeGoesOnFromTheReadThatBroughtTheOffer) {
  ScriptedGateway g;
  // The client runs on its own thread and posts its offer, while this thread plays the serving
  // loop that waits for it.
  SideConnecting client(admission("client"), g.call());
  NodeChannelAdmission node_side = admission("node");
  const CloudCall call = g.call();
  for (;;) {
    // Taken before the request, because the pause between reads is measured from when a read
    // starts.
    const std::int64_t at = node_monotonic_ns();
    const Json::Value answer = call("GET", path("node") + "?cursor=0", Json::Value(), "rtc-read-" + uuid(), 5000);
    if (!answer["signals"].empty()) {
      // The answer is handed over whole, with its session and cursor, so that the connection can
      // apply the same tests to it as to a read of its own.
      node_side.first_read = answer;
      node_side.first_read_at = at;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Marks where the hand-made polling ends; reads from this index on belong to the connection.
  const std::size_t read_before = g.calls_of("GET", path("node")).size();
  NodeChannelAdmission spoiled = node_side;
  // The signals stay as they were, and only the cursor no longer fits their number.
  spoiled.first_read["next"] = spoiled.first_read["next"].asUInt() + 1;
  // This attempt must fail before it posts. Had it stored anything, the real attempt's first post
  // at offset 0 would be refused by the gateway.
  EXPECT_FAILS(node_connect_rtc(spoiled, g.call()), "NODE_PROTOCOL_ERROR", "WebRTC signaling cursor differs");
  std::unique_ptr<NodePeerStream> node_stream = node_connect_rtc(node_side, g.call());
  std::unique_ptr<NodePeerStream> client_stream = client.join();
  ASSERT_TRUE(client_stream) << client.failure;
  const std::uint8_t hello[3] = {7, 8, 9};
  ASSERT_EQ(node_stream->send(hello, 3, 5000), 3);
  std::uint8_t got[3] = {};
  ASSERT_EQ(client_stream->receive(got, 3, 5000), 3);
  EXPECT_EQ(got[2], 9);

  const auto reads = g.calls_of("GET", path("node"));
  for (std::size_t i = read_before; i < reads.size(); ++i) {
    EXPECT_NE(reads[i].path, path("node") + "?cursor=0") << i;
    // The first read of the connection is measured from the handed-over one, the later ones from
    // the read before them. The connection thus cannot read at once just because it made no read
    // itself yet.
    EXPECT_GE(reads[i].at - (i == read_before ? node_side.first_read_at : reads[i - 1].at), 100 * kMs) << i;
  }
  const auto posts = g.calls_of("POST", path("node"));
  ASSERT_FALSE(posts.empty());
  // The spoiled attempt left no post behind, so the first one stored is the real attempt's answer.
  EXPECT_EQ(posts[0].body["signals"][0]["description_type"], "answer");
  client_stream.reset();
  node_stream.reset();
}

}  // namespace
}  // namespace orvik
