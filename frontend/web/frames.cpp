// The /frames websocket: admission, the open message, the stream thread that
// sends the changed rectangle of each new frame as PNG, paced by the
// browser's acknowledgements, and the close that gives the lease back.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "frontend/platform/display_damage.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/frame_waiter.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/web/display_png.h"
#include "frontend/web/server.h"
#include "frontend/web/service.h"

namespace orvik::web {

std::string cookie_session(const HttpRequest& request);
bool session_live(Web& web, const std::string& id);
bool session_live_locked(Web& web, const std::string& id);

namespace {

constexpr std::size_t kStreamLimit = 16;
constexpr std::size_t kOpenMessageLimit = 4096;
constexpr auto kTick = std::chrono::milliseconds(5);
constexpr auto kSpacing = std::chrono::nanoseconds(33333000);
constexpr auto kStatusAge = std::chrono::nanoseconds(999999999);

std::string frame_message(const DisplayFrame& frame, const DamageRect& rect, const std::string& runtime_id) {
  const std::string png = encode_display_png(frame.pixels, frame.width, frame.height, rect.left, rect.top,
                                             rect.right - rect.left, rect.bottom - rect.top);
  // Members in this order: x, y, width, height, screen size, frame id, runtime.
  const std::string header = "{\"x\":" + std::to_string(rect.left) + ",\"y\":" + std::to_string(rect.top) +
                             ",\"width\":" + std::to_string(rect.right - rect.left) +
                             ",\"height\":" + std::to_string(rect.bottom - rect.top) +
                             ",\"screen_width\":" + std::to_string(frame.width) +
                             ",\"screen_height\":" + std::to_string(frame.height) +
                             ",\"frame_id\":" + std::to_string(frame.frame_counter) +
                             ",\"runtime_id\":" + encode(Json::Value(runtime_id)) + "}";
  std::string out(4, '\0');
  const std::uint32_t n = static_cast<std::uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + header + png;
}

void frames(Stream& stream) {
  Web& web = *stream.web;
  try {
    Store store(registered_root(stream.root_id), false);
    const Json::Value machine = store.resolve(stream.vm_id);
    FrameWaiter waiter;
    Json::Value status;
    Clock::time_point status_read{};
    bool have_status = false;
    std::string runtime_id;
    DisplayFrame previous;
    Clock::time_point next_send = Clock::now();
    while (!web.stopping.load() && !stream.stopping.load()) {
      const Clock::time_point now = Clock::now();
      if (!session_live(web, stream.session_id)) break;
      if (!have_status || now - status_read > kStatusAge) {
        status = store.status(machine, 1500);
        status_read = now;
        have_status = true;
        const std::string seen = text_of(member(status, "runtime_id"));
        if (seen != runtime_id) {
          runtime_id = seen;
          previous = DisplayFrame();
        }
      }
      if (stream.acknowledged.load() && now >= next_send && text_of(member(status, "state")) == "running") {
        DisplayFrame frame;
        bool fresh = false;
        try {
          frame = read_frame(text_of(member(status, "frame_channel")), previous.frame_counter, true);
          fresh = frame.width != 0;
        } catch (const Error& error) {
          if (error.code != "FRAME_UNAVAILABLE") throw;
        }
        if (fresh) {
          DamageRect rect;
          if (!previous.pixels.empty() && previous.width == frame.width && previous.height == frame.height) {
            rect = display_damage(frame.pixels.data(), previous.pixels.data(), frame.width, frame.height);
          } else {
            rect = DamageRect{0, 0, frame.width, frame.height};
          }
          if (!rect.empty()) {
            std::string message = frame_message(frame, rect, runtime_id);
            stream.acknowledged.exchange(false);
            if (!stream.socket->send(std::move(message), true)) break;
            next_send = now + kSpacing;
          }
          previous = std::move(frame);
        }
      }
      Clock::time_point deadline = now + kTick;
      if (stream.acknowledged.load() && next_send > now) deadline = std::min(deadline, next_send);
      waiter.wait_until(deadline);
    }
  } catch (const std::exception& error) {
    if (!web.stopping.load() && !stream.stopping.load()) {
      stream.socket->send(encode(failure(Error("FRAME_UNAVAILABLE", error.what()), "")), false);
    }
  }
}

}  // namespace

void stop_streams(Web& web) {
  for (Stream* stream : web.streams) {
    stream->stopping.exchange(true);
  }
}

SocketHandlers frame_sockets(Web& web) {
  SocketHandlers handlers;
  handlers.accepts = [](const HttpRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    return path == "/frames" || path == "/node-frames";
  };
  handlers.connect = [&web](HttpRequest& request, const std::shared_ptr<WebSocket>& socket) -> std::shared_ptr<void> {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path != "/frames" || request.method != "GET") return nullptr;
    const std::string* host = request.header("Host");
    const std::string* origin = request.header("Origin");
    if (!host || !web.allowed_hosts.count(*host) || !origin || *origin != "https://" + *host) return nullptr;
    const std::string id = cookie_session(request);
    std::lock_guard<std::mutex> hold(web.lock);
    auto found = web.sessions.find(id);
    if (id.empty() || found == web.sessions.end() || Clock::now() >= found->second.expires) return nullptr;
    if (web.streams.size() >= kStreamLimit) return nullptr;
    auto stream = std::make_shared<Stream>();
    stream->web = &web;
    stream->socket = socket;
    stream->session_id = id;
    web.streams.insert(stream.get());
    return stream;
  };
  handlers.ready = [](void*, WebSocket& socket) { socket.send("{\"ready\":true}", false); };
  handlers.data = [&web](void* state, bool text, const std::string& payload) {
    Stream& stream = *static_cast<Stream*>(state);
    if (stream.stopping.load()) return false;
    if (payload.size() > kOpenMessageLimit || !text) return true;
    try {
      const Json::Value message = decode(payload);
      if (member(message, "ack") == Json::Value(true)) {
        stream.acknowledged.exchange(true);
        return true;
      }
      if (stream.started.load()) return false;
      {
        std::lock_guard<std::mutex> hold(web.lock);
        if (!session_live_locked(web, stream.session_id)) return false;
      }
      const std::string root_id = text_of(member(message, "root_id"));
      const std::string vm_id = text_of(member(message, "vm_id"));
      Store store(registered_root(root_id), false);
      store.resolve(vm_id);
      stream.root_id = root_id;
      stream.vm_id = vm_id;
      stream.started.store(true);
      stream.thread = std::thread([&stream] { frames(stream); });
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  handlers.closed = [&web](void* state) {
    Stream& stream = *static_cast<Stream*>(state);
    stream.stopping.exchange(true);
    if (stream.thread.joinable()) stream.thread.join();
    std::optional<Lease> lease;
    {
      std::lock_guard<std::mutex> hold(web.lock);
      web.streams.erase(&stream);
      auto found = web.sessions.find(stream.session_id);
      if (found != web.sessions.end()) {
        ++found->second.generation;
        auto held = found->second.leases.find(stream.root_id + ":" + stream.vm_id);
        if (held != found->second.leases.end()) {
          lease = std::move(held->second);
          found->second.leases.erase(held);
        }
      }
    }
    if (lease) release(*lease);
  };
  return handlers;
}

}  // namespace orvik::web
