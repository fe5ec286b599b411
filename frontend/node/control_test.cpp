// The control agent against the cloud test server's signed sessions (the
// server checks every proof with the node's Ed25519 key): open, renew,
// close, a held answer replayed byte for byte, revocation; journals that
// fail their checks; the serving runtime's capability and offline steps.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/image/canonical_json.h"
#include "frontend/node/control.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"

namespace orvik {
namespace {

using orvik_cloud_test::error_of;
using orvik_cloud_test::slurp;
using orvik_cloud_test::spit;

// Gives two lower-case digits per byte, high half first, so 0xa7 becomes "a7". A 32-byte key is 64
// characters and a 64-byte signature 128.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// EVP_DecodeBlock writes three bytes for each four characters and counts padding as zero bytes, so
// the padding has to be taken off afterwards. "QQ==" decodes to 3 bytes, less 2 for the padding,
// which leaves the single byte "A".
std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  std::size_t padding = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  // Input that is not base64 makes EVP_DecodeBlock return a negative count. The result is then
  // empty, and the decode of the JSON that follows in a test fails on it.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - padding);
  return out;
}

// A signer of the tests' own over a fixed Ed25519 seed, signing the same
// message the protected identity signs.
struct TestSigner {
  unsigned char seed[32];
  std::string public_key;
  std::string node_id;
  std::string fingerprint;

  // The seed is one byte repeated, so the same fill gives the same key pair in each run and
  // different fills give different keys. The public key has to be derived before the fingerprint,
  // which is computed from its hex text.
  explicit TestSigner(unsigned char fill) {
    for (unsigned char& b : seed) b = fill;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char pub[32];
    std::size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &n);
    EVP_PKEY_free(key);
    public_key = hex(pub, n);
    // The node id comes from the local identity and not from the key. TestSigner(7) and
    // TestSigner(9) therefore speak for the same node with different keys, which the refused-proof
    // test relies on.
    node_id = text_of(local_node_identity()["node_id"]);
    fingerprint = digest("orvik-node-signing-identity/2\n" + public_key);
  }
  Json::Value identity() const {
    return object({{"node_id", node_id}, {"public_key", public_key}, {"tls_fingerprint", fingerprint},
                   {"initialized", true}, {"credential_protection", "windows-dpapi-current-user"}});
  }
  // Both closures hold copies, one of the identity and one of the whole signer with its seed, so
  // the returned signer stays usable after this object is gone.
  NodeSessionSigner signer() const {
    NodeSessionSigner s;
    const Json::Value id = identity();
    s.public_identity = [id] { return id; };
    const TestSigner copy = *this;
    s.sign = [copy](const std::string& op, const Json::Value& claim, const std::string& app, const std::string& owner,
                    const std::string& request_id) {
      // The signature covers these exact bytes: the prefix, operation, app, owner and request id,
      // one per line, then the claim with no newline after it. The claim is put in canonical JSON
      // because a different member order or spacing would give a different message and a signature
      // that does not verify.
      const std::string message = "orvik-node-session/1\n" + op + "\n" + app + "\n" + owner + "\n" + request_id +
                                  "\n" + cloud_canonical_json(claim);
      EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, copy.seed, sizeof copy.seed);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      unsigned char signature[64];
      std::size_t n = sizeof signature;
      // Ed25519 does its own hashing, so the digest argument has to be null and the message is
      // signed in one EVP_DigestSign call instead of in updates.
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
      EVP_DigestSign(ctx, signature, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
      EVP_MD_CTX_free(ctx);
      EVP_PKEY_free(key);
      return object({{"claim", claim}, {"signature", hex(signature, n)}});
    };
    return s;
  }
};

class NodeControlSession : public orvik_cloud_test::CloudTest {
 protected:
  // The order matters: the owner id is asked from the gateway after sign-in, and the enrollment
  // then sends it. Each test therefore starts with signer_ enrolled and with no session opened
  // yet.
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    owner = cloud_api_request("GET", "/nodes/authority", Json::Value(), "test-authority", 5000)["owner_id"].asString();
    enroll(signer_);
  }
  // Registers the signer's key and fingerprint under its node id, with one root of 32 b's. The
  // channel offers in the acceptor test name the same root.
  void enroll(const TestSigner& signer) {
    control("POST", "/test/nodes/enroll",
            object({{"node_id", signer.node_id}, {"owner_id", owner}, {"public_key", signer.public_key},
                    {"tls_fingerprint", signer.fingerprint},
                    {"roots", array({object({{"root_id", "root-" + std::string(32, 'b')}, {"role", "manager"}})})}}));
  }
  // Spells out the place that node_control_path gives, so a test can read, replace or remove the
  // file without going through the agent.
  std::filesystem::path journal() const { return default_root().parent_path() / "node-control" / "session.json"; }
  // The session submissions the server saw: {path, request_id, body_b64}.
  Json::Value posts() { return control("GET", "/test/nodes/control_posts"); }

  TestSigner signer_{7};
  std::string owner;
  // Scratch buffer for the permission checks, kept as a member so that stat can be called inside
  // an expectation.
  struct stat st_ {};
};

// Follows one session through its whole life. The inner block ends the first agent's life and with
// it the hold on agent.lock; without that the agent made at the end would be refused with
// OPERATION_BUSY.
TEST_F(NodeControlSession, OpenConfirmCloseAndReopen) {
  {
    NodeControlAgent agent(cloud_api_request, signer_.signer());
    EXPECT_EQ(agent.status()["connection_state"], "unknown");
    const Json::Value online = agent.step(false);
    EXPECT_EQ(online["connection_state"], "online") << encode(online);
    EXPECT_EQ(online["retry_after_ms"], 1000);
    EXPECT_EQ(online["session"]["sequence"], 0);
    EXPECT_EQ(online["session"]["epoch"], 1);
    EXPECT_TRUE(online["pending_request_id"].isNull());
    Json::Value sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], "/api/v1/nodes/" + signer_.node_id + "/session/open");
    // The logged body is the signed proof itself. An open claims sequence 0 and an empty session
    // id, because the session gets its id only with the lease in the gateway's receipt.
    const Json::Value proof = decode(unbase64(sent[0]["body_b64"].asString()));
    EXPECT_EQ(proof["claim"]["sequence"], 0);
    EXPECT_EQ(proof["claim"]["session_id"], "");
    EXPECT_TRUE(full_match(sent[0]["request_id"].asString(), "node-open-[0-9a-f]{32}"));
    // The next step confirms the lease without a new submission.
    EXPECT_EQ(agent.step(false)["connection_state"], "online");
    EXPECT_EQ(posts().size(), 1u);
    // A second agent on the same folder is refused while the first lives.
    EXPECT_EQ(error_of([&] { NodeControlAgent second(cloud_api_request, signer_.signer()); }).code, "OPERATION_BUSY");

    // Closing is a signed submission of its own. It counts on from the lease the agent holds, so
    // after the open at sequence 0 its claim carries sequence 1.
    const Json::Value closed = agent.step(true);
    EXPECT_EQ(closed["connection_state"], "closed");
    EXPECT_EQ(closed["session"]["state"], "closed");
    EXPECT_TRUE(closed["session"].isMember("acknowledged_at"));
    sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["path"], "/api/v1/nodes/" + signer_.node_id + "/session/close");
    EXPECT_EQ(decode(unbase64(sent[1]["body_b64"].asString()))["claim"]["sequence"], 1);
    const Json::Value saved = decode(slurp(journal()));
    EXPECT_EQ(saved["closed"], true);
    // The comma runs stat first and then reads the mode it filled in. The mask keeps the
    // permission bits only, so the file has to be 0600 and its folder 0700, open to their owner
    // alone.
    EXPECT_EQ((::stat(journal().c_str(), &st_), st_.st_mode & 0777), 0600u);
    EXPECT_EQ((::stat(journal().parent_path().c_str(), &st_), st_.st_mode & 0777), 0700u);
  }
  // A cleanly closed session may be opened again: a new epoch.
  NodeControlAgent again(cloud_api_request, signer_.signer());
  // Constructing the agent is enough to turn a closed journal into an open one; no step has run
  // yet. The step that follows then opens a session with the next epoch, 2, instead of going on
  // with epoch 1.
  EXPECT_EQ(decode(slurp(journal()))["closed"], false);
  const Json::Value reopened = again.step(false);
  EXPECT_EQ(reopened["connection_state"], "online");
  EXPECT_EQ(reopened["session"]["epoch"], 2);
}

// Between renewals the journal keeps the lease the gateway shows: a lease
// the gateway changed (a new expiry, no new sequence) is written at the
// next step, and an unchanged one leaves the file as it was.
TEST_F(NodeControlSession, TheJournalFollowsTheLeaseTheGatewayShows) {
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  ASSERT_EQ(agent.step(false)["connection_state"], "online");
  // The raw text is kept, not the parsed value, so the comparison after the second step also shows
  // a rewrite that changes only the formatting.
  const std::string opened = slurp(journal());
  ASSERT_EQ(agent.step(false)["connection_state"], "online");
  EXPECT_EQ(slurp(journal()), opened);
  control("POST", "/test/nodes/control_change", object({{"node_id", signer_.node_id}, {"lease_expires_in_ms", 20000}}));
  const Json::Value shown =
      cloud_api_request("GET", "/nodes/" + signer_.node_id + "/session", Json::Value(), "test-session", 5000)["lease"];
  // Makes sure that the change reached the lease the gateway shows. If the two were still equal,
  // the comparison after the next step would hold without the agent having written anything.
  ASSERT_NE(shown, decode(opened)["lease"]);
  ASSERT_EQ(agent.step(false)["connection_state"], "online");
  EXPECT_EQ(decode(slurp(journal()))["lease"], shown);
  EXPECT_EQ(agent.status()["session"], shown);
}

// The first agent sends its open and gets no answer in time, then goes away with the request
// unsettled. The second finds that request in session.json and sends it again, so the gateway sees
// one request twice and not two opens.
TEST_F(NodeControlSession, HeldAnswerIsResubmittedByteForByte) {
  control("POST", "/test/nodes/control_hold", object({{"open", 1}}));
  {
    NodeControlAgent agent(cloud_api_request, signer_.signer());
    const orvik::Error e = error_of([&] { agent.step(false); });
    EXPECT_TRUE(node_control_transient(e.code)) << e.code;
    EXPECT_EQ(agent.status()["connection_state"], "reconnecting");
    // The request id is already known although no answer came, because the request is journaled
    // before it is sent.
    EXPECT_FALSE(agent.status()["pending_request_id"].isNull());
    EXPECT_EQ(agent.status()["retry_after_ms"], 1000);
  }
  control("POST", "/test/nodes/control_release");
  NodeControlAgent restarted(cloud_api_request, signer_.signer());
  EXPECT_EQ(restarted.step(false)["connection_state"], "online");
  const Json::Value sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  // Equal ids alone would not be enough: a proof signed anew could differ in its body. Both the id
  // and the body have to come from the journal.
  EXPECT_EQ(sent[1]["request_id"], sent[0]["request_id"]);
  EXPECT_EQ(sent[1]["body_b64"], sent[0]["body_b64"]);
}

TEST_F(NodeControlSession, RevokedEnrollmentClosesTheSession) {
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  ASSERT_EQ(agent.step(false)["connection_state"], "online");
  control("POST", "/test/nodes/control_change", object({{"node_id", signer_.node_id}, {"enrollment", "revoked"}}));
  // Stays false throughout, so the foreground loop can end here only because the session itself
  // reached an end state, not because a stop was asked.
  bool cancelled = false;
  Json::Value reports(Json::arrayValue);
  const Json::Value last = node_control_foreground(agent, [&] { return cancelled; },
                                                   [&](const Json::Value& s) { reports.append(s); });
  EXPECT_EQ(last["connection_state"], "revoked");
  EXPECT_EQ(last["session"]["state"], "closed");
  // Submission 0 is the open and submission 1 the close. The agent still closes its session at the
  // gateway when the enrollment is revoked, and only then reports "revoked".
  EXPECT_EQ(posts()[1]["path"], "/api/v1/nodes/" + signer_.node_id + "/session/close");
}

TEST_F(NodeControlSession, ServerRefusesAProofWithOneByteChanged) {
  // Another key under this node's name: the server's check refuses it.
  TestSigner other(9);
  NodeSessionSigner forged = other.signer();
  // The identity shown is the enrolled one, so node id, public key and fingerprint all agree with
  // the server's record, while the signature is made with the key of fill 9. The signature is thus
  // the part the check fails on.
  forged.public_identity = [this] { return signer_.identity(); };
  NodeControlAgent agent(cloud_api_request, forged);
  const orvik::Error e = error_of([&] { agent.step(false); });
  EXPECT_EQ(e.code, "NODE_PROOF_INVALID");
  // A refused proof ends in "blocked", whereas the held answer in the earlier test gave
  // "reconnecting": sending the same proof again would not heal it.
  EXPECT_EQ(agent.status()["connection_state"], "blocked");
}

// A real session writes a valid journal first, and each case is then made from it. The agent has
// to refuse the file in its constructor, before any step, and leave it as it found it.
TEST_F(NodeControlSession, JournalsThatFailTheirChecksAreLeftUntouched) {
  {
    NodeControlAgent agent(cloud_api_request, signer_.signer());
    ASSERT_EQ(agent.step(false)["connection_state"], "online");
  }
  const Json::Value good = decode(slurp(journal()));
  std::vector<std::pair<std::string, std::string>> cases;
  // Starts from the valid journal each time and sets a single member, so the cases do not build on
  // one another and each refusal has one cause.
  auto changed = [&](const char* name, const Json::Value& value) {
    Json::Value j = good;
    j[name] = value;
    return encode(j);
  };
  cases.emplace_back("extra member", changed("extra", 1));
  cases.emplace_back("schema 2", changed("schema_version", 2));
  cases.emplace_back("another node", changed("node_id", "node-" + std::string(32, 'f')));
  cases.emplace_back("string closing", changed("closing", "false"));
  Json::Value lease = good["lease"];
  // The old last_seen_at has to be copied into expires_at before it is overwritten with 2020. The
  // lease then keeps well-formed times but spans years.
  lease["expires_at"] = lease["last_seen_at"];
  lease["last_seen_at"] = "2020-01-01T00:00:00Z";
  cases.emplace_back("lease longer than its bound", changed("lease", lease));
  // The signature has the right length, 128 hex digits, but is all zeros. This reaches past a
  // check of the form alone, since the agent has to look at what a pending proof says before it
  // would send it again.
  Json::Value pending = object({{"operation", "renew"}, {"request_id", "x"},
                                {"proof", object({{"claim", object({})}, {"signature", std::string(128, '0')}})}});
  cases.emplace_back("pending proof that does not verify", changed("pending", pending));
  // Trailing spaces leave the JSON itself valid, so what is wrong with this text is its size.
  cases.emplace_back("too large", encode(good) + std::string(65537, ' '));
  for (const auto& [name, text] : cases) {
    spit(journal(), text);
    EXPECT_EQ(error_of([&] { NodeControlAgent agent(cloud_api_request, signer_.signer()); }).code,
              "NODE_PROTOCOL_ERROR")
        << name;
    // The file is compared byte for byte: a refused journal is neither repaired, reset nor
    // removed.
    EXPECT_EQ(slurp(journal()), text) << name;
  }
}

// The runtime takes the control status as an argument and does not ask the agent itself, so a
// hand-made status with only a connection state is enough to drive it offline.
TEST_F(NodeControlSession, RuntimeStepsFollowTheControlState) {
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  NodeHostRuntime runtime(
      cloud_api_request, [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { return nullptr; },
      signer_.identity());
  const Json::Value fresh = runtime.status();
  EXPECT_EQ(fresh, decode(R"({"state":"starting","inventory_ready":false,"execution_ready":false,"worker_limit":2,)"
                          R"("pending_count":0,"active_workers":0,"completed_channels":0,"completed_requests":0,)"
                          R"("recent":[]})"));
  EXPECT_EQ(runtime.step(object({{"connection_state", "reconnecting"}}))["state"], "offline");
  const Json::Value online = agent.step(false);
  const Json::Value ready = runtime.step(online);
  EXPECT_EQ(ready["state"], "ready") << encode(ready);
  EXPECT_EQ(ready["inventory_ready"], true);
  EXPECT_EQ(ready["pending_count"], 0);
  runtime.stop();
  // Stopping is final for the object: the same online status that made it ready a moment ago no
  // longer brings it back.
  EXPECT_EQ(runtime.step(online)["state"], "stopped");
}

// The gateway's answer to the next request on `path`, as the test gives it.
Json::Value envelope_of(const Json::Value& data, int status = 200, const Json::Value& error = Json::Value()) {
  // The ok member follows from the error: null gives a successful envelope, an error object a
  // failed one. The HTTP status is separate, so a failing answer has to pass both, as in 503 with
  // NODE_SERVICE_UNAVAILABLE.
  return object({{"status", status},
                 {"headers", object({{"Content-Type", "application/json"}})},
                 {"body", encode(object({{"schema_version", 1}, {"ok", error.isNull()}, {"request_id", "$REQUEST_ID"},
                                         {"observed_at", "2026-01-01T00:00:00Z"}, {"operation_state", "completed"},
                                         {"data", data}, {"error", error}}))}});
}

TEST_F(NodeControlSession, WaitsBetweenStepsHandTheAgentToTheServingLoop) {
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  int waited = 0;
  int waited_when_cancelled = -1;
  Json::Value seen;
  const Json::Value last = node_control_foreground(
      agent,
      [&] {
        // Asks for the stop after three waits have been handed over. The count is noted only the
        // first time the stop is reported, so a later call of the waiting function would leave
        // waited above waited_when_cancelled.
        if (waited < 3) return false;
        if (waited_when_cancelled < 0) waited_when_cancelled = waited;
        return true;
      },
      [](const Json::Value&) {},
      [&](const NodeControlAgent& a) {
        ++waited;
        seen = a.status();
        // Allows the longest slice, 50 ms. A smaller answer would shorten the slice and bring the
        // next call sooner.
        return 50LL;
      });
  // A stop does not just leave the loop: it goes on until the session is closed at the gateway,
  // and that last status is returned.
  EXPECT_EQ(last["connection_state"], "closed");
  // Called while the session was online, never once the stop was seen.
  EXPECT_EQ(seen["connection_state"], "online") << encode(seen);
  EXPECT_EQ(waited, waited_when_cancelled);
}

TEST_F(NodeControlSession, RuntimeOffersAPollBetweenStepsOnlyWhenHealthyAndDue) {
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  const Json::Value online = agent.step(false);
  const NodePeerConnector none = [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { return nullptr; };
  NodeHostRuntime runtime(cloud_api_request, none, signer_.identity());
  // Never before a first successful step (capabilities unknown).
  EXPECT_EQ(runtime.poll_wait_ms(), -1);
  ASSERT_EQ(runtime.step(online)["state"], "ready");
  // Due again once the poll's interval has passed.
  long long wait = runtime.poll_wait_ms();
  EXPECT_GE(wait, 0);
  EXPECT_LE(wait, 500);
  // The wait has to run down with time alone, without another step. The loop gives it up to 400
  // sleeps of 10 ms, about 4 seconds, for an interval of half a second.
  for (int i = 0; i < 400 && wait != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    wait = runtime.poll_wait_ms();
  }
  EXPECT_EQ(wait, 0);
  // A failed poll leaves the backoff to the control steps.
  const std::string pending = "/api/v1/nodes/" + signer_.node_id + "/rtc/pending";
  // Replaces the next answer on the pending path by a 503. The poll is due at this point, so the
  // step that follows takes this answer.
  script("GET", pending,
         array({envelope_of(Json::Value(), 503, object({{"code", "NODE_SERVICE_UNAVAILABLE"}, {"message", "busy"}}))}));
  EXPECT_EQ(runtime.step(online)["state"], "unavailable");
  EXPECT_EQ(runtime.poll_wait_ms(), -1);
  // An offline step, and a stopped runtime, offer none either.
  NodeHostRuntime offline(cloud_api_request, none, signer_.identity());
  EXPECT_EQ(offline.step(object({{"connection_state", "expired"}}))["state"], "offline");
  EXPECT_EQ(offline.poll_wait_ms(), -1);
  runtime.stop();
  EXPECT_EQ(runtime.poll_wait_ms(), -1);
}

TEST_F(NodeControlSession, RuntimePollsAreDueHalfASecondAfterTheyBegan) {
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  const Json::Value online = agent.step(false);
  const NodePeerConnector none = [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { return nullptr; };
  NodeHostRuntime runtime(cloud_api_request, none, signer_.identity());
  // The gateway takes 300 ms to list the pending channels: the next poll is
  // due 500 ms after this one began, so at most 200 ms after it ended.
  const std::string pending = "/api/v1/nodes/" + signer_.node_id + "/rtc/pending";
  Json::Value slow = envelope_of(object({{"sessions", Json::Value(Json::arrayValue)}}));
  // The answer is held back for 300 ms, which makes the start and the end of the poll clearly
  // different moments.
  slow["hold_ms"] = 300;
  script("GET", pending, array({slow}));
  ASSERT_EQ(runtime.step(online)["state"], "ready");
  // Shows that the step really made the slow poll; the bound on the wait would mean nothing
  // otherwise.
  ASSERT_EQ(log(pending).size(), 1u);
  const long long wait = runtime.poll_wait_ms();
  EXPECT_GE(wait, 0);
  // Counted from the start of the poll, 500 less 300 leaves at most 200 ms. A runtime that counted
  // from the end would answer close to 500 here.
  EXPECT_LE(wait, 200);
}

TEST_F(NodeControlSession, APollBetweenStepsMakesTheCapabilitiesCheckThatFellDue) {
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  const Json::Value online = agent.step(false);
  const NodePeerConnector none = [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { return nullptr; };
  NodeHostRuntime runtime(cloud_api_request, none, signer_.identity());
  const std::string capabilities = "/api/v1/nodes/capabilities";
  ASSERT_EQ(runtime.step(online)["state"], "ready");
  // The first step has already checked the capabilities, so the loop waits for this count to grow
  // by one and does not expect a fixed number.
  const std::size_t checked = log(capabilities).size();
  // Stepped only when a poll is due, as the serving loop steps it between
  // control steps, the runtime keeps offering polls across its next
  // capabilities check (15 s on) and makes that check in one of them.
  long long wait = 0;
  // Sleeping for just the wait reported gives a step about every half second, so some thirty polls
  // pass before the check at 15 seconds. The bound of 3000 turns ends the test if the check does
  // not come.
  for (int i = 0; i < 3000 && log(capabilities).size() == checked; ++i) {
    wait = runtime.poll_wait_ms();
    // A negative wait means that the runtime has stopped offering polls. The serving loop would
    // then not step it between control steps, so the loop ends and the expectation on wait fails.
    if (wait < 0) break;
    if (wait == 0) {
      ASSERT_EQ(runtime.step(online)["state"], "ready");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
  }
  EXPECT_GE(wait, 0);
  EXPECT_EQ(log(capabilities).size(), checked + 1);
}

TEST_F(NodeControlSession, GatewayAnswersOutsideTheContractLeaveTheJournalAlone) {
  const std::string base = "/api/v1/nodes/" + signer_.node_id + "/session";
  // Both documents are fetched from the running server, so they are valid for this node and each
  // case below departs from them in one member.
  const Json::Value authority =
      cloud_api_request("GET", "/nodes/" + signer_.node_id + "/session/authority", Json::Value(), "t-1", 5000);
  const Json::Value session = cloud_api_request("GET", "/nodes/" + signer_.node_id + "/session", Json::Value(), "t-2", 5000);
  struct Case {
    const char* name;
    std::string path;
    Json::Value data;
    const char* code;
  };
  // Takes the document by value, so the originals stay as they were. A null value removes the
  // member, which is how the case without enrollment_state is made.
  auto with = [](Json::Value v, const char* name, const Json::Value& value) {
    if (value.isNull()) {
      v.removeMember(name);
    } else {
      v[name] = value;
    }
    return v;
  };
  // The codes tell three kinds of failure apart: a malformed document, a well-formed one for
  // another node, and one that no longer holds. An authority that expires at the very moment it
  // was observed already counts as expired.
  const std::vector<Case> cases = {
      {"authority with a tenth member", base + "/authority", with(authority, "extra", 1), "NODE_PROTOCOL_ERROR"},
      {"authority without its state", base + "/authority", with(authority, "enrollment_state", Json::Value()),
       "NODE_PROTOCOL_ERROR"},
      {"authority at hour 24", base + "/authority", with(authority, "observed_at", "2026-01-01T24:00:00Z"),
       "NODE_PROTOCOL_ERROR"},
      {"authority of another node", base + "/authority", with(authority, "node_id", "node-" + std::string(32, 'f')),
       "NODE_IDENTITY_CHANGED"},
      {"expired authority", base + "/authority", with(authority, "authority_expires_at", authority["observed_at"]),
       "NODE_AUTHORITY_CHANGED"},
      {"session ready for execution", base, with(session, "execution_ready", true), "NODE_PROTOCOL_ERROR"},
      {"session of another source", base, with(session, "liveness_source", "other"), "NODE_PROTOCOL_ERROR"},
  };
  for (const Case& c : cases) {
    // Each case starts without a journal, so an earlier case cannot influence it. The agent of the
    // case before is gone by then, as it lives inside the loop body.
    std::error_code ec;
    std::filesystem::remove(journal(), ec);
    script("GET", c.path, array({envelope_of(c.data)}));
    NodeControlAgent agent(cloud_api_request, signer_.signer());
    EXPECT_EQ(error_of([&] { agent.step(false); }).code, c.code) << c.name;
    EXPECT_EQ(agent.status()["connection_state"], "blocked") << c.name;
    // Nothing was signed: no submission reached the server.
    EXPECT_EQ(posts().size(), 0u) << c.name;
    // Whether a refused step leaves a journal is not fixed here. If there is one, it must hold no
    // pending request, since a later agent would send that request again.
    if (std::filesystem::exists(journal())) {
      EXPECT_TRUE(decode(slurp(journal()))["pending"].isNull()) << c.name;
    }
  }
}

TEST_F(NodeControlSession, ReceiptOutsideTheContractKeepsThePendingRequest) {
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  // Has the same form as the lease in the fuzz test below, which runs for 40 seconds; this one
  // runs for 45.002 seconds from last_seen_at, and the agent refuses the receipt that carries it.
  const Json::Value lease = object({{"node_id", signer_.node_id}, {"node_revision", 1},
                                    {"tls_fingerprint", signer_.fingerprint}, {"session_id", "ns_" + std::string(32, 'a')},
                                    {"epoch", 1}, {"sequence", 0}, {"state", "active"},
                                    {"issued_at", "2026-01-01T00:00:00Z"}, {"last_seen_at", "2026-01-01T00:00:00Z"},
                                    {"expires_at", "2026-01-01T00:00:45.002Z"}});
  script("POST", "/api/v1/nodes/" + signer_.node_id + "/session/open",
         array({envelope_of(object({{"lease", lease}, {"replayed", false}, {"receipt_is_current_authority", false},
                                    {"execution_ready", false}}))}));
  EXPECT_EQ(error_of([&] { agent.step(false); }).code, "NODE_PROTOCOL_ERROR");
  // The submission was sent and its outcome is unclear to the agent, so the request stays in the
  // journal. The rest of the test compares against this copy.
  const Json::Value kept = decode(slurp(journal()))["pending"];
  ASSERT_TRUE(kept.isObject());
  // A gateway that asks to slow down is transient and waited out.
  script("POST", "/api/v1/nodes/" + signer_.node_id + "/session/open",
         array({envelope_of(Json::Value(), 429,
                            object({{"code", "RATE_LIMITED"}, {"message", "slow"}, {"retry_after_seconds", 3}}))}));
  // Taken before the step, so the time measured from here is at least the time the agent has
  // counted down.
  const auto asked = std::chrono::steady_clock::now();
  const orvik::Error limited = error_of([&] { agent.step(false); });
  EXPECT_EQ(limited.code, "RATE_LIMITED");
  const Json::Value waiting = agent.status();
  // The gateway's three seconds, less only the time that passed since the step began.
  const auto passed = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(waiting["connection_state"], "reconnecting");
  EXPECT_LE(waiting["retry_after_ms"].asInt64(), 3000);
  // If 40 ms have passed, the wait left has to be between 2960 and 3000 ms. The elapsed time is
  // rounded up, so a fraction of a millisecond cannot push the lower bound too high.
  EXPECT_GE(waiting["retry_after_ms"].asInt64(), 3000 - passed);
  EXPECT_EQ(decode(slurp(journal()))["pending"], kept);
  // The same proof under the same request id, three times over.
  EXPECT_EQ(agent.step(false)["connection_state"], "online");
  const Json::Value sent = log("/api/v1/nodes/" + signer_.node_id + "/session/open");
  ASSERT_EQ(sent.size(), 3u);
  for (const Json::Value& one : sent) {
    // The body of each attempt is the journaled proof itself, so neither the refused receipt nor
    // the rate limit made the agent sign again.
    EXPECT_EQ(one["body"], kept["proof"]);
    EXPECT_EQ(one["headers"]["X-Request-ID"], kept["request_id"]);
  }
}

// A renew whose receipt breaks the contract: the journal keeps the pending
// request and no file of the user's data folder changes on a repeat.
TEST_F(NodeControlSession, RenewReceiptsOutsideTheContractChangeNoFile) {
  Json::Value lease;
  {
    // Opens the session and goes away, which leaves a journal with an active lease at sequence 0
    // and frees the folder for the second agent.
    NodeControlAgent first(cloud_api_request, signer_.signer());
    lease = first.step(false)["session"];
    ASSERT_EQ(lease["sequence"], 0) << encode(lease);
  }
  // The receipt the server would give the next agent's renew, then changed.
  Json::Value renewed = lease;
  renewed["sequence"] = 1;
  const Json::Value good = object({{"lease", renewed}, {"replayed", false}, {"receipt_is_current_authority", false},
                                   {"execution_ready", false}});
  // Changes one member of the valid receipt, either inside its lease or beside it, as in_lease
  // says. The cases therefore stay correct in all other members.
  auto with = [&](const char* name, const Json::Value& value, bool in_lease) {
    Json::Value receipt = good;
    (in_lease ? receipt["lease"] : receipt)[name] = value;
    return receipt;
  };
  struct Case {
    const char* name;
    Json::Value receipt;
  };
  // A renew has to keep the session and its epoch and move the sequence from 0 to 1. Each lease
  // case breaks one of these, and the remaining one claims a readiness the agent does not accept.
  const std::vector<Case> cases = {
      {"another epoch", with("epoch", lease["epoch"].asInt64() + 1, true)},
      {"ready for execution", with("execution_ready", true, false)},
      {"another session", with("session_id", "ns_" + std::string(32, 'f'), true)},
      {"the old sequence", with("sequence", 0, true)},
  };
  const std::string renew = "/api/v1/nodes/" + signer_.node_id + "/session/renew";
  const std::filesystem::path folder = default_root().parent_path();
  // One agent serves all the cases. It takes up the stored lease, and its first step sends a renew
  // for it.
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  Json::Value pending;
  for (const Case& c : cases) {
    // Two copies are scripted because each case takes two steps: the first shows the refusal, the
    // second that repeating it writes nothing.
    script("POST", renew, array({envelope_of(c.receipt), envelope_of(c.receipt)}));
    EXPECT_EQ(error_of([&] { agent.step(false); }).code, "NODE_PROTOCOL_ERROR") << c.name;
    const Json::Value saved = decode(slurp(journal()));
    EXPECT_EQ(saved["lease"], lease) << c.name;
    // Taken from the first case only. The later cases then have to find the same pending request,
    // so it outlives all the refusals and not just one.
    if (pending.isNull()) pending = saved["pending"];
    EXPECT_EQ(saved["pending"], pending) << c.name;
    // The id of a renew is built from the session id and the sequence it asks for, here 1. The id
    // of an open, by contrast, ends in 32 hex digits that the first test checks only by form.
    EXPECT_EQ(pending["request_id"], lease["session_id"].asString() + "_r_1");
    const std::string before = orvik_cloud_test::folder_sha256(folder);
    // Makes sure that the journal is among the files summed; otherwise an unchanged sum would say
    // nothing about it.
    EXPECT_NE(before.find("session.json"), std::string::npos) << before;
    EXPECT_EQ(error_of([&] { agent.step(false); }).code, "NODE_PROTOCOL_ERROR") << c.name;
    EXPECT_EQ(orvik_cloud_test::folder_sha256(folder), before) << c.name;
  }
  // The server's own receipt of the same pending renew settles it.
  EXPECT_EQ(agent.step(false)["session"]["sequence"], 1);
  const Json::Value sent = log(renew);
  // Four cases with two sends each and the one that the server itself answers make nine.
  EXPECT_EQ(sent.size(), 2 * cases.size() + 1);
  for (const Json::Value& one : sent) EXPECT_EQ(one["body"], pending["proof"]);  // one proof throughout
  EXPECT_TRUE(decode(slurp(journal()))["pending"].isNull());
}

TEST_F(NodeControlSession, RuntimeRefusesCapabilitiesAndPendingListsOutsideTheContract) {
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  const Json::Value online = agent.step(false);
  const NodePeerConnector none = [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { return nullptr; };
  // The accepted form of the answer: both interfaces enabled, execution_ready false and an empty
  // server list. Each variant below changes or removes one member of it.
  const Json::Value good = object({{"protocol", "orvik-node/1"}, {"session_api_enabled", true},
                                   {"rtc_api_enabled", true}, {"execution_ready", false}, {"stun_servers", array({})}});
  struct Case {
    const char* name;
    Json::Value capabilities;
    const char* state;
  };
  Json::Value ready = good;
  ready["execution_ready"] = true;
  Json::Value no_rtc = good;
  no_rtc.removeMember("rtc_api_enabled");
  Json::Value rtc_off = good;
  rtc_off["rtc_api_enabled"] = false;
  // Two outcomes are kept apart here. An answer that breaks the contract is "rejected", while a
  // well-formed one that has the channel interface switched off is "api_disabled".
  for (const Case& c : {Case{"execution ready", ready, "rejected"}, Case{"without rtc", no_rtc, "rejected"},
                        Case{"rtc off", rtc_off, "api_disabled"}}) {
    // A new runtime for each case, because the capabilities are asked for in its first step and
    // not again for a while.
    NodeHostRuntime runtime(cloud_api_request, none, signer_.identity());
    script("GET", "/api/v1/nodes/capabilities", array({envelope_of(c.capabilities)}));
    const Json::Value status = runtime.step(online);
    EXPECT_EQ(status["state"], c.state) << c.name;
    EXPECT_EQ(status["inventory_ready"], false) << c.name;
  }
  // The capabilities are not scripted here, so the step gets past them and on to the pending list.
  NodeHostRuntime runtime(cloud_api_request, none, signer_.identity());
  Json::Value nine(Json::arrayValue);
  for (int i = 0; i < 9; ++i) nine.append(object({}));
  script("GET", "/api/v1/nodes/" + signer_.node_id + "/rtc/pending", array({envelope_of(object({{"sessions", nine}}))}));
  const Json::Value refused = runtime.step(online);
  EXPECT_EQ(refused["state"], "rejected");
  EXPECT_EQ(refused["error_code"], "NODE_PROTOCOL_ERROR");
}

TEST_F(NodeControlSession, AcceptorOffersEachChannelOfThisSessionOnce) {
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  const Json::Value online = agent.step(false);
  const Json::Value& lease = online["session"];
  // Builds an offer for the session the agent holds. The epoch is a parameter of its own so that a
  // single offer can be made to belong to another epoch while the rest still matches.
  auto offer = [&](int n, const Json::Value& epoch) {
    char id[40];
    // The number is padded with zeros to 32 digits, so offer 3 is "rtc_", 31 zeros and "3". With
    // the ending null that is 37 bytes, which fits the 40 of the buffer.
    std::snprintf(id, sizeof id, "rtc_%032d", n);
    return object({{"rtc_id", id}, {"node_id", signer_.node_id},
                   {"request", object({{"request_id", "rtc-read-" + std::to_string(n)},
                                       {"root_id", "root-" + std::string(32, 'b')}, {"session_id", lease["session_id"]},
                                       {"node_revision", lease["node_revision"]}, {"epoch", epoch},
                                       {"action", "list"}})},
                   {"created_at", "2026-01-01T00:00:00Z"}, {"observed_at", "2026-01-01T00:00:00Z"},
                   {"expires_at", "2026-01-01T00:01:00Z"}});
  };
  const std::string pending = "/api/v1/nodes/" + signer_.node_id + "/rtc/pending";
  auto list = [&](const Json::Value& sessions) {
    script("GET", pending, array({envelope_of(object({{"sessions", sessions}}))}));
  };
  NodeChannelAcceptor acceptor(cloud_api_request, signer_.identity());
  // Not online: refused before any request.
  Json::Value expired = online;
  // Only the state changes and the lease stays in place, so the refusal rests on the connection
  // state.
  expired["connection_state"] = "expired";
  const std::size_t before = log().size();
  EXPECT_EQ(error_of([&] { acceptor.poll(expired); }).code, "NODE_SESSION_EXPIRED");
  EXPECT_EQ(log().size(), before);

  Json::Value eight(Json::arrayValue);
  for (int i = 0; i < 8; ++i) eight.append(offer(i, lease["epoch"]));
  list(eight);
  // Eight is a full list that is still accepted.
  EXPECT_EQ(acceptor.poll(online)["channels"].size(), 8u);
  // Taking hands the admission over to the caller. A second take of the same id fails with the
  // code of an expired channel, just like an id that is not on offer.
  const NodeChannelAdmission taken = acceptor.take_available("rtc_" + std::string(31, '0') + "3");
  EXPECT_EQ(taken.connection["side"], "node");
  EXPECT_EQ(error_of([&] { acceptor.take_available("rtc_" + std::string(31, '0') + "3"); }).code,
            "NODE_CHANNEL_EXPIRED");
  // The taken one is not offered again while its admission lasts.
  list(eight);
  // The gateway lists all eight again, and the acceptor leaves out number 3, which gives seven.
  // Without that memory one channel could be served twice.
  EXPECT_EQ(acceptor.poll(online)["channels"].size(), 7u);
  // One offer of an older epoch fails the whole poll.
  Json::Value mixed = array({offer(20, lease["epoch"]), offer(21, lease["epoch"].asInt64() + 1)});
  // Offer 20 matches the lease, offer 21 carries its epoch plus one.
  list(mixed);
  EXPECT_EQ(error_of([&] { acceptor.poll(online); }).code, "NODE_SESSION_FENCED");
  // The good offer of the failed poll was not kept either: a poll takes in its whole list or none
  // of it.
  EXPECT_EQ(error_of([&] { acceptor.take_available("rtc_" + std::string(30, '0') + "20"); }).code,
            "NODE_CHANNEL_EXPIRED");
}

TEST_F(NodeControlSession, RuntimeWaitsOutARateLimitedGateway) {
  NodeControlAgent agent(cloud_api_request, signer_.signer());
  const Json::Value online = agent.step(false);
  const NodePeerConnector none = [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { return nullptr; };
  NodeHostRuntime runtime(cloud_api_request, none, signer_.identity());
  ASSERT_EQ(runtime.step(online)["state"], "ready");
  const std::string pending = "/api/v1/nodes/" + signer_.node_id + "/rtc/pending";
  script("GET", pending,
         array({envelope_of(Json::Value(), 429,
                            object({{"code", "RATE_LIMITED"}, {"message", "slow"}, {"retry_after_seconds", 60}}))}));
  // The next poll is due at once after the first one's 500 ms: wait for the scripted answer to be taken.
  Json::Value limited;
  // Steps made before the next poll is due do not reach the scripted answer, so the loop steps
  // every 10 ms until one reports RATE_LIMITED, for at most about 4 seconds.
  for (int i = 0; i < 400 && limited["error_code"] != "RATE_LIMITED"; ++i) {
    limited = runtime.step(online);
    if (limited["error_code"] != "RATE_LIMITED") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(limited["state"], "unavailable");
  // Within the gateway's minute no further poll is made, and the runtime keeps running.
  const std::size_t polls = log(pending).size();
  // Only the step that met the limit reports "unavailable". The following ones leave the poll out
  // and are "ready" again, so channels already being served need not suffer from the limit.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(runtime.step(online)["state"], "ready");
  EXPECT_EQ(log(pending).size(), polls);
}

// Seeded random answers of a gateway of the test's own into the agent's
// steps and the acceptor's polls, and random journals into the agent's
// reader: only orvik::Error may come out, and a journal the agent wrote
// always reads back.
Json::Value mutated(const Json::Value& value, std::mt19937& random) {
  // Two draws of three leave an object as it is. Of the rest, three in four change this level and
  // one in four goes a level deeper, so an object is altered at its own level about once in four
  // calls. Values that are not objects end the recursion.
  if (!value.isObject() || value.empty() || random() % 3 != 0) return value;
  Json::Value out = value;
  // The names are copied before anything changes, so the reference to the chosen one stays valid
  // even when that member is removed from out.
  const std::vector<std::string> names = out.getMemberNames();
  const std::string& name = names[random() % names.size()];
  // Values of the wrong type, and some that have the right type but lie at an edge: a negative
  // number, a fraction, the largest signed 64-bit integer and a date with the right form for a day
  // that does not exist.
  static const Json::Value replacements[] = {Json::Value(), Json::Value(1), Json::Value(-1), Json::Value("x"),
                                             Json::Value(true), Json::Value(Json::arrayValue),
                                             Json::Value(Json::objectValue), Json::Value("2024-02-30T00:00:00Z"),
                                             Json::Value(Json::Int64(9223372036854775807LL)), Json::Value(1.5)};
  switch (random() % 4) {
    case 0: out.removeMember(name); break;
    case 1: out["extra" + std::to_string(random() % 3)] = 1; break;
    case 2: out[name] = replacements[random() % std::size(replacements)]; break;
    default: out[name] = mutated(out[name], random); break;
  }
  return out;
}

TEST(NodeControlFuzz, RandomGatewayAnswersAndJournals) {
  const TestSigner signer(5);
  // ORVIK_FUZZ_SEED and ORVIK_FUZZ_ROUNDS let a longer run (a sanitizer build) take other answers.
  const char* seed = std::getenv("ORVIK_FUZZ_SEED");
  const char* rounds = std::getenv("ORVIK_FUZZ_ROUNDS");
  // Without a seed given the numbers drawn are the same in each run, so a failure can be repeated.
  std::mt19937 random(seed ? static_cast<unsigned>(std::stoul(seed)) : 20261231u);
  const std::string when = "2026-01-01T00:00:00Z";
  const std::string later = "2026-01-01T00:00:40Z";
  const Json::Value lease = object({{"node_id", signer.node_id}, {"node_revision", 1},
                                    {"tls_fingerprint", signer.fingerprint}, {"session_id", "ns_" + std::string(32, 'a')},
                                    {"epoch", 1}, {"sequence", 0}, {"state", "active"}, {"issued_at", when},
                                    {"last_seen_at", when}, {"expires_at", later}});
  const Json::Value authority = object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"node_id", signer.node_id},
                                        {"node_revision", 1}, {"tls_fingerprint", signer.fingerprint},
                                        {"session_family_id", "fam1"}, {"authority_expires_at", "2026-01-01T01:00:00Z"},
                                        {"observed_at", when}, {"enrollment_state", "enrolled"}});
  int errors = 0;
  // The journal outlives its round. What one round leaves behind is what the next agent starts
  // from, so states build up that a single session would not reach.
  const std::filesystem::path journal = default_root().parent_path() / "node-control" / "session.json";
  int reached = 0;
  for (int round = 0, last = rounds ? std::stoi(rounds) : 3000; round < last; ++round) {
    // Half of the rounds begin with a gateway that already shows a live session, whatever the
    // journal says about it.
    bool online = random() % 2 == 0;
    const CloudCall gateway = [&](const std::string& method, const std::string& path, const Json::Value&,
                                  const std::string&, int) -> Json::Value {
      // One call in forty gets no answer at all, which leaves requests pending for later steps to
      // send again.
      if (random() % 40 == 0) throw Error("NETWORK_ERROR", "lost");
      // The paths are told apart by substring. The authority has to be picked out here, because
      // the last return answers the remaining paths as if they asked for the session.
      if (path.find("/authority") != std::string::npos) return mutated(authority, random);
      if (path.find("/rtc/pending") != std::string::npos) {
        Json::Value sessions(Json::arrayValue);
        // Up to nine entries, one more than the full list of eight that the acceptor test gets
        // through.
        for (unsigned i = random() % 10; i > 0; --i) sessions.append(mutated(object({{"rtc_id", "rtc_" + std::string(32, 'e')}}), random));
        return mutated(object({{"sessions", sessions}}), random);
      }
      if (method == "POST") {
        // Set before the receipt is made and whatever becomes of it: once anything was submitted,
        // later session answers in this round show the lease, even if the agent refused the
        // receipt.
        online = true;
        Json::Value l = lease;
        if (path.find("close") != std::string::npos) {
          l["state"] = "closed";
          l["acknowledged_at"] = when;
        }
        // The lease and the receipt around it are altered independently, so a good lease can
        // arrive in a bad receipt and the other way round.
        return mutated(object({{"lease", mutated(l, random)}, {"replayed", false},
                               {"receipt_is_current_authority", false}, {"execution_ready", false}}),
                       random);
      }
      return mutated(object({{"node_id", signer.node_id}, {"node_revision", 1}, {"enrollment_state", "enrolled"},
                             {"online", online}, {"state", "active"}, {"observed_at", when},
                             {"lease", online ? mutated(lease, random) : Json::Value()},
                             {"liveness_source", "signed-control-lease"}, {"execution_ready", false}}),
                     random);
    };
    if (random() % 4 == 0 && std::filesystem::exists(journal)) {
      const std::string text = orvik_cloud_test::slurp(journal);
      Json::Value parsed;
      const bool whole = error_of([&] { parsed = decode(text); }).code.empty();
      // A journal that parses is altered as JSON half of the time, which tests the checks of its
      // members. Otherwise the text is cut at a random length from 0 to its full size, which tests
      // the reading itself.
      orvik_cloud_test::spit(journal, whole && random() % 2 ? encode(mutated(parsed, random))
                                                            : text.substr(0, random() % (text.size() + 1)));
    }
    try {
      NodeControlAgent agent(gateway, signer.signer());
      NodeChannelAcceptor acceptor(gateway, signer.identity());
      for (int step = 0; step < 4; ++step) {
        // Errors are caught for each step, so the same agent has to go on after a failure. Only
        // Error is caught: an exception of another type leaves the loop and fails the test.
        try {
          const Json::Value status = agent.step(random() % 5 == 0);
          if (status["connection_state"] == "online") {
            ++reached;
            acceptor.poll(status);
          }
        } catch (const Error&) {
          ++errors;
        }
      }
      // What the agent wrote reads back.
      decode(orvik_cloud_test::slurp(journal));
    } catch (const Error&) {
      ++errors;
      std::error_code ec;
      // A journal that was refused stays as it is, so it would be refused again in the next round.
      // Removing it half of the time brings the rounds back to a fresh start and still tries some
      // bad files more than once.
      if (random() % 2) std::filesystem::remove(journal, ec);
    }
  }
  // Guards the test itself: it must have met failures, and must also have come as far as an online
  // session, or the random answers would exercise only one side.
  EXPECT_GT(errors, 0);
  EXPECT_GT(reached, 0);
}

// The node's two workers among clients: a freed worker goes to the client
// that holds none before another channel of the client that holds one; a
// client has at most four channels open and not yet served; a waiting
// channel ends at its stop or its deadline.
TEST(NodeWorkerPool, AFreedWorkerGoesToTheClientHoldingFewest) {
  constexpr std::int64_t ms = 1000000;
  NodeWorkerPool pool(2, 4);
  // Two stop flags: running stays false to the end, while stopped is set later for the third
  // client's channels alone.
  std::atomic<bool> running{false}, stopped{false};
  const std::int64_t later = node_monotonic_ns() + 60000 * ms;
  // The first client takes both workers, so each channel that follows has to wait.
  for (int i = 0; i < 2; ++i) {
    pool.admit("10.0.0.1");
    pool.acquire("10.0.0.1", running, later);
  }
  std::mutex mutex;
  std::vector<std::string> served;
  // Admits on the calling thread and waits for a worker on a new one, so the place is counted as
  // soon as this returns. The client name is captured by value because the parameter is gone by
  // the time the thread uses it.
  const auto open = [&](const std::string& client, std::atomic<bool>& stop) {
    pool.admit(client);
    return std::thread([&, client] {
      try {
        pool.acquire(client, stop, later);
        std::lock_guard<std::mutex> hold(mutex);
        served.push_back(client);
      } catch (const Error& e) {
        // A failed acquire leaves the channel admitted, so its place has to be given back here.
        // Without this the client would stay at its limit of four after its channels ended.
        pool.leave(client);
        std::lock_guard<std::mutex> hold(mutex);
        served.push_back(client + " " + e.code);
      }
    });
  };
  const auto until = [&](const std::function<bool()>& done) {
    while (!done()) std::this_thread::yield();
  };
  const auto served_count = [&] {
    std::lock_guard<std::mutex> hold(mutex);
    return served.size();
  };
  // The first client's third channel waits first, the second client's after it.
  std::thread first = open("10.0.0.1", running);
  // The second client may start only after the first channel is known to be waiting; otherwise the
  // order in which the two threads ran would decide which one waited longest.
  until([&] { return pool.waiting() == 1; });
  std::thread second = open("10.0.0.2", running);
  until([&] { return pool.waiting() == 2; });
  // After this release the first client holds one worker and the second none, so the worker goes
  // to the second although the first has waited longer. By waiting time alone, served[0] would be
  // the first client.
  pool.release("10.0.0.1");
  until([&] { return served_count() == 1; });
  EXPECT_EQ(served[0], "10.0.0.2");
  EXPECT_EQ(pool.waiting(), 1);
  pool.release("10.0.0.1");
  until([&] { return served_count() == 2; });
  EXPECT_EQ(served[1], "10.0.0.1");
  first.join();
  second.join();
  // Both workers are in use again, now one for each client. They are not released again, so none
  // of the channels below can get one.
  EXPECT_EQ(pool.serving(), 2);

  // Four channels of a third client wait; its fifth is refused at once.
  std::vector<std::thread> third;
  for (int i = 0; i < 4; ++i) third.push_back(open("10.0.0.3", stopped));
  // The four places were counted on this thread when open was called, so the refusal does not
  // depend on whether the waiting threads have started.
  const Error refused = error_of([&] { pool.admit("10.0.0.3"); });
  EXPECT_EQ(refused.code, "NODE_HOST_CAPACITY");
  EXPECT_STREQ(refused.what(), "Node worker could not start");
  // Another client's channel is admitted beside them and waits until its deadline.
  pool.admit("10.0.0.4");
  // The stop flag stays false and no worker comes free, so the deadline 100 ms ahead is what ends
  // this wait. The limit of four is counted per client, which is why the admission before it went
  // through.
  const Error late = error_of([&] { pool.acquire("10.0.0.4", running, node_monotonic_ns() + 100 * ms); });
  EXPECT_EQ(late.code, "NODE_CHANNEL_EXPIRED");
  EXPECT_STREQ(late.what(), "Original WebRTC channel admission expired");
  pool.leave("10.0.0.4");
  // All four have to be inside acquire before the flag is set, so that the stop ends waits that
  // are under way.
  until([&] { return pool.waiting() == 4; });
  // Nothing calls the pool to announce the stop, so a waiting acquire has to notice the flag by
  // itself.
  stopped.store(true);
  for (std::thread& t : third) t.join();
  EXPECT_EQ(pool.waiting(), 0);
  // The four threads end in any order but record the same text, so the last entry is the same
  // whichever came last.
  EXPECT_EQ(served.back(), "10.0.0.3 NODE_CHANNEL_CLOSED");
  // The channels that ended free their client's places.
  pool.admit("10.0.0.3");
  // Admitting works again for the client refused before, as each of its four threads gave its
  // place back. The workers in use are not affected by it.
  pool.leave("10.0.0.3");
  EXPECT_EQ(pool.serving(), 2);
}

TEST(NodeUnavailableHandlers, EnvelopeNamesTheFeature) {
  const Json::Value answer = node_unavailable_response(object({{"request_id", "req-1"}}), "Remote VM operations");
  EXPECT_EQ(answer, decode(R"({"schema_version":1,"request_id":"req-1","ok":false,"data":null,"error":)"
                           R"({"code":"CAPABILITY_UNAVAILABLE","message":"Remote VM operations is not available in this build"}})"));
  // A request that is not an object has no id to repeat. The answer then carries a null request_id
  // and is still a full envelope, not an exception.
  EXPECT_TRUE(node_unavailable_response(Json::Value(3), "X")["request_id"].isNull());
}

}  // namespace
}  // namespace orvik
