// Seeded random documents, mutated from valid ones, into the canonical
// writer, both validators, both verifiers, the network restore and the
// mapping fingerprint: nothing but orvik::Error may come out. A short run by
// default; ORVIK_IMAGE_FUZZ_SECONDS runs for that long instead (for a build
// with -DORVIK_SANITIZE=address), ORVIK_IMAGE_FUZZ_SEED picks the seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "frontend/image/canonical_json.h"
#include "frontend/image/network_section.h"
#include "frontend/image/official.h"
#include "frontend/image/package_manifest.h"
#include "frontend/image/testing/official_fixture.h"
#include "frontend/platform/error.h"

namespace {

using orvik_test::run_kit;

// Feeds damaged JSON to the package checks and fails if a std::exception other than orvik::Error
// comes out. The test builds valid seeds, then loops: the Mutator draws a target number, the
// matching seed is copied and changed one to three times, and exercise hands the copy to that
// target. The same number indexes both the seed table and the switch in exercise, so the two must
// stay in step. The random choices all come from the Mutator's one generator, so a failing run can
// be repeated from its seed only while the order of the draws is unchanged.
class Mutator {
 public:
  explicit Mutator(unsigned seed) : rng_(seed) {}

  // The result lies in 0 to n - 1. n must not be 0, because the remainder would be undefined.
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

  // Draws 7, 8 and 9 build containers and recurse with depth + 1. Past depth 3 only draws 0 to 6
  // remain, which are all scalars, so the recursion ends at depth 4 at the latest.
  Json::Value random_value(unsigned depth) {
    switch (pick(depth > 3 ? 7 : 10)) {
      case 0: return Json::Value();
      case 1: return Json::Value(pick(2) == 0);
      case 2: {
        // The bound given to pick is the length of the table, here and in the tables below, so the
        // two have to change together.
        static const Json::Int64 ints[] = {0, 1, -1, 7, 4096, 8388608, INT64_MIN, INT64_MAX};
        return Json::Value(ints[pick(8)]);
      }
      case 3: {
        // 17592186044416 equals kLogicalLimit and the next value is one past it;
        // 9223372036854775807 and 9223372036854775808 straddle kFileLimit in the same way.
        static const Json::UInt64 uints[] = {0, 1, 17592186044416ULL, 17592186044417ULL, 9223372036854775807ULL,
                                             9223372036854775808ULL, 18446744073709551615ULL};
        return Json::Value(uints[pick(7)]);
      }
      case 4: {
        // 1.0, -3.0 and 4.0 are whole numbers held as reals, while 1e20 and -9.3e18 fit no 64-bit
        // integer, so conversions have both kinds to cope with.
        static const double reals[] = {0.5, 1.0, -3.0, 1e20, 1.8446744073709552e19, -9.3e18, 4.0, 1e300};
        return Json::Value(reals[pick(8)]);
      }
      case 5: case 6: return Json::Value(random_text());
      case 7: {
        Json::Value a(Json::arrayValue);
        // One array in ten draws a length of up to 4999. Above 100 the elements are plain
        // counters, since recursing for each of them would multiply the size of the document.
        const unsigned n = pick(10) == 0 ? pick(5000) : pick(5);
        for (unsigned i = 0; i < n; ++i) a.append(n > 100 ? Json::Value(i) : random_value(depth + 1));
        return a;
      }
      case 8: {
        Json::Value o(Json::objectValue);
        const unsigned n = pick(6);
        for (unsigned i = 0; i < n; ++i) o[random_text()] = random_value(depth + 1);
        return o;
      }
      default: {
        // Wraps a value in up to 39 one-element arrays. The inner value can be such a nest again
        // at depths 1 to 3, so the wrapping can reach 4 x 39 = 156 levels.
        Json::Value nest = random_value(depth + 1);
        const unsigned levels = pick(40);
        for (unsigned i = 0; i < levels; ++i) {
          Json::Value wrap(Json::arrayValue);
          wrap.append(nest);
          nest = wrap;
        }
        return nest;
      }
    }
  }

  std::string random_text() {
    static const char* const words[] = {"", "disk", "cdrom", "nat", "shared-nat", "orvik-index/1", "orvik-package/1",
                                        "active", "app_orvik", "2026-01-01T00:00:00Z", "nic-a", "net-shared1",
                                        "test-key-1", "pub_00000000000000000000000000000001", "a b", "\xc3\xa9"};
    if (pick(4) != 0) return words[pick(16)];
    // One in twenty of these texts has 1048570 to 1048589 bytes, on both sides of 1 MiB (1048576);
    // the others have 0 to 79.
    std::string text(pick(20) == 0 ? 1048570 + pick(20) : pick(80), 'x');
    // About a third of the bytes are arbitrary, so a text may hold control characters, NUL or
    // invalid UTF-8.
    for (char& c : text) c = static_cast<char>(pick(3) == 0 ? rng_() : 'a' + pick(26));
    return text;
  }

  // One change somewhere inside `value`.
  void mutate(Json::Value& value, unsigned depth = 0) {
    // Three times in four a non-empty container is entered and the change falls inside it.
    // Otherwise, and for scalars, empty containers and depth 12, control reaches the last line and
    // this whole value is replaced; at depth 0 that can turn the document into a bare number.
    if ((value.isObject() || value.isArray()) && !value.empty() && pick(4) != 0 && depth < 12) {
      if (value.isObject()) {
        // The names are a copy, so `name` stays valid after removeMember has erased the member.
        const std::vector<std::string> names = value.getMemberNames();
        const std::string& name = names[pick(static_cast<unsigned>(names.size()))];
        switch (pick(8)) {
          case 0: value.removeMember(name); return;
          case 1: value[random_text()] = random_value(0); return;
          default: mutate(value[name], depth + 1); return;
        }
      }
      const Json::ArrayIndex index = pick(value.size());
      switch (pick(8)) {
        case 0: {
          Json::Value removed;
          value.removeIndex(index, &removed);
          return;
        }
        case 1: value.append(value[index]); return;
        default: mutate(value[index], depth + 1); return;
      }
    }
    value = random_value(0);
  }

 private:
  std::mt19937_64 rng_;
};

// The unchanged inputs. The loop copies from them and exercise takes them as const, so one run's
// mutations never reach the next.
struct Seeds {
  Json::Value extended, legacy, page, publication, manifest_of_publication, snapshot, mapping, networks;
  std::string extended_sha256;
  orvik::CloudIndexReference reference;
  std::vector<orvik::CloudOfficialTrustKey> keys;
};

void exercise(const Seeds& s, const Json::Value& document, unsigned which) {
  switch (which % 8) {
    case 0: orvik::cloud_canonical_json(document); break;
    case 1: orvik::cloud_validate_manifest(document, s.extended_sha256); break;
    // The digest is taken from the mutated document itself, so it agrees with the content and a
    // refusal has to come from another rule. Target 1 passes the seed's digest instead.
    case 2: orvik::cloud_validate_manifest(document, orvik::digest(orvik::cloud_canonical_json(document))); break;
    case 3: orvik::cloud_validate_index(document, s.reference); break;
    case 4: orvik::cloud_verify_official_publication(document, s.manifest_of_publication, s.keys); break;
    // 1767225700 in Unix seconds is 100 seconds after the seed's issued_at, inside its one-day
    // validity.
    case 5: orvik::cloud_verify_official_trust_snapshot(document, s.keys, 1767225700, true); break;
    case 6: orvik::cloud_network_restore(document, s.extended, s.mapping, s.networks); break;
    default:
      orvik::cloud_network_mapping_fingerprint(document);
      orvik::cloud_network_restore(Json::Value(), s.extended, document, s.networks);
      break;
  }
}

TEST(PackageFuzz, MutatedDocumentsFailOnlyWithOrvikErrors) {
  orvik_test::OfficialKeys keys;
  Seeds s;
  s.keys = keys.list();
  const Json::Value made = orvik::decode(run_kit({"manifest"}, R"({"capabilities":["network-intent-v2","nocloud-v1"],
      "interfaces":[{"source_nic_id":"nic-a","mode":"nat","nat_cidr":"10.0.2.0/24"},
                    {"source_nic_id":"nic-b","mode":"shared-nat","logical_network":"lan"}]})").out);
  s.extended = made["manifest"];
  // Manifest and digest come from the same kit run, as target 1 and the first check below need
  // them to match.
  s.extended_sha256 = made["sha256"].asString();
  s.legacy = orvik::decode(run_kit({"manifest"}, "{}").out)["manifest"];
  s.page = orvik::decode(R"({"format":"orvik-index/1","asset_id":"disk0","page":0,"ranges":[
      {"zero":false,"offset":0,"length":8388608,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
      {"zero":true,"offset":8388608,"length":16777216}]})");
  const std::string page_text = orvik::cloud_canonical_json(s.page);
  // The span is the sum of the two ranges: 8388608 + 16777216 = 25165824, which is also the whole
  // asset.
  s.reference = orvik::CloudIndexReference{"disk0", 0, orvik::digest(page_text), page_text.size(), 0, 25165824, 25165824};
  s.manifest_of_publication = s.legacy;
  Json::Value publication = orvik::decode(R"({"schema_version":1,"publication_id":"pub_0123456789abcdef0123456789abcdef",
      "version_id":"ver_fedcba9876543210fedcba9876543210","system_slug":"debian","version_label":"12",
      "guest_arch":"x86_64","publisher":"Taveron LLC","object_count":3,"stored_bytes":4096,
      "published_at":"2026-01-01T00:00:00Z","object_set_sha256":"0000000000000000000000000000000000000000000000000000000000000000",
      "metadata":{"display_name":"D","summary":"S","image_build":1,"initialization_kind":1,"license_name":1,
                  "license_url":1,"os_name":1,"os_version":1,"source_url":1,"support_url":1},
      "runtime_profile":{"capabilities":1,"cpu_count":1,"cpu_features":1,"cpu_model":1,"execution":1,
                         "firmware_type":1,"logical_bytes":1,"machine_type":1,"memory_mib":1},
      "revision":1,"state":"active","updated_at":"2026-01-01T00:00:00Z"})");
  // Set before signing, so the signed document already names the digest of the legacy manifest it
  // is verified with.
  publication["manifest_sha256"] = orvik::digest(orvik::cloud_canonical_json(s.legacy));
  s.publication = keys.sign("publication", publication);
  s.snapshot = keys.sign("trust", orvik::decode(R"({"schema_version":1,"app_id":"app_orvik","revision":2,
      "issued_at":"2026-01-01T00:00:00Z","expires_at":"2026-01-02T00:00:00Z",
      "revoked_publication_ids":[],"revoked_key_ids":["old"]})"));
  s.networks = orvik::decode(R"([{"network_id":"net-shared1","type":"shared-nat","revision":3,"ipv4":{"cidr":"192.168.50.0/24"}}])");
  // nic-b, net-shared1 and revision 3 repeat the values in the manifest request and in `networks`,
  // so the unmutated mapping refers to things that exist.
  s.mapping = orvik::decode(R"({"schema_version":2,"interfaces":[{"source_nic_id":"nic-b","target_mode":"shared-nat",
      "target_network_id":"net-shared1","target_network_revision":3}]})");
  Json::Value config = s.extended["machine"];
  // The seeds themselves pass where they should.
  EXPECT_NO_THROW(orvik::cloud_validate_manifest(s.extended, s.extended_sha256));
  EXPECT_NO_THROW(orvik::cloud_validate_index(s.page, s.reference));
  EXPECT_NO_THROW(orvik::cloud_verify_official_publication(s.publication, s.legacy, s.keys));
  EXPECT_NO_THROW(orvik::cloud_verify_official_trust_snapshot(s.snapshot, s.keys, 1767225700, true));

  const char* seconds_text = std::getenv("ORVIK_IMAGE_FUZZ_SECONDS");
  const char* seed_text = std::getenv("ORVIK_IMAGE_FUZZ_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 2026;
  const double seconds = seconds_text ? std::strtod(seconds_text, nullptr) : 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  Mutator mutator(seed);
  // Indexed by target number. Slot 6 is not read, because that target starts from `config`.
  const Json::Value* originals[] = {&s.extended, &s.extended, &s.extended, &s.page,
                                    &s.publication, &s.snapshot, &s.extended, &s.mapping};
  unsigned long runs = 0, refused = 0;
  // With a time limit the clock alone ends the loop; a text that does not parse counts as 0
  // seconds, so nothing runs and the final check fails on 0 > 0.
  for (unsigned long i = 0; seconds_text ? std::chrono::steady_clock::now() < end : i < 3000; ++i) {
    const unsigned which = mutator.pick(8);
    Json::Value document = which == 6 ? config : *originals[which];
    const unsigned changes = 1 + mutator.pick(3);
    for (unsigned c = 0; c < changes; ++c) mutator.mutate(document);
    // These fields are written after the mutations, so no mutation can disturb them. A document
    // that is no longer an object goes in as it is.
    if (which == 6 && document.isObject()) {
      // A destination configuration built from the package's machine.
      document["schema_version"] = 2;
      document["vm_id"] = "vm-0123456789abcdef0123456789abcdef";
    }
    try {
      exercise(s, document, which);
    } catch (const orvik::Error&) {
      ++refused;
    } catch (const std::exception& e) {
      // The failure is recorded and the loop goes on. The document is cut to 2000 bytes because a
      // single text in it can exceed 1 MiB.
      ADD_FAILURE() << "seed " << seed << " run " << i << " target " << which << ": " << e.what() << "\n"
                    << orvik::encode(document).substr(0, 2000);
    }
    ++runs;
  }
  // Guards against a run that proves nothing because hardly any document was refused: of 3000
  // runs, at least 751 must be.
  EXPECT_GT(refused, runs / 4);
  std::printf("%lu documents, %lu refused\n", runs, refused);
}

}  // namespace
