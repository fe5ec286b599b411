// The viewer session engine: the owner's one thread ticks it; the slow reads
// (the login, the node's grant and the machine's description; the next
// frame) run as jobs on threads of their own, collected only once finished.
// Everything the engine hands out calls the gateway bound to the login it
// accepted first.
#include <png.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>

#include "frontend/cloud/session/http.h"
#include "frontend/node/client.h"
#include "frontend/node/screen.h"
#include "frontend/node/viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/switches.h"
#include "frontend/store/vm_target.h"

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;

// Sessions alive in this process. A constructor that gets through its checks adds one and the
// destructor takes it back, so the limit of four spans all owners and threads.
std::atomic<int> live_viewers{0};

// ORVIK_VIEWER_KEEP=0: the way before, every picture a new channel brings
// decoded, also the one on the screen, and every request of a job on a
// connection of its own (read for each job).
bool viewer_keeps() {
  return switch_on("ORVIK_VIEWER_KEEP");
}

// While it lives the job's requests (the login, the grant, the channel and
// its signalling) share one gateway connection, closed when it ends.
struct JobConnection {
  // Stays empty when the switch is off; the job's requests then share nothing.
  std::optional<CloudConnectionReuse> reuse;
  JobConnection() {
    if (viewer_keeps()) reuse.emplace();
  }
};

bool idle_paths_on() {
  return switch_on("ORVIK_VIEWER_IDLE");
}

// Asks without blocking. This overload doesn't test valid(), and waiting on an empty future is
// undefined, so the caller must test that first; the template below does it itself.
bool finished(const std::future<void>* f) { return f->wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
template <typename T>
bool finished(const std::future<T>& f) {
  return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A string of 1 to 200 letters, digits, underscores or hyphens; "a.b", an empty string and a
// number are all refused.
bool principal_member(const Json::Value& v) {
  return v.isString() && full_match(v.asString(), "[A-Za-z0-9_-]{1,200}");
}

// Reads the login afresh under a new request id and reduces it to its principal, so that two reads
// can be compared with ==.
Json::Value read_principal(const CloudCall& call) {
  return node_viewer_principal(call("GET", "/nodes/authority", Json::Value(), "viewer-authority-" + uuid(), 5000));
}

// Gives the picture job's PNG refusals one error code; collect_picture hands that code to
// failed().
[[noreturn]] void png_failure(const char* message) { throw Error("NODE_PROTOCOL_ERROR", message); }

}  // namespace

bool node_viewer_idle_paths() { return idle_paths_on(); }

// Reduces an authority answer to the three members that identify the login. The times are left out
// of the result, so two answers of one login compare equal although they were observed at
// different moments.
Json::Value node_viewer_principal(const Json::Value& authority) {
  static const char* const kMembers[] = {"app_id", "owner_id", "session_family_id"};
  Json::Value out(Json::objectValue);
  for (const char* name : kMembers) {
    // An answer that is no object yields null for each name and is refused in this loop, before
    // the times below are read from it.
    const Json::Value& v = authority.isObject() ? authority[name] : Json::Value::nullSingleton();
    if (!principal_member(v)) throw Error("NODE_AUTHORITY_CHANGED", "Viewer normal login is unavailable");
    out[name] = v;
  }
  // Both times come from the same answer, so the local clock plays no part. Equal times count as
  // expired: observed 00:00:00 with expiry 00:00:00 is refused.
  if (node_protocol_time_ms(authority["observed_at"]) >= node_protocol_time_ms(authority["authority_expires_at"])) {
    throw Error("NODE_AUTHORITY_CHANGED", "Viewer normal authority expired");
  }
  return out;
}

// The engine's state, touched by the owner's thread alone. Jobs get copies or shared pointers of
// what they need and hand their result back through a future, so no member needs a lock. tick()
// collects finished jobs first and then lets schedule() start the next one.
struct NodeViewerSession::Impl {
  // What a picture job returns. `image` stays null when the answer carried no PNG; the description
  // alone is then taken over.
  struct Picture {
    Json::Value meta;
    std::shared_ptr<const DisplayFrame> image;
    // When the client had the frame acknowledged.
    Clock::time_point acknowledged{};
  };

  Json::Value target;
  // Null until the first snapshot is accepted, then fixed for the session's life: refresh()
  // doesn't clear it, so a later snapshot under another login is refused.
  Json::Value accepted_principal;
  Json::Value view;
  Json::Value frame;
  CloudCall call;
  NodePeerConnector connector;
  std::string state = "connecting";
  std::string last_error;
  std::string runtime_id;
  std::string owner_kind;
  std::string root_role;
  std::string node_name;
  bool visible = true;
  bool active = false;
  bool refresh_pending = true;
  // Grows with each refresh(). A job's start copies it into snapshot_generation or
  // picture_generation; a result whose copy no longer matches was asked for before the refresh and
  // is dropped.
  std::uint64_t refresh_generation = 1;
  std::uint64_t snapshot_generation = 0;
  std::uint64_t picture_generation = 0;
  // Frames collected from the present `screen` client; it picks the timeout of the next fetch and
  // says when the client is replaced.
  std::uint32_t frames_on_client = 0;
  // Grows when a picture's size differs from the one before it, or when there was none before it,
  // and is stamped on each new picture.
  std::uint32_t geometry_generation = 0;
  // The epoch value lies in the past in practice, so the first picture isn't held back.
  Clock::time_point next_picture_at{};
  Clock::time_point picture_started{};
  std::shared_ptr<const DisplayFrame> image;
  // The digest of `image`'s picture as its description gave it.
  std::string image_sha256;
  std::shared_ptr<NodeScreenClient> screen;
  std::shared_ptr<NodeViewerInput> input;
  // A valid future means a job is running or its result waits to be collected; get() makes it
  // invalid again. schedule() tests valid() to keep each kind of job to one at a time.
  std::future<Json::Value> snapshot_job;
  std::future<Picture> picture_job;
  std::future<void> retire_job;
  // The status handed out last, the small members it was built from, and
  // the count of changes to `view` and `frame` it saw (shown_status).
  mutable std::shared_ptr<const Json::Value> kept_status;
  mutable Json::Value kept_members;
  mutable std::uint64_t kept_revision = 0;
  std::uint64_t shown_revision = 1;
  // The small members as plain values, compared in place of building them
  // (with the controller's status revision).
  struct Small {
    std::string state, runtime_id, root_role, node_name, last_error;
    bool visible = false, active = false, has_frame = false, refreshing = false;
    const NodeViewerInput* input = nullptr;
    std::uint64_t control = 0;
  };
  mutable Small kept_small;
  // Read once at construction, so one session keeps to one way of building its status, unlike
  // ORVIK_VIEWER_KEEP, which is read again for each job.
  const bool idle_paths = idle_paths_on();

  Impl(const Json::Value& binding, CloudCall api, NodePeerConnector peer, const std::string& kind)
      : target(binding), call(std::move(api)), owner_kind(kind) {
    // Throws on a bad binding. This and the next check come before the count is raised, so a
    // refusal here has nothing to give back.
    validate_vm_target_binding(target);
    if (!call || !peer || (owner_kind != "sdl" && owner_kind != "web")) {
      throw Error("INVALID_ARGUMENT", "Viewer needs an exact normal target, surface and transport");
    }
    connector = std::move(peer);
    // fetch_add returns the count before the addition: the fourth session sees 3 and passes, the
    // fifth sees 4 and is refused. The destructor doesn't run for a constructor that throws, so
    // the addition is undone here by hand.
    if (live_viewers.fetch_add(1) > 3) {
      live_viewers.fetch_sub(1);
      throw Error("NODE_VIEW_CAPACITY", "This process reached its finite remote Viewer limit");
    }
  }

  // The order matters: control is released first, then the jobs are waited for, and only then is
  // the screen client closed, since a picture job may still be reading from it. The slot is given
  // back last, once no job of this session is left. Destruction can therefore block for as long as
  // the running jobs take.
  ~Impl() {
    if (input) input->release();
    if (snapshot_job.valid()) snapshot_job.wait();
    if (picture_job.valid()) picture_job.wait();
    if (screen) screen->close();
    input.reset();
    if (retire_job.valid()) retire_job.wait();
    live_viewers.fetch_sub(1);
  }

  // Wraps the gateway call so that each authority answer passing through it must still name the
  // accepted login; other requests pass unchecked. The lambda holds copies, so it can run on a
  // job's thread without touching the engine. Before the first accepted snapshot the principal is
  // null and nothing is compared, so that snapshot decides the login.
  CloudCall scoped() const {
    return [call = call, principal = accepted_principal](const std::string& method, const std::string& path,
                                                         const Json::Value& body, const std::string& request_id,
                                                         int timeout_ms) {
      Json::Value answer = call(method, path, body, request_id, timeout_ms);
      if (method == "GET" && path == "/nodes/authority" && !principal.isNull() &&
          node_viewer_principal(answer) != principal) {
        throw Error("NODE_AUTHORITY_CHANGED", "Viewer belongs to an earlier normal login");
      }
      return answer;
    };
  }

  // Runs on a job's thread and is static, so it can't reach the engine's members. The login is
  // read before and after the grant and the description; if login A became B in between, the two
  // reads differ and the mixed result is thrown away.
  static Json::Value load_snapshot(const CloudCall& call, const NodePeerConnector& connector,
                                   const Json::Value& target) {
    const JobConnection connection;
    const Json::Value p1 = read_principal(call);
    const Json::Value node =
        call("GET", "/nodes/" + target["node_id"].asString(), Json::Value(), "viewer-role-" + uuid(), 5000);
    // The record must name the very node asked for and list at most 64 roots; 65 are refused
    // whole, not cut short.
    if (!node.isObject() || node["node_id"] != target["node_id"] || !node["roots"].isArray() ||
        node["roots"].size() > 64) {
      throw Error("NODE_PERMISSION_DENIED", "Viewer node root grant is unavailable");
    }
    std::string role;
    // There is no break, so the last entry for the root decides: "operator" followed by "Operator"
    // ends as "Operator" and is refused below. A later entry whose role is no string clears the
    // role.
    for (const Json::Value& entry : node["roots"]) {
      if (entry.isObject() && entry["root_id"] == target["root_id"]) {
        role = entry["role"].isString() ? entry["role"].asString() : std::string();
      }
    }
    // An exact list of roles. An empty role, meaning the root wasn't found, fails here too.
    if (role != "view" && role != "operator" && role != "manager") {
      throw Error("NODE_PERMISSION_DENIED", "Viewer root no longer grants access");
    }
    const Json::Value description =
        node_vm_client_inspect(target, "viewer-description-" + uuid(), 10000, call, connector);
    if (read_principal(call) != p1) {
      throw Error("NODE_AUTHORITY_CHANGED", "Normal login changed during Viewer initialization");
    }
    const Json::Value& name = node["name"];
    Json::Value snapshot(Json::objectValue);
    snapshot["principal"] = p1;
    snapshot["view"] = description;
    snapshot["root_role"] = role;
    // A name that is no string or is longer than 200 bytes is replaced by the node's id, so the
    // status has something to show.
    snapshot["node_name"] = name.isString() && name.asString().size() <= 200 ? name : target["node_id"];
    return snapshot;
  }

  // The next frame; a picture of the very bytes of `shown` (the one on the
  // screen) takes its pixels instead of being decoded again.
  static Picture load_picture(NodeScreenClient* client, int timeout_ms, const std::shared_ptr<const DisplayFrame>& shown) {
    const JobConnection connection;
    NodeScreenResult answer = client->next("viewer-frame-" + uuid(), timeout_ms);
    Picture picture;
    picture.acknowledged = Clock::now();
    picture.meta = std::move(answer.description);
    // Without a PNG only the description goes back, and collect_picture leaves the image on the
    // screen as it is.
    if (answer.png.empty()) return picture;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // Frees libpng's read state on each way out, including the throws below.
    struct Release {
      png_image* p;
      ~Release() { png_image_free(p); }
    } release{&png};
    // Reads the header only, so the size can be judged before memory for the pixels is taken.
    if (!png_image_begin_read_from_memory(&png, answer.png.data(), answer.png.size())) {
      png_failure("Viewer PNG header could not be decoded");
    }
    // The header must agree with the description, with sides of 1 to 8192 and at most 0x1000000 =
    // 16777216 pixels. 8192 x 2048 is exactly that and passes; 8192 x 2049 = 16785408 is refused.
    // The product is taken in 64 bits.
    const Json::Value& w = picture.meta["width"];
    const Json::Value& h = picture.meta["height"];
    if (!w.isUInt() || !h.isUInt() || png.width != w.asUInt() || png.height != h.asUInt() || png.width < 1 ||
        png.width > 8192 || png.height < 1 || png.height > 8192 ||
        std::uint64_t(png.width) * png.height > 0x1000000) {
      png_failure("Viewer PNG dimensions differ from its validated frame");
    }
    // Set after the header read, which fills in the format of the PNG itself; this asks libpng to
    // convert to four bytes a pixel.
    png.format = PNG_FORMAT_BGRA;
    auto frame = std::make_shared<DisplayFrame>();
    frame->width = png.width;
    frame->height = png.height;
    const std::size_t size = std::size_t(png.width) * png.height * 4;
    if (answer.bgra.size() == size) {
      // The client's own check decoded these very bytes whole, as blue,
      // green, red and alpha: they are taken over instead of decoded again.
      frame->pixels = std::move(answer.bgra);
    } else if (shown && shown->width == png.width && shown->height == png.height && shown->pixels.size() == size &&
               shown->png == answer.png) {
      // The size and every PNG byte matched, so decoding again could only give these same pixels.
      frame->pixels = shown->pixels;
    } else {
      frame->pixels.assign(size, 0);
      // A row stride of 0 means tightly packed rows, which is what `size` was reckoned for.
      if (!png_image_finish_read(&png, nullptr, frame->pixels.data(), 0, nullptr)) {
        png_failure("Viewer PNG pixels could not be decoded");
      }
    }
    frame->png = std::move(answer.png);
    frame->frame_counter = picture.meta["frame_id"].asUInt64();
    frame->cursor_composited = picture.meta["cursor_composited"].asBool();
    frame->published_us = host_uptime_ms() * 1000;
    // A placeholder: the job doesn't know the engine's geometry count, so collect_picture stamps
    // the real one.
    frame->generation = 0;
    picture.image = std::move(frame);
    return picture;
  }

  // Must not run while a picture job is using the client; callers check that or have just
  // collected the job. The zeroed count gives the next client a full run of frames.
  void close_screen() {
    if (screen) screen->close();
    screen.reset();
    frames_on_client = 0;
  }

  // Destroys the controller on another thread, so tick() doesn't wait for it. The move leaves
  // `input` null, and schedule() makes no new controller until this job is collected, so a second
  // retire can't overwrite a running one.
  void retire() {
    retire_job = std::async(std::launch::async, [held = std::move(input)]() mutable { held.reset(); });
  }

  // Ends fetching: schedule() starts nothing while last_error is set, until refresh() clears it.
  // When access itself was lost, the picture and the description are dropped as well; after other
  // failures, such as NODE_SCREEN_UNAVAILABLE, the last picture stays.
  void failed(const std::string& code) {
    last_error = code;
    state = "disconnected";
    if (input) input->release();
    if (code == "LOGIN_REQUIRED" || code == "NODE_AUTHORITY_CHANGED" || code == "NODE_PERMISSION_DENIED") {
      image.reset();
      set_frame(Json::Value());
      set_view(Json::Value());
      root_role.clear();
      node_name.clear();
    }
  }

  // `view` and `frame` are changed through these two setters alone. A direct assignment would miss
  // the revision, and shown_status() would go on handing out the old status.
  void set_view(Json::Value v) {
    view = std::move(v);
    ++shown_revision;
  }
  void set_frame(Json::Value f) {
    frame = std::move(f);
    ++shown_revision;
  }

  // A null view, as before the first snapshot, reads as not running.
  bool running() const { return view["runtime"]["state"] == "running"; }

  void collect_picture() {
    const bool current = picture_generation == refresh_generation;
    try {
      // get() empties the future and rethrows what the job threw. It comes before the check below
      // so that an outdated result, or its error, is also taken off and the next job can start.
      Picture picture = picture_job.get();
      if (!current || !visible) return;
      if (picture.meta["runtime_id"] != Json::Value(runtime_id)) {
        throw Error("STALE_RUNTIME", "Viewer frame belongs to an earlier running instance");
      }
      set_frame(picture.meta);
      if (picture.image) {
        // With no image before it the count grows even for an equal size, so the first picture
        // after a change of runtime gets a new generation.
        if (!image || image->width != picture.image->width || image->height != picture.image->height) {
          ++geometry_generation;
        }
        // Still only this engine's: the job handed it over and nobody else holds it.
        const_cast<DisplayFrame&>(*picture.image).generation = geometry_generation;
        image = std::move(picture.image);
        image_sha256 = frame["transfer"]["sha256"].asString();
      }
      state = "connected";
      ++frames_on_client;
      // The next fetch starts 150 ms after this one started and 150 ms after
      // its acknowledgement: the node counts its 100 ms from the moment it
      // took the acknowledgement in, which may come later than it was sent.
      next_picture_at = std::max(picture_started + std::chrono::milliseconds(150),
                                 picture.acknowledged + std::chrono::milliseconds(150));
      // The 64th collected frame brings the count to 64 and closes the client; the next schedule()
      // makes a fresh one. No job uses it here, as its only one was just collected.
      if (frames_on_client > 63) close_screen();
    } catch (const Error& e) {
      if (current && visible) failed(e.code);
    } catch (const std::exception&) {
      if (current && visible) failed("NODE_SCREEN_UNAVAILABLE");
    }
  }

  void collect_snapshot() {
    const bool current = snapshot_generation == refresh_generation;
    try {
      const Json::Value s = snapshot_job.get();
      if (!current) return;
      // The first snapshot finds accepted_principal null and sets it; each later one must equal
      // it.
      if (!accepted_principal.isNull() && s["principal"] != accepted_principal) {
        throw Error("NODE_AUTHORITY_CHANGED", "Viewer normal login changed");
      }
      accepted_principal = s["principal"];
      set_view(s["view"]);
      root_role = s["root_role"].asString();
      node_name = s["node_name"].asString();
      const Json::Value& runtime = view["runtime"];
      const std::string r = runtime["runtime_id"].isString() ? runtime["runtime_id"].asString() : std::string();
      // Another runtime, or one not running, voids the controller and the picture. With the same
      // runtime still running, both survive the refresh, so the picture stays on the screen while
      // new frames are fetched.
      if (r != runtime_id || !running()) {
        if (input) {
          input->release();
          retire();
        }
        screen.reset();
        image.reset();
        set_frame(Json::Value());
        runtime_id = r;
      }
      // A machine that isn't running shows its own reported state, and schedule() then fetches no
      // pictures for it.
      state = running() ? "connected" : (runtime["state"].isString() ? runtime["state"].asString() : std::string());
      last_error.clear();
    } catch (const Error& e) {
      if (current) failed(e.code);
    } catch (const std::exception&) {
      if (current) failed("NODE_VIEW_UNAVAILABLE");
    }
  }

  // Collects before scheduling, so a future emptied here can be filled again in the same call. It
  // doesn't wait for a running job; results that aren't ready are left for a later tick.
  void tick() {
    if (retire_job.valid() && finished(&retire_job)) retire_job.get();
    if (finished(picture_job)) {
      collect_picture();
      // set_visible(false) leaves the client open while a job reads from it; this closes it once
      // that job is collected.
      if (!visible && screen) close_screen();
    }
    if (finished(snapshot_job)) collect_snapshot();
    schedule();
  }

  void schedule() {
    if (!visible) return;
    // A refresh waits until both jobs are collected, then closes the client, so no frame is
    // fetched while the snapshot is being read.
    if (refresh_pending) {
      if (snapshot_job.valid() || picture_job.valid()) return;
      close_screen();
      refresh_pending = false;
      snapshot_generation = refresh_generation;
      // std::async copies its arguments, so the job works on its own binding, connector and
      // login-bound call even if the engine moves on.
      snapshot_job = std::async(std::launch::async, load_snapshot, scoped(), connector, target);
      return;
    }
    if (!last_error.empty()) return;
    // Pictures need a collected snapshot of a running machine. An unfinished retire also holds
    // everything here, so the old controller is gone before a new one is made.
    if (snapshot_job.valid() || view.isNull() || !running() || retire_job.valid()) return;
    if (!input) {
      input = std::make_shared<NodeViewerInput>(target, runtime_id, owner_kind, scoped(), connector);
      // The focus may have been set before this controller existed, so it is passed on now.
      input->set_active(active);
    }
    if (!screen) {
      if (picture_job.valid()) return;
      screen = std::make_shared<NodeScreenClient>(target, runtime_id, 300000, scoped(), connector);
      frames_on_client = 0;
    }
    // One fetch at a time, and none before the pacing time that collect_picture set.
    if (picture_job.valid() || Clock::now() < next_picture_at) return;
    picture_generation = refresh_generation;
    picture_started = Clock::now();
    // The first frame of a new client gets twice the time of the later ones.
    const int timeout_ms = frames_on_client == 0 ? 20000 : 10000;
    // Decides both uses of the present image: its digest goes to the client and its pixels to the
    // job. The switch is read once here, so the two agree.
    const bool kept = image && viewer_keeps();
    screen->shown_picture(kept ? image_sha256 : std::string());
    // The job holds its own shared pointers to the client and the shown image, so both outlive any
    // reset in the engine while it runs.
    picture_job = std::async(std::launch::async, [client = screen.get(), keep = screen, timeout_ms,
                                                  shown = kept ? image : nullptr] {
      return load_picture(client, timeout_ms, shown);
    });
  }

  // Control needs a visible, focused session with a controller, a picture and no standing error;
  // after that the root role decides, and "view" is refused. The rest is up to the controller's
  // acquire().
  void take() {
    if (!visible || !active || !input || !image || !last_error.empty()) {
      throw Error("NODE_VIEW_INPUT_INACTIVE", "Focus a connected Viewer with a verified frame before taking control");
    }
    if (root_role != "operator" && root_role != "manager") {
      throw Error("NODE_PERMISSION_DENIED", "This Viewer has read-only access to the node root");
    }
    input->acquire();
  }

  // Every member of the status but the target, the description and the frame.
  Json::Value small_members() const {
    Json::Value s(Json::objectValue);
    s["state"] = state;
    s["runtime_id"] = runtime_id.empty() ? Json::Value() : Json::Value(runtime_id);
    s["root_role"] = root_role;
    s["node_name"] = node_name;
    s["owner_kind"] = owner_kind;
    s["visible"] = visible;
    s["active"] = active;
    s["has_frame"] = bool(image);
    s["last_error"] = last_error.empty() ? Json::Value() : Json::Value(last_error);
    s["refreshing"] = refreshing();
    s["control"] = input ? input->status() : Json::Value();
    s["automatic_input_reacquire"] = false;
    return s;
  }

  Json::Value status() const {
    Json::Value s = small_members();
    s["target"] = target;
    s["view"] = view;
    s["frame"] = frame;
    return s;
  }

  bool refreshing() const { return refresh_pending || snapshot_job.valid(); }

  // Whether the small members are those of the kept status; the
  // controller's revision is read here, before anything is built.
  bool small_unchanged(std::uint64_t control) const {
    const Small& k = kept_small;
    return k.state == state && k.runtime_id == runtime_id && k.root_role == root_role && k.node_name == node_name &&
           k.last_error == last_error && k.visible == visible && k.active == active && k.has_frame == bool(image) &&
           k.refreshing == refreshing() && k.input == input.get() && k.control == control;
  }

  // The status built again only where it changed: the description and
  // the frame (copied whole) only once each change of them.
  std::shared_ptr<const Json::Value> shown_status() const {
    if (idle_paths) {
      // Read first on purpose. If it reads 7 and the controller moves to 8 while the status is
      // being built, the kept status is marked 7 and the next call builds again; read afterwards,
      // 8 could be put on a status that still shows 7.
      const std::uint64_t control = input ? input->status_revision() : 0;
      if (kept_status && kept_revision == shown_revision && small_unchanged(control)) return kept_status;
      // The revision is read before the status it stands for is built.
      kept_small = Small{state, runtime_id, root_role, node_name, last_error, visible, active, bool(image),
                         refreshing(), input.get(), control};
      kept_status = std::make_shared<const Json::Value>(status());
      kept_revision = shown_revision;
      return kept_status;
    }
    // The other way builds the small members on each call and compares them as JSON; only the
    // copies of the target, the description and the frame are saved.
    Json::Value members = small_members();
    if (!kept_status || kept_revision != shown_revision || members != kept_members) {
      kept_status = std::make_shared<const Json::Value>(status());
      kept_members = std::move(members);
      kept_revision = shown_revision;
    }
    return kept_status;
  }
};

NodeViewerSession::NodeViewerSession(const Json::Value& target, CloudCall api, NodePeerConnector connector,
                                     const std::string& owner_kind)
    : impl_(std::make_unique<Impl>(target, std::move(api), std::move(connector), owner_kind)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
NodeViewerSession::~NodeViewerSession() = default;

void NodeViewerSession::tick() { impl_->tick(); }
void NodeViewerSession::take_control() { impl_->take(); }
Json::Value NodeViewerSession::status() const { return impl_->status(); }
std::shared_ptr<const Json::Value> NodeViewerSession::shown_status() const { return impl_->shown_status(); }
// Null until a picture was collected. The caller's pointer keeps its frame alive after the engine
// has moved on to the next.
std::shared_ptr<const DisplayFrame> NodeViewerSession::frame() const { return impl_->image; }

// Remembered in the engine as well, for a controller that is made later.
void NodeViewerSession::set_active(bool active) {
  impl_->active = active;
  if (impl_->input) impl_->input->set_active(active);
}

// Hiding also drops the focus, and showing again doesn't bring it back: the caller must call
// set_active(true) anew. A running picture job still uses the client, so closing is then left to
// tick().
void NodeViewerSession::set_visible(bool visible) {
  Impl& m = *impl_;
  m.visible = visible;
  if (visible) return;
  m.active = false;
  if (m.input) m.input->set_active(false);
  if (!m.picture_job.valid() && m.screen) m.close_screen();
}

// Only marks the work; the next tick of a visible session starts it. The raised generation voids
// the results of jobs still running, and clearing last_error lets schedule() go on after a
// failure. Control is released and must be taken again.
void NodeViewerSession::refresh() {
  Impl& m = *impl_;
  ++m.refresh_generation;
  m.refresh_pending = true;
  m.last_error.clear();
  m.state = "connecting";
  if (m.input) m.input->release();
}

// Does nothing without a controller, where input() throws.
void NodeViewerSession::release_control() {
  if (impl_->input) impl_->input->release();
}

// Only the controller's presence and the standing error are judged here; the request id and the
// generation go on unchanged for the controller to check.
void NodeViewerSession::input(const std::string& action, const Json::Value& arguments,
                              const std::string& request_id, std::uint64_t generation) {
  if (!impl_->input || !impl_->last_error.empty()) {
    throw Error("CONTROL_SESSION_REQUIRED", "No current verified Viewer controller");
  }
  impl_->input->input(action, arguments, request_id, generation);
}

}  // namespace orvik
