// The screen of a machine of another computer as users see it: computer B
// serves "vm1" running the kit's test CD (a still text screen), computer A
// takes screenshots of it (`orvik screen capture vm1`) and follows it as a
// viewer does (`orvik::NodeScreenClient`), both signed in to one account of
// the cloud test server, inside a private network namespace; and a
// machine of B whose screen changes between the pictures a viewer on A
// reads of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frontend/node/gateway.h"
#include "frontend/node/rtc/stream.h"
#include "frontend/node/screen.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/error.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_cloud_test::ProgramRun;
using orvik_node_test::Serving;

// The standard output of a shell command line.
std::string shell(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  ::pclose(pipe);
  return out;
}

// ImageMagick's count of differing pixels.
std::string differing_pixels(const fs::path& a, const fs::path& b) {
  return shell("compare -metric AE '" + a.string() + "' '" + b.string() + "' null:");
}

// The binding of the machine `name` as the inventory of `a` lists it.
Json::Value listed_binding(orvik_node_test::Computer& a, const std::string& name) {
  const Json::Value listed = a.data({"list"});
  for (const Json::Value& m : listed["machines"]) {
    if (m["name"] == name) return vm_target_binding(m);
  }
  ADD_FAILURE() << "A does not list " << name << ": " << encode(listed);
  return Json::Value();
}

// A stream that can gather what is sent on it into one write of the stream
// below: the payloads sent between gather() and release() reach the other
// end in one data channel message, so they arrive there at one time.
class Gathering : public NodePeerStream {
 public:
  explicit Gathering(std::unique_ptr<NodePeerStream> inner) : inner_(std::move(inner)) {}
  std::string transport_kind() const override { return inner_->transport_kind(); }
  std::int32_t receive(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms) override {
    return inner_->receive(buffer, length, timeout_ms);
  }
  std::int32_t send(const std::uint8_t* bytes, std::uint64_t length, std::int32_t timeout_ms) override {
    if (!gathering_) return inner_->send(bytes, length, timeout_ms);
    gathered_.append(reinterpret_cast<const char*>(bytes), length);
    return static_cast<std::int32_t>(length);
  }
  void close() override { inner_->close(); }
  void gather() { gathering_ = true; }
  // Sends what was gathered; whether it went out in one write.
  bool release() {
    gathering_ = false;
    const std::string bytes = std::move(gathered_);
    gathered_.clear();
    return !bytes.empty() && inner_->send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 5000) ==
                                 static_cast<std::int32_t>(bytes.size());
  }

 private:
  std::unique_ptr<NodePeerStream> inner_;
  bool gathering_ = false;
  std::string gathered_;
};

class RemoteScreen : public orvik_node_test::ServedMachine {
 protected:
  void SetUp() override {
    ServedMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (shell("command -v compare identify").empty()) GTEST_SKIP() << "ImageMagick is not installed";
    // The serial port on, where the guest's kernel says it is ready.
    start_with_serial();
    serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve.out");
    ASSERT_TRUE(serving_->ready());
  }
  void TearDown() override {
    serving_.reset();
    ServedMachine::TearDown();
  }
  // B's own screenshots of the guest's still screen once its kernel is ready:
  // the distinct pictures of a second that shows at most two (the text
  // cursor blinks).
  std::vector<fs::path> still_pictures_on_b() {
    const fs::path serial =
        b_.default_root() / "vms" / b_data({"show", "vm1"})["config"]["vm_id"].asString() / "logs" / "serial.log";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (orvik_cloud_test::slurp(serial).find("ORVIK-MB-READY") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(orvik_cloud_test::slurp(serial).find("ORVIK-MB-READY"), std::string::npos);
    // The last eight screenshots (over a second) showing at most two pictures.
    std::vector<fs::path> window;
    for (int i = 0; i < 120; ++i) {
      const fs::path shot = b_.base / ("b" + std::to_string(shots_++) + ".png");
      b_data({"screen", "capture", "vm1", "--output", shot.string()});
      window.push_back(shot);
      if (window.size() > 8) window.erase(window.begin());
      std::vector<fs::path> pictures;
      for (const fs::path& p : window) {
        if (!shows(pictures, p)) pictures.push_back(p);
      }
      if (window.size() == 8 && pictures.size() <= 2) return pictures;
      std::this_thread::sleep_for(std::chrono::milliseconds(125));
    }
    ADD_FAILURE() << "the guest's screen does not stand still";
    std::vector<fs::path> pictures;
    return pictures;
  }
  // Whether `picture` has no pixel other than one of `pictures`.
  static bool shows(const std::vector<fs::path>& pictures, const fs::path& picture) {
    for (const fs::path& p : pictures) {
      if (differing_pixels(p, picture) == "0") return true;
    }
    return false;
  }
  // The channels asked for the screen so far.
  int channels() {
    int n = 0;
    for (const Json::Value& action : server_.control("GET", "/test/nodes/channel_actions")) n += action == "screen";
    return n;
  }
  // The binding of vm1 as A's inventory lists it.
  Json::Value binding() { return listed_binding(a_, "vm1"); }

  std::unique_ptr<Serving> serving_;
  int shots_ = 0;
};

TEST_F(RemoteScreen, ScreenshotsOfTheMachineOfB) {
  const std::vector<fs::path> on_b = still_pictures_on_b();
  ASSERT_FALSE(on_b.empty());
  const fs::path out = a_.base / "a.png";
  const ProgramRun captured = a_.run({"screen", "capture", "vm1", "--output", out.string(), "--json"});
  ASSERT_EQ(captured.envelope["ok"], true) << captured.out;
  const Json::Value& d = captured.envelope["data"];
  EXPECT_EQ(d["output_location"], "client");
  EXPECT_EQ(d["path"], out.string());
  EXPECT_EQ(d["schema"], "orvik-node-screen/1");
  EXPECT_EQ(d["transfer"]["format"], "png");
  EXPECT_TRUE(shows(on_b, out));
  const std::string size = d["width"].asString() + "x" + d["height"].asString();
  EXPECT_EQ(shell("identify -format '%m %wx%h' '" + out.string() + "'"), "PNG " + size);
  EXPECT_EQ(shell("identify -format '%wx%h' '" + on_b[0].string() + "'"), size);

  // Without --output: a new owner-only file in `screenshots` beside A's default data root.
  const ProgramRun fallback = a_.run({"screen", "capture", "vm1", "--json"});
  ASSERT_EQ(fallback.envelope["ok"], true) << fallback.out;
  const fs::path made = fallback.envelope["data"]["path"].asString();
  EXPECT_EQ(made.parent_path(), a_.default_root().parent_path() / "screenshots");
  EXPECT_TRUE(full_match(made.filename().string(), "screen-[0-9a-f]{32}\\.png")) << made;
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(made.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(shows(on_b, made));

  // The same explicit output again: refused before a screen channel is asked for.
  const int before = channels();
  const ProgramRun again = a_.run({"screen", "capture", "vm1", "--output", out.string(), "--json"});
  EXPECT_EQ(again.envelope["error"]["code"], "ALREADY_EXISTS") << again.out;
  EXPECT_EQ(again.envelope["error"]["message"], "Client screenshot output already exists");
  EXPECT_EQ(channels(), before);

  // Screen information: the same frame, no picture.
  const ProgramRun info = a_.run({"screen", "info", "vm1", "--json"});
  ASSERT_EQ(info.envelope["ok"], true) << info.out;
  EXPECT_TRUE(info.envelope["data"]["transfer"].isNull());
  EXPECT_EQ(info.envelope["data"]["width"], d["width"]);
  EXPECT_EQ(info.envelope["data"].size(), 14u);
  // An output file for information is refused by the command's own form.
  const ProgramRun refused = a_.run({"screen", "info", "vm1", "--output", (a_.base / "x").string(), "--json"});
  EXPECT_EQ(refused.envelope["error"]["code"], "INVALID_ARGUMENT") << refused.out;
  EXPECT_FALSE(fs::exists(a_.base / "x"));
}

TEST_F(RemoteScreen, AViewerFollowsSixtyFourFramesOnOneChannel) {
  const std::vector<fs::path> on_b = still_pictures_on_b();
  const std::string runtime = b_data({"show", "vm1"})["runtime"]["runtime_id"].asString();
  const std::unique_ptr<NodeScreenClient> client = node_cloud_screen_client(binding(), runtime, 300000);
  const int before = channels();
  std::string first;
  for (int i = 1; i <= 64; ++i) {
    const NodeScreenResult frame = client->next("frame-" + std::to_string(i), 30000);
    ASSERT_EQ(frame.description["runtime_id"], runtime);
    if (i == 1) {
      first = frame.png;
      ASSERT_FALSE(first.empty());
      // Right after a frame: refused at once, and the client goes on.
      const Error early = orvik_cloud_test::error_of([&] { client->next("early", 30000); });
      EXPECT_EQ(early.code, "NODE_VIEW_RATE_LIMITED");
      EXPECT_STREQ(early.what(), "Viewer reads are limited to ten per second without a queue");
    } else if (frame.png.empty()) {
      EXPECT_TRUE(frame.description["transfer"].isNull());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
  }
  const Error expired = orvik_cloud_test::error_of([&] { client->next("frame-65", 30000); });
  EXPECT_EQ(expired.code, "NODE_VIEW_EXPIRED");
  EXPECT_EQ(channels(), before + 1);
  // The first frame is B's screen.
  const fs::path viewed = a_.base / "viewed.png";
  orvik_cloud_test::spit(viewed, first);
  EXPECT_TRUE(shows(on_b, viewed));
}

// A new channel's first picture is B's screen as it stands when asked for,
// also when the channel before it ended on the same screen a moment ago:
// each channel is asked for once B's screen (its text cursor blinks) has
// moved on from the first picture of the channel before, and once while it
// still shows it.
TEST_F(RemoteScreen, ANewChannelsFirstPictureIsTheScreenAsItStands) {
  still_pictures_on_b();
  const std::string runtime = b_data({"show", "vm1"})["runtime"]["runtime_id"].asString();
  const std::string channel = b_data({"show", "vm1"})["runtime"]["frame_channel"].asString();
  const Json::Value target = binding();
  std::uint64_t last = 0;
  int compared = 0;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 1) {
      // Waits for B's screen to change from the last channel's first picture.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (read_frame(channel, 0, false).frame_counter == last && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    const std::uint64_t before = read_frame(channel, 0, false).frame_counter;
    ASSERT_TRUE(i % 2 == 0 || before != last);
    const std::unique_ptr<NodeScreenClient> client = node_cloud_screen_client(target, runtime, 300000);
    const NodeScreenResult frame = client->next("first-" + std::to_string(i), 30000);
    const DisplayFrame now = read_frame(channel, 0, true);
    const std::uint64_t shown = frame.description["frame_id"].asUInt64();
    // Never a picture older than the screen it was asked of.
    EXPECT_GE(shown, before);
    ASSERT_EQ(frame.bgra.size(), now.pixels.size());
    if (now.frame_counter == shown) {
      // The very pixels of that frame (the fourth byte of each is unused).
      std::size_t differing = 0;
      for (std::size_t at = 0; at < now.pixels.size(); ++at) differing += at % 4 != 3 && frame.bgra[at] != now.pixels[at];
      EXPECT_EQ(differing, 0u);
      ++compared;
    }
    last = shown;
  }
  EXPECT_GT(compared, 0);
}

// A viewer's frames take B's machine as a full resolution found it while
// the files it was read from stand unchanged: each change below reaches the
// frame that follows it.
TEST_F(RemoteScreen, AViewersKeptMachineEndsWhenItsFilesChange) {
  still_pictures_on_b();
  const Json::Value target = binding();
  const fs::path dir = b_.default_root() / "vms" / target["vm_id"].asString();
  const std::string config_text = orvik_cloud_test::slurp(dir / "config.json");
  const Json::Value config = decode(config_text);
  const Json::Int64 revision = config["config_revision"].asInt64();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    const char* code;  // null: a frame of the changed machine
  };
  const std::vector<Case> cases = {
      // Written over in place, the same size: only the file's times differ.
      {"the configuration's revision rewritten in place",
       [&] {
         Json::Value next = config;
         next["config_revision"] = revision + 1;
         std::string text = encode(next);
         ASSERT_EQ(text.size(), encode(config).size());
         std::ofstream(dir / "config.json", std::ios::in | std::ios::out | std::ios::binary)
             .write(text.data(), static_cast<std::streamsize>(text.size()));
       },
       [&] { orvik_cloud_test::spit(dir / "config.json", config_text); }, nullptr},
      {"deletion.json created", [&] { orvik_cloud_test::spit(dir / "deletion.json", "{}"); },
       [&] { fs::remove(dir / "deletion.json"); }, "NOT_FOUND"},
      {"vm1 stopped", [&] { b_data({"poweroff", "vm1"}); }, [] {}, "REQUIRES_RUNNING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string runtime = b_data({"show", "vm1"})["runtime"]["runtime_id"].asString();
    const std::unique_ptr<NodeScreenClient> client = node_cloud_screen_client(binding(), runtime, 300000);
    // The still screen's first frames: the machine is kept once its files
    // have stood for a tick of the file system's clock.
    for (int i = 1; i <= 4; ++i) {
      const NodeScreenResult frame = client->next("kept-" + std::to_string(i), 30000);
      ASSERT_EQ(frame.description["config_revision"], revision);
      std::this_thread::sleep_for(std::chrono::milliseconds(110));
    }
    c.change();
    if (c.code) {
      const Error e = orvik_cloud_test::error_of([&] { client->next("changed", 30000); });
      EXPECT_EQ(e.code, c.code);
    } else {
      EXPECT_EQ(client->next("changed", 30000).description["config_revision"], revision + 1);
    }
    c.undo();
  }
}

// The frame server as any client meets it: requests sent on a screen channel
// of B as they stand, the chunks' texts decoded by Python's own base64.
TEST_F(RemoteScreen, TheFrameServerOfBAnswersRequestsAsTheyStand) {
  const std::vector<fs::path> on_b = still_pictures_on_b();
  const Json::Value target = binding();
  const NodeVmGateway gateway(cloud_api_request, 120000);
  const auto open = [&](NodeChannelAdmission& admission, const NodePeerConnector& connector = node_cloud_connect_peer) {
    admission = NodeClientChannel::read_only(gateway.bounded(), gateway.grant(target, "screen"))->take_connection();
    auto channel =
        std::make_unique<NodePeerChannel>(admission, connector, node_channel_guard(admission, gateway.bounded()));
    channel->handshake();
    return channel;
  };
  const auto request = [&](const char* operation, const char* id) {
    return object({{"schema_version", 1}, {"operation", operation}, {"request_id", id}, {"target", target}});
  };
  NodeChannelAdmission admission;
  std::unique_ptr<NodePeerChannel> channel = open(admission);
  channel->send_payload(request("screen-capture", "cap-1"));
  const Json::Value answer = channel->receive_payload(30000);
  ASSERT_EQ(answer["ok"], true) << encode(answer);
  const Json::Value& d = answer["data"];
  EXPECT_EQ(d.size(), 14u);
  EXPECT_EQ(d["transfer"]["chunk_bytes"], 262144);
  const std::uint64_t bytes = d["transfer"]["bytes"].asUInt64();
  std::string texts;
  for (std::uint64_t offset = 0; offset < bytes; offset += 262144) {
    const Json::Value chunk = channel->receive_payload(30000);
    ASSERT_EQ(chunk["offset"].asUInt64(), offset) << encode(chunk).substr(0, 400);
    EXPECT_EQ(chunk["final"], offset + 262144 >= bytes);
    texts += chunk["data"].asString() + "\n";
  }
  orvik_cloud_test::spit(a_.base / "chunks.txt", texts);
  const std::string joined = shell(
      "/usr/bin/python3 -c 'import base64, hashlib, sys; "
      "png = b\"\".join(base64.b64decode(l, validate=True) for l in open(sys.argv[1]).read().split()); "
      "open(sys.argv[2], \"wb\").write(png); print(hashlib.sha256(png).hexdigest())' '" +
      (a_.base / "chunks.txt").string() + "' '" + (a_.base / "joined.png").string() + "'");
  EXPECT_EQ(joined, d["transfer"]["sha256"].asString() + "\n");
  EXPECT_TRUE(shows(on_b, a_.base / "joined.png"));

  // One frozen image a connection; the connection goes on.
  channel->send_payload(request("screen-capture", "cap-2"));
  const Json::Value second = channel->receive_payload(30000);
  EXPECT_EQ(encode(second), encode(object({{"schema_version", 1}, {"request_id", "cap-2"}, {"ok", false},
                                           {"data", Json::Value()},
                                           {"error", object({{"code", "INVALID_STATE"},
                                                             {"message", "The authorized remote frame is unavailable"}})}})));
  channel->send_payload(request("screen-info", "info-1"));
  const Json::Value info = channel->receive_payload(30000);
  EXPECT_EQ(info["ok"], true) << encode(info);
  EXPECT_TRUE(info["data"]["transfer"].isNull());
  channel->close();

  // Viewer mode: the first frame must follow frame 0; a failure ends the stream.
  NodeChannelAdmission viewer_admission;
  std::unique_ptr<NodePeerChannel> viewer = open(viewer_admission);
  Json::Value next = request("screen-next", "next-1");
  next["previous_frame_id"] = 5;
  next["expected_runtime_id"] = b_data({"show", "vm1"})["runtime"]["runtime_id"];
  viewer->send_payload(next);
  const Json::Value refused = viewer->receive_payload(30000);
  EXPECT_EQ(refused["error"]["code"], "NODE_VIEW_SEQUENCE_INVALID") << encode(refused);
  EXPECT_EQ(refused["error"]["message"], "The authorized remote Viewer frame is unavailable");
  next["previous_frame_id"] = 0;
  next["request_id"] = "next-2";
  viewer->send_payload(next);
  EXPECT_EQ(viewer->receive_payload(30000)["error"]["code"], "NODE_VIEW_EXPIRED");
  viewer->close();

  // A frame, its acknowledgement, and at once the next request, both in one
  // write (they arrive at one time, however long B takes over them): refused
  // without a queue, and the stream has ended.
  NodeChannelAdmission paced_admission;
  Gathering* gathering = nullptr;
  std::unique_ptr<NodePeerChannel> paced = open(paced_admission, [&](const NodeChannelAdmission& a) {
    auto stream = std::make_unique<Gathering>(node_cloud_connect_peer(a));
    gathering = stream.get();
    return stream;
  });
  next["request_id"] = "paced-1";
  paced->send_payload(next);
  const Json::Value framed = paced->receive_payload(30000);
  ASSERT_EQ(framed["ok"], true) << encode(framed);
  const std::uint64_t size = framed["data"]["transfer"]["bytes"].asUInt64();
  for (std::uint64_t offset = 0; offset < size; offset += 262144) paced->receive_payload(30000);
  gathering->gather();
  paced->send_payload(object({{"schema_version", 1}, {"operation", "screen-ack"}, {"request_id", "paced-1"},
                              {"target", target}, {"runtime_id", framed["data"]["runtime_id"]},
                              {"frame_id", framed["data"]["frame_id"]}}));
  next["request_id"] = "paced-2";
  next["previous_frame_id"] = framed["data"]["frame_id"];
  paced->send_payload(next);
  ASSERT_TRUE(gathering->release());
  EXPECT_EQ(paced->receive_payload(30000)["error"]["code"], "NODE_VIEW_RATE_LIMITED");
  next["request_id"] = "paced-3";
  paced->send_payload(next);
  EXPECT_EQ(paced->receive_payload(30000)["error"]["code"], "NODE_VIEW_EXPIRED");
  paced->close();
}

// A change on B after the frame server's last check before a one-shot
// frame's description goes out (a viewer's frames read the kept answer of
// their checks, which asks the gateway nothing to hold): the test server holds B's channel currency queries once a given
// number of them has passed, the test changes vm1 on B while one is held,
// and the description still goes out with an error envelope in place of its
// first chunk. Which query belongs to the last check before the description
// depends on which of the earlier checks are still fresh (the receipt of the
// request, the machine's resolution, the frame session's first check): a
// hold that came earlier shows as the error in place of the description, one
// that came later as a whole picture, and the hold a check earlier or later
// is tried.
TEST_F(RemoteScreen, AChangeWhileTheLastCheckBeforeADescriptionIsHeld) {
  const Json::Value target = binding();
  const std::string vm_id = target["vm_id"].asString();
  const fs::path dir = b_.default_root() / "vms" / vm_id;
  const std::string config_text = orvik_cloud_test::slurp(dir / "config.json");
  const NodeVmGateway gateway(cloud_api_request, 120000);
  const auto change_config = [&] {
    Json::Value config = decode(config_text);
    config["name"] = "vm1-changed";
    orvik_cloud_test::spit(dir / "config.json", encode(config));
  };
  const auto restore_config = [&] { orvik_cloud_test::spit(dir / "config.json", config_text); };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"config.json changed", change_config, restore_config, "CONFIG_CHANGED"},
      {"vm1 restarted",
       [&] {
         b_data({"poweroff", "vm1"});
         b_data({"start", "vm1"});
       },
       [] {}, "STALE_RUNTIME"},
      {"deletion.json created", [&] { orvik_cloud_test::spit(dir / "deletion.json", "{}"); },
       [&] { fs::remove(dir / "deletion.json"); }, "VM_LOCATION_CHANGED"},
  };
  for (const Case& c : cases) {
    const char* message = "The authorized remote frame is unavailable";
    const Json::Value refusal = object({{"schema_version", 1}, {"request_id", "held-1"}, {"ok", false},
                                        {"data", Json::Value()},
                                        {"error", object({{"code", c.code}, {"message", message}})}});
    bool in_place = false;
    // After the pause below the last check is B's third that asks (queries 7
    // to 9); one check fresher or staler moves it by its three queries.
    for (const int after : {6, 3, 9}) {
      if (in_place) break;
      NodeChannelAdmission admission =
          NodeClientChannel::read_only(gateway.bounded(), gateway.grant(target, "screen"))->take_connection();
      // This end checks nothing itself, so every currency query the test server sees is B's.
      NodePeerChannel channel(admission, node_cloud_connect_peer, [](const Json::Value&, int) {});
      channel.handshake();
      // B waits for the request; its channel was checked at the end of the handshake.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      server_.control("POST", "/test/requests/hold", object({{"prefix", "node-current-"}, {"after", after}}));
      Json::Value request = object({{"schema_version", 1}, {"operation", "screen-capture"},
                                    {"request_id", "held-1"}, {"target", target}});
      channel.send_payload(request);
      for (int i = 0; i < 600 && server_.control("GET", "/test/requests/held")["held"] == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_EQ(server_.control("GET", "/test/requests/held")["held"], 1) << c.name << " after " << after;
      c.change();
      server_.control("POST", "/test/requests/release");
      const Json::Value first = channel.receive_payload(30000);
      if (first["ok"] == true) {
        EXPECT_EQ(first["data"]["transfer"]["format"], "png") << c.name;
        const Json::Value second = channel.receive_payload(30000);
        // Held after the last chunk was checked: the picture went out whole.
        in_place = second["schema"] != "orvik-node-screen-chunk/1";
        if (in_place) {
          EXPECT_EQ(encode(second), encode(refusal)) << c.name << " after " << after;
        }
      } else {
        // Held before the last check: the change stopped the description itself.
        EXPECT_EQ(encode(first), encode(refusal)) << c.name << " after " << after;
      }
      channel.close();
      c.undo();
    }
    EXPECT_TRUE(in_place) << c.name;
  }
}

// A stream that lets the test act on the messages of a viewer's channel as
// they pass: before an acknowledgement goes out it calls `before_ack`, and
// once armed it alters one member of the second chunk message it receives
// after that, keeping its length.
class Tampering : public NodePeerStream {
 public:
  enum class Alter { kNothing, kDigest, kBytes };
  explicit Tampering(std::unique_ptr<NodePeerStream> inner) : inner_(std::move(inner)) {}
  std::string transport_kind() const override { return inner_->transport_kind(); }
  std::int32_t receive(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms) override {
    if (given_ == pending_.size()) {
      pending_.assign(4, '\0');
      fill(0, 4, timeout_ms);
      const std::size_t n = (std::size_t{std::uint8_t(pending_[0])} << 24) |
                            (std::size_t{std::uint8_t(pending_[1])} << 16) |
                            (std::size_t{std::uint8_t(pending_[2])} << 8) | std::uint8_t(pending_[3]);
      pending_.resize(4 + n);
      fill(4, n, timeout_ms);
      given_ = 0;
      if (alter_ != Alter::kNothing && pending_.find("\"orvik-node-screen-chunk/1\"") != std::string::npos &&
          ++chunks_ == 2) {
        altered_ = alter(alter_ == Alter::kDigest ? "\"chunk_sha256\":\"" : "\"data\":\"");
        alter_ = Alter::kNothing;
      }
    }
    const std::size_t n = std::min<std::size_t>(length, pending_.size() - given_);
    std::memcpy(buffer, pending_.data() + given_, n);
    given_ += n;
    return static_cast<std::int32_t>(n);
  }
  std::int64_t arrival_ns() const override { return inner_->arrival_ns(); }
  std::int32_t send(const std::uint8_t* bytes, std::uint64_t length, std::int32_t timeout_ms) override {
    if (before_ack && std::string_view(reinterpret_cast<const char*>(bytes), length).find("\"screen-ack\"") !=
                          std::string_view::npos) {
      before_ack();
    }
    return inner_->send(bytes, length, timeout_ms);
  }
  void close() override { inner_->close(); }
  void arm(Alter alter) {
    alter_ = alter;
    chunks_ = 0;
    altered_ = false;
  }
  bool altered() const { return altered_; }

  std::function<void()> before_ack;

 private:
  void fill(std::size_t at, std::size_t count, std::int32_t timeout_ms) {
    for (std::size_t done = 0; done < count;) {
      const std::int32_t got = inner_->receive(reinterpret_cast<std::uint8_t*>(pending_.data() + at + done),
                                               count - done, timeout_ms);
      if (got < 1) throw std::runtime_error("stream ended");
      done += static_cast<std::size_t>(got);
    }
  }
  // Changes the character in the middle of the text after `key` (a digest's
  // hexadecimal digit, a base64 character) to another of its alphabet.
  bool alter(const std::string& key) {
    const std::size_t start = pending_.find(key);
    if (start == std::string::npos) return false;
    const std::size_t from = start + key.size();
    const std::size_t end = pending_.find('"', from);
    if (end == std::string::npos || end - from < 8) return false;
    char& c = pending_[from + (end - from) / 2];
    c = c == 'a' ? 'b' : 'a';
    return true;
  }

  std::unique_ptr<NodePeerStream> inner_;
  std::string pending_;
  std::size_t given_ = 0;
  Alter alter_ = Alter::kNothing;
  int chunks_ = 0;
  bool altered_ = false;
};

// B's "churn", the churn CD drawing an ordinary changing screen (a band of
// busy bytes moving down a flat background, several chunks a picture), seen
// by a viewer on A. The screen changes only while the test lets B's engine
// run: it is stopped (SIGSTOP) whenever B reads the picture a viewer gets,
// so that each picture the viewer accepts can be compared with the frame
// B's channel held, and let run between a picture and its acknowledgement.
class RemoteChangingScreen : public orvik_node_test::ServedMachine {
 protected:
  void SetUp() override {
    ServedMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path iso = iso_.parent_path() / "churn.iso";
    if (!fs::exists(iso)) GTEST_SKIP() << "no churn CD " << iso;
    // The churn CD with this test's words in place of the modules it does not need.
    std::string cd = orvik_cloud_test::slurp(iso);
    const std::string modules = "orvik.modules=e1000,button,evdev,xhci-pci,usbhid,hid-generic";
    std::string line = "orvik.churn-seconds=3600 orvik.churn-screen=desktop";
    line.resize(modules.size(), ' ');
    for (std::size_t at = cd.find(modules); at != std::string::npos; at = cd.find(modules, at)) {
      cd.replace(at, modules.size(), line);
    }
    orvik_cloud_test::spit(b_.base / "churn.iso", cd);
    Json::Value vm = b_data({"create", "churn", "--preset", "modern-x64", "--disk-mib", "16", "--execution", "software"});
    vm["serial"] = true;
    orvik_cloud_test::spit(b_.base / "churn.json", encode(vm));
    vm = b_data({"config", "apply", "churn", "--file", (b_.base / "churn.json").string(), "--revision",
                 vm["config_revision"].asString()});
    b_data({"media", "attach", "churn", "--device", "cd0", "--path", (b_.base / "churn.iso").string(), "--format",
            "raw", "--revision", vm["config_revision"].asString()});
    b_data({"start", "churn"});
    serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve.out");
    ASSERT_TRUE(serving_->ready());
    const Json::Value shown = b_data({"show", "churn"});
    const fs::path dir = b_.default_root() / "vms" / shown["config"]["vm_id"].asString();
    runtime_ = shown["runtime"]["runtime_id"].asString();
    channel_ = shown["runtime"]["frame_channel"].asString();
    engine_ = static_cast<pid_t>(decode(orvik_cloud_test::slurp(dir / "runtime.json"))["engine_pid"].asInt());
    ASSERT_GT(engine_, 0);
    // Until the guest draws, or its engine has ended.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (orvik_cloud_test::slurp(dir / "logs" / "serial.log").find("ORVIK-CHURN-START") == std::string::npos &&
           ::kill(engine_, 0) == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(orvik_cloud_test::slurp(dir / "logs" / "serial.log").find("ORVIK-CHURN-START"), std::string::npos)
        << orvik_cloud_test::slurp(dir / "logs" / "engine.log");
  }
  void TearDown() override {
    if (engine_ > 0) ::kill(engine_, SIGCONT);
    if (!b_.base.empty()) b_.run({"poweroff", "churn", "--json"});
    serving_.reset();
    ServedMachine::TearDown();
  }
  // Whether every thread of B's engine is stopped.
  bool engine_stopped() const {
    const fs::path tasks = "/proc/" + std::to_string(engine_) + "/task";
    std::error_code ec;
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string stat = orvik_cloud_test::slurp(it->path() / "stat");
      const std::size_t at = stat.rfind(')');
      if (at == std::string::npos || at + 2 >= stat.size() || (stat[at + 2] != 'T' && stat[at + 2] != 't')) {
        return false;
      }
    }
    return !ec;
  }
  // Whether a twelfth of the frame's pixels or more differ from the pixel
  // before them (busy bytes rather than a flat background or a console's
  // text): its picture takes several chunks.
  static bool busy(const DisplayFrame& frame) {
    std::size_t busy = 0;
    for (std::size_t at = 4; at + 3 < frame.pixels.size(); at += 4) {
      busy += std::memcmp(&frame.pixels[at], &frame.pixels[at - 4], 3) != 0;
    }
    return busy * 12 >= frame.pixels.size() / 4;
  }
  // Stops B's engine on a whole frame of busy content: its channel then
  // holds that frame until the engine goes on. An engine stopped while it
  // published, or on a frame of little content, goes on to the next frame
  // and is stopped again. The frame, kept by its counter.
  void freeze() {
    // The guest's first pictures after its start can take a while.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < limit) {
      ASSERT_EQ(::kill(engine_, SIGSTOP), 0);
      for (int i = 0; i < 6000 && !engine_stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(engine_stopped());
      std::uint64_t seen = frozen_;
      try {
        DisplayFrame frame = read_frame(channel_, 0, true);
        if (busy(frame)) {
          frozen_ = frame.frame_counter;
          frames_[frozen_] = std::move(frame);
          return;
        }
        seen = frame.frame_counter;
      } catch (const Error&) {
      }
      thaw(seen);
    }
    FAIL() << "B's engine never stopped on a whole frame";
  }
  // Lets B's engine go on until its screen has changed from frame `from`.
  void thaw(std::uint64_t from) {
    ASSERT_EQ(::kill(engine_, SIGCONT), 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      try {
        if (read_frame(channel_, 0, false).frame_counter != from) return;
      } catch (const Error&) {
      }
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "B's screen does not change";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The binding of "churn" as A's inventory lists it.
  Json::Value binding() { return listed_binding(a_, "churn"); }
  // A viewer's client of "churn" over a tampering stream: before each
  // acknowledgement B's screen moves on to a new frozen frame.
  std::unique_ptr<NodeScreenClient> client(Tampering*& tampering) {
    return std::make_unique<NodeScreenClient>(
        binding(), runtime_, 300000, cloud_api_request, [this, &tampering](const NodeChannelAdmission& a) {
          auto stream = std::make_unique<Tampering>(node_cloud_connect_peer(a));
          stream->before_ack = [this] {
            thaw(frozen_);
            freeze();
          };
          tampering = stream.get();
          return stream;
        });
  }
  // Checks a picture the viewer accepted: of the frame B's channel held
  // while it was read, pixel for pixel, in three chunks or more.
  void expect_frozen_picture(const NodeScreenResult& got) {
    const std::uint64_t shown = got.description["frame_id"].asUInt64();
    ASSERT_EQ(frames_.count(shown), 1u) << "frame " << shown << " was never B's frozen screen";
    EXPECT_EQ(shown, read_before_);
    EXPECT_GT(got.description["transfer"]["bytes"].asUInt64(), 2u * 262144);
    const DisplayFrame& on_b = frames_[shown];
    ASSERT_EQ(got.bgra.size(), on_b.pixels.size());
    std::size_t differing = 0;
    for (std::size_t at = 0; at < on_b.pixels.size(); ++at) {
      differing += at % 4 != 3 && got.bgra[at] != on_b.pixels[at];
    }
    EXPECT_EQ(differing, 0u);
  }
  // The next picture of `viewer` once its pace allows it; B's screen stood
  // at `read_before_` while B read it.
  NodeScreenResult next(NodeScreenClient& viewer, const std::string& id) {
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    read_before_ = frozen_;
    return viewer.next(id, 30000);
  }

  std::unique_ptr<Serving> serving_;
  std::string runtime_;
  std::string channel_;
  pid_t engine_ = 0;
  std::uint64_t frozen_ = 0;
  std::uint64_t read_before_ = 0;
  std::map<std::uint64_t, DisplayFrame> frames_;
};

// Each picture of a changing screen of several chunks that a viewer accepts
// is B's screen as it stood, whether B prepared it while the viewer paced or
// once the request came; a chunk altered on its way (its digest, or its
// bytes) fails the picture and ends the viewer.
TEST_F(RemoteChangingScreen, EachPictureOfAChangingScreenIsTheScreenAsItStood) {
  struct Case {
    const char* name;
    Tampering::Alter alter;
  };
  const std::vector<Case> cases = {{"nothing altered", Tampering::Alter::kNothing},
                                   {"a chunk's digest altered", Tampering::Alter::kDigest},
                                   {"a chunk's bytes altered", Tampering::Alter::kBytes}};
  freeze();
  int request = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tampering* tampering = nullptr;
    const std::unique_ptr<NodeScreenClient> viewer = client(tampering);
    const int pictures = c.alter == Tampering::Alter::kNothing ? 6 : 2;
    for (int i = 1; i <= pictures; ++i) {
      const std::string id = "churn-" + std::to_string(++request);
      if (i < pictures || c.alter == Tampering::Alter::kNothing) {
        expect_frozen_picture(next(*viewer, id));
        continue;
      }
      tampering->arm(c.alter);
      const Error e = orvik_cloud_test::error_of([&] { next(*viewer, id); });
      EXPECT_TRUE(tampering->altered());
      EXPECT_EQ(e.code, "NODE_PROTOCOL_ERROR");
      EXPECT_EQ(orvik_cloud_test::error_of([&] { next(*viewer, id + "-after"); }).code, "NODE_VIEW_EXPIRED");
    }
  }
}

}  // namespace
}  // namespace orvik
