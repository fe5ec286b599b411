// The viewer engine against a node scripted in this process: the pictures
// the node sends (their formats, sizes that differ from the description,
// damaged data, other runtimes, refusals in place of a chunk), the
// sequence of pictures on one engine, and the login answers of the gateway
// after the engine has accepted its first one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/node/testing/scripted_node.h"
#include "frontend/node/viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

using orvik_node_test::png_file;
using orvik_node_test::refusal_envelope;
using orvik_node_test::screen_frame;
using orvik_node_test::scripted_authority;
using orvik_node_test::scripted_target;
using orvik_node_test::ScriptedNode;

// The status the engine shares with owners that read it every tick: after
// any change, the same as the one built anew.
// (The controller's threads may change it between the two reads: they are
// read again a few times before they must agree.)
Json::Value status_of(const NodeViewerSession& s) {
  Json::Value fresh;
  std::shared_ptr<const Json::Value> shown;
  for (int i = 0; i < 20; ++i) {
    fresh = s.status();
    shown = s.shown_status();
    if (*shown == fresh) break;
  }
  EXPECT_EQ(*shown, fresh);
  // Read again with nothing changed: the same one, not built again.
  const std::shared_ptr<const Json::Value> again = s.shown_status();
  if (*again == *shown) EXPECT_EQ(again, shown);
  return fresh;
}

// Ticks every 2 ms until `done` holds; bounded only against a hang.
template <typename Done>
Json::Value tick_until(NodeViewerSession& s, Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Json::Value st;
  while (std::chrono::steady_clock::now() < limit) {
    s.tick();
    st = status_of(s);
    if (done(st)) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "the engine never reached the state: " << encode(st);
  return st;
}

bool settled(const Json::Value& st) { return st["has_frame"] == true || !st["last_error"].isNull(); }

// Samples of `n` pixels of `channels` bytes each, every byte different.
std::string samples(std::size_t n, std::size_t channels) {
  std::string out;
  for (std::size_t i = 0; i < n * channels; ++i) out += static_cast<char>((i * 37 + 11) % 256);
  return out;
}

std::string bgra(const std::string& rgb_or_rgba, std::size_t channels) {
  std::string out;
  for (std::size_t i = 0; i < rgb_or_rgba.size(); i += channels) {
    out += rgb_or_rgba[i + 2];
    out += rgb_or_rgba[i + 1];
    out += rgb_or_rgba[i];
    out += channels == 4 ? rgb_or_rgba[i + 3] : '\xff';
  }
  return out;
}

struct PictureCase {
  const char* name;
  std::function<std::vector<Json::Value>(const Json::Value& request)> answer;
  const char* error;  // empty: the picture is shown
  std::string pixels;  // the BGRA pixels expected when shown (empty: not compared)
};

std::vector<PictureCase> picture_cases() {
  const std::string rgb = samples(12, 3);
  const std::string rgba = samples(12, 4);
  const std::string grey = samples(12, 1);
  std::string grey_bgra;
  for (const char g : grey) grey_bgra += std::string(3, g) + '\xff';
  const std::string palette = std::string("\x10\x20\x30", 3) + std::string("\xf0\xe0\xd0", 3);
  std::string indices, palette_bgra;
  for (int i = 0; i < 12; ++i) {
    indices += static_cast<char>(i % 2);
    palette_bgra += i % 2 ? std::string("\xd0\xe0\xf0\xff", 4) : std::string("\x30\x20\x10\xff", 4);
  }
  const auto frame = [](std::string png, std::uint32_t w, std::uint32_t h,
                        std::function<void(Json::Value&)> change = nullptr) {
    return [png, w, h, change](const Json::Value& r) { return screen_frame(r, png, w, h, 1, change); };
  };
  const std::string good = png_file(4, 3, 2, 8, rgb);
  const char* protocol = "NODE_PROTOCOL_ERROR";
  return {
      {"RGB, 8 bits", frame(good, 4, 3), "", bgra(rgb, 3)},
      {"RGBA, 8 bits", frame(png_file(4, 3, 6, 8, rgba), 4, 3), "", bgra(rgba, 4)},
      {"grey, 8 bits", frame(png_file(4, 3, 0, 8, grey), 4, 3), "", grey_bgra},
      {"palette of two", frame(png_file(4, 3, 3, 8, indices, palette), 4, 3), "", palette_bgra},
      {"RGB, 16 bits", frame(png_file(4, 3, 2, 16, samples(12, 6)), 4, 3), "", ""},
      {"one pixel wider than its description", frame(png_file(5, 3, 2, 8, samples(15, 3)), 4, 3), protocol, ""},
      {"one row shorter than its description", frame(png_file(4, 2, 2, 8, samples(8, 3)), 4, 3), protocol, ""},
      {"damaged pixel data", frame(png_file(4, 3, 2, 8, rgb, "", [](std::string& z) { z[z.size() / 2] ^= 0x5a; }), 4, 3),
       protocol, ""},
      {"pixel data cut short",
       frame(png_file(4, 3, 2, 8, rgb, "", [](std::string& z) { z.resize(z.size() / 2); }), 4, 3), protocol, ""},
      {"a file cut in half", frame(good.substr(0, good.size() / 2 + 8), 4, 3), protocol, ""},
      {"not a PNG", frame("GIF89a" + std::string(60, '\x01'), 4, 3), protocol, ""},
      {"a digest of other bytes", frame(good, 4, 3, [](Json::Value& d) { d["transfer"]["sha256"] = std::string(64, 'a'); }),
       protocol, ""},
      {"another format", frame(good, 4, 3, [](Json::Value& d) { d["transfer"]["format"] = "jpeg"; }), protocol, ""},
      {"8193 pixels wide", frame(good, 8193, 1), protocol, ""},
      {"8192 x 2049 pixels", frame(good, 8192, 2049), protocol, ""},
      {"an unchanged frame before any picture", frame("", 4, 3), protocol, ""},
      {"another runtime", frame(good, 4, 3, [](Json::Value& d) { d["runtime_id"] = "run-" + std::string(32, '6'); }),
       "STALE_RUNTIME", ""},
      {"a refusal in place of the first chunk",
       [good](const Json::Value& r) {
         std::vector<Json::Value> out = screen_frame(r, good, 4, 3, 1);
         out[1] = refusal_envelope(r["request_id"], "CONFIG_CHANGED");
         return out;
       },
       "CONFIG_CHANGED", ""},
      {"a refused request",
       [](const Json::Value& r) { return std::vector<Json::Value>{refusal_envelope(r["request_id"], "VM_NOT_RUNNING")}; },
       "VM_NOT_RUNNING", ""},
  };
}

TEST(NodeViewerPictures, ScriptedPictures) {
  for (const PictureCase& c : picture_cases()) {
    ScriptedNode node;
    node.set_frames([&c](const Json::Value& r, int) { return c.answer(r); });
    NodeViewerSession s(scripted_target(), node.gateway(), node.connector(), "sdl");
    const Json::Value st = tick_until(s, settled);
    const std::shared_ptr<const DisplayFrame> image = s.frame();
    if (*c.error == '\0') {
      EXPECT_EQ(st["state"], "connected") << c.name << ": " << encode(st);
      EXPECT_TRUE(st["last_error"].isNull()) << c.name;
      ASSERT_TRUE(image) << c.name;
      EXPECT_EQ(image->width, 4u) << c.name;
      EXPECT_EQ(image->height, 3u) << c.name;
      EXPECT_EQ(image->frame_counter, 1u) << c.name;
      EXPECT_EQ(image->generation, 1u) << c.name;
      ASSERT_EQ(image->pixels.size(), 48u) << c.name;
      if (!c.pixels.empty()) {
        EXPECT_EQ(std::string(image->pixels.begin(), image->pixels.end()), c.pixels) << c.name;
      }
      EXPECT_EQ(st["frame"]["frame_id"], 1) << c.name;
      continue;
    }
    EXPECT_EQ(st["state"], "disconnected") << c.name;
    EXPECT_EQ(st["last_error"], c.error) << c.name << ": " << encode(st);
    EXPECT_FALSE(image) << c.name;
    EXPECT_EQ(st["has_frame"], false) << c.name;
    EXPECT_TRUE(st["frame"].isNull()) << c.name;
    // A broken picture is no reason to forget the machine or the grant.
    EXPECT_EQ(st["view"]["runtime"]["runtime_id"], orvik_node_test::kScriptedRuntime) << c.name;
    EXPECT_EQ(st["root_role"], "manager") << c.name;
    EXPECT_EQ(st["node_name"], "nodeS") << c.name;
    // No further frame is asked for until a refresh.
    const std::size_t asked = node.requests().size();
    for (int i = 0; i < 100; ++i) {
      s.tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(node.requests().size(), asked) << c.name;
  }
}

// The largest picture the bounds allow is decoded in full.
TEST(NodeViewerPictures, TheLargestPicture) {
  ScriptedNode node;
  const std::string png = png_file(8192, 2048, 2, 8, std::string(std::size_t(8192) * 2048 * 3, '\x40'));
  node.set_frames([&png](const Json::Value& r, int) { return screen_frame(r, png, 8192, 2048, 1); });
  NodeViewerSession s(scripted_target(), node.gateway(), node.connector(), "web");
  const Json::Value st = tick_until(s, settled);
  EXPECT_EQ(st["state"], "connected") << encode(st);
  const std::shared_ptr<const DisplayFrame> image = s.frame();
  ASSERT_TRUE(image);
  ASSERT_EQ(image->pixels.size(), std::size_t(8192) * 2048 * 4);
  EXPECT_EQ(image->pixels[0], 0x40);
  EXPECT_EQ(image->pixels.back(), 0xff);
  EXPECT_EQ(image->pixels[image->pixels.size() - 2], 0x40);
}

// One engine through a run of pictures: an unchanged frame keeps the very
// image, a new size raises the geometry generation, and a broken picture
// stops the engine without dropping the image until a refresh.
TEST(NodeViewerPictures, ASequenceOfPictures) {
  ScriptedNode node;
  const std::string small = png_file(4, 3, 2, 8, samples(12, 3));
  const std::string other = png_file(4, 3, 2, 8, samples(12, 3).substr(1) + "x");
  const std::string wide = png_file(6, 3, 2, 8, samples(18, 3));
  node.set_frames([&](const Json::Value& r, int n) {
    switch (n) {
      case 1: return screen_frame(r, small, 4, 3, 1);
      case 2: return screen_frame(r, "", 4, 3, 1);
      case 3: return screen_frame(r, other, 4, 3, 2);
      case 4: return screen_frame(r, wide, 6, 3, 3);
      case 5: return screen_frame(r, png_file(6, 3, 2, 8, samples(18, 3), "", [](std::string& z) { z[4] ^= 1; }), 6, 3, 4);
      default: return screen_frame(r, small, 4, 3, static_cast<std::uint64_t>(n));
    }
  });
  NodeViewerSession s(scripted_target(), node.gateway(), node.connector(), "sdl");
  tick_until(s, [](const Json::Value& st) { return st["has_frame"] == true; });
  const std::shared_ptr<const DisplayFrame> first = s.frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  const std::string first_request = status_of(s)["frame"]["request_id"].asString();

  // The unchanged frame: a new description, the same image.
  Json::Value st = tick_until(s, [&](const Json::Value& v) { return v["frame"]["request_id"] != first_request; });
  EXPECT_EQ(st["frame"]["frame_id"], 1);
  EXPECT_TRUE(st["frame"]["transfer"].isNull());
  EXPECT_EQ(s.frame(), first);
  EXPECT_EQ(st["state"], "connected");

  st = tick_until(s, [](const Json::Value& v) { return v["frame"]["frame_id"] == 2; });
  ASSERT_TRUE(s.frame());
  EXPECT_NE(s.frame(), first);
  EXPECT_EQ(s.frame()->generation, 1u);
  EXPECT_EQ(s.frame()->frame_counter, 2u);

  st = tick_until(s, [](const Json::Value& v) { return v["frame"]["frame_id"] == 3; });
  ASSERT_TRUE(s.frame());
  EXPECT_EQ(s.frame()->width, 6u);
  EXPECT_EQ(s.frame()->generation, 2u);
  const std::shared_ptr<const DisplayFrame> wide_image = s.frame();

  // The damaged fourth frame.
  st = tick_until(s, [](const Json::Value& v) { return !v["last_error"].isNull(); });
  EXPECT_EQ(st["last_error"], "NODE_PROTOCOL_ERROR");
  EXPECT_EQ(st["state"], "disconnected");
  EXPECT_EQ(st["has_frame"], true);
  EXPECT_EQ(s.frame(), wide_image);
  EXPECT_EQ(st["frame"]["frame_id"], 3);
  const int channels = node.channels();

  // A refresh reads the machine again and opens a new screen channel.
  s.refresh();
  st = tick_until(s, [](const Json::Value& v) { return v["frame"]["frame_id"] == 6; });
  EXPECT_EQ(st["state"], "connected");
  EXPECT_EQ(s.frame()->width, 4u);
  EXPECT_EQ(s.frame()->generation, 3u);
  EXPECT_EQ(node.channels(), channels + 2);  // the description's and the new screen channel
  // Every frame request on the new channel starts from nothing.
  for (const Json::Value& r : node.requests()) {
    if (r["channel"] == channels + 2 && r["operation"] == "screen-next") {
      EXPECT_EQ(r["previous_frame_id"], 0);
      break;
    }
  }
}

// After 64 pictures the engine closes the screen channel and goes on with a
// new one.
TEST(NodeViewerPictures, ANewScreenChannelAfterSixtyFourPictures) {
  ScriptedNode node;
  NodeViewerSession s(scripted_target(), node.gateway(), node.connector(), "web");
  const Json::Value st = tick_until(s, [](const Json::Value& v) { return v["frame"]["frame_id"] == 66; });
  EXPECT_EQ(st["state"], "connected") << encode(st);
  // Channel 1 read the description, channel 2 carried pictures 1 to 64, channel 3 the rest.
  std::vector<int> per_channel(4, 0);
  for (const Json::Value& r : node.requests()) {
    if (r["operation"] == "screen-next") ++per_channel.at(r["channel"].asUInt());
  }
  EXPECT_EQ(per_channel[1], 0);
  EXPECT_EQ(per_channel[2], 64);
  EXPECT_GE(per_channel[3], 2);
}

// The first picture of a new screen channel while the engine shows one: the
// same bytes again are shown as they are (their pixels taken over, not
// decoded again), and any other picture as it came, even one of the same
// size and length, while a picture whose bytes differ from its digest is
// refused as before.
TEST(NodeViewerPictures, APictureOnANewChannelBesideTheShownOne) {
  const std::string rgb = samples(12, 3);
  std::string other_rgb = rgb;
  other_rgb[17] = static_cast<char>(other_rgb[17] ^ 0x01);
  const std::string first = png_file(4, 3, 2, 8, rgb);
  const std::string other = png_file(4, 3, 2, 8, other_rgb);
  ASSERT_EQ(first.size(), other.size());
  ASSERT_NE(first, other);
  struct Case {
    const char* name;
    std::string png;
    std::uint64_t frame_id;
    std::function<void(Json::Value&)> change;
    const char* error;  // empty: shown
    std::string pixels;
  };
  const Case cases[] = {
      {"the same picture again", first, 1, nullptr, "", bgra(rgb, 3)},
      {"another picture of the same length", other, 2, nullptr, "", bgra(other_rgb, 3)},
      {"the same picture under a new frame id", first, 7, nullptr, "", bgra(rgb, 3)},
      {"other bytes under the shown picture's digest", other, 2,
       [first](Json::Value& d) { d["transfer"]["sha256"] = digest(first); }, "NODE_PROTOCOL_ERROR", ""},
  };
  for (const Case& c : cases) {
    ScriptedNode node;
    std::atomic<int> channels{0};
    // A channel's first request (its cursor at 0) gets a picture, the
    // first channel's the first picture and every later one the case's;
    // later requests the unchanged frame.
    node.set_frames([&](const Json::Value& r, int) {
      const std::uint64_t previous = r["previous_frame_id"].asUInt64();
      if (previous != 0) return screen_frame(r, "", 4, 3, previous);
      if (channels.fetch_add(1) == 0) return screen_frame(r, first, 4, 3, 1);
      return screen_frame(r, c.png, 4, 3, c.frame_id, c.change);
    });
    NodeViewerSession s(scripted_target(), node.gateway(), node.connector(), "sdl");
    Json::Value st = tick_until(s, settled);
    ASSERT_TRUE(s.frame()) << c.name << ": " << encode(st);
    const Json::Value shown_by = st["frame"]["request_id"];
    s.refresh();
    st = tick_until(s, [&](const Json::Value& v) {
      return !v["last_error"].isNull() || (v["frame"]["transfer"].isObject() && v["frame"]["request_id"] != shown_by);
    });
    const std::shared_ptr<const DisplayFrame> image = s.frame();
    if (*c.error != '\0') {
      EXPECT_EQ(st["last_error"], c.error) << c.name << ": " << encode(st);
      continue;
    }
    EXPECT_TRUE(st["last_error"].isNull()) << c.name << ": " << encode(st);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->frame_counter, c.frame_id) << c.name;
    EXPECT_EQ(image->png, c.png) << c.name;
    EXPECT_EQ(std::string(image->pixels.begin(), image->pixels.end()), c.pixels) << c.name;
  }
}

// The times the node was asked for a frame, its answers picked by `frame`.
class AskedTimes {
 public:
  AskedTimes(ScriptedNode& node, std::function<std::vector<Json::Value>(const Json::Value&, int)> frame) {
    node.set_frames([this, frame](const Json::Value& r, int n) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        asked_.push_back(std::chrono::steady_clock::now());
      }
      return frame(r, n);
    });
  }
  // The time from the `from`th request to the `to`th (counted from 0).
  std::chrono::steady_clock::duration between(std::size_t from, std::size_t to) {
    std::lock_guard<std::mutex> hold(lock_);
    EXPECT_GT(asked_.size(), to);
    return asked_.size() > to ? asked_[to] - asked_[from] : std::chrono::steady_clock::duration();
  }

 private:
  std::mutex lock_;
  std::vector<std::chrono::steady_clock::time_point> asked_;
};

// However quickly the node answers, a frame fetch starts no sooner than
// 150 ms after the one before started: twenty fetches span at least nineteen
// such gaps (less the difference of two deliveries of a request).
TEST(NodeViewerPictures, FetchesAreTimedFromTheLastStart) {
  ScriptedNode node;
  AskedTimes asked(node, [](const Json::Value& r, int n) {
    return screen_frame(r, png_file(4, 3, 2, 8, std::string(36, char(n))), 4, 3, static_cast<std::uint64_t>(n));
  });
  NodeViewerSession s(scripted_target(), node.gateway(), node.connector(), "sdl");
  tick_until(s, [](const Json::Value& v) { return v["frame"]["frame_id"].asUInt64() >= 21; });
  EXPECT_GE(asked.between(1, 20), std::chrono::milliseconds(19 * 150 - 50));
}

// The login answers of the gateway once the engine accepted its first one:
// only the same app, owner and sign-in family go on, and the engine never
// follows another login, however often it is refreshed.
TEST(NodeViewerPictures, LaterLoginAnswers) {
  struct Case {
    const char* name;
    Json::Value authority;
    const char* error;  // empty: the engine goes on
  };
  const std::vector<Case> cases = {
      {"the same login observed later",
       scripted_authority("owner1", "fam1", "2024-01-01T00:10:00Z", "2024-01-01T01:10:00Z"), ""},
      {"another owner", scripted_authority("owner2"), "NODE_AUTHORITY_CHANGED"},
      {"another sign-in family", scripted_authority("owner1", "fam2"), "NODE_AUTHORITY_CHANGED"},
      {"an expired authority",
       scripted_authority("owner1", "fam1", "2024-01-01T01:00:00Z", "2024-01-01T01:00:00Z"), "NODE_AUTHORITY_CHANGED"},
      {"a malformed owner", scripted_authority("owner.1"), "NODE_AUTHORITY_CHANGED"},
  };
  for (const Case& c : cases) {
    ScriptedNode node;
    NodeViewerSession s(scripted_target(), node.gateway(), node.connector(), "sdl");
    tick_until(s, [](const Json::Value& v) { return v["has_frame"] == true; });
    const Json::Value later = c.authority;
    node.set_authority([later](const std::string&) { return later; });
    const std::size_t frames = node.requests().size();
    Json::Value st;
    if (*c.error == '\0') {
      st = tick_until(s, [&](const Json::Value&) { return node.requests().size() >= frames + 3; });
      EXPECT_EQ(st["state"], "connected") << c.name;
      EXPECT_TRUE(st["last_error"].isNull()) << c.name << ": " << encode(st);
      continue;
    }
    st = tick_until(s, [](const Json::Value& v) { return !v["last_error"].isNull(); });
    EXPECT_EQ(st["last_error"], c.error) << c.name;
    EXPECT_EQ(st["state"], "disconnected") << c.name;
    EXPECT_TRUE(st["view"].isNull()) << c.name;
    EXPECT_TRUE(st["frame"].isNull()) << c.name;
    EXPECT_EQ(st["has_frame"], false) << c.name;
    EXPECT_FALSE(s.frame()) << c.name;
    EXPECT_EQ(st["root_role"], "") << c.name;
    EXPECT_EQ(st["node_name"], "") << c.name;
    // A refresh under the other login fails the same way before the node is asked.
    const std::size_t asked = node.requests().size();
    s.refresh();
    st = tick_until(s, [](const Json::Value& v) { return !v["last_error"].isNull(); });
    EXPECT_EQ(st["last_error"], c.error) << c.name;
    EXPECT_EQ(node.requests().size(), asked) << c.name;
    EXPECT_EQ(node.calls().back(), "GET /nodes/authority viewer-authority-") << c.name;
    // The first login back: the same engine shows the machine again.
    node.set_authority([](const std::string&) { return scripted_authority(); });
    s.refresh();
    st = tick_until(s, [](const Json::Value& v) { return v["has_frame"] == true || !v["last_error"].isNull(); });
    EXPECT_EQ(st["state"], "connected") << c.name << ": " << encode(st);
  }
}

// Before any login is accepted nothing is compared: the first login the
// engine reads is the one it keeps.
TEST(NodeViewerPictures, TheFirstLoginIsAnyLogin) {
  ScriptedNode node;
  node.set_authority([](const std::string&) { return scripted_authority("owner9", "fam9"); });
  NodeViewerSession s(scripted_target(), node.gateway(), node.connector(), "web");
  const Json::Value st = tick_until(s, settled);
  EXPECT_EQ(st["state"], "connected") << encode(st);
  EXPECT_EQ(st["has_frame"], true);
}

// The login is read twice while the engine starts, before the node's grant
// and after the machine's description: a second answer naming another
// login stops the engine with nothing shown, one that names the same login
// observed later goes on.
TEST(NodeViewerPictures, TheSecondLoginReadOfTheStart) {
  struct Case {
    const char* name;
    Json::Value second;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"the same login observed later",
       scripted_authority("owner1", "fam1", "2024-01-01T00:00:09Z", "2024-01-01T01:00:09Z"), ""},
      {"another sign-in family", scripted_authority("owner1", "fam2"), "NODE_AUTHORITY_CHANGED"},
      {"another owner", scripted_authority("owner2"), "NODE_AUTHORITY_CHANGED"},
      {"another app", [] {
         Json::Value a = scripted_authority();
         a["app_id"] = "app_other";
         return a;
       }(), "NODE_AUTHORITY_CHANGED"},
      {"an expired authority",
       scripted_authority("owner1", "fam1", "2024-01-01T02:00:00Z", "2024-01-01T01:00:00Z"), "NODE_AUTHORITY_CHANGED"},
  };
  for (const Case& c : cases) {
    ScriptedNode node;
    // Only the engine's own login reads are told apart: the first and the
    // second of its start; every other read sees the first login.
    auto reads = std::make_shared<std::atomic<int>>(0);
    const Json::Value second = c.second;
    node.set_authority([reads, second](const std::string& id) {
      if (id.rfind("viewer-authority-", 0) == 0 && ++*reads == 2) return second;
      return scripted_authority();
    });
    NodeViewerSession s(scripted_target(), node.gateway(), node.connector(), "sdl");
    const Json::Value st = tick_until(s, settled);
    EXPECT_EQ(*reads, 2) << c.name;
    // The description was read before the second login read.
    const std::vector<Json::Value> requests = node.requests();
    ASSERT_FALSE(requests.empty()) << c.name;
    EXPECT_EQ(requests[0]["operation"], "show") << c.name;
    if (*c.error == '\0') {
      EXPECT_EQ(st["state"], "connected") << c.name << ": " << encode(st);
      EXPECT_EQ(st["has_frame"], true) << c.name;
      continue;
    }
    EXPECT_EQ(st["last_error"], c.error) << c.name << ": " << encode(st);
    EXPECT_EQ(st["state"], "disconnected") << c.name;
    EXPECT_TRUE(st["view"].isNull()) << c.name;
    EXPECT_EQ(st["root_role"], "") << c.name;
    EXPECT_EQ(st["node_name"], "") << c.name;
    EXPECT_EQ(st["has_frame"], false) << c.name;
    // The start read nothing after its second login read: no frame was asked for.
    EXPECT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(node.calls().back(), "GET /nodes/authority viewer-authority-") << c.name;
    // Nothing was accepted, so a refresh that reads the first login twice starts the engine.
    *reads = 5;
    s.refresh();
    EXPECT_EQ(tick_until(s, settled)["state"], "connected") << c.name;
  }
}

// The engine's phases with the node's answers held or changed between
// ticks: a machine that does not run, a hidden viewer, a picture that
// arrives after a refresh, and snapshots of the same and of another
// running instance.
TEST(NodeViewerPictures, PhasesOfTheEngine) {
  ScriptedNode node;
  node.set_runtime("", "stopped");
  NodeViewerSession s(scripted_target(), node.gateway(), node.connector(), "sdl");
  Json::Value st = tick_until(s, [](const Json::Value& v) { return v["refreshing"] == false; });
  // Not running: the state is the machine's own, and nothing is asked for.
  EXPECT_EQ(st["state"], "stopped") << encode(st);
  EXPECT_TRUE(st["runtime_id"].isNull());
  EXPECT_TRUE(st["control"].isNull());
  for (int i = 0; i < 50; ++i) {
    s.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(node.requests().size(), 1u);  // the description only

  // Hidden: a refresh starts nothing until the viewer is shown again.
  node.set_runtime(orvik_node_test::kScriptedRuntime, "running");
  s.set_visible(false);
  EXPECT_EQ(status_of(s)["visible"], false);
  s.refresh();
  EXPECT_EQ(status_of(s)["refreshing"], true);
  for (int i = 0; i < 50; ++i) {
    s.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(node.requests().size(), 1u);
  EXPECT_EQ(status_of(s)["state"], "connecting");
  EXPECT_EQ(status_of(s)["refreshing"], true);
  s.set_visible(true);
  tick_until(s, [](const Json::Value& v) { return v["has_frame"] == true; });
  const std::shared_ptr<const DisplayFrame> first = s.frame();
  const std::uint64_t surface = status_of(s)["control"]["surface_generation"].asUInt64();
  s.set_active(true);
  EXPECT_EQ(status_of(s)["active"], true);
  // A change of the controller's alone (control asked for, then given back)
  // shows in the shared status without a tick.
  EXPECT_EQ(status_of(s)["control"]["state"], "view-only");
  s.take_control();
  EXPECT_EQ(status_of(s)["control"]["state"], "acquiring");
  s.release_control();
  EXPECT_NE(status_of(s)["control"]["state"], "acquiring");
  s.set_active(false);
  EXPECT_EQ(status_of(s)["active"], false);

  // A picture held on the node while the viewer refreshes is dropped when it arrives.
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  auto asked = std::make_shared<std::atomic<int>>(0);
  node.set_frames([open, asked](const Json::Value& r, int n) {
    ++*asked;
    open.wait();
    return screen_frame(r, png_file(4, 3, 2, 8, std::string(36, char(n))), 4, 3, 100 + n);
  });
  tick_until(s, [&](const Json::Value&) { return *asked > 0; });
  s.refresh();
  gate->set_value();
  // The refresh waits for the picture job, drops its picture, and reads the
  // machine again: the same running instance keeps the image and the controller.
  st = tick_until(s, [](const Json::Value& v) { return v["refreshing"] == false; });
  EXPECT_EQ(st["state"], "connected") << encode(st);
  EXPECT_EQ(s.frame(), first);
  // The same controller, released by the refresh (a new one would start again at 1).
  EXPECT_GT(st["control"]["surface_generation"].asUInt64(), surface);
  EXPECT_NE(st["frame"]["frame_id"].asUInt64() % 100, 0u);
  EXPECT_LT(st["frame"]["frame_id"].asUInt64(), 100u);
  st = tick_until(s, [](const Json::Value& v) { return v["frame"]["frame_id"].asUInt64() > 100; });
  EXPECT_NE(s.frame(), first);

  // Another running instance: the image, the frame and the controller go,
  // and the new instance's frames follow in the same engine.
  const std::string next = "run-" + std::string(32, '8');
  node.set_runtime(next, "running");
  node.set_frames([](const Json::Value& r, int n) {
    return screen_frame(r, png_file(4, 3, 2, 8, std::string(36, char(n))), 4, 3, 200 + n);
  });
  s.refresh();
  st = tick_until(s, [](const Json::Value& v) { return v["refreshing"] == false; });
  EXPECT_EQ(st["runtime_id"], next);
  st = tick_until(s, [](const Json::Value& v) { return v["has_frame"] == true && v["control"].isObject(); });
  EXPECT_EQ(st["frame"]["runtime_id"], next);
  EXPECT_EQ(st["control"]["runtime_id"], next);
  EXPECT_GT(st["frame"]["frame_id"].asUInt64(), 200u);
}

}  // namespace
}  // namespace orvik
