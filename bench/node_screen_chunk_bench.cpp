// The work one 262144-byte chunk of a remote screen picture costs the two
// ends apart from the channel itself (one thread, the bytes of this
// program's own executable as the picture's, the way the churn guest's
// screen holds an executable's bytes):
//   NodeChunkMessage: the node's side, from the chunk's bytes to the
//     message text the peer channel frames (digest, base64, the message).
//   ClientChunkPayload: the viewer's reader, from the framed text to the
//     payload it hands on (the JSON read and the payload's size bound);
//     /1 as built, /0 with ORVIK_JSON_LONG_STRINGS=0 (the reader and
//     writer of jsoncpp alone, as before).
//   ClientChunkData: the viewer's check of the payload: the canonical
//     base64 read back and the digest compared; its anchor
//     ClientChunkDataOpenSsl does the same the way it was done before
//     (every character checked, then OpenSSL's block decoder).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "frontend/node/screen.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

constexpr std::size_t kChunk = 262144;

std::string chunk_bytes() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(kChunk * 2);
  return bytes.substr(kChunk / 2, kChunk);
}

Json::Value target() {
  return orvik::object({{"node_id", "node-" + std::string(32, 'a')},
                        {"placement_revision", 1},
                        {"ref", "node-" + std::string(32, 'a') + "/vm-" + std::string(32, 'b')},
                        {"root_id", "root-" + std::string(32, 'c')},
                        {"vm_id", "vm-" + std::string(32, 'b')}});
}

Json::Value description(const std::string& bytes) {
  return orvik::object({{"request_id", "frame-1"},
                        {"target", target()},
                        {"transfer", orvik::object({{"id", "screen-" + std::string(32, 'd')},
                                                    {"bytes", static_cast<Json::UInt64>(bytes.size() * 4)}})}});
}

std::string node_message(const std::string& bytes, const Json::Value& d) {
  return orvik::encode(orvik::object({{"schema", "orvik-node-screen-chunk/1"},
                                      {"request_id", d["request_id"]},
                                      {"target", d["target"]},
                                      {"transfer_id", d["transfer"]["id"]},
                                      {"offset", 0},
                                      {"final", false},
                                      {"chunk_sha256", orvik::digest(bytes)},
                                      {"data", orvik::node_screen_base64(bytes)}}));
}

// The framed text as the peer channel writes it around the message.
std::string framed(const std::string& message) {
  return "{\"binding_sha256\":\"" + std::string(64, 'e') + "\",\"payload\":" + message +
         ",\"sequence\":7,\"type\":\"payload\"}";
}

void NodeChunkMessage(benchmark::State& state) {
  const std::string bytes = chunk_bytes();
  const Json::Value d = description(bytes);
  for (auto _ : state) benchmark::DoNotOptimize(node_message(bytes, d));
}
BENCHMARK(NodeChunkMessage)->Unit(benchmark::kMillisecond);

void ClientChunkPayload(benchmark::State& state) {
  const std::string bytes = chunk_bytes();
  const std::string text = framed(node_message(bytes, description(bytes)));
  if (state.range(0) == 0) ::setenv("ORVIK_JSON_LONG_STRINGS", "0", 1);
  for (auto _ : state) {
    const Json::Value m = orvik::decode(text);
    benchmark::DoNotOptimize(orvik::encoded_size(m["payload"]));
  }
  ::unsetenv("ORVIK_JSON_LONG_STRINGS");
}
BENCHMARK(ClientChunkPayload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

bool alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The chunk's check as it was: each character (padding allowed), then each
// again against where padding belongs, OpenSSL's decoder, the digest.
std::string openssl_chunk_data(const Json::Value& payload, std::size_t length) {
  const std::string& data = payload["data"].asString();
  for (const char c : data) {
    if (!alphabet(c) && c != '=') return std::string();
  }
  const std::size_t padding = (3 - length % 3) % 3;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i >= data.size() - padding ? data[i] != '=' : !alphabet(data[i])) return std::string();
  }
  std::string bytes(data.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  if (n < 0) return std::string();
  bytes.resize(length);
  if (orvik::digest(bytes) != payload["chunk_sha256"].asString()) return std::string();
  return bytes;
}

void ClientChunkDataOpenSsl(benchmark::State& state) {
  const std::string bytes = chunk_bytes();
  const Json::Value payload = orvik::decode(node_message(bytes, description(bytes)));
  for (auto _ : state) benchmark::DoNotOptimize(openssl_chunk_data(payload, bytes.size()));
}
BENCHMARK(ClientChunkDataOpenSsl)->Unit(benchmark::kMillisecond);

void ClientChunkData(benchmark::State& state) {
  const std::string bytes = chunk_bytes();
  const Json::Value d = description(bytes);
  const Json::Value payload = orvik::decode(node_message(bytes, d));
  for (auto _ : state) benchmark::DoNotOptimize(orvik::node_screen_chunk_data(payload, d, 0));
}
BENCHMARK(ClientChunkData)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
