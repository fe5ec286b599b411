// The image package format's costs: canonical text, manifest and index page
// validation, Ed25519 verification.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <memory>

#include "frontend/image/canonical_json.h"
#include "frontend/image/cloud_patterns.h"
#include "frontend/image/official.h"
#include "frontend/image/package_manifest.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

// A valid manifest with 64 assets (11 disks on devices, 53 firmware-state
// assets) and as many index references as its canonical text can hold.
Json::Value largest_manifest() {
  // The assets and devices arrays start empty and are filled below. The fixed fields count towards
  // the text limit, so a longer template leaves room for fewer index references.
  Json::Value m = orvik::decode(R"({"format":"orvik-package/1",
    "requirements":{"guest_arch":"x86_64","execution":"software","capabilities":["package-index-v1"],
                    "cpu_features":["long-mode","nx","pae","sse2"]},
    "assets":[],
    "machine":{"type":"pc-i440fx-11.1","cpu":{"model":"max","count":2},"memory_mib":2048,"boot_order":"cd",
               "display":"std","input":"usb-tablet","network":{"mode":"nat","model":"e1000"},"audio":"hda",
               "serial":false,"devices":[]},
    "firmware":{"type":"bios","resource_id":"seabios-1.16.2",
                "sha256":"0000000000000000000000000000000000000000000000000000000000000000"},
    "capture":{"consistency":"powered-off","product_version":"1.1.1","source_backend":"yavo","source_guest_type":"linux"},
    "initialization":{"kind":"none"}})");
  // Disks alternate between the buses and i / 2 numbers the slots, so no two share a bus and slot:
  // disk 5 gets virtio slot 2, disk 10 gets ide slot 5.
  const char* buses[] = {"ide", "virtio"};
  for (int i = 0; i < 64; ++i) {
    const std::string id = "asset" + std::to_string(i);
    const bool disk = i < 11;
    // Both byte counts are placeholders until the pages have been handed out in the trial loop.
    m["assets"].append(orvik::object({{"id", id},
                                      {"kind", disk ? "disk" : "firmware-state"},
                                      {"format", "raw"},
                                      {"logical_bytes", 0},
                                      {"file_bytes", 0},
                                      {"readonly", false},
                                      {"encoding", "identity"},
                                      {"index_pages", Json::Value(Json::arrayValue)}}));
    if (disk) {
      m["machine"]["devices"].append(
          orvik::object({{"id", "d" + std::to_string(i)}, {"kind", "disk"}, {"bus", buses[i % 2]}, {"slot", i / 2}, {"asset_id", id}}));
    }
  }
  // One-byte pages, round-robin over the assets, until the text is full.
  const std::size_t per_reference = 130;
  // A first estimate from the text without references. If base were 12,000, count would be
  // (1048576 - 12000) / 130 = 7973. The search below only steps down, so a per_reference that is
  // too large would leave room unused.
  const std::size_t base = orvik::cloud_canonical_json(m).size();
  std::size_t count = (1048576 - base) / per_reference;
  for (;;) {
    // Each trial starts from a fresh copy, otherwise the references of a rejected trial would stay
    // in the document.
    Json::Value trial = m;
    for (std::size_t r = 0; r < count; ++r) {
      Json::Value& asset = trial["assets"][static_cast<Json::ArrayIndex>(r % 64)];
      // Pages are one byte long, so the number of pages an asset already has is also the offset of
      // its next one. Reference 130 goes to asset 2 (130 % 64) after references 2 and 66, at
      // offset 2.
      const std::uint64_t position = asset["index_pages"].size();
      asset["index_pages"].append(orvik::object({{"sha256", orvik::digest(std::to_string(r))},
                                                 {"object_bytes", 100},
                                                 {"file_offset", Json::UInt64(position)},
                                                 {"file_bytes", 1}}));
    }
    // Set before the text is measured, because the digits of these sizes count too. With one-byte
    // pages the page count is the byte count: 8000 references would give each of the 64 assets 125
    // bytes.
    for (Json::Value& asset : trial["assets"]) {
      asset["logical_bytes"] = asset["index_pages"].size();
      asset["file_bytes"] = asset["index_pages"].size();
    }
    try {
      // Called only to learn whether the text is accepted; the result is dropped. Any orvik::Error
      // is taken as "too long", so the template itself must be valid canonical input or the search
      // cannot end properly.
      orvik::cloud_canonical_json(trial);
      return trial;
    } catch (const orvik::Error&) {
      // Steps of ten save trials, at the price of ending up to nine references below the most that
      // fit.
      count -= 10;
    }
  }
}

// Built once, on the first call. The benchmarks call it before their loops, so the search for the
// largest document is not timed, and they share one read-only value.
const Json::Value& manifest() {
  static const Json::Value value = largest_manifest();
  return value;
}

void BM_CanonicalText(benchmark::State& state) {
  const Json::Value& m = manifest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = orvik::cloud_canonical_json(m);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CanonicalText)->Unit(benchmark::kMillisecond);

// The same document through orvik::encode, as a baseline for BM_CanonicalText.
void BM_EncodeSameValue(benchmark::State& state) {
  const Json::Value& m = manifest();
  for (auto _ : state) {
    std::string text = orvik::encode(m);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeSameValue)->Unit(benchmark::kMillisecond);

// Subtract the time of BM_CanonicalText to get the share of the digest.
void BM_CanonicalTextAndSha256(benchmark::State& state) {
  const Json::Value& m = manifest();
  for (auto _ : state) {
    std::string sum = orvik::digest(orvik::cloud_canonical_json(m));
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_CanonicalTextAndSha256)->Unit(benchmark::kMillisecond);

void BM_ValidateLargestManifest(benchmark::State& state) {
  const Json::Value& m = manifest();
  // The digest is taken over the canonical text, outside the loop, so only the validator's own
  // work is timed.
  const std::string sha256 = orvik::digest(orvik::cloud_canonical_json(m));
  std::size_t references = 0;
  for (auto _ : state) {
    orvik::CloudManifest record = orvik::cloud_validate_manifest(m, sha256);
    references = record.index_references.size();
    benchmark::DoNotOptimize(record);
  }
  state.counters["index_references"] = static_cast<double>(references);
}
BENCHMARK(BM_ValidateLargestManifest)->Unit(benchmark::kMillisecond);

// The page describes 4096 adjoining ranges of 8 MiB, 32 GiB in all. Ranges 0, 3, 6 and so on are
// zero ranges: 1366 without a digest, 2730 with one.
void BM_ValidateIndexPage4096(benchmark::State& state) {
  const std::uint64_t M8 = 8388608;
  Json::Value page = orvik::object({{"format", "orvik-index/1"}, {"asset_id", "disk0"}, {"page", 0}});
  page["ranges"] = Json::Value(Json::arrayValue);
  for (std::uint64_t i = 0; i < 4096; ++i) {
    Json::Value range = orvik::object({{"zero", i % 3 == 0}, {"offset", Json::UInt64(i * M8)}, {"length", Json::UInt64(M8)}});
    if (i % 3 != 0) range["sha256"] = orvik::digest(std::to_string(i));
    page["ranges"].append(range);
  }
  const std::string text = orvik::cloud_canonical_json(page);
  // Made after the page is complete, since it carries the digest and length of the page's
  // canonical text. The asset id and page number repeat those in the page, and 4096 * M8 is the
  // sum of the range lengths; a change to the page must be carried over here.
  const orvik::CloudIndexReference reference{"disk0", 0, orvik::digest(text), text.size(), 0, 4096 * M8, 4096 * M8};
  for (auto _ : state) {
    orvik::CloudIndexPage checked = orvik::cloud_validate_index(page, reference);
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_ValidateIndexPage4096)->Unit(benchmark::kMillisecond);

// Key generation and signing happen once, before the loop; only the verification is timed.
void BM_Ed25519Check(benchmark::State& state) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> generator(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        EVP_PKEY_CTX_free);
  // A null pointer makes EVP_PKEY_keygen allocate the key. The unique_ptr below then owns it.
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_keygen_init(generator.get());
  EVP_PKEY_keygen(generator.get(), &raw);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::array<unsigned char, 32> public_key{};
  // Passed as the buffer size and overwritten with the number of bytes stored, as signature_length
  // is for the signature.
  std::size_t length = public_key.size();
  EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length);
  // A message of the size of a publication's signing bytes.
  const std::string message(1500, 'm');
  std::array<unsigned char, 64> signature{};
  std::size_t signature_length = signature.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL wants no digest type here and signs the whole message
  // in one EVP_DigestSign call.
  EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(context.get(), signature.data(), &signature_length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  for (auto _ : state) {
    bool ok = orvik::official::ed25519_check(signature, public_key, message);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  // kIsRate divides the count by the measured time: 20,000 iterations in 2 seconds are shown as
  // 10,000.
  state.counters["checks_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ed25519Check);

}  // namespace

namespace {

// What the validation cannot avoid besides the canonical text: the copy of
// the document that its record keeps.
void BM_CopyOfTheDocument(benchmark::State& state) {
  const Json::Value& m = manifest();
  for (auto _ : state) {
    // Copying a Json::Value duplicates the whole tree, and the copy is destroyed within the
    // iteration, so freeing it is timed as well.
    Json::Value copy = m;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyOfTheDocument)->Unit(benchmark::kMillisecond);

// The digest pattern over as many digests as the largest manifest holds.
void BM_DigestPatternChecks(benchmark::State& state) {
  std::vector<std::string> digests;
  for (int i = 0; i < 8000; ++i) digests.push_back(orvik::digest(std::to_string(i)));
  for (auto _ : state) {
    // Summing the matches gives every check a used result. One iteration covers 8000 checks, so 8
    // ms would mean 1 microsecond each, including the digest_pattern() call.
    int ok = 0;
    for (const std::string& d : digests) ok += orvik::cloud_match(d, orvik::digest_pattern());
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_DigestPatternChecks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
