// The remote viewer engine (`orvik::NodeViewerSession`) in this process,
// computer A, against computer B serving two machines (run it with a built
// `orvik` and the guest kit's test CDs; it needs a private network
// namespace, as the node tests do):
//   LocalScreen: the anchor: vm2 (modern-x64, translator) boots the churn
//     CD and rewrites its whole 1920x1080 screen nonstop; B's own view of
//     it, its frame channel read every 10 ms, counts the new pictures over
//     10 s.
//   ShownFramesPerSecond: the engine, ticked every 10 ms, counts the new
//     pictures it shows of the same screen over 10 s. Goal: at least 6 a
//     second (the engine's 150 ms pacing allows about 6.6). /1 as built,
//     /0 with the screen path's speed paths off on both computers
//     (ORVIK_JSON_LONG_STRINGS=0, ORVIK_SCREEN_AHEAD=0,
//     ORVIK_SCREEN_PARTS=0), the way before.
//   WebShownFramesPerSecond: the browser page's socket of A's own browser
//     access service (bench/node_web_viewer.py), acknowledging every
//     picture at once: the new pictures it receives over 10 s. Goal: 6.
//     /1 and /0 as above (the service is A's own program, started by the
//     script with this process's switches).
//   RemoteCapture: A's `orvik screen capture vm2` of the same machine.
//   IdleShare: once vm2's screen stands still, a new engine ticked every
//     16 ms (a window's timer) for 10 s once it shows the screen: this
//     process's processor time as a share of one core, and that of B's
//     `node serve`. Goal: under 0.02 each. With the test server closing
//     every connection (kept:0) and keeping them as a gateway does (kept:1),
//     B serving with this build (build:1) and, beside it, with the program
//     ORVIK_BENCH_BEFORE_EXE names (build:0; skipped when unset), the
//     viewer then the way before too (ORVIK_VIEWER_KEEP=0: every picture
//     a new channel brings decoded, every request of its jobs on a
//     connection of its own; ORVIK_RTC_IDLE_TICK=0: the peer loop's timer
//     every 10 ms; ORVIK_VIEWER_IDLE=0: the shared status's members built
//     to be compared and the controller's worker looking every 100 ms; and
//     its status built anew for each read after a tick).
//     ORVIK_BENCH_IDLE_SECONDS lengthens the still window.
//   DesktopLocalScreen, DesktopShownFramesPerSecond/mode:0../9,
//     DesktopWebShownFramesPerSecond/0../9: the same three of an ordinary
//     changing screen, last: vm3 boots the churn CD drawing a flat
//     background with a band of the same bytes a sixth of the screen tall
//     moving down it (orvik.churn-screen=desktop), about a sixth of the
//     hard picture's bytes; the rows above keep the hard screen. /0 and /1
//     as above; /2 with the speed paths on but the picture job's cuts
//     (ORVIK_SCREEN_PARTS_CONVERT=0, ORVIK_SCREEN_PIXELS_EARLY=0,
//     ORVIK_SCREEN_PIECES_AHEAD=0, ORVIK_SCREEN_ADLER_FAST=0,
//     ORVIK_SCREEN_BYTES_FIRST=0, ORVIK_SCREEN_TEXTS_AHEAD=0,
//     ORVIK_SCREEN_CHUNK_SLICES=0); /3 to /9 on but one of the seven, in
//     that order. The engine's rows are ticked every 16 ms (tick_ms:16), as
//     the native window's timer and the page's service tick; one more
//     (mode:1/tick_ms:10) every 10 ms, as the rows of the hard screen.
//   KeyToSerial: control of vm1 (the multiboot kernel, which prints each
//     scan code on its serial line) taken through the engine; one key "a"
//     at a time, from `input` to its make code on B's serial log: the
//     median of 20 presses.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "frontend/node/control.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/node/viewer.h"
#include "frontend/platform/display_png.h"
#include "frontend/store/vm_target.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Computer B serving vm1 (the multiboot kernel, serial on) and vm2 (the
// churn CD, drawing for 90 s), both running, and vm3 (the churn CD drawing
// an ordinary screen for 300 s, long enough for all its rows), started by
// its rows; A beside it.
class Computers : public orvik_node_test::ServedMachine {
 public:
  void TestBody() override {}
  bool start() {
    SetUp();
    if (IsSkipped() || HasFailure()) return false;
    Json::Value config = b_data({"show", "vm1"})["config"];
    config["serial"] = true;
    orvik_cloud_test::spit(b_.base / "serial.json", orvik::encode(config));
    b_data({"config", "apply", "vm1", "--file", (b_.base / "serial.json").string(), "--revision",
            config["config_revision"].asString()});
    churn_machine("vm2", "orvik.churn-seconds=90");
    churn_machine("vm3", "orvik.churn-seconds=300 orvik.churn-screen=desktop");
    b_data({"start", "vm1"});
    b_data({"start", "vm2"});
    serving_ = std::make_unique<orvik_node_test::Serving>(b_.env, b_.base / "serve.out");
    return serving_->ready();
  }
  // A machine `name` (modern-x64, translator) booting the churn CD with
  // `line` in place of modules it does not need on the kernel's line.
  void churn_machine(const std::string& name, std::string line) {
    std::string cd = orvik_cloud_test::slurp(ORVIK_CHURN_ISO);
    const std::string modules = "orvik.modules=e1000,button,evdev,xhci-pci,usbhid,hid-generic";
    line.resize(modules.size(), ' ');
    for (std::size_t at = cd.find(modules); at != std::string::npos; at = cd.find(modules, at)) {
      cd.replace(at, modules.size(), line);
    }
    const fs::path churn = b_.base / (name + "-churn.iso");
    orvik_cloud_test::spit(churn, cd);
    Json::Value vm = b_data({"create", name, "--preset", "modern-x64", "--disk-mib", "16", "--execution", "software"});
    vm["serial"] = true;
    orvik_cloud_test::spit(b_.base / (name + ".json"), orvik::encode(vm));
    vm = b_data({"config", "apply", name, "--file", (b_.base / (name + ".json")).string(), "--revision",
                 vm["config_revision"].asString()});
    b_data({"media", "attach", name, "--device", "cd0", "--path", churn.string(), "--format", "raw", "--revision",
            vm["config_revision"].asString()});
  }
  // Starts `name` once; whether it runs.
  bool started(const std::string& name) {
    if (b_data({"show", name})["runtime"]["state"] == "running") return true;
    b_data({"start", name});
    return b_data({"show", name})["runtime"]["state"] == "running";
  }
  // Both computers with the screen path's speed paths as `mode` says: 0 all
  // off (ORVIK_JSON_LONG_STRINGS=0, ORVIK_SCREEN_AHEAD=0, ORVIK_SCREEN_PARTS=0
  // and the picture job's cuts below: the way before them), 1 all on, 2 on
  // but the picture job's cuts (ORVIK_SCREEN_PARTS_CONVERT=0,
  // ORVIK_SCREEN_PIXELS_EARLY=0, ORVIK_SCREEN_PIECES_AHEAD=0,
  // ORVIK_SCREEN_ADLER_FAST=0, ORVIK_SCREEN_BYTES_FIRST=0,
  // ORVIK_SCREEN_TEXTS_AHEAD=0, ORVIK_SCREEN_CHUNK_SLICES=0), 3 to 9 on but
  // one of those seven: this process's switches, and B's `node serve`
  // started anew with them when they change.
  bool speed_paths(int mode) {
    if (mode == speed_paths_) return true;
    speed_paths_ = mode;
    static const char* const kOlder[] = {"ORVIK_JSON_LONG_STRINGS", "ORVIK_SCREEN_AHEAD", "ORVIK_SCREEN_PARTS"};
    static const char* const kCuts[] = {"ORVIK_SCREEN_PARTS_CONVERT", "ORVIK_SCREEN_PIXELS_EARLY",
                                        "ORVIK_SCREEN_PIECES_AHEAD", "ORVIK_SCREEN_ADLER_FAST",
                                        "ORVIK_SCREEN_BYTES_FIRST", "ORVIK_SCREEN_TEXTS_AHEAD",
                                        "ORVIK_SCREEN_CHUNK_SLICES"};
    for (const char* name : kOlder) {
      if (mode != 0) {
        ::unsetenv(name);
      } else {
        ::setenv(name, "0", 1);
      }
    }
    for (int i = 0; i < static_cast<int>(std::size(kCuts)); ++i) {
      if (mode == 0 || mode == 2 || mode == 3 + i) {
        ::setenv(kCuts[i], "0", 1);
      } else {
        ::unsetenv(kCuts[i]);
      }
    }
    serving_.reset();
    serving_ = std::make_unique<orvik_node_test::Serving>(b_.env, b_.base / "serve.out");
    return serving_->ready();
  }
  void stop() {
    b_.run({"poweroff", "vm2", "--json"});
    b_.run({"poweroff", "vm3", "--json"});
    serving_.reset();
    TearDown();
  }
  std::string serial(const std::string& name) {
    return orvik_cloud_test::slurp(b_.default_root() / "vms" / b_data({"show", name})["config"]["vm_id"].asString() /
                                   "logs" / "serial.log");
  }
  bool serial_has(const std::string& name, const std::string& text, int minutes) {
    const auto limit = Clock::now() + std::chrono::minutes(minutes);
    while (Clock::now() < limit) {
      if (serial(name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  // The binding of `name` once A's inventory lists it; null (and A's list on
  // standard error) when it never does.
  Json::Value binding(const std::string& name) {
    Json::Value listed;
    for (int i = 0; i < 100; ++i) {
      listed = a_.data({"list"});
      for (const Json::Value& m : listed["machines"]) {
        if (m["name"] == name) return orvik::vm_target_binding(m);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "A does not list %s: %s\n", name.c_str(), orvik::encode(listed).c_str());
    return Json::Value();
  }
  orvik_node_test::Computer& a() { return a_; }
  // Processor seconds of B's `node serve` so far (its channel workers are
  // threads of it; the machines' own processes are not).
  // B's serving process again, of `program` (null: the build's own), once
  // it is online.
  bool serve_with(const char* program) {
    if (serving_ && program == serving_program_) return true;
    serving_.reset();
    serving_program_ = program;
    serving_ = std::make_unique<orvik_node_test::Serving>(b_.env, b_.base / "serve.out", program);
    return serving_->ready();
  }
  pid_t serve_pid() const { return serving_ ? serving_->pid() : 0; }
  double serve_cpu_seconds() const { return serving_ ? orvik_node_test::cpu_seconds(serving_->pid()) : 0; }
  // The test server leaves connections open for the next request, as a
  // gateway does, or closes each after its answer.
  void keep_connections(bool keep) {
    server_.control("POST", "/test/connections/keep", orvik::object({{"keep", keep}}));
  }
  // Requests the gateway answered so far (both computers').
  double gateway_requests() { return static_cast<double>(server_.log("/api/v1/nodes").size()); }
  // The gateway requests after the first `skip`, counted by the kind their
  // request id names (its text up to the first hexadecimal run), as one line.
  std::string request_kinds(std::size_t skip) {
    const Json::Value log = server_.log("/api/v1/nodes");
    std::map<std::string, int> kinds;
    for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(skip); i < log.size(); ++i) {
      const std::string id = log[i]["headers"]["X-Request-ID"].asString();
      std::size_t cut = id.find_first_of("0123456789");
      while (cut != std::string::npos && cut > 0 && id[cut - 1] != '-') cut = id.find_first_of("0123456789", cut + 1);
      ++kinds[id.substr(0, cut) + " " + log[i]["method"].asString()];
    }
    std::string out;
    for (const auto& [kind, n] : kinds) out += kind + "x" + std::to_string(n) + " ";
    return out;
  }
  // A computer's environment as a JSON file, for the browser's script.
  fs::path environment(bool b) {
    const orvik_node_test::Computer& c = b ? b_ : a_;
    Json::Value values(Json::objectValue);
    for (const std::string& e : c.env) values[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    const fs::path file = a_.base / (b ? "b-env.json" : "a-env.json");
    orvik_cloud_test::spit(file, orvik::encode(values));
    return file;
  }
  std::string frame_channel(const std::string& name) {
    return b_data({"show", name})["runtime"]["frame_channel"].asString();
  }
  fs::path vm_log(const std::string& name) {
    return b_.default_root() / "vms" / b_data({"show", name})["config"]["vm_id"].asString() / "logs" / "serial.log";
  }

 private:
  std::unique_ptr<orvik_node_test::Serving> serving_;
  int speed_paths_ = 1;
  const char* serving_program_ = nullptr;
};

Computers* computers = nullptr;
std::unique_ptr<orvik::NodeViewerSession> churn_viewer;

// Ticks every `period` until `done` holds or `limit` passes, reading the
// shared status after each tick (or, with `fresh`, the status built anew as
// before).
template <typename Done>
bool tick_until(orvik::NodeViewerSession& s, Done done, std::chrono::milliseconds period, double limit,
                bool fresh = false) {
  const auto started = Clock::now();
  while (seconds_since(started) < limit) {
    s.tick();
    if (fresh ? done(s.status()) : done(*s.shown_status())) return true;
    std::this_thread::sleep_for(period);
  }
  return false;
}

bool drawing(benchmark::State& state, const std::string& name = "vm2") {
  if (computers->started(name) && computers->serial_has(name, "ORVIK-CHURN-START", 15)) return true;
  state.SkipWithError((name + " did not start drawing").c_str());
  return false;
}

// B's own view of `name`: its new pictures over 10 s.
void local_screen(benchmark::State& state, const std::string& name) {
  for (auto _ : state) {
    if (!drawing(state, name)) return;
    const std::string channel = computers->frame_channel(name);
    std::uint64_t last = orvik::read_frame(channel, 0, false).frame_counter;
    int shown = 0;
    std::uint32_t width = 0, height = 0;
    const auto started = Clock::now();
    while (seconds_since(started) < 10) {
      const orvik::DisplayFrame frame = orvik::read_frame(channel, 0, false);
      if (frame.frame_counter != last) ++shown;
      last = frame.frame_counter;
      width = frame.width;
      height = frame.height;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double elapsed = seconds_since(started);
    state.SetIterationTime(elapsed);
    state.counters["frames_per_second"] = shown / elapsed;
    state.counters["width"] = width;
    state.counters["height"] = height;
  }
}
void LocalScreen(benchmark::State& state) { local_screen(state, "vm2"); }
BENCHMARK(LocalScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The engine's new pictures of `name` over 10 s, with the speed paths as
// the row's first argument says, ticked every `tick_ms` (the rows' second
// argument where they have one).
void shown_frames(benchmark::State& state, const std::string& name, int tick_ms = 10) {
  for (auto _ : state) {
    if (!drawing(state, name)) return;
    churn_viewer.reset();
    if (!computers->speed_paths(static_cast<int>(state.range(0)))) {
      state.SkipWithError("B did not serve again");
      return;
    }
    const Json::Value target = computers->binding(name);
    if (target.isNull()) {
      state.SkipWithError(("A does not list " + name).c_str());
      return;
    }
    churn_viewer = std::make_unique<orvik::NodeViewerSession>(target, orvik::node_cloud_gateway(),
                                                              orvik::node_cloud_connect_peer, "sdl");
    if (!tick_until(*churn_viewer, [](const Json::Value& s) { return s["has_frame"] == true; },
                    std::chrono::milliseconds(10), 60)) {
      state.SkipWithError(orvik::encode(churn_viewer->status()).c_str());
      return;
    }
    std::shared_ptr<const orvik::DisplayFrame> last = churn_viewer->frame();
    int shown = 0;
    const double requests = computers->gateway_requests();
    const double serve_cpu = computers->serve_cpu_seconds();
    std::vector<double> ticks;
    const auto started = Clock::now();
    while (seconds_since(started) < 10) {
      const auto tick_started = Clock::now();
      churn_viewer->tick();
      ticks.push_back(seconds_since(tick_started) * 1000);
      const std::shared_ptr<const orvik::DisplayFrame> now = churn_viewer->frame();
      if (now && now != last && (!last || now->frame_counter != last->frame_counter)) ++shown;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms));
    }
    const double elapsed = seconds_since(started);
    state.SetIterationTime(elapsed);
    state.counters["frames_per_second"] = shown / elapsed;
    state.counters["gateway_requests_per_frame"] = (computers->gateway_requests() - requests) / std::max(shown, 1);
    // The owner's tick while picture and snapshot jobs run, and B's
    // processor time per shown picture beside the encode of one alone.
    std::sort(ticks.begin(), ticks.end());
    state.counters["tick_p99_ms"] = ticks.empty() ? 0 : ticks[ticks.size() * 99 / 100];
    state.counters["tick_max_ms"] = ticks.empty() ? 0 : ticks.back();
    state.counters["node_cpu_ms_per_frame"] =
        (computers->serve_cpu_seconds() - serve_cpu) * 1000 / std::max(shown, 1);
    if (last) {
      // The encode spreads its strips over threads: its processor time, not
      // its wall time, is what B spends on it.
      const auto encode_started = Clock::now();
      const double encode_cpu = process_cpu_seconds();
      for (int i = 0; i < 5; ++i) {
        benchmark::DoNotOptimize(
            orvik::encode_display_png(last->pixels, last->width, last->height, 0, 0, last->width, last->height));
      }
      state.counters["encode_alone_ms"] = seconds_since(encode_started) * 1000 / 5;
      state.counters["encode_alone_cpu_ms"] = (process_cpu_seconds() - encode_cpu) * 1000 / 5;
    }
    state.counters["width"] = last ? last->width : 0;
    state.counters["height"] = last ? last->height : 0;
    state.counters["still_drawing"] = computers->serial(name).find("ORVIK-CHURN-IDLE") == std::string::npos;
    const Json::Value error = churn_viewer->status()["last_error"];
    state.counters["last_error"] = !error.isNull();
    if (!error.isNull()) std::fprintf(stderr, "the drawing's viewer ended: %s\n", error.asCString());
  }
}
void ShownFramesPerSecond(benchmark::State& state) { shown_frames(state, "vm2"); }
BENCHMARK(ShownFramesPerSecond)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The browser page's new pictures of `name` over 10 s.
void web_shown_frames(benchmark::State& state, const std::string& name) {
  // The engine's own viewer of the drawing goes first: a process holds a
  // few remote viewers only.
  churn_viewer.reset();
  for (auto _ : state) {
    if (!drawing(state, name)) return;
    if (!computers->speed_paths(static_cast<int>(state.range(0)))) {
      state.SkipWithError("B did not serve again");
      return;
    }
    const std::string line = std::string("/usr/bin/python3 ") + ORVIK_NODE_WEB_SCRIPT + " '" + std::getenv("ORVIK_EXE") +
                             "' '" + computers->environment(false).string() + "' '" +
                             computers->environment(true).string() + "' " + name + " 10";
    const double requests = computers->gateway_requests();
    const auto started = Clock::now();
    const std::string out = orvik_node_test::shell_output(line);
    Json::Value result;
    try {
      result = orvik::decode(out.substr(out.rfind('\n') + 1));
    } catch (const orvik::Error&) {
    }
    if (!result["frames_per_second"].isNumeric()) {
      state.SkipWithError(out.c_str());
      return;
    }
    state.SetIterationTime(seconds_since(started));
    state.counters["frames_per_second"] = result["frames_per_second"].asDouble();
    state.counters["frames"] = result["frames"].asDouble();
    state.counters["gateway_requests_whole_run"] = computers->gateway_requests() - requests;
    state.counters["still_drawing"] = computers->serial(name).find("ORVIK-CHURN-IDLE") == std::string::npos;
  }
}
void WebShownFramesPerSecond(benchmark::State& state) { web_shown_frames(state, "vm2"); }
BENCHMARK(WebShownFramesPerSecond)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void RemoteCapture(benchmark::State& state) {
  int shot = 0;
  for (auto _ : state) {
    const fs::path out = computers->a().base / ("capture-" + std::to_string(shot++) + ".png");
    const auto started = Clock::now();
    const orvik_cloud_test::ProgramRun r =
        computers->a().run({"screen", "capture", "vm2", "--output", out.string(), "--json"});
    state.SetIterationTime(seconds_since(started));
    if (r.envelope["ok"] != true) state.SkipWithError(r.out.c_str());
  }
}
BENCHMARK(RemoteCapture)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void IdleShare(benchmark::State& state) {
  // The viewer of the drawing, left unticked while the captures ran, has
  // lost its connection (the node waits 5 s for a viewer's next request).
  churn_viewer.reset();
  // B serves with the build's own program (build:1) or with the one
  // ORVIK_BENCH_BEFORE_EXE names (build:0), for the two side by side.
  const char* before = std::getenv("ORVIK_BENCH_BEFORE_EXE");
  if (state.range(1) == 0 && !before) {
    state.SkipWithError("ORVIK_BENCH_BEFORE_EXE names no program to compare with");
    return;
  }
  // The viewer of build:0 works the way before (ORVIK_VIEWER_KEEP=0,
  // ORVIK_RTC_IDLE_TICK=0, ORVIK_VIEWER_IDLE=0, the status built anew for
  // each read); set before
  // B starts, so that B's build:1 runs with its own defaults.
  // ORVIK_BENCH_BEFORE_OFF names the switches build:0 turns off in place of
  // all three (separated by commas), to set one change beside its anchor.
  const char* off = std::getenv("ORVIK_BENCH_BEFORE_OFF");
  const std::string before_off = off ? std::string(",") + off + "," : std::string();
  for (const char* name : {"ORVIK_VIEWER_KEEP", "ORVIK_RTC_IDLE_TICK", "ORVIK_VIEWER_IDLE"}) {
    if (state.range(1) == 0 && (!off || before_off.find(std::string(",") + name + ",") != std::string::npos)) {
      ::setenv(name, "0", 1);
    } else {
      ::unsetenv(name);
    }
  }
  if (!computers->serve_with(state.range(1) == 0 ? before : nullptr)) {
    state.SkipWithError("B's node serve did not come online");
    return;
  }
  computers->keep_connections(state.range(0) == 1);
  for (auto _ : state) {
    if (!computers->serial_has("vm2", "ORVIK-CHURN-IDLE", 3)) {
      state.SkipWithError("vm2 is not still");
      return;
    }
    orvik::NodeViewerSession s(computers->binding("vm2"), orvik::node_cloud_gateway(), orvik::node_cloud_connect_peer,
                               "sdl");
    if (!tick_until(s, [](const Json::Value& st) { return st["has_frame"] == true; }, std::chrono::milliseconds(16),
                    60)) {
      state.SkipWithError(orvik::encode(s.status()).c_str());
      return;
    }
    // ORVIK_BENCH_IDLE_SECONDS lengthens the still window (10 s), long
    // enough to profile both processes, whose ids go to standard error.
    const char* idle_seconds = std::getenv("ORVIK_BENCH_IDLE_SECONDS");
    const double window = idle_seconds ? std::max(1.0, std::atof(idle_seconds)) : 10.0;
    std::fprintf(stderr, "still window of %.0f s: viewer pid %d, node serve pid %d\n", window,
                 static_cast<int>(::getpid()), static_cast<int>(computers->serve_pid()));
    const double cpu = process_cpu_seconds();
    const double serve_cpu = computers->serve_cpu_seconds();
    const double requests = computers->gateway_requests();
    const auto started = Clock::now();
    Json::Value last_request;
    int fetched = 0;
    tick_until(s,
               [&](const Json::Value& st) {
                 if (st["frame"]["request_id"] != last_request) ++fetched, last_request = st["frame"]["request_id"];
                 return false;
               },
               std::chrono::milliseconds(16), window, state.range(1) == 0);
    const double elapsed = seconds_since(started);
    state.counters["fetches_per_second"] = fetched / elapsed;
    state.SetIterationTime(elapsed);
    state.counters["core_share"] = (process_cpu_seconds() - cpu) / elapsed;
    state.counters["node_core_share"] = (computers->serve_cpu_seconds() - serve_cpu) / elapsed;
    state.counters["gateway_requests_per_second"] = (computers->gateway_requests() - requests) / elapsed;
    std::fprintf(stderr, "a still screen's gateway requests: %s\n",
                 computers->request_kinds(static_cast<std::size_t>(requests)).c_str());
    const Json::Value st = s.status();
    state.counters["connected"] = st["state"] == "connected";
    if (st["state"] != "connected") {
      std::fprintf(stderr, "idle engine: %s %s\n", st["state"].asCString(), orvik::encode(st["last_error"]).c_str());
    }
  }
  computers->keep_connections(false);
}
BENCHMARK(IdleShare)
    ->ArgNames({"kept", "build"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void KeyToSerial(benchmark::State& state) {
  if (!computers->serial_has("vm1", "ORVIK-MB-READY", 10)) {
    state.SkipWithError("vm1 is not ready");
    return;
  }
  const Json::Value target = computers->binding("vm1");
  if (target.isNull()) {
    state.SkipWithError("A does not list vm1");
    return;
  }
  orvik::NodeViewerSession s(target, orvik::node_cloud_gateway(), orvik::node_cloud_connect_peer, "sdl");
  tick_until(s, [](const Json::Value& st) { return st["has_frame"] == true; }, std::chrono::milliseconds(10), 60);
  s.set_active(true);
  s.take_control();
  if (!tick_until(s, [](const Json::Value& st) { return st["control"]["controlling"] == true; },
                  std::chrono::milliseconds(10), 60)) {
    state.SkipWithError(orvik::encode(s.status()).c_str());
    return;
  }
  const fs::path log = computers->vm_log("vm1");
  const auto makes = [&] {
    const std::string text = orvik_cloud_test::slurp(log);
    std::size_t n = 0;
    for (std::size_t at = text.find("ORVIK-MB-KEY 1e"); at != std::string::npos; at = text.find("ORVIK-MB-KEY 1e", at + 1)) ++n;
    return n;
  };
  std::vector<double> ms;
  int key = 0;
  for (auto _ : state) {
    const std::size_t before = makes();
    const std::uint64_t generation = s.status()["control"]["surface_generation"].asUInt64();
    const auto started = Clock::now();
    s.input("key", orvik::object({{"key", "a"}}), "bench-key-" + std::to_string(key++), generation);
    while (makes() == before && seconds_since(started) < 10) {
      s.tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double took = seconds_since(started);
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
    // The break code too before the next press.
    tick_until(s, [](const Json::Value&) { return false; }, std::chrono::milliseconds(10), 0.3);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
  s.release_control();
}
BENCHMARK(KeyToSerial)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same of an ordinary changing screen (vm3, started here: a still
// background and a band of busy content moving down it), last, so that its
// drawing does not load the rows before.
void DesktopLocalScreen(benchmark::State& state) { local_screen(state, "vm3"); }
BENCHMARK(DesktopLocalScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
void DesktopShownFramesPerSecond(benchmark::State& state) {
  shown_frames(state, "vm3", static_cast<int>(state.range(1)));
  churn_viewer.reset();
}
BENCHMARK(DesktopShownFramesPerSecond)
    ->ArgNames({"mode", "tick_ms"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 9, 1), {16}})
    ->Args({1, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
void DesktopWebShownFramesPerSecond(benchmark::State& state) { web_shown_frames(state, "vm3"); }
BENCHMARK(DesktopWebShownFramesPerSecond)->DenseRange(0, 9)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
  benchmark::Initialize(&argc, argv);
  Computers pair;
  computers = &pair;
  if (!pair.start()) {
    std::fprintf(stderr, "the two computers are unavailable (a private network and the test CDs are needed)\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pair.stop();
  return 0;
}
