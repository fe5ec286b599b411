// Random node records, login answers, machine descriptions and frames (their
// descriptions, pictures and chunks, mutated; pictures with digests made to
// match, so that the decoders are reached) from a node scripted in this
// process into the viewer engine, ticked with random calls of its owner in
// between. Every call must return or throw orvik::Error and (in a sanitizer
// build) touch no memory it does not own.
// Usage: node_viewer_fuzz SECONDS [SEED]
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/node/testing/fuzz_values.h"
#include "frontend/node/testing/scripted_node.h"
#include "frontend/node/viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace {

using orvik_fuzz::below;
using orvik_node_test::kRoot;

std::mutex fuzz_mutex;  // the random source is shared with the node's threads

std::uint64_t draw(std::uint64_t n) {
  std::lock_guard lock(fuzz_mutex);
  return below(n);
}

Json::Value scalar() {
  return orvik_fuzz::random_scalar(70000, {"view", "operator", "manager", "running", "stopped", kRoot, "png", "run-1"},
                                   [] { return orvik_fuzz::random_text(40, "abcdef0123456789-_ .A"); });
}

std::string name() { return orvik_fuzz::random_text(12, "abcdefghijklmnopqrstuvwxyz_"); }

void mutate(Json::Value& value) {
  std::lock_guard lock(fuzz_mutex);
  orvik_fuzz::mutate(value, scalar, name);
}

// A picture of up to 40 x 40 pixels in one of the formats a PNG may have.
std::string picture(std::uint32_t width, std::uint32_t height) {
  static const int kinds[][3] = {{2, 8, 3}, {6, 8, 4}, {0, 8, 1}, {4, 8, 2}, {2, 16, 6}, {0, 1, 0}, {3, 8, 1}};
  const auto& kind = kinds[draw(7)];
  const std::size_t line = kind[2] == 0 ? (width + 7) / 8 : std::size_t(width) * kind[2];
  std::string rows(line * height, '\0');
  for (char& c : rows) c = static_cast<char>(draw(256));
  std::string palette;
  if (kind[0] == 3) {
    for (int i = 0; i < 256 * 3; ++i) palette += static_cast<char>(draw(256));
  }
  return orvik_node_test::png_file(width, height, kind[0], kind[1], rows, palette);
}

// The node's answer to one frame request: a good frame, or one broken in the
// description, the picture, a chunk, or replaced by a refusal.
std::vector<Json::Value> frame(const Json::Value& request, int number) {
  const std::uint32_t width = 1 + static_cast<std::uint32_t>(draw(40));
  const std::uint32_t height = 1 + static_cast<std::uint32_t>(draw(40));
  std::string png = picture(width, height);
  const std::uint64_t how = draw(8);
  if (how == 1) {
    for (std::uint64_t n = 1 + draw(6); n > 0; --n) png[draw(png.size())] = static_cast<char>(draw(256));
  } else if (how == 2) {
    png.resize(draw(png.size()));
  }
  const bool unchanged = how == 3;
  std::vector<Json::Value> out = orvik_node_test::screen_frame(
      request, unchanged ? std::string() : png, how == 4 ? width + 1 : width, height,
      static_cast<std::uint64_t>(unchanged ? number - 1 : number), [&](Json::Value& d) {
        if (how == 5) mutate(d);
      });
  if (how == 6 && out.size() > 1) mutate(out[1 + draw(out.size() - 1)]);
  if (how == 7) out.resize(1 + draw(out.size()));
  if (draw(20) == 0) out = {orvik_node_test::refusal_envelope(request["request_id"], "CONFIG_CHANGED")};
  return out;
}

Json::Value roots() {
  Json::Value list(Json::arrayValue);
  for (std::uint64_t n = draw(4); n > 0; --n) list.append(orvik::object({{"root_id", kRoot}, {"role", "manager"}}));
  if (draw(10) == 0) {
    for (int i = 0; i < 65; ++i) list.append(orvik::object({{"root_id", kRoot}, {"role", "view"}}));
  }
  if (draw(3) == 0) mutate(list);
  return list;
}

// One engine against one scripted node, driven for a random number of ticks.
void round() {
  orvik_node_test::ScriptedNode node;
  node.set_roots(roots());
  if (draw(4) == 0) {
    Json::Value n = "nodeS";
    mutate(n);
    node.set_name(n);
  }
  if (draw(6) == 0) node.set_runtime(draw(2) ? "run-" + std::string(32, '6') : "", draw(2) ? "running" : "stopped");
  node.set_frames(frame);
  if (draw(5) == 0) {
    Json::Value later = orvik_node_test::scripted_authority();
    mutate(later);
    const std::uint64_t from = draw(6);
    auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
    node.set_authority([later, from, reads](const std::string&) {
      return ++*reads > from ? later : orvik_node_test::scripted_authority();
    });
  }
  orvik::NodeViewerSession s(orvik_node_test::scripted_target(), node.gateway(), node.connector(),
                             draw(2) ? "sdl" : "web");
  for (std::uint64_t ticks = 20 + draw(200); ticks > 0; --ticks) {
    try {
      switch (draw(40)) {
        case 0: s.refresh(); break;
        case 1: s.set_visible(draw(3) != 0); break;
        case 2: s.set_active(draw(2) != 0); break;
        case 3: s.take_control(); break;
        case 4: s.release_control(); break;
        case 5: {
          Json::Value arguments = orvik::object({{"key", "a"}});
          mutate(arguments);
          s.input(draw(2) ? "key" : orvik_fuzz::random_text(8, "keymovbutn"), arguments,
                  orvik_fuzz::random_text(10, "abc-1 "), draw(4));
          break;
        }
        default: break;
      }
      s.tick();
    } catch (const orvik::Error&) {
    }
    const Json::Value st = s.status();
    const std::shared_ptr<const orvik::DisplayFrame> image = s.frame();
    if (st.size() != 15 || (image && image->pixels.size() != std::size_t(image->width) * image->height * 4)) {
      std::fprintf(stderr, "inconsistent engine: %s\n", orvik::encode(st).c_str());
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: node_viewer_fuzz SECONDS [SEED]\n");
    return 2;
  }
  const long seconds = std::strtol(argv[1], nullptr, 10);
  const unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device()();
  orvik_fuzz::random_source.seed(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  unsigned long long rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    round();
    ++rounds;
  }
  std::printf("seed %llu, %llu rounds\n", seed, rounds);
  return 0;
}
