/*
 * Checks the protected node identity through its public calls, against files in a private home
 * folder. A test either lets node_public_identity(true) make the identity or plants a sealed file
 * of its own, then reads, signs or expects a refusal. Planted files carry the host's own
 * associated text, so they open like created ones and a refusal points at the detail the case
 * changed. Signatures are checked with the openssl command instead of the code under test. Because
 * nothing is cached, a test may swap the file between two calls and see the effect at once.
 */
#include "frontend/node/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/image/canonical_json.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/sealed.h"
#include "frontend/store/node.h"
#include "frontend/platform/test_support.h"
#include "frontend/store/test_support.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

using testing_support::error_of;
using testing_support::read_file;
using testing_support::write_file;

using orvik_test::hex_of;
using orvik_test::unhex;

// The command goes through the shell, so redirections and && work in it. Zero means it ran and
// succeeded; anything else covers both a failing and an unstartable command.
int run(const std::string& command) { return std::system(command.c_str()); }

// The helpers build a valid record, claim or envelope for this host, and the tests spoil one part
// of it. Their paths must stay those the identity code reads, or a planted file would go
// unnoticed.
class NodeIdentity : public testing_support::PrivateHome {
 protected:
  fs::path dir() const { return user_folder() / "node-private"; }
  fs::path file() const { return dir() / "identity.json"; }

  // An envelope sealed for this host around `record`, as another writer
  // (or an older version) would have left it.
  void plant(const Json::Value& record) {
    // The associated text must match the one used on opening: the fixed entropy text, the node id
    // and the host binding, joined by line feeds. With another text the seal would not open, and a
    // case meant to test the record inside would end in ACCESS_DENIED before reaching it.
    const Json::Value host = local_node_identity();
    const std::string associated =
        std::string(kNodeIdentityEntropy) + "\n" + host["node_id"].asString() + "\n" + host["host_binding"].asString();
    fs::create_directories(dir());
    // An earlier file is overwritten, so a test can plant several records in turn. The envelope
    // stays at schema_version 1 whatever version the record inside it carries.
    write_file(file(), encode(object({{"schema_version", 1},
                                      {"protection", "windows-dpapi-current-user"},
                                      {"ciphertext", hex_of(seal(encode(record), associated))}})));
  }
  // A valid record of the current form, provided that the seed is 64 lower-case hex digits (32
  // bytes). Both host members come from this computer, because a record naming another node or
  // binding is refused.
  Json::Value record(const std::string& seed) {
    const Json::Value host = local_node_identity();
    return object({{"schema_version", 2},
                   {"node_id", host["node_id"]},
                   {"host_binding", host["host_binding"]},
                   {"signing_seed", seed}});
  }
  // The node id and fingerprint are copied from the identity so that the binding check passes. An
  // "open" claim needs an empty session id and sequence 0; "renew" and "close" need a real session
  // id and a sequence from 1.
  Json::Value claim(const Json::Value& identity, const std::string& session_id, long long sequence) {
    // The cast picks one Json::Value constructor; a plain long long can be ambiguous where
    // Json::Int64 is a long.
    return object({{"node_id", identity["node_id"]},
                   {"node_revision", 3},
                   {"tls_fingerprint", identity["tls_fingerprint"]},
                   {"session_family_id", "fam_1"},
                   {"session_id", session_id},
                   {"sequence", static_cast<Json::Int64>(sequence)},
                   {"proof_expires_at", 1900000000}});
  }
  // Whether `openssl` accepts `signature` (hex) of `message` by `public_key` (hex).
  bool openssl_verifies(const std::string& public_key, const std::string& message, const std::string& signature) {
    // openssl loads the key as a DER file, so the fixed prefix is put ahead of the 32 raw key
    // bytes. The key and signature arrive as hex and are written as bytes.
    const fs::path work = base / "verify";
    fs::create_directories(work);
    write_file(work / "key.der", unhex("302a300506032b6570032100" + public_key));
    write_file(work / "message", message);
    write_file(work / "signature", unhex(signature));
    // Ed25519 signs the message itself and not a digest of it, hence -rawin with the whole message
    // in a file. A false result also covers an openssl that could not run, so an expected refusal
    // means something only beside a signature that was accepted.
    return run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + (work / "key.der").string() + " -rawin -in " +
               (work / "message").string() + " -sigfile " + (work / "signature").string() + " >/dev/null 2>&1") == 0;
  }
};

TEST_F(NodeIdentity, AFreshProfileWithoutCreationStaysUntouched) {
  const Json::Value identity = node_public_identity(false);
  EXPECT_EQ(identity, object({{"node_id", local_node_identity()["node_id"]},
                              {"initialized", false},
                              {"credential_protection", "windows-dpapi-current-user"}}));
  EXPECT_FALSE(fs::exists(dir()));
  // The registration is empty as well, yet the missing identity is what gets reported, so that
  // check comes ahead of the one on the record's members.
  EXPECT_EQ(error_of([] { node_sign_registration(Json::Value(Json::objectValue), "app", "owner", "r1"); }).what(),
            std::string("Explicitly initialize node identity before enrollment"));
  // Checked again because a signing call must not leave even the folder or its lock file behind.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(NodeIdentity, CreatedOnceSealedAndOwnerOnly) {
  const Json::Value first = node_public_identity(true);
  const std::string bytes = read_file(file());
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  const Json::Value second = node_public_identity(true);
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(first, second);
  // Equal bytes alone would not show a rewrite with the same content. A file put in place by
  // renaming would normally have another inode, so both are compared.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(file()), bytes);

  EXPECT_EQ(first["initialized"], true);
  EXPECT_EQ(first["node_id"], local_node_identity()["node_id"]);
  EXPECT_EQ(first["host_binding"], local_node_identity()["host_binding"]);
  EXPECT_TRUE(full_match(first["public_key"].asString(), "[0-9a-f]{64}"));
  EXPECT_EQ(first["tls_certificate"], "");
  // A current record has no certificate, so the fingerprint is the digest of a label, a line feed
  // and the public key in hex. Changing the label or the hex form would change the fingerprint of
  // existing nodes.
  EXPECT_EQ(first["tls_fingerprint"], digest("orvik-node-signing-identity/2\n" + first["public_key"].asString()));
  // Guards against an extra member slipping into the public record, such as the seed; the seven
  // are those listed in the header.
  EXPECT_EQ(first.size(), 7u);

  const Json::Value envelope = decode(bytes);
  // getMemberNames returns the names sorted, so the expected list is alphabetical and also proves
  // that there is no fourth member.
  EXPECT_EQ(envelope.getMemberNames(), (std::vector<std::string>{"ciphertext", "protection", "schema_version"}));
  EXPECT_EQ(envelope["protection"], "windows-dpapi-current-user");
  EXPECT_EQ(bytes.find("signing_seed"), std::string::npos);
  // The mask drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  struct stat folder {};
  ASSERT_EQ(::stat(dir().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(NodeIdentity, TheSeedGivesTheStandardKey) {
  // The first key of the Ed25519 standard's test vectors.
  plant(record("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  // The seed has to be planted, since no call gives out the seed of a created identity. This pins
  // the way from seed to public key.
  EXPECT_EQ(node_public_identity(false)["public_key"],
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST_F(NodeIdentity, SignaturesVerifyWithOpensslAndAreDeterministic) {
  const Json::Value identity = node_public_identity(true);
  // The first four members must be this identity's. The name and expected_revision are not
  // compared with it but are still covered by the signature.
  Json::Value registration = object({{"node_id", identity["node_id"]},
                                     {"host_binding", identity["host_binding"]},
                                     {"public_key", identity["public_key"]},
                                     {"tls_fingerprint", identity["tls_fingerprint"]},
                                     {"name", "nodeB"},
                                     {"expected_revision", 0}});
  const Json::Value proof = node_sign_registration(registration, "app_orvik", "owner_1", "req-1");
  EXPECT_EQ(proof["registration"], registration);
  // Built by hand from the documented layout, so a change in label, field order or separators
  // makes the verification fail.
  const std::string message = "orvik-node-register/1\napp_orvik\nowner_1\nreq-1\n" + cloud_canonical_json(registration);
  const std::string signature = proof["signature"].asString();
  ASSERT_TRUE(full_match(signature, "[0-9a-f]{128}"));
  EXPECT_TRUE(openssl_verifies(identity["public_key"].asString(), message, signature));
  std::string changed = signature;
  // Swaps one hex digit for a different one, so the text stays valid hex and openssl refuses the
  // signature for its value and not for its form.
  changed[10] = changed[10] == '0' ? '1' : '0';
  EXPECT_FALSE(openssl_verifies(identity["public_key"].asString(), message, changed));
  EXPECT_FALSE(openssl_verifies(identity["public_key"].asString(), message + " ", signature));

  // The same inputs sign alike; member order does not count.
  Json::Value reordered(Json::objectValue);
  const auto names = registration.getMemberNames();
  // Names come out sorted, so the reverse walk assigns the members in the opposite order.
  for (auto it = names.rbegin(); it != names.rend(); ++it) reordered[*it] = registration[*it];
  EXPECT_EQ(node_sign_registration(reordered, "app_orvik", "owner_1", "req-1")["signature"], signature);

  const Json::Value open = node_sign_session("open", claim(identity, "", 0), "app_orvik", "owner_1", "SESSION_o");
  // The claim is built anew for the second call, so equal proofs mean that nothing random or
  // time-based enters the signature.
  EXPECT_EQ(open, node_sign_session("open", claim(identity, "", 0), "app_orvik", "owner_1", "SESSION_o"));
  EXPECT_TRUE(openssl_verifies(
      identity["public_key"].asString(),
      "orvik-node-session/1\nopen\napp_orvik\nowner_1\nSESSION_o\n" + cloud_canonical_json(claim(identity, "", 0)),
      open["signature"].asString()));
}

TEST_F(NodeIdentity, SessionProofArguments) {
  const Json::Value identity = node_public_identity(true);
  const std::string session = "ns_" + std::string(32, 'a');
  // An empty code marks a case that must be accepted.
  struct Case {
    const char* label;
    std::string operation;
    Json::Value claim;
    std::string request_id;
    std::string code;
    std::string message;
  };
  // The claim is taken by value, so each case changes its own copy.
  auto with = [&](Json::Value value, const char* name, const Json::Value& replacement) {
    value[name] = replacement;
    return value;
  };
  Json::Value extra = claim(identity, "", 0);
  extra["eighth"] = 1;
  Json::Value missing = claim(identity, "", 0);
  missing.removeMember("sequence");
  const std::string fields = "Node session proof fields are invalid";
  const std::string mismatch = "Node session ID and sequence do not match the operation";
  // Each refused row departs from a good claim in the point its label names, and the message shows
  // which check caught it. A revision of 3.0 is refused although it equals 3, because the member
  // must be stored as an integer. A renewal's request id is the session id, "_r_" and the sequence
  // in plain decimal: sequence 7 needs "_r_7", so "_r_07" fails. In the row with the bad session
  // the request id does fit, which leaves the session id as the cause.
  const std::vector<Case> cases = {
      {"open", "open", claim(identity, "", 0), "SESSION_o", "", ""},
      {"renew", "renew", claim(identity, session, 7), session + "_r_7", "", ""},
      {"close", "close", claim(identity, session, 1), "close-any", "", ""},
      {"unknown operation", "reopen", claim(identity, "", 0), "r", "INVALID_ARGUMENT",
       "Node session proof requires a fixed operation, verified account and original request"},
      {"bad request id", "open", claim(identity, "", 0), "a/b", "INVALID_ARGUMENT",
       "Node session proof requires a fixed operation, verified account and original request"},
      {"eighth member", "open", extra, "r", "NODE_IDENTITY_INVALID", "Protected node identity schema is invalid"},
      {"missing member", "open", missing, "r", "NODE_IDENTITY_INVALID", "Protected node identity schema is invalid"},
      {"claim not an object", "open", Json::Value(3), "r", "NODE_IDENTITY_INVALID",
       "Protected node identity must be an object"},
      {"revision 0", "open", with(claim(identity, "", 0), "node_revision", 0), "r", "INVALID_ARGUMENT", fields},
      {"revision as text", "open", with(claim(identity, "", 0), "node_revision", "3"), "r", "INVALID_ARGUMENT", fields},
      {"revision as a fraction", "open", with(claim(identity, "", 0), "node_revision", 3.0), "r", "INVALID_ARGUMENT",
       fields},
      {"expiry 0", "open", with(claim(identity, "", 0), "proof_expires_at", 0), "r", "INVALID_ARGUMENT", fields},
      {"bad family", "open", with(claim(identity, "", 0), "session_family_id", "a b"), "r", "INVALID_ARGUMENT", fields},
      {"session id not text", "open", with(claim(identity, "", 0), "session_id", 1), "r", "INVALID_ARGUMENT", fields},
      {"open with sequence 1", "open", claim(identity, "", 1), "r", "INVALID_ARGUMENT", mismatch},
      {"open with a session", "open", claim(identity, session, 0), "r", "INVALID_ARGUMENT", mismatch},
      {"close with sequence 0", "close", claim(identity, session, 0), "r", "INVALID_ARGUMENT", mismatch},
      {"renew with a bad session", "renew", claim(identity, "ns_ABC", 2), "ns_ABC_r_2", "INVALID_ARGUMENT", mismatch},
      {"renew of another sequence", "renew", claim(identity, session, 7), session + "_r_07", "INVALID_ARGUMENT",
       "Heartbeat request ID must bind the exact session and sequence"},
      {"another node", "open", with(claim(identity, "", 0), "node_id", "node-" + std::string(32, '0')), "r",
       "NODE_IDENTITY_CONFLICT", "Node session must bind this exact protected identity"},
      {"another fingerprint", "open", with(claim(identity, "", 0), "tls_fingerprint", std::string(64, '0')), "r",
       "NODE_IDENTITY_CONFLICT", "Node session must bind this exact protected identity"},
  };
  for (const Case& c : cases) {
    // Stays empty when the call succeeds, and so matches the empty code of the accepted cases.
    Error error("", "");
    try {
      node_sign_session(c.operation, c.claim, "app_orvik", "owner_1", c.request_id);
    } catch (const Error& e) {
      error = e;
    }
    EXPECT_EQ(error.code, c.code) << c.label;
    if (!c.message.empty()) {
      EXPECT_EQ(error.what(), c.message) << c.label;
    }
  }
  // Three of the four bound members are right, so the conflict comes from the host binding alone.
  Json::Value other = object({{"node_id", identity["node_id"]},
                              {"host_binding", "elsewhere"},
                              {"public_key", identity["public_key"]},
                              {"tls_fingerprint", identity["tls_fingerprint"]}});
  EXPECT_EQ(error_of([&] { node_sign_registration(other, "app_orvik", "owner_1", "r"); }).code,
            "NODE_IDENTITY_CONFLICT");
  // The host binding is still wrong here, but the app id with a space is reported first: arguments
  // are checked before the record is compared.
  EXPECT_EQ(error_of([&] { node_sign_registration(other, "app orvik", "owner_1", "r"); }).what(),
            std::string("Node proof requires the verified account and original request"));
}

// Every refused file is left byte for byte as it was.
TEST_F(NodeIdentity, RefusedEnvelopesAndRecordsStayUnchanged) {
  const std::string seed(64, '7');
  const Json::Value host = local_node_identity();
  // `make` writes the case's file and runs later, inside the loop, after the folder has been
  // emptied.
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string code;
    std::string message;
  };
  // The returned function outlives this call, so it must hold its own copy of `value`; a reference
  // would dangle by the time the loop runs it.
  auto envelope = [&](const Json::Value& value) {
    return [this, value] {
      fs::create_directories(dir());
      write_file(file(), encode(value));
    };
  };
  auto sealed = [&](Json::Value value) { return [this, value] { plant(value); }; };
  // A null replacement removes the member, which is how the case without a seed is made.
  auto with = [&](const char* name, const Json::Value& replacement) {
    Json::Value value = record(seed);
    if (replacement.isNull()) {
      value.removeMember(name);
    } else {
      value[name] = replacement;
    }
    return value;
  };
  const std::string changed = "Preserve the original protected node identity; it does not match this installation";
  Json::Value extra = record(seed);
  extra["spare"] = true;
  // The rows go from the outside in: the envelope's form, then the seal, then the record inside.
  // Records with another node id or binding are still sealed with this host's associated text, so
  // they open and fail as NODE_IDENTITY_CHANGED instead of ACCESS_DENIED.
  const std::vector<Case> cases = {
      {"upper-case ciphertext",
       envelope(object({{"schema_version", 1}, {"protection", "windows-dpapi-current-user"}, {"ciphertext", "ABCD"}})),
       "NODE_IDENTITY_INVALID", "Protected node identity is malformed"},
      {"odd ciphertext",
       envelope(object({{"schema_version", 1}, {"protection", "windows-dpapi-current-user"}, {"ciphertext", "abc"}})),
       "NODE_IDENTITY_INVALID", "Protected node identity is malformed"},
      {"empty ciphertext",
       envelope(object({{"schema_version", 1}, {"protection", "windows-dpapi-current-user"}, {"ciphertext", ""}})),
       "NODE_IDENTITY_INVALID", "Protected node identity is malformed"},
      {"other protection", envelope(object({{"schema_version", 1}, {"protection", "plain"}, {"ciphertext", "ab"}})),
       "NODE_IDENTITY_INVALID", "Protected node identity envelope is invalid"},
      {"envelope version 2",
       envelope(object({{"schema_version", 2}, {"protection", "windows-dpapi-current-user"}, {"ciphertext", "ab"}})),
       "NODE_IDENTITY_INVALID", "Protected node identity envelope is invalid"},
      {"fourth member",
       envelope(object(
           {{"schema_version", 1}, {"protection", "windows-dpapi-current-user"}, {"ciphertext", "ab"}, {"x", 1}})),
       "NODE_IDENTITY_INVALID", "Protected node identity schema is invalid"},
      {"an array", envelope(Json::Value(Json::arrayValue)), "NODE_IDENTITY_INVALID",
       "Protected node identity must be an object"},
      {"not sealed here",
       envelope(object({{"schema_version", 1},
                        {"protection", "windows-dpapi-current-user"},
                        {"ciphertext", std::string(80, 'a')}})),
       "ACCESS_DENIED", "Protected node identity does not belong to this host/user instance"},
      {"one byte too large",
       [this] {
         fs::create_directories(dir());
         // One byte above 262144. The content is blank and no JSON, so the size message also shows
         // that the size is judged before the text is parsed.
         write_file(file(), std::string(262145, ' '));
       },
       "NODE_IDENTITY_INVALID", "Protected node identity exceeds its size limit"},
      {"a link",
       [this] {
         fs::create_directories(dir());
         write_file(base / "elsewhere.json", "{}");
         // The target exists and can be read, so the refusal is not that of a missing file.
         fs::create_symlink(base / "elsewhere.json", file());
       },
       "NODE_IDENTITY_INVALID", "Protected node identity envelope is invalid"},
      {"another node id", sealed(with("node_id", "node-" + std::string(32, '0'))), "NODE_IDENTITY_CHANGED", changed},
      {"another host binding", sealed(with("host_binding", "x")), "NODE_IDENTITY_CHANGED", changed},
      {"schema 3", sealed(with("schema_version", 3)), "NODE_IDENTITY_CHANGED", changed},
      {"upper-case seed", sealed(record(std::string(64, 'A'))), "NODE_IDENTITY_CHANGED", changed},
      {"short seed", sealed(record(std::string(62, 'a'))), "NODE_IDENTITY_CHANGED", changed},
      {"extra member", sealed(extra), "NODE_IDENTITY_INVALID", "Protected node identity schema is invalid"},
      {"no seed", sealed(with("signing_seed", Json::Value())), "NODE_IDENTITY_INVALID",
       "Protected node identity schema is invalid"},
      {"sealed text not JSON",
       [this, host] {
         fs::create_directories(dir());
         const std::string associated = std::string(kNodeIdentityEntropy) + "\n" + host["node_id"].asString() + "\n" +
                                        host["host_binding"].asString();
         // Sealed with the right associated text so that opening succeeds and the unfinished JSON
         // inside is what fails.
         write_file(file(), encode(object({{"schema_version", 1},
                                           {"protection", "windows-dpapi-current-user"},
                                           {"ciphertext", hex_of(seal("{seed", associated))}})));
       },
       "NODE_IDENTITY_INVALID", "Protected node identity could not be decoded"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(dir(), ec);
    c.make();
    const std::string before = read_file(file());
    // Asking to create must not replace a file that cannot be used; it is refused in the same way
    // as a plain read.
    for (bool create : {false, true}) {
      const Error error = error_of([&] { node_public_identity(create); });
      EXPECT_EQ(error.code, c.code) << c.label;
      EXPECT_EQ(error.what(), c.message) << c.label;
    }
    EXPECT_EQ(read_file(file()), before) << c.label;
  }
}

TEST_F(NodeIdentity, AnEnvelopeOfExactlyTheLimitIsRead) {
  const Json::Value identity = node_public_identity(true);
  std::string text = read_file(file());
  // Pads the file to the limit with spaces ahead of its last byte, where JSON allows blanks. A
  // file of 400 bytes would get 261744 of them. With the case of 262145 bytes above, this fixes
  // both sides of the limit.
  text.insert(text.size() - 1, std::string(262144 - text.size(), ' '));
  ASSERT_EQ(text.size(), 262144u);
  write_file(file(), text);
  EXPECT_EQ(node_public_identity(false), identity);
}

TEST_F(NodeIdentity, AnotherKeyOrNodeRecordIsRefusedAndTheFileKept) {
  const Json::Value identity = node_public_identity(true);
  const std::string bytes = read_file(file());
  const fs::path key = base / "config" / "orvik" / "sealed.key";
  // Without the key the seal cannot be opened. Creation is requested on purpose: it must refuse
  // and not start a new identity over the old one.
  fs::rename(key, base / "sealed.key.saved");
  EXPECT_EQ(error_of([] { node_public_identity(true); }).what(),
            std::string("Protected node identity does not belong to this host/user instance"));
  EXPECT_EQ(read_file(file()), bytes);
  // The rename also replaces a key file that may have appeared meanwhile, so the original key is
  // back in use.
  fs::rename(base / "sealed.key.saved", key);
  EXPECT_EQ(node_public_identity(false), identity);

  // A new node record (another node id) changes the sealed associated text.
  fs::remove(user_folder() / "node.json");
  // The seal fails before the record's own node id can be compared, hence ACCESS_DENIED and not
  // NODE_IDENTITY_CHANGED.
  EXPECT_EQ(error_of([] { node_public_identity(false); }).code, "ACCESS_DENIED");
  EXPECT_EQ(read_file(file()), bytes);
}

TEST_F(NodeIdentity, LegacyRecordsUseTheirCertificate) {
  const fs::path work = base / "cert";
  fs::create_directories(work);
  // Makes a real self-signed Ed25519 certificate and the SHA-256 of its DER form; cut keeps the 64
  // hex digits and drops the file name column.
  ASSERT_EQ(run("cd " + work.string() +
                " && openssl req -x509 -newkey ed25519 -nodes -subj /CN=node -days 2 -keyout key.pem -out cert.pem"
                " >/dev/null 2>&1 && openssl x509 -in cert.pem -outform DER | sha256sum | cut -c1-64 > sum"),
            0);
  const std::string pem = read_file(work / "cert.pem");
  std::string sum = read_file(work / "sum");
  // Strips the line feed left by cut, which would spoil the comparison with the fingerprint.
  sum.erase(sum.find_last_not_of('\n') + 1);
  Json::Value legacy = record(std::string(64, '5'));
  // A version 1 record has two members more than version 2: the certificate and its private key.
  legacy["schema_version"] = 1;
  legacy["tls_certificate"] = pem;
  legacy["tls_private_key"] = read_file(work / "key.pem");
  plant(legacy);
  const Json::Value identity = node_public_identity(false);
  // Here the fingerprint is the hash of the certificate, not the labelled digest of the public key
  // used for version 2.
  EXPECT_EQ(identity["tls_fingerprint"], sum);
  EXPECT_EQ(identity["tls_certificate"], pem);

  // Two certificates in a row are refused although each is valid: the member must hold exactly
  // one.
  legacy["tls_certificate"] = pem + pem;
  plant(legacy);
  const std::string bytes = read_file(file());
  EXPECT_EQ(error_of([] { node_public_identity(false); }).what(), std::string("Stored node certificate is invalid"));
  legacy["tls_certificate"] = "not a certificate";
  plant(legacy);
  EXPECT_EQ(error_of([] { node_public_identity(false); }).what(), std::string("Stored node certificate is invalid"));
  // The certificate text is still bad at this point, yet the schema message appears, so the member
  // list is checked before the certificate is read.
  legacy.removeMember("tls_private_key");
  plant(legacy);
  EXPECT_EQ(error_of([] { node_public_identity(false); }).what(),
            std::string("Protected node identity schema is invalid"));
}

TEST_F(NodeIdentity, TwoFirstUsesAtOnceMakeOneIdentity) {
  // Sized before the threads start, so each thread writes its own slot and the vector is not moved
  // under them.
  std::vector<Json::Value> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = node_public_identity(true); });
  for (auto& thread : threads) thread.join();
  for (const Json::Value& one : seen) EXPECT_EQ(one, seen[0]);
  // Also compares with what is on disk, so the identity the threads agreed on is the one that was
  // kept.
  EXPECT_EQ(node_public_identity(false), seen[0]);
}

}  // namespace
}  // namespace orvik
