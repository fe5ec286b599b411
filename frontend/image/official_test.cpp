// Official publications: the Ed25519 check against RFC 8032 and openssl,
// signing bytes shared with the kit and openssl, and every refusal.
#include <gtest/gtest.h>

#include <functional>

#include "frontend/image/canonical_json.h"
#include "frontend/image/official.h"
#include "frontend/image/testing/official_fixture.h"
#include "frontend/platform/error.h"

namespace {

using orvik_test::OfficialKeys;
using orvik_test::outcome;
using orvik_test::run_kit;
using orvik_test::run_tool;

using orvik_test::from_hex;

// The string must hold at least N bytes: the copy takes the first N without a check and would read
// past the end of a shorter one. Extra bytes are ignored.
template <std::size_t N>
std::array<unsigned char, N> array_of(const std::string& bytes) {
  std::array<unsigned char, N> out{};
  std::copy(bytes.begin(), bytes.begin() + N, out.begin());
  return out;
}

// For each vector ed25519_check must accept the published values and refuse them once signature,
// key or message changes. openssl then rebuilds the key pair from the seed alone, which ties the
// table's seed, public key and signature together without using the code under test.
TEST(OfficialSignatures, Rfc8032VectorsAgreeWithOpenssl) {
  struct Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  OfficialKeys scratch;
  for (const Vector& v : vectors) {
    const auto key = array_of<32>(from_hex(v.public_key));
    const auto signature = array_of<64>(from_hex(v.signature));
    const std::string message = from_hex(v.message);
    EXPECT_TRUE(orvik::official::ed25519_check(signature, key, message)) << v.public_key;
    // Bit 0 is the lowest bit of byte 0, bit 77 is mask 0x20 in byte 9 (77 = 9 * 8 + 5), and bit
    // 511 is the top bit of byte 63. The first two fall in the signature's R half, the last in its
    // S half, so a change in either half must be noticed.
    for (int bit : {0, 77, 511}) {
      auto flipped = signature;
      flipped[static_cast<std::size_t>(bit / 8)] ^= static_cast<unsigned char>(1u << (bit % 8));
      EXPECT_FALSE(orvik::official::ed25519_check(flipped, key, message)) << "bit " << bit;
    }
    auto other_key = key;
    other_key[3] ^= 0x10;
    EXPECT_FALSE(orvik::official::ed25519_check(signature, other_key, message));
    EXPECT_FALSE(orvik::official::ed25519_check(signature, key, message + "x"));

    // openssl derives the same public key and signature from the seed.
    const std::string der = from_hex("302e020100300506032b657004220420" + std::string(v.seed));
    orvik_test::write_bytes(scratch.file("seed.der"), der);
    orvik_test::write_bytes(scratch.file("message"), message);
    // ASSERT ends the whole test here, since both later openssl calls read seed.pem.
    ASSERT_EQ(run_tool({"openssl", "pkey", "-inform", "DER", "-in", scratch.file("seed.der").string(), "-out",
                        scratch.file("seed.pem").string()})
                  .status,
              0);
    // (openssl 3.0 cannot sign an empty input with -rawin: the first
    // vector's signature is checked by us alone.)
    if (!message.empty()) {
      const auto sign = run_tool({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", scratch.file("seed.pem").string(),
                                  "-in", scratch.file("message").string(), "-out", scratch.file("sig").string()});
      ASSERT_EQ(sign.status, 0) << sign.err;
      // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, so
      // openssl's output can be compared directly instead of only being verified.
      EXPECT_EQ(orvik_test::read_bytes(scratch.file("sig")), from_hex(v.signature));
    }
    run_tool({"openssl", "pkey", "-in", scratch.file("seed.pem").string(), "-pubout", "-outform", "DER", "-out",
              scratch.file("pub.der").string()});
    // An Ed25519 public key in DER is 44 bytes: a 12-byte header, then the 32 raw key bytes that
    // the table lists.
    EXPECT_EQ(orvik_test::read_bytes(scratch.file("pub.der")).substr(12), from_hex(v.public_key));
  }
}

// A valid manifest (kit-made) and a publication record that names it.
struct Publication {
  Json::Value manifest;
  // Has the 14 record members plus revision, state and updated_at, 17 in all; key_id and signature
  // are still to be added by signing.
  Json::Value unsigned_publication;
};

Publication publication() {
  Publication p;
  const orvik_test::ToolResult made = run_kit({"manifest"}, "{}");
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and can't be used in
  // a function that returns one. A failed kit run is thus recorded, but the code goes on to decode
  // its output.
  EXPECT_EQ(made.status, 0) << made.err;
  const Json::Value result = orvik::decode(made.out);
  p.manifest = result["manifest"];
  // The null source_url and support_url are accepted because exact looks at member names and not
  // at values. Likewise published_at has a fraction of a second and updated_at has none, and the
  // timestamp check takes both. object_set_sha256 is overwritten below.
  p.unsigned_publication = orvik::decode(R"({
    "schema_version": 1, "publication_id": "pub_0123456789abcdef0123456789abcdef",
    "version_id": "ver_fedcba9876543210fedcba9876543210", "system_slug": "debian", "version_label": "12.8",
    "guest_arch": "x86_64", "publisher": "Taveron LLC", "object_set_sha256": "", "object_count": 3,
    "stored_bytes": 4096, "published_at": "2026-01-01T00:00:00.123Z",
    "metadata": {"display_name": "Debian 12", "summary": "A small Debian", "image_build": "b1",
                 "initialization_kind": "none", "license_name": "GPL", "license_url": "https://example.invalid/l",
                 "os_name": "Debian", "os_version": "12", "source_url": null, "support_url": null},
    "runtime_profile": {"capabilities": [], "cpu_count": 2, "cpu_features": [], "cpu_model": "max",
                        "execution": "software", "firmware_type": "bios", "logical_bytes": 1,
                        "machine_type": "pc-i440fx-11.1", "memory_mib": 2048},
    "revision": 1, "state": "active", "updated_at": "2026-01-02T00:00:00Z"})");
  p.unsigned_publication["manifest_sha256"] = result["sha256"];
  p.unsigned_publication["object_set_sha256"] = orvik::digest("objects");
  return p;
}

// Works on a copy and serves unsigned and signed publications alike, since removeMember does
// nothing for a name that is absent. From the 17 members of unsigned_publication it removes
// revision, state and updated_at and leaves the 14 signed ones.
Json::Value record_of(const Json::Value& publication) {
  Json::Value record = publication;
  for (const char* extra : {"key_id", "revision", "signature", "state", "updated_at", "state_reason"}) {
    record.removeMember(extra);
  }
  return record;
}

// This code, the kit and openssl must agree on the same bytes. The bytes are compared first,
// because the signature steps only mean something once they match; then openssl signs and this
// code verifies, and the kit signs and openssl verifies. The trust snapshot repeats both
// directions.
TEST(OfficialSignatures, OpensslAndTheKitShareTheSigningBytes) {
  OfficialKeys keys;
  const Publication p = publication();
  const std::string ours = orvik::cloud_official_publication_signing_bytes(record_of(p.unsigned_publication));
  // The kit gets the whole publication while our function gets the bare record, so equal output
  // also shows that the kit leaves revision, state and updated_at out of what is signed.
  const auto kit_bytes = run_kit({"signing-bytes", "publication"}, orvik::encode(p.unsigned_publication));
  ASSERT_EQ(kit_bytes.status, 0) << kit_bytes.err;
  EXPECT_EQ(ours, kit_bytes.out);
  EXPECT_EQ(ours.rfind("orvik-official-publication-v1\n{", 0), 0u);

  // openssl signs the bytes; the publication verifies.
  orvik_test::write_bytes(keys.file("bytes"), ours);
  ASSERT_EQ(run_tool({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", keys.pem(), "-in", keys.file("bytes").string(),
                      "-out", keys.file("sig").string()})
                .status,
            0);
  Json::Value signed_publication = p.unsigned_publication;
  // These two members complete the 19 that verification requires. key_id must equal the id in
  // keys.list(), or the lookup fails before the signature is looked at.
  signed_publication["key_id"] = keys.key_id();
  signed_publication["signature"] = orvik_test::base64url(orvik_test::read_bytes(keys.file("sig")));
  const Json::Value record = orvik::cloud_verify_official_publication(signed_publication, p.manifest, keys.list());
  EXPECT_EQ(record, record_of(p.unsigned_publication));
  EXPECT_EQ(record.size(), 14u);

  // The kit signs; openssl accepts its signature over our bytes.
  const Json::Value kit_signed = keys.sign("publication", p.unsigned_publication);
  // base64url_decode returns a temporary array, which lives to the end of the full expression,
  // long enough for the string to copy it. The length 64 is given because a signature may contain
  // zero bytes.
  orvik_test::write_bytes(keys.file("kit.sig"),
                          std::string(reinterpret_cast<const char*>(
                                          orvik::official::base64url_decode(kit_signed["signature"].asString()).data()),
                                      64));
  const auto verify = run_tool({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", keys.pub_pem(),
                                "-sigfile", keys.file("kit.sig").string(), "-in", keys.file("bytes").string()});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // The same for a trust snapshot.
  const Json::Value snapshot = orvik::decode(R"({"schema_version":1,"app_id":"app_orvik","revision":3,
      "issued_at":"2026-01-01T00:00:00Z","expires_at":"2026-01-02T00:00:00Z",
      "revoked_publication_ids":[],"revoked_key_ids":["old-key"]})");
  const std::string trust_bytes = orvik::cloud_official_trust_signing_bytes(snapshot);
  EXPECT_EQ(trust_bytes, run_kit({"signing-bytes", "trust"}, orvik::encode(snapshot)).out);
  orvik_test::write_bytes(keys.file("trust"), trust_bytes);
  ASSERT_EQ(run_tool({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", keys.pem(), "-in", keys.file("trust").string(),
                      "-out", keys.file("trust.sig").string()})
                .status,
            0);
  Json::Value signed_snapshot = snapshot;
  signed_snapshot["key_id"] = keys.key_id();
  signed_snapshot["signature"] = orvik_test::base64url(orvik_test::read_bytes(keys.file("trust.sig")));
  // With time_checks false, now may be 0 and the snapshot's fixed dates can't make the test
  // expire.
  EXPECT_EQ(orvik::cloud_verify_official_trust_snapshot(signed_snapshot, keys.list(), 0, false), snapshot);
  const Json::Value kit_trust = keys.sign("trust", snapshot);
  orvik_test::write_bytes(keys.file("kit-trust.sig"),
                          std::string(reinterpret_cast<const char*>(
                                          orvik::official::base64url_decode(kit_trust["signature"].asString()).data()),
                                      64));
  EXPECT_EQ(run_tool({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", keys.pub_pem(), "-sigfile",
                      keys.file("kit-trust.sig").string(), "-in", keys.file("trust").string()})
                .status,
            0);
}

TEST(OfficialSignatures, EmbeddedKeyIsTheBuildsKey) {
  const auto& keys = orvik::cloud_product_official_trust_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key_id, "orvik-official-2026-01");
  EXPECT_EQ(&keys, &orvik::cloud_official_embedded_keys);
  // GTEST_SKIP returns from the test, so the checks above still count and only the signing part
  // below is left out.
  if (std::string(ORVIK_OFFICIAL_TEST_KEY).empty()) GTEST_SKIP() << "a release key is built in: no private half here";
  // The id has to repeat the embedded one, because verification picks the key by key_id before it
  // checks anything with it.
  OfficialKeys build_key(ORVIK_OFFICIAL_TEST_KEY, "orvik-official-2026-01");
  EXPECT_EQ(build_key.public_key, keys[0].public_key);
  const Publication p = publication();
  const Json::Value signed_publication = build_key.sign("publication", p.unsigned_publication);
  EXPECT_EQ(outcome([&] { orvik::cloud_verify_official_publication(signed_publication, p.manifest, keys); }), "");
}

// Runs a table of changed publications through verification and compares the exact code and
// message, so the order of the checks is tested too. Direct calls after the table cover the record
// labels, which verification can't reach because it builds the record itself, and changes to the
// manifest.
TEST(OfficialSignatures, PublicationRulesAndTheirErrors) {
  OfficialKeys keys;
  const Publication p = publication();
  using Mutation = std::function<void(Json::Value&)>;
  // The moment of the change decides which check answers. Changed before signing, a member still
  // fits its signature, so its own rule must refuse it; changed after, a signed member that keeps
  // a valid form is caught by the signature, as with os_name.
  struct Case {
    Mutation before_signing;  // applied to the unsigned publication, then the kit signs
    Mutation after_signing;   // applied to the signed publication
    const char* expected;     // "CODE message", "" when it verifies
  };
  // Captures by value, because the returned function outlives this call and its parameters.
  auto set = [](const char* name, Json::Value value) { return [=](Json::Value& v) { v[name] = value; }; };
  auto meta = [](const char* name, Json::Value value) { return [=](Json::Value& v) { v["metadata"][name] = value; }; };
  const Mutation none = [](Json::Value&) {};
  // One message covers the value rules of the record. version_label "latest" and "ver_1" are
  // refused but "Ver_1" passes, as the prefix test minds case. A schema_version of 1.0 is refused
  // while stored_bytes of 2.0 is accepted, because integer_equals and positive treat integral
  // reals differently.
  const char* record_invalid = "CLOUD_PROTOCOL_ERROR Official publication record is invalid";
  // State is tested right after the member names, so the withdrawn case with metadata 5 and
  // signature "x" still gives this error and not one for those members.
  const char* not_active = "OFFICIAL_VERSION_UNAVAILABLE Official publication is not active";
  // 85 'A's followed by 'B' have the right length and alphabet but leave a 1 in the four spare
  // bits. 86 'A's decode properly to 64 zero bytes and therefore reach the signature check, which
  // refuses them with its own message.
  const char* encoding = "OFFICIAL_SIGNATURE_INVALID Official signature encoding is invalid";
  // Fails the key id pattern, whereas "other-key:2" fits it and gets as far as the key lookup, so
  // the two cases give different errors.
  const std::string long_key(129, 'k');
  // The first case must stay unchanged before signing: its signed form is used again after the
  // loop as the valid publication. In the last case the false digest is itself signed, so the
  // signature holds and only the comparison with the manifest can refuse it.
  const std::vector<Case> cases = {
      {none, none, ""},
      {none, [](Json::Value& v) { v.removeMember("state_reason"); }, ""},
      {none, set("state_reason", std::string(2000, 'r')), ""},
      {none, set("state_reason", ""), ""},
      {none, set("revision", 7), ""},
      {none, set("updated_at", "2027-05-05T05:05:05.5Z"), ""},
      {none, [](Json::Value& v) { v = Json::Value(3); }, "CLOUD_PROTOCOL_ERROR Official publication must be an object"},
      {none, set("extra", 1), "CLOUD_PROTOCOL_ERROR Official publication fields do not match official protocol v1"},
      {none, [](Json::Value& v) { v.removeMember("updated_at"); },
       "CLOUD_PROTOCOL_ERROR Official publication fields do not match official protocol v1"},
      {none, set("state", "withdrawn"), not_active},
      {none, set("state", 1), not_active},
      {none, [](Json::Value& v) { v["state"] = "withdrawn"; v["metadata"] = 5; v["signature"] = "x"; }, not_active},
      {none, set("revision", 0), "CLOUD_PROTOCOL_ERROR Official publication state is invalid"},
      {none, set("revision", 1.5), "CLOUD_PROTOCOL_ERROR Official publication state is invalid"},
      {none, set("updated_at", "yesterday"), "CLOUD_PROTOCOL_ERROR Official publication state is invalid"},
      {none, set("updated_at", orvik::array({1})), "CLOUD_PROTOCOL_ERROR Official publication state is invalid"},
      {none, set("state_reason", std::string(2001, 'r')), "CLOUD_PROTOCOL_ERROR Official publication state reason is invalid"},
      {none, set("state_reason", 5), "CLOUD_PROTOCOL_ERROR Official publication state reason is invalid"},
      {none, set("metadata", 5), "CLOUD_PROTOCOL_ERROR Official metadata must be an object"},
      {none, [](Json::Value& v) { v["metadata"].removeMember("support_url"); },
       "CLOUD_PROTOCOL_ERROR Official metadata fields do not match official protocol v1"},
      {none, set("runtime_profile", orvik::array({})), "CLOUD_PROTOCOL_ERROR Official runtime profile must be an object"},
      {none, [](Json::Value& v) { v["runtime_profile"]["gpu"] = 1; },
       "CLOUD_PROTOCOL_ERROR Official runtime profile fields do not match official protocol v1"},
      {none, meta("os_name", "Other"), "OFFICIAL_SIGNATURE_INVALID Official publication signature is invalid"},
      {none, [](Json::Value& v) { v["runtime_profile"]["memory_mib"] = 4096; },
       "OFFICIAL_SIGNATURE_INVALID Official publication signature is invalid"},
      {set("version_label", "latest"), none, record_invalid},
      {set("version_label", "ver_1"), none, record_invalid},
      {set("version_label", ""), none, record_invalid},
      {set("version_label", orvik::array({1})), none, record_invalid},
      {set("version_label", "Ver_1"), none, ""},
      {set("version_label", "stable"), none, ""},
      {set("version_label", 7), none, ""},
      {set("system_slug", 7), none, ""},
      {set("schema_version", 1.0), none, record_invalid},
      {set("schema_version", 2), none, record_invalid},
      {set("publication_id", "pub_0123456789ABCDEF0123456789abcdef"), none, record_invalid},
      {meta("display_name", std::string(512, 'd')), none, ""},
      {meta("display_name", std::string(513, 'd')), none, record_invalid},
      {meta("summary", "tab\there"), none, record_invalid},
      {meta("summary", "del\x7f"), none, record_invalid},
      {meta("summary", "caf\xc3\xa9 \xe2\x82\xac"), none, ""},
      {meta("display_name", ""), none, record_invalid},
      {set("publisher", "Taveron LLC "), none, record_invalid},
      {set("guest_arch", "arm64"), none, record_invalid},
      {set("object_count", 0), none, record_invalid},
      {set("object_count", -1), none, record_invalid},
      {set("object_count", 1.5), none, record_invalid},
      {set("object_count", "3"), none, record_invalid},
      {set("object_count", 1), none, ""},
      {set("stored_bytes", 2.0), none, ""},
      {set("published_at", "2026-01-01"), none, record_invalid},
      {none, set("signature", std::string(86, 'A') + "=="), encoding},
      {none, set("signature", std::string(85, 'A') + "+"), encoding},
      {none, set("signature", std::string(85, 'A') + "/"), encoding},
      {none, set("signature", std::string(85, 'A') + "B"), encoding},
      {none, set("signature", std::string(84, 'A')), encoding},
      {none, set("signature", 5), encoding},
      {none, set("signature", orvik::array({1})), encoding},
      {none, set("signature", std::string(85, 'A') + "A"),
       "OFFICIAL_SIGNATURE_INVALID Official publication signature is invalid"},
      {none, set("key_id", long_key), "CLOUD_PROTOCOL_ERROR Official publication key identity is invalid"},
      {none, set("key_id", orvik::array({1})), "CLOUD_PROTOCOL_ERROR Official publication key identity is invalid"},
      {none, set("key_id", "other-key:2"),
       "OFFICIAL_TRUST_UNAVAILABLE This orvik build does not trust the official publication key"},
      {set("manifest_sha256", orvik::digest("another")), none,
       "OFFICIAL_SIGNATURE_INVALID Official manifest does not match the signed publication"},
  };
  std::vector<Json::Value> to_sign;
  for (const Case& c : cases) {
    Json::Value v = p.unsigned_publication;
    c.before_signing(v);
    to_sign.push_back(v);
  }
  const std::vector<Json::Value> signed_ones = keys.sign_all("publication", to_sign);
  // Fatal, since the loop indexes signed_ones by case number and would run past the end of a
  // shorter result.
  ASSERT_EQ(signed_ones.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json::Value v = signed_ones[i];
    cases[i].after_signing(v);
    EXPECT_EQ(outcome([&] { orvik::cloud_verify_official_publication(v, p.manifest, keys.list()); }), cases[i].expected)
        << "case " << i;
  }
  // The record labels, reached through the signing bytes.
  EXPECT_EQ(outcome([] { orvik::cloud_official_publication_signing_bytes(Json::Value(3)); }),
            "CLOUD_PROTOCOL_ERROR Official publication record must be an object");
  // The publication still carries revision, state and updated_at, which the closed set of 14 names
  // refuses; callers have to reduce it to the record first.
  EXPECT_EQ(outcome([&] { orvik::cloud_official_publication_signing_bytes(p.unsigned_publication); }),
            "CLOUD_PROTOCOL_ERROR Official publication record fields do not match official protocol v1");
  // A manifest with its members in another order is the same manifest; one
  // changed value is not.
  const Json::Value signed_publication = signed_ones[0];
  const Json::Value reordered = orvik::decode(orvik::encode(p.manifest));
  EXPECT_EQ(outcome([&] { orvik::cloud_verify_official_publication(signed_publication, reordered, keys.list()); }), "");
  Json::Value changed = p.manifest;
  changed["machine"]["memory_mib"] = 4096;
  // The publication itself is untouched and its signature still verifies, so the refusal comes
  // from the digest of the changed manifest.
  EXPECT_EQ(outcome([&] { orvik::cloud_verify_official_publication(signed_publication, changed, keys.list()); }),
            "OFFICIAL_SIGNATURE_INVALID Official manifest does not match the signed publication");
  // The signing bytes ignore the unsigned members and their order.
  Json::Value moved = p.unsigned_publication;
  moved["revision"] = 9;
  moved["state_reason"] = "why";
  // record_of strips revision and state_reason first, so both calls get the same 14 members;
  // passing moved whole would be refused for its extra names.
  EXPECT_EQ(orvik::cloud_official_publication_signing_bytes(record_of(moved)),
            orvik::cloud_official_publication_signing_bytes(record_of(p.unsigned_publication)));
}

}  // namespace
