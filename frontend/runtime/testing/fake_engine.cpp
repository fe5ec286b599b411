/*
 * Plays the engine's side of a line-based JSON protocol, with faults scripted by a file that is
 * read again for each command. The main function records its arguments, publishes a frame if a
 * channel was given, greets, and then handles one input line at a time. A parsed command passes
 * the scripted faults first, then the negotiation check, and only then changes state or produces a
 * result. Shared memory names are gathered in shm_names as the objects are created, and leave()
 * removes them, so a new exit path must go through it.
 */
#include "frontend/runtime/testing/fake_engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <json/value.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/platform/frame_channel.h"
#include "frontend/platform/json.h"

namespace orvik::testing {

namespace {

// An empty path means the variable is unset; recording is then off and no behaviour is scripted.
std::filesystem::path state_dir() {
  const char* dir = std::getenv("ORVIK_FAKE_ENGINE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

// A missing or malformed file yields an empty object, so lookups find nothing and the default
// behaviour applies. Reading the file on each call lets a test change the script while the engine
// runs.
Json::Value behaviour() {
  const auto dir = state_dir();
  if (dir.empty()) return Json::Value(Json::objectValue);
  std::ifstream in(dir / "behaviour.json");
  if (!in) return Json::Value(Json::objectValue);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return decode(text);
  } catch (...) {
    return Json::Value(Json::objectValue);
  }
}

// The file is opened and closed for each line, so the line is already written out when the command
// is handled, even if that command ends the process through _Exit.
void append(const std::string& file, const std::string& line) {
  const auto dir = state_dir();
  if (dir.empty()) return;
  std::ofstream out(dir / file, std::ios::app);
  out << line << "\n";
}

// Lines end in CR LF, as the engine's monitor output writes them.
void send(const Json::Value& message) {
  std::string text = encode(message) + "\r\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output is normally a pipe here and thus fully buffered; without the flush the client
  // would wait for a reply that never left the process.
  std::fflush(stdout);
}

// Holds just the objects this process created itself, because each name is added after an
// exclusive shm_open succeeded.
std::vector<std::string> shm_names;

void unlink_frames() {
  for (const auto& name : shm_names) ::shm_unlink(name.c_str());
}

// Creates the pixel object before the metadata that names it, so a reader that finds the metadata
// can open the pixels. The process id in the pixel name keeps engines running at the same time
// apart.
void publish_frame(const std::string& channel) {
  constexpr uint32_t width = 640, height = 480, stride = width * 4;
  const std::string pixels_name = "orvik-fake-pixels-" + std::to_string(::getpid());
  const std::string meta_shm = shared_memory_name(channel);
  const std::string pixel_shm = shared_memory_name(pixels_name);
  int fd = ::shm_open(pixel_shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return;
  shm_names.push_back(pixel_shm);
  (void)::ftruncate(fd, stride * height);
  auto* px = static_cast<uint8_t*>(::mmap(nullptr, stride * height, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ::close(fd);
  // Blue-green-red-unused bytes; red grows to the right, green downwards.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = px + y * stride + x * 4;
      // Both gradients wrap at 256: the pixel at x = 300, y = 10 gets red 44 and green 10, with
      // blue fixed at 64. A test can thus tell swapped channels or a wrong stride from the values.
      p[0] = 0x40;
      p[1] = uint8_t(y % 256);
      p[2] = uint8_t(x % 256);
      p[3] = 0;
    }
  ::munmap(px, stride * height);

  fd = ::shm_open(meta_shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return;
  shm_names.push_back(meta_shm);
  (void)::ftruncate(fd, frame_layout::kMetadataSize);
  auto* meta = static_cast<uint8_t*>(
      ::mmap(nullptr, frame_layout::kMetadataSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ::close(fd);
  // Copies bytes, so the fields need no particular alignment in the mapping.
  auto put32 = [meta](size_t offset, uint32_t v) { std::memcpy(meta + offset, &v, 4); };
  auto put64 = [meta](size_t offset, uint64_t v) { std::memcpy(meta + offset, &v, 8); };
  put32(frame_layout::kMagicOffset, frame_layout::kMagic);
  put32(frame_layout::kVersionOffset, frame_layout::kVersion);
  put32(frame_layout::kSequenceOffset, 2);
  put32(frame_layout::kGenerationOffset, 1);
  put32(frame_layout::kWidthOffset, width);
  put32(frame_layout::kHeightOffset, height);
  put32(frame_layout::kStrideOffset, stride);
  put32(frame_layout::kFlagsOffset, 1);
  put64(frame_layout::kCounterOffset, 7);
  put64(frame_layout::kPublishedOffset, 1000);
  // Stores the plain name with its terminating NUL, not the result of shared_memory_name, so the
  // reader has to apply that mapping itself.
  std::memcpy(meta + frame_layout::kNameOffset, pixels_name.c_str(), pixels_name.size() + 1);
  ::munmap(meta, frame_layout::kMetadataSize);
}

// _Exit runs no destructors or exit handlers and need not flush streams, so the cleanup and the
// flush must happen here first.
[[noreturn]] void leave(int code) {
  unlink_frames();
  std::fflush(stdout);
  std::_Exit(code);
}

Json::Value error_reply(const char* cls, const std::string& desc, const Json::Value& id) {
  Json::Value error(Json::objectValue);
  error["class"] = cls;
  error["desc"] = desc;
  Json::Value reply(Json::objectValue);
  reply["error"] = error;
  // A line that could not be parsed has no id to echo, so the member is left out.
  if (!id.isNull()) reply["id"] = id;
  return reply;
}

}  // namespace

int fake_engine_main(int argc, char** argv) {
  // Never outlive a broken test by long.
  ::alarm(120);
  Json::Value args(Json::arrayValue);
  std::string channel;
  bool paused = false;
  for (int i = 1; i < argc; ++i) {
    args.append(argv[i]);
    if (std::strcmp(argv[i], "--frame-channel") == 0 && i + 1 < argc) channel = argv[i + 1];
    // Started paused, query-status reports "prelaunch" until a "cont" arrives.
    if (std::strcmp(argv[i], "-S") == 0) paused = true;
  }
  if (!state_dir().empty()) {
    std::ofstream out(state_dir() / "argv.json");
    out << encode(args) << "\n";
  }
  if (!channel.empty()) publish_frame(channel);

  // This reading serves the greeting alone; the loop below reads the script again for each
  // command.
  const Json::Value start = behaviour();
  if (start["greeting_delay"].isInt())
    std::this_thread::sleep_for(std::chrono::milliseconds(start["greeting_delay"].asInt()));
  const std::string greeting = text_of(member(start, "greeting"));
  if (greeting == "none") {
    for (;;) ::pause();
  } else if (greeting == "bad") {
    std::fputs("YMP ready\r\n", stdout);
    std::fflush(stdout);
  } else if (greeting == "nokey") {
    // Valid JSON without the expected member, which the Ymp constructor turns into ENGINE_FAILED.
    send(Json::Value(Json::objectValue));
  } else {
    Json::Value version = decode(R"({"yavo":{"major":11,"minor":1,"micro":1},"package":""})");
    Json::Value ymp(Json::objectValue);
    ymp["version"] = version;
    ymp["capabilities"] = Json::Value(Json::arrayValue);
    Json::Value hello(Json::objectValue);
    hello["YMP"] = ymp;
    send(hello);
  }

  bool negotiated = false;
  bool running = !paused;
  bool reported = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    // Recorded before parsing and before the faults, so the log also shows malformed lines and
    // commands that are never answered.
    append("commands.jsonl", line);
    Json::Value request;
    try {
      request = decode(line);
    } catch (...) {
      send(error_reply("GenericError", "Invalid JSON", Json::Value()));
      continue;
    }
    const Json::Value id = request.isObject() ? request["id"] : Json::Value();
    const std::string name = text_of(member(request, "execute"));
    const Json::Value b = behaviour();

    // The order settles what happens when several faults name one command: dying beats hanging,
    // and a delay or event still precedes a rejection. A rejected ymp_capabilities therefore
    // leaves the session unnegotiated.
    if (b["die"].isObject() && b["die"].isMember(name)) leave(b["die"][name].asInt());
    if (b["hang"].isObject() && b["hang"].isMember(name)) continue;
    if (b["delay"].isObject() && b["delay"].isMember(name))
      std::this_thread::sleep_for(std::chrono::milliseconds(b["delay"][name].asInt()));
    if (b["events"].isBool() && b["events"].asBool())
      send(decode(R"({"event":"RTC_CHANGE","data":{"offset":0},"timestamp":{"seconds":1,"microseconds":2}})"));
    if (b["reject"].isObject() && b["reject"].isMember(name)) {
      // A value other than a string gives an error without "desc", for which Ymp::command falls
      // back to its own message.
      if (b["reject"][name].isString()) {
        send(error_reply("GenericError", b["reject"][name].asString(), id));
      } else {
        Json::Value reply = decode(R"({"error":{"class":"GenericError"}})");
        reply["id"] = id;
        send(reply);
      }
      continue;
    }

    // Stays an empty object for commands that are accepted without any effect, such as set_link.
    Json::Value result(Json::objectValue);
    if (!negotiated && name != "ymp_capabilities") {
      send(error_reply("CommandNotFound", "Expecting capabilities negotiation with 'ymp_capabilities'", id));
      continue;
    }
    if (name == "ymp_capabilities") {
      negotiated = true;
    } else if (name == "query-status") {
      const std::string state = text_of(member(b, "run_state"));
      // A scripted run_state wins over the tracked one: "paused" is reported with running false
      // even after "cont".
      result["status"] = !state.empty() ? state : running ? "running" : "prelaunch";
      result["running"] = state.empty() ? running : state == "running";
      // The engine reports why it stopped once, on its standard error.
      if (!state.empty() && state != "running" && !reported && member(b, "report").isArray()) {
        reported = true;
        for (const Json::Value& report : b["report"]) std::fprintf(stderr, "%s\n", text_of(report).c_str());
        std::fflush(stderr);
      }
    } else if (name == "cont") {
      running = true;
    } else if (name == "human-monitor-command") {
      // A line of its own in "hmp" answers that line, else its first word
      // does; by default a forward is added silently and removed with the
      // engine's confirmation.
      const std::string line = text_of(member(member(request, "arguments"), "command-line"));
      // Without a space, find gives npos and the word is the whole line. For "hostfwd_remove net0
      // tcp::2222" the word is "hostfwd_remove" and the default answer names the text after the
      // last space, "tcp::2222".
      const std::string word = line.substr(0, line.find(' '));
      const Json::Value& hmp = member(b, "hmp");
      if (member(hmp, line).isString())
        result = hmp[line];
      else if (member(hmp, word).isString())
        result = hmp[word];
      else
        result = word == "hostfwd_remove" ? "host forwarding rule for " + line.substr(line.rfind(' ') + 1) + " removed\r\n"
                                          : "";
    } else if (name == "quit" || name == "system_reset" || name == "system_powerdown" || name == "set_link" ||
               name == "input-send-event" || name == "blockdev-open-tray" || name == "blockdev-remove-medium" ||
               name == "blockdev-change-medium") {
    } else {
      send(error_reply("CommandNotFound", "The command " + name + " has not been found", id));
      continue;
    }
    Json::Value reply(Json::objectValue);
    // In the bare case the client gets a reply it can match by id but with no result, which
    // Ymp::command returns as null.
    if (!(b["bare"].isObject() && b["bare"].isMember(name))) reply["return"] = result;
    if (!id.isNull()) reply["id"] = id;
    send(reply);
    // Exits after the reply has been flushed, so the client sees the answer first. For quit the
    // code is 0, whatever exit_after says.
    if (name == "quit") leave(0);
    if (b["exit_after"].isObject() && b["exit_after"].isMember(name)) leave(b["exit_after"][name].asInt());
  }
  // Input closed: an engine keeps running until it is told or made to stop.
  for (;;) ::pause();
}

}  // namespace orvik::testing
