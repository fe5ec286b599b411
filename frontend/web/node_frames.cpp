// The /node-frames websocket: a browser's view of a machine on another node.
// The first message binds the socket to one viewer (one a browser session);
// later messages are acknowledgements or the browser's viewer messages. The
// stream thread ticks the viewer every 16 ms, sends its status whenever the
// encoding changes and each new remote frame as one whole-screen PNG (the
// node's own, as it came) once the last one was acknowledged, within a lifetime, an output budget, a
// status size and an acknowledgement deadline.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "frontend/platform/display_png.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/switches.h"
#include "frontend/store/vm_target.h"
#include "frontend/web/server.h"
#include "frontend/web/service.h"
#include "frontend/web/web.h"

namespace orvik::web {

namespace {

constexpr std::size_t kMessageLimit = 4096;
constexpr std::int64_t kLifetimeNs = 900LL * 1000000000;
constexpr std::uint64_t kOutputBudget = 268435456;
constexpr std::size_t kStatusLimit = 262144;
constexpr std::int64_t kAcknowledgeNs = 2000000000;
constexpr std::int64_t kTickNs = 16000000;

std::function<std::shared_ptr<WebNodeViewer>(const Json::Value&)>& viewer_maker() {
  static std::function<std::shared_ptr<WebNodeViewer>(const Json::Value&)> make;
  return make;
}

// ORVIK_VIEWER_IDLE=0: the status written out and compared on every pass.
bool viewer_idle_paths() {
  return switch_on("ORVIK_VIEWER_IDLE");
}

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Sleeps until `deadline` on the monotonic clock; an interrupted sleep is
// resumed.
void sleep_until(std::int64_t deadline) {
  timespec at{};
  at.tv_sec = static_cast<time_t>(deadline / 1000000000);
  at.tv_nsec = static_cast<long>(deadline % 1000000000);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// The binary message of a whole frame: the header length (4 bytes, little
// endian), the nine-member header, the PNG.
std::string whole_frame_message(const DisplayFrame& frame, const Json::Value& status) {
  // A frame no browser may be sent (the page refuses the same sizes) is the
  // remote side's fault, not this service's.
  const std::uint64_t area = static_cast<std::uint64_t>(frame.width) * frame.height;
  if (frame.width < 1 || frame.width > 8192 || frame.height < 1 || frame.height > 8192 || area > 16777216 ||
      frame.pixels.size() != area * 4) {
    throw Error("NODE_PROTOCOL_ERROR", "Remote frame is outside the screen bounds");
  }
  const std::string width = std::to_string(frame.width);
  const std::string height = std::to_string(frame.height);
  const std::string header = "{\"x\":0,\"y\":0,\"width\":" + width + ",\"height\":" + height +
                             ",\"screen_width\":" + width + ",\"screen_height\":" + height +
                             ",\"frame_id\":" + std::to_string(frame.frame_counter) +
                             ",\"runtime_id\":" + encode(member(status, "runtime_id")) +
                             ",\"target\":" + encode(member(status, "target")) + "}";
  std::string out;
  const std::uint32_t n = static_cast<std::uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += header;
  // The node's own picture, already checked, goes on as it came.
  if (!frame.png.empty()) return out += frame.png;
  display_png_detail::append_display_png(out, frame.pixels, frame.width, frame.height, 0, 0, frame.width,
                                         frame.height);
  return out;
}

// Whether the stream's browser session is still the one the viewer was made
// for: signed in, not expired, and no websocket of it closed since.
bool session_current(Web& web, const Stream& stream) {
  std::lock_guard<std::mutex> hold(web.lock);
  auto found = web.sessions.find(stream.session_id);
  return found != web.sessions.end() && Clock::now() < found->second.expires &&
         found->second.generation == stream.session_generation;
}

// The stream thread's loop; returns normally when the session, the service
// or a write ends it, throws when the stream fails.
void pace(Web& web, Stream& stream, WebNodeViewer& viewer) {
  const std::int64_t start = monotonic_ns();
  const std::int64_t deadline = start + kLifetimeNs;
  std::uint64_t written = 0;
  std::string last_status;
  // The shared status the text above was written from (with the viewer's
  // idle paths on, an unchanged one is not written out again).
  std::shared_ptr<const Json::Value> written_from;
  const bool idle_paths = viewer_idle_paths();
  std::uint64_t last_frame = 0;
  std::int64_t frame_sent_at = 0;
  std::int64_t next_tick = start;
  while (!web.stopping.load() && !stream.stopping.load()) {
    if (monotonic_ns() >= deadline) throw Error("NODE_VIEW_EXPIRED", "Remote Viewer lifetime ended");
    if (!session_current(web, stream)) return;
    viewer.tick();
    const std::shared_ptr<const Json::Value> shown = viewer.shown_status();
    const Json::Value& status = *shown;
    if (!idle_paths || shown != written_from) {
      std::string text = encode(object({{"node_viewer", status}}));
      if (text.size() > kStatusLimit) throw Error("NODE_PROTOCOL_ERROR", "Remote Viewer status is too large");
      if (text != last_status) {
        if (written + text.size() > kOutputBudget) {
          throw Error("NODE_VIEW_EXPIRED", "Remote Viewer output budget spent");
        }
        written += text.size();
        if (!stream.socket->send(text, false)) return;
        last_status = std::move(text);
      }
      written_from = shown;
    }
    if (!stream.acknowledged.load() && monotonic_ns() - frame_sent_at > kAcknowledgeNs) {
      throw Error("NODE_VIEW_EXPIRED", "Remote Viewer frame was not acknowledged");
    }
    const std::shared_ptr<const DisplayFrame> frame = viewer.frame();
    if (frame && frame->frame_counter != last_frame && stream.acknowledged.load()) {
      std::string message = whole_frame_message(*frame, status);
      stream.acknowledged.exchange(false);
      frame_sent_at = monotonic_ns();
      if (written + message.size() > kOutputBudget) throw Error("NODE_VIEW_EXPIRED", "Remote Viewer output budget spent");
      written += message.size();
      if (!stream.socket->send(std::move(message), true)) return;
      last_frame = frame->frame_counter;
    }
    const std::int64_t now = monotonic_ns();
    next_tick = std::max(next_tick + kTickNs, now);
    sleep_until(next_tick);
  }
}

void node_frames(Stream& stream) {
  Web& web = *stream.web;
  std::shared_ptr<WebNodeViewer> viewer;
  {
    std::lock_guard<std::mutex> hold(web.lock);
    viewer = stream.viewer;
  }
  std::string ending;
  try {
    pace(web, stream, *viewer);
  } catch (const Error& error) {
    ending = encode(failure(Error(error.code, "Remote Viewer ended; queued input was discarded"), ""));
  } catch (const std::exception&) {
    ending = encode(failure(Error("NODE_VIEW_UNAVAILABLE", "Remote Viewer ended; input was not replayed"), ""));
  }
  try {
    viewer->close();
  } catch (const std::exception&) {
    // Closing gives control back on a best-effort basis; the stream ends anyway.
  }
  stream.stopping.exchange(true);
  if (!ending.empty() && !web.stopping.load()) stream.socket->send(std::move(ending), false);
  stream.socket->close();
  viewer.reset();
}

}  // namespace

bool node_frame_data(Web& web, Stream& stream, bool text, const std::string& payload) {
  if (stream.stopping.load() || !text || payload.size() > kMessageLimit) return false;
  try {
    const Json::Value message = decode(payload);
    std::shared_ptr<WebNodeViewer> viewer;
    {
      std::lock_guard<std::mutex> hold(web.lock);
      viewer = stream.viewer;
    }
    if (viewer) {
      if (message.isObject() && message.size() == 1 && message.isMember("ack") && message["ack"] == Json::Value(true)) {
        stream.acknowledged.exchange(true);
        stream.signal();
      } else {
        viewer->receive(message);
      }
      return true;
    }
    if (stream.started.load() || !message.isObject()) return false;
    const Json::Value::Members names = message.getMemberNames();
    if (std::set<std::string>(names.begin(), names.end()) != std::set<std::string>{"csrf", "target"} ||
        !message["csrf"].isString()) {
      return false;
    }
    validate_vm_target_binding(message["target"]);
    {
      std::lock_guard<std::mutex> hold(web.lock);
      auto found = web.sessions.find(stream.session_id);
      if (found == web.sessions.end() || Clock::now() >= found->second.expires) return false;
      if (!same_secret(message["csrf"].asString(), found->second.csrf)) return false;
      for (const Stream* other : web.streams) {
        if (other != &stream && other->session_id == stream.session_id && other->viewer) {
          throw Error("OPERATION_BUSY", "This browser already has a node Viewer");
        }
      }
      if (!viewer_maker()) throw Error("CAPABILITY_UNAVAILABLE", "Remote viewers are unavailable");
      stream.session_generation = found->second.generation;
      stream.viewer = viewer_maker()(message["target"]);
      if (!stream.viewer) return false;
    }
    stream.started.store(true);
    stream.thread = std::thread([&stream] { node_frames(stream); });
    return true;
  } catch (const std::exception&) {
    stream.stopping.exchange(true);
    return false;
  }
}

}  // namespace orvik::web

namespace orvik {

void set_web_node_viewers(std::function<std::shared_ptr<WebNodeViewer>(const Json::Value& target)> make) {
  web::viewer_maker() = std::move(make);
}

}  // namespace orvik
