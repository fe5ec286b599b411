// Random descriptors, manifests and index pages, derived from a real export,
// into the content validation with an in-memory reader: every refusal must
// be an orvik::Error. ORVIK_IMAGE_FUZZ_ROUNDS sets the number of rounds
// (default 3000), ORVIK_IMAGE_FUZZ_SEED the first seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/test_support.h"
#include "frontend/image/local/local_image.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

namespace fs = std::filesystem;

using orvik_test::read_file;

// One random change somewhere inside `value`.
void mutate(Json::Value& value, std::mt19937_64& random) {
  // An n of 0 is treated as 1, so the modulo cannot divide by zero.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % (n ? n : 1)); };
  // A non-empty container is entered three times in four; otherwise it falls through and is
  // replaced whole, like a scalar or an empty container.
  if ((value.isObject() || value.isArray()) && !value.empty() && random() % 4 != 0) {
    if (value.isObject()) {
      const Json::Value::Members names = value.getMemberNames();
      const std::string& name = names[pick(names.size())];
      // One draw in six removes the member, one copies it under x0, x1 or x2 as an unknown or
      // overwritten field, and four go a level deeper.
      switch (random() % 6) {
        case 0:
          value.removeMember(name);
          return;
        case 1:
          value["x" + std::to_string(random() % 3)] = value[name];
          return;
        default:
          mutate(value[name], random);
          return;
      }
    }
    const Json::ArrayIndex i = static_cast<Json::ArrayIndex>(pick(value.size()));
    switch (random() % 6) {
      case 0:
        value.append(value[i]);
        return;
      case 1: {
        Json::Value removed;
        // Removal shifts the later elements down, so the array stays dense.
        value.removeIndex(i, &removed);
        return;
      }
      default:
        mutate(value[i], random);
        return;
    }
  }
  // Edge values for whatever check reads the field: wrong types, both 64-bit maxima, 8388609 as
  // one more than 8 MiB, and 64 letters with the shape of a SHA-256 digest.
  static const Json::Value replacements[] = {Json::Value(),
                                             Json::Value(0),
                                             Json::Value(-1),
                                             Json::Value(1.5),
                                             Json::Value(Json::UInt64(18446744073709551615ull)),
                                             Json::Value(Json::Int64(9223372036854775807LL)),
                                             Json::Value(8388609),
                                             Json::Value(104),
                                             Json::Value(true),
                                             Json::Value(""),
                                             Json::Value("qcow2"),
                                             Json::Value(std::string(64, 'a')),
                                             Json::Value(Json::objectValue),
                                             Json::Value(Json::arrayValue)};
  // Half of the unsigned numbers move by -1, 0 or +1 to probe off-by-one checks. The arithmetic is
  // unsigned, so 0 minus 1 becomes 18446744073709551615.
  if (value.isUInt64() && random() % 2) {
    value = Json::UInt64(value.asUInt64() + (random() % 3) - 1);
    return;
  }
  value = replacements[pick(std::size(replacements))];
}

class Fuzz : public orvik_test::CommandSession {};

TEST_F(Fuzz, ValidationRefusesOnlyWithItsOwnErrors) {
  data({"create", "vm1", "--preset", "dos", "--disk-mib", "16", "--request-id", "create-vm1"});
  const fs::path image = home_ / "img";
  data({"image", "export", "vm1", "--output", image.string(), "--request-id", "exp"});
  // The export is made once; each round works on copies of base and objects, so mutations never
  // add up across rounds.
  const Json::Value base = orvik::decode(read_file(image / "image.json"));
  std::map<std::string, std::string> objects;
  for (const Json::Value& o : base["objects"]) {
    const std::string d = o["digest"].asString();
    objects[d] = read_file(image / "objects" / d.substr(0, 2) / d);
  }
  const char* rounds_text = std::getenv("ORVIK_IMAGE_FUZZ_ROUNDS");
  const char* seed_text = std::getenv("ORVIK_IMAGE_FUZZ_SEED");
  const long rounds = rounds_text ? std::atol(rounds_text) : 3000;
  const std::uint64_t first = seed_text ? std::strtoull(seed_text, nullptr, 10) : 1;
  std::map<std::string, int> outcomes;
  for (long round = 0; round < rounds; ++round) {
    // Each round has its own generator, so a reported seed can be replayed alone. With a first
    // seed of 1, round 41 uses seed 42; passing 42 as the first seed with one round repeats it.
    const std::uint64_t seed = first + static_cast<std::uint64_t>(round);
    std::mt19937_64 random(seed);
    Json::Value descriptor = base;
    std::map<std::string, std::string> held = objects;
    // Change the descriptor, or one JSON object (the manifest or a page),
    // re-declaring the changed object so that validation reaches its content.
    const int target = static_cast<int>(random() % 3);
    // A changed descriptor meets unchanged objects here, while the other two targets keep the
    // declarations consistent with the changed object.
    if (target == 0) {
      mutate(descriptor, random);
    } else {
      std::vector<std::string> json_objects;
      for (const auto& [d, bytes] : held) {
        // The first byte is a cheap filter; binary data that happens to start with a brace is
        // dropped when decode throws.
        if (bytes.empty() || bytes[0] != '{') continue;
        try {
          orvik::decode(bytes);
          json_objects.push_back(d);
        } catch (const orvik::Error&) {
        }
      }
      // Target 2 may also pick the manifest. The map is sorted by digest, so the choice depends on
      // the seed and the export alone.
      const std::string victim = target == 1 ? base["manifest_sha256"].asString()
                                             : json_objects[random() % json_objects.size()];
      Json::Value document = orvik::decode(held[victim]);
      for (int i = 0, n = 1 + static_cast<int>(random() % 3); i < n; ++i) mutate(document, random);
      const std::string text = orvik::encode(document);
      const std::string digest = orvik::digest(text);
      // Erasing comes before inserting because the mutations may leave the text as it was; with
      // the same digest, the opposite order would drop the object.
      held.erase(victim);
      held[digest] = text;
      for (Json::Value& o : descriptor["objects"]) {
        if (o["digest"].asString() == victim) {
          o["digest"] = digest;
          o["size"] = Json::UInt64(text.size());
        }
      }
      // The manifest is named twice, in the object list and here, and both must follow its new
      // digest.
      if (descriptor["manifest_sha256"].asString() == victim) descriptor["manifest_sha256"] = digest;
    }
    auto reader = [&](const std::string& digest, std::uint64_t size) {
      const auto it = held.find(digest);
      // A missing object or a wrong size is reported as an orvik::Error, so it counts as an
      // ordinary refusal.
      if (it == held.end() || it->second.size() != size) throw orvik::Error("PACKAGE_INVALID", "Object not held");
      return it->second;
    };
    try {
      orvik::local_image_validate_content(descriptor, reader);
      ++outcomes["accepted"];
    } catch (const orvik::Error& e) {
      ++outcomes[e.code];
    } catch (const std::exception& e) {
      // An exception of another type, such as one jsoncpp throws for a bad conversion, fails the
      // test but lets the remaining rounds run.
      ADD_FAILURE() << "seed " << seed << ": " << e.what();
    }
  }
  // Guards against a run that proves nothing: at least one mutation must have been refused as an
  // invalid package.
  EXPECT_GT(outcomes["PACKAGE_INVALID"], 0);
  for (const auto& [code, count] : outcomes) std::cout << code << " " << count << "\n";
}

}  // namespace
