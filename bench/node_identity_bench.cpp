// The node identity per call: `node_sign_session` and `node_public_identity`
// (each reads identity.json under its lock, opens the seal, derives the key
// and, for the proof, signs) against one Ed25519 signature by OpenSSL alone.
// There is no goal; the figures show what a renewal costs the node process.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "frontend/node/identity.h"
#include "frontend/platform/json.h"

namespace {

// Times two identity calls next to a bare OpenSSL signature, which serves as the baseline. `main`
// redirects the per-user folders to a temporary directory, then fills `identity`, and then starts
// the benchmarks. `claim` copies the node id and TLS fingerprint out of `identity`, so it gives a
// usable claim only after that step.
Json::Value identity;

Json::Value claim() {
  return orvik::object({{"node_id", identity["node_id"]},
                        {"node_revision", 1},
                        {"tls_fingerprint", identity["tls_fingerprint"]},
                        {"session_family_id", "fam_1"},
                        {"session_id", "ns_" + std::string(32, 'a')},
                        {"sequence", 7},
                        {"proof_expires_at", 1900000000}});
}

void BM_NodeSignSession(benchmark::State& state) {
  const Json::Value c = claim();
  // Repeats the session_id and the sequence 7 set in `claim`; change them together.
  const std::string request = "ns_" + std::string(32, 'a') + "_r_7";
  for (auto _ : state) benchmark::DoNotOptimize(orvik::node_sign_session("renew", c, "app_orvik", "owner_1", request));
}
BENCHMARK(BM_NodeSignSession)->Unit(benchmark::kMicrosecond);

void BM_NodePublicIdentity(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvik::node_public_identity(false));
}
BENCHMARK(BM_NodePublicIdentity)->Unit(benchmark::kMicrosecond);

void BM_OpensslEd25519Sign(benchmark::State& state) {
  // The first byte is 1 and the other 31 are zero-filled, which gives the same key in each run.
  // The key is made outside the loop, so its setup is not timed.
  unsigned char seed[32] = {1};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  const std::string message(400, 'm');
  unsigned char signature[64];
  for (auto _ : state) {
    // A fresh context for each signature is part of the measured time.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestSign reads this as the buffer's capacity and overwrites it with the length
    // written, so it is set again in each pass.
    std::size_t size = sizeof signature;
    // The digest type stays null because Ed25519 hashes internally; it also signs in one call,
    // without separate update steps.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(signature);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpensslEd25519Sign)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvik-identity-bench-XXXXXX").string();
  // On success `pattern` itself holds the new directory's path, which the folder loop and the
  // final removal both use.
  if (!::mkdtemp(pattern.data())) return 1;
  for (const char* name : {"LOCALAPPDATA", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    std::filesystem::create_directories(std::filesystem::path(pattern) / name);
    ::setenv(name, (std::filesystem::path(pattern) / name).c_str(), 1);
  }
  // Has to come after the variables are set, so the identity lands in the temporary folders, and
  // before the run, because `claim` reads it.
  identity = orvik::node_public_identity(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return 0;
}
