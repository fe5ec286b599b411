// The /frames websocket: admission, the open message, the stream thread that
// sends the changed rectangle of the newest frame as PNG, paced by the
// browser's acknowledgements, and the close that gives the lease back.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "frontend/platform/display_damage.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/frame_waiter.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/platform/display_png.h"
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
// A screen that has published nothing new for a second is looked at every
// 20 ms instead: an idle stream then wakes 50 times a second, and the first
// change after a pause is at most 20 ms late.
constexpr auto kIdleTick = std::chrono::milliseconds(20);
constexpr auto kIdleAfter = std::chrono::seconds(1);
constexpr auto kSpacing = std::chrono::nanoseconds(33333000);
constexpr auto kStatusAge = std::chrono::nanoseconds(999999999);

// The metadata record of the machine's frame channel, mapped on its own so
// that an unchanged screen costs one look at its frame counter and no system
// call. Anything unusual (no channel, a record being written, another
// counter) sends the caller to the frame reader, which reports it.
class ChannelCounter {
 public:
  ChannelCounter() = default;
  ChannelCounter(const ChannelCounter&) = delete;
  ChannelCounter& operator=(const ChannelCounter&) = delete;
  ~ChannelCounter() { forget(); }

  // True when `channel` consistently publishes frame `counter` (not 0).
  bool unchanged(const std::string& channel, std::uint64_t counter) {
    using namespace frame_layout;
    if (counter == 0) return false;
    if (channel != name_ || view_ == nullptr) {
      forget();
      name_ = channel;
      if (!open()) return false;
    }
    const auto* meta = static_cast<const unsigned char*>(view_);
    const std::uint32_t before = sequence(meta);
    if (before & 1) return false;
    std::uint32_t magic, version;
    std::uint64_t seen;
    std::memcpy(&magic, meta + kMagicOffset, sizeof magic);
    std::memcpy(&version, meta + kVersionOffset, sizeof version);
    std::memcpy(&seen, meta + kCounterOffset, sizeof seen);
    if (sequence(meta) != before) return false;
    return magic == kMagic && version == kVersion && seen == counter;
  }

  // Drops the mapping; the next look opens the channel again (a new engine
  // may have replaced the object under the same name).
  void forget() {
    if (view_) ::munmap(view_, frame_layout::kMetadataSize);
    view_ = nullptr;
    name_.clear();
  }

 private:
  static std::uint32_t sequence(const unsigned char* meta) {
    auto* word = const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(meta + frame_layout::kSequenceOffset));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint32_t value = std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return value;
  }

  // Only an object of this user, at least one record long, is looked at.
  bool open() {
    const std::string object = shared_memory_name(name_);
    if (object.size() < 2 || object.find('/', 1) != std::string::npos) return false;
    UniqueFd fd(::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC, 0));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) < frame_layout::kMetadataSize) {
      return false;
    }
    void* view = ::mmap(nullptr, frame_layout::kMetadataSize, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (view == MAP_FAILED) return false;
    view_ = view;
    return true;
  }

  std::string name_;
  void* view_ = nullptr;
};

// The binary message of one picture: the header's length (4 bytes, little
// endian), the header, and the PNG of the changed rectangle, built in place.
std::string frame_message(const DisplayFrame& frame, const DamageRect& rect, const std::string& runtime_id) {
  // Members in this order: x, y, width, height, screen size, frame id, runtime.
  const std::string header = "{\"x\":" + std::to_string(rect.left) + ",\"y\":" + std::to_string(rect.top) +
                             ",\"width\":" + std::to_string(rect.right - rect.left) +
                             ",\"height\":" + std::to_string(rect.bottom - rect.top) +
                             ",\"screen_width\":" + std::to_string(frame.width) +
                             ",\"screen_height\":" + std::to_string(frame.height) +
                             ",\"frame_id\":" + std::to_string(frame.frame_counter) +
                             ",\"runtime_id\":" + encode(Json::Value(runtime_id)) + "}";
  std::string out;
  const std::uint32_t n = static_cast<std::uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += header;
  display_png_detail::append_display_png(out, frame.pixels, frame.width, frame.height, rect.left, rect.top,
                                         rect.right - rect.left, rect.bottom - rect.top);
  return out;
}

// The pictures lately made for a machine, shared by its viewers: each is
// the change from one frame to a newer one. A viewer that holds the frame a
// picture starts from takes that picture and its frame instead of encoding
// its own, so viewers that keep pace follow one chain of pictures, each
// encoded once.
class PictureShare {
 public:
  void join(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock_);
    ++machines_[key].viewers;
  }
  void leave(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = machines_.find(key);
    if (found != machines_.end() && --found->second.viewers == 0) machines_.erase(found);
  }
  // True when a picture from the frame `screen` holds was made: `screen`
  // becomes its frame and `message` its bytes (empty when only the counter
  // moved).
  bool adopt(const std::string& key, const std::string& runtime_id, DisplayFrame& screen, std::string& message) {
    std::shared_ptr<const Made> chosen;
    {
      std::lock_guard<std::mutex> hold(lock_);
      const Machine& machine = machines_[key];
      for (auto it = machine.recent.rbegin(); it != machine.recent.rend(); ++it) {
        if ((*it)->runtime_id == runtime_id && (*it)->from == screen.frame_counter &&
            (*it)->frame->frame_counter != screen.frame_counter) {
          chosen = *it;
          break;
        }
      }
    }
    if (chosen) {
      screen = *chosen->frame;
      message = chosen->message;
      return true;
    }
    // Off the chain: the change to its newest frame, made for this viewer
    // alone, brings it on.
    {
      std::lock_guard<std::mutex> hold(lock_);
      const Machine& machine = machines_[key];
      if (!machine.recent.empty() && machine.recent.back()->runtime_id == runtime_id &&
          machine.recent.back()->frame->frame_counter > screen.frame_counter) {
        chosen = machine.recent.back();
      }
    }
    if (!chosen) return false;
    const DisplayFrame& head = *chosen->frame;
    DamageRect rect{0, 0, head.width, head.height};
    const std::size_t bytes = static_cast<std::size_t>(head.width) * head.height * 4;
    if (screen.width == head.width && screen.height == head.height && screen.pixels.size() >= bytes &&
        head.pixels.size() >= bytes) {
      rect = display_damage(head.pixels.data(), screen.pixels.data(), head.width, head.height);
    }
    message = rect.empty() ? std::string() : frame_message(head, rect, runtime_id);
    screen = head;
    return true;
  }
  // True when this viewer is to look for a newer frame itself: no other
  // viewer holding the same frame is making the picture from it (that one
  // is then waited for). `done` ends the claim.
  bool claim(const std::string& key, const std::string& runtime_id, std::uint64_t from) {
    std::lock_guard<std::mutex> hold(lock_);
    Machine& machine = machines_[key];
    const Clock::time_point now = Clock::now();
    // A claim older than a second is taken over: its viewer may have ended.
    if (machine.making && machine.making_runtime == runtime_id && machine.making_from == from &&
        now - machine.making_since < std::chrono::seconds(1)) {
      return false;
    }
    machine.making = true;
    machine.making_since = now;
    machine.making_runtime = runtime_id;
    machine.making_from = from;
    return true;
  }
  void done(const std::string& key, std::uint64_t from) {
    std::lock_guard<std::mutex> hold(lock_);
    Machine& machine = machines_[key];
    if (machine.making && machine.making_from == from) machine.making = false;
  }
  // Offers the picture `message` of the change from frame `from` to `frame`.
  void publish(const std::string& key, const std::string& runtime_id, std::uint64_t from, const DisplayFrame& frame,
               const std::string& message) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (machines_[key].viewers < 2) return;  // nobody to share with: nothing is copied
    }
    auto made = std::make_shared<Made>();
    made->runtime_id = runtime_id;
    made->from = from;
    made->frame = std::make_shared<const DisplayFrame>(frame);
    made->message = message;
    std::lock_guard<std::mutex> hold(lock_);
    Machine& machine = machines_[key];
    if (machine.viewers < 2) return;  // nobody to share with
    machine.recent.push_back(std::move(made));
    while (machine.recent.size() > kKept) machine.recent.erase(machine.recent.begin());
  }

 private:
  static constexpr std::size_t kKept = 3;
  struct Made {
    std::string runtime_id;
    std::uint64_t from = 0;
    std::shared_ptr<const DisplayFrame> frame;
    std::string message;
  };
  struct Machine {
    std::size_t viewers = 0;
    bool making = false;
    std::string making_runtime;
    std::uint64_t making_from = 0;
    Clock::time_point making_since{};
    std::vector<std::shared_ptr<const Made>> recent;
  };
  std::mutex lock_;
  std::map<std::string, Machine> machines_;
};

PictureShare& picture_share() {
  static PictureShare share;
  return share;
}

// The stream sends the changed rectangle of the newest frame whenever the
// browser has taken the last one. The picture for the next send is made
// while the last one travels and waits for its acknowledgement, so that the
// encoding and the round trip overlap; it is always the change from the
// picture sent before it, so the browser's canvas is right after each one.
void frames(Stream& stream) {
  Web& web = *stream.web;
  const std::string share_key = stream.root_id + ":" + stream.vm_id;
  picture_share().join(share_key);
  try {
    Store store(registered_root(stream.root_id), false);
    const Json::Value machine = store.resolve(stream.vm_id);
    FrameWaiter waiter;
    // Keeps the channel mapped between ticks and the frame's buffers between
    // pictures; it compares each new frame with the one it holds.
    FrameReader reader;
    ChannelCounter channel;
    Json::Value status;
    bool running = false;
    std::string channel_name;
    Clock::time_point status_read{};
    bool have_status = false;
    std::string runtime_id;
    // The last frame turned into a message: the screen the browser has once
    // every message made so far has reached it.
    DisplayFrame screen;
    std::string prepared;  // the message of the next send, when there is one
    Clock::time_point next_send = Clock::now();
    Clock::time_point last_change = next_send;
    while (!web.stopping.load() && !stream.stopping.load()) {
      const Clock::time_point now = Clock::now();
      if (!session_live(web, stream.session_id)) break;
      if (!have_status || now - status_read > kStatusAge) {
        status = store.status(machine, 1500);
        status_read = now;
        have_status = true;
        running = text_of(member(status, "state")) == "running";
        channel_name = text_of(member(status, "frame_channel"));
        // A machine that does not run keeps nothing of its screen mapped.
        if (!running) reader.release();
        channel.forget();
        const std::string seen = text_of(member(status, "runtime_id"));
        if (seen != runtime_id) {
          runtime_id = seen;
          screen = DisplayFrame();
          std::string().swap(prepared);
          last_change = now;
        }
      }
      if (prepared.empty() && running && picture_share().adopt(share_key, runtime_id, screen, prepared)) {
        last_change = now;
      } else if (prepared.empty() && running &&
                 picture_share().claim(share_key, runtime_id, screen.frame_counter)) {
        DamageRect rect;
        bool fresh = false;
        const std::uint64_t from = screen.frame_counter;
        try {
          fresh = !channel.unchanged(channel_name, screen.frame_counter) && reader.poll(channel_name, screen, rect);
        } catch (const Error& error) {
          picture_share().done(share_key, from);
          if (error.code != "FRAME_UNAVAILABLE") throw;
        }
        if (fresh) {
          last_change = now;
          if (!rect.empty()) prepared = frame_message(screen, rect, runtime_id);
          picture_share().publish(share_key, runtime_id, from, screen, prepared);
        }
        picture_share().done(share_key, from);
      }
      const Clock::time_point after = prepared.empty() ? now : Clock::now();
      if (!prepared.empty() && stream.acknowledged.load() && after >= next_send) {
        stream.acknowledged.exchange(false);
        if (!stream.socket->send(std::move(prepared), true)) break;
        prepared.clear();
        next_send = now + kSpacing;
        // The next picture is made at once, while this one travels.
        continue;
      }
      Clock::time_point deadline = now + (now - last_change >= kIdleAfter ? kIdleTick : kTick);
      if (!prepared.empty() && stream.acknowledged.load() && next_send > now) deadline = std::min(deadline, next_send);
      waiter.wait_until(deadline, stream.wake.get());
    }
  } catch (const std::exception& error) {
    if (!web.stopping.load() && !stream.stopping.load()) {
      stream.socket->send(encode(failure(Error("FRAME_UNAVAILABLE", error.what()), "")), false);
    }
  }
  picture_share().leave(share_key);
}

}  // namespace

void stop_streams(Web& web) {
  for (Stream* stream : web.streams) {
    stream->stopping.exchange(true);
    stream->signal();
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
    if ((path != "/frames" && path != "/node-frames") || request.method != "GET") return nullptr;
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
    stream->node = path == "/node-frames";
    web.streams.insert(stream.get());
    return stream;
  };
  handlers.ready = [](void*, WebSocket& socket) { socket.send("{\"ready\":true}", false); };
  handlers.data = [&web](void* state, bool text, const std::string& payload) {
    Stream& stream = *static_cast<Stream*>(state);
    if (stream.node) return node_frame_data(web, stream, text, payload);
    if (stream.stopping.load()) return false;
    if (payload.size() > kOpenMessageLimit || !text) return true;
    try {
      const Json::Value message = decode(payload);
      if (member(message, "ack") == Json::Value(true)) {
        stream.acknowledged.exchange(true);
        stream.signal();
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
    stream.signal();
    if (stream.thread.joinable()) stream.thread.join();
    std::optional<Lease> lease;
    {
      std::lock_guard<std::mutex> hold(web.lock);
      web.streams.erase(&stream);
      auto found = web.sessions.find(stream.session_id);
      if (found != web.sessions.end()) {
        // Only a socket that was serving a screen ends the session's node
        // viewer: one refused at its first message (a second node viewer
        // among them) leaves the running one alone.
        if (stream.started.load()) ++found->second.generation;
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
