/*
 * Reads frames published through shared memory by a writer that makes a sequence counter odd while
 * it changes things and even again when done. A read takes the sequence, copies the metadata
 * record, checks it, takes the pixels from the object the record names, and accepts the result if
 * the sequence has not moved. read_frame and poll_frame map the objects afresh for each call,
 * while FrameReader keeps its mappings between polls and compares new pixels with the frame its
 * caller holds. A process-wide fault handler backs FrameReader's pixel reads. The last part
 * unlinks objects left behind by ended runs, using marker files and the last runtime record to
 * find their names.
 */
#include "frontend/platform/frame_channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>

#include "frontend/platform/display_damage.h"
#include "frontend/platform/error.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/json.h"
#include "frontend/platform/network_transport.h"

namespace orvik {

namespace {

using namespace frame_layout;

constexpr int kAttempts = 20;

// A read-only mapping of a shared-memory object, released on destruction.
struct Mapping {
  // Stays open after the mapping is made, because unlinked() asks it later whether the object
  // still has a name.
  UniqueFd fd;
  void* view = MAP_FAILED;
  size_t size = 0;
  ~Mapping() { release(); }
  // May be called repeatedly: the view goes back to MAP_FAILED and the descriptor is emptied. The
  // size keeps its old value, so test the view before relying on it.
  void release() {
    if (view != MAP_FAILED) ::munmap(view, size);
    fd.reset();
    view = MAP_FAILED;
  }
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(view); }
};

// Opens a shared-memory object of this user for reading. Objects of another
// user are not trusted: their content could be anything.
bool open_object(const std::string& name, Mapping& m) {
  std::string shm = shared_memory_name(name);
  // The name must be one slash followed by at least one character with no further slash. An empty
  // channel name gives "/" and is refused here, as is "/a/b".
  if (shm.size() < 2 || shm.find('/', 1) != std::string::npos) return false;
  m.fd.reset(::shm_open(shm.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!m.fd) return false;
  struct stat st {};
  // The owner is read from the open descriptor, not looked up by name, so the check applies to the
  // very object that will be mapped.
  if (::fstat(m.fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    m.release();
    return false;
  }
  return true;
}

// Maps `size` bytes; the object must be at least that long, since reading past
// its end would fault.
bool map_view(Mapping& m, size_t size) {
  struct stat st {};
  // The sign test comes before the cast, since a negative size would turn into a huge unsigned one
  // and pass. On failure the descriptor stays open, and the caller or the destructor closes it.
  if (::fstat(m.fd.get(), &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) < size) return false;
  void* view = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, m.fd.get(), 0);
  if (view == MAP_FAILED) return false;
  m.view = view;
  m.size = size;
  return true;
}

// Reads the sequence between two full barriers: after the first read nothing
// of the record is read early, and a re-check sees every copy done before it.
uint32_t load_sequence(const unsigned char* meta) {
  // atomic_ref needs a non-const object, hence the cast. Only a load is done through it, which a
  // PROT_READ mapping permits.
  auto* word = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(meta + kSequenceOffset));
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint32_t value = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return value;
}

template <typename T>
T field(const unsigned char* record, size_t offset) {
  T value;
  // Copying bytes lets the record sit in a plain char array, which has no alignment guarantee for
  // 4-byte or 8-byte values.
  std::memcpy(&value, record + offset, sizeof value);  // little-endian host
  return value;
}

void sleep_ms(long ms) {
  struct timespec left {0, ms * 1000000L};
  // A signal cuts nanosleep short and leaves the remaining time in `left`, so the loop goes on
  // with the rest instead of starting over. The value goes into the nanosecond field, so `ms` must
  // stay below 1000.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Serves both read_frame (wait) and poll_frame (no wait). A missing channel or a protocol mismatch
// throws at once in either mode; a frame that is unfinished or inconsistent is what gets retried.
DisplayFrame read_routine(const std::string& channel, uint64_t last_counter, bool want_pixels, bool wait) {
  Mapping meta;
  if (!open_object(channel, meta)) throw Error("FRAME_UNAVAILABLE", "Display stream is not available yet");
  if (!map_view(meta, kMetadataSize)) throw Error("FRAME_UNAVAILABLE", "Cannot map display metadata");

  int failed = 0;
  // Without waiting, the first failure throws from inside the lambda, so the `continue` after each
  // call is reached only when waiting. With waiting, the twentieth failure is thrown at the top of
  // the loop; with pauses of at most 2 ms, that is about 40 ms of requested sleep.
  auto fail_attempt = [&](long pause_ms) {
    ++failed;
    if (!wait) throw Error("FRAME_UNAVAILABLE", "No complete display frame is available yet");
    if (pause_ms > 0) sleep_ms(pause_ms);
  };
  for (;;) {
    if (wait && failed >= kAttempts) throw Error("FRAME_UNAVAILABLE", "No complete display frame is available yet");
    uint32_t sequence = load_sequence(meta.bytes());
    if (sequence & 1) {
      fail_attempt(1);
      continue;
    }
    // Everything below works on this private copy, because the writer may change the shared record
    // between two reads of the same field.
    unsigned char copy[kMetadataSize];
    std::memcpy(copy, meta.bytes(), sizeof copy);
    if (field<uint32_t>(copy, kMagicOffset) != kMagic || field<uint32_t>(copy, kVersionOffset) != kVersion) {
      throw Error("PROTOCOL_MISMATCH", "Unsupported display stream protocol");
    }
    uint32_t width = field<uint32_t>(copy, kWidthOffset);
    uint32_t height = field<uint32_t>(copy, kHeightOffset);
    uint32_t stride = field<uint32_t>(copy, kStrideOffset);
    uint64_t counter = field<uint64_t>(copy, kCounterOffset);
    uint64_t bytes = static_cast<uint64_t>(stride) * height;
    // The product is taken in 64 bits: a width of 0x40000001 times 4 would wrap to 4 in 32 bits
    // and match a stride of 4. A counter of 0 means nothing has been published yet.
    if (counter == 0 || width == 0 || height == 0 || static_cast<uint64_t>(width) * 4 != stride ||
        bytes > kMaxPixelBytes) {
      fail_attempt(2);
      continue;
    }
    DisplayFrame result;
    // The same even value before and after the copy means no publication touched the record
    // meanwhile. A torn copy is retried without a pause.
    if (load_sequence(meta.bytes()) != sequence) {
      fail_attempt(0);
      continue;
    }
    // Returns the all-zero result. Since a counter of 0 was refused above, passing 0 as
    // `last_counter` always asks for the frame itself.
    if (counter == last_counter) return result;
    const char* name = reinterpret_cast<const char*>(copy + kNameOffset);
    size_t name_length = ::strnlen(name, kNameSize);
    if (name_length == kNameSize) throw Error("PROTOCOL_MISMATCH", "Invalid pixel mapping name");
    if (want_pixels) {
      Mapping pixels;
      // The writer may have replaced the pixel object since the record was copied, so a missing or
      // short object counts as a failed attempt and the next round reads the name again.
      if (!open_object(std::string(name, name_length), pixels) || !map_view(pixels, bytes)) {
        fail_attempt(0);
        continue;
      }
      result.pixels.assign(pixels.bytes(), pixels.bytes() + bytes);
      pixels.release();
      // Pixels are written in place when the size stays the same, so the sequence is compared once
      // more after copying them. On a mismatch `result` is dropped with its pixels.
      if (load_sequence(meta.bytes()) != sequence) {
        fail_attempt(0);
        continue;
      }
    }
    result.cursor_composited = (field<uint32_t>(copy, kFlagsOffset) & 1) != 0;
    result.width = width;
    result.height = height;
    result.generation = field<uint32_t>(copy, kGenerationOffset);
    result.frame_counter = counter;
    result.published_us = field<uint64_t>(copy, kPublishedOffset);
    return result;
  }
}

}  // namespace

std::string frame_channel_name(const std::string& runtime_id) { return "Local\\orvik-frame-" + runtime_id; }

std::string shared_memory_name(const std::string& name) {
  static const std::string prefix = "Local\\";
  // For example "Local\a" becomes "/a". A name shorter than the prefix compares unequal and just
  // gets the slash.
  if (name.compare(0, prefix.size(), prefix) == 0) return "/" + name.substr(prefix.size());
  return "/" + name;
}

DisplayFrame read_frame(const std::string& channel, uint64_t last_counter, bool want_pixels) {
  return read_routine(channel, last_counter, want_pixels, true);
}

DisplayFrame poll_frame(const std::string& channel, uint64_t last_counter) {
  return read_routine(channel, last_counter, true, false);
}

void release_frame(const std::string&) {}

// What FrameReader keeps between polls. `channel` and `pixel_name` are set only once their object
// is mapped, so after a failed open the next poll tries again.
struct FrameReader::State {
  std::string channel;
  Mapping meta;
  std::string pixel_name;
  Mapping pixels;
  // Receives the new pixels before the sequence is confirmed, then trades places with the caller's
  // buffer, so steady polling at one size reuses two buffers.
  std::vector<uint8_t> scratch;
};

FrameReader::FrameReader() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete; unique_ptr could not delete it from the header.
FrameReader::~FrameReader() = default;

namespace {

// The object behind a mapping was removed (its writer ended or replaced it).
bool unlinked(const Mapping& m) {
  struct stat st {};
  // A descriptor that cannot be queried counts as unlinked, which makes the caller open the object
  // again.
  return ::fstat(m.fd.get(), &st) != 0 || st.st_nlink == 0;
}

[[noreturn]] void incomplete() { throw Error("FRAME_UNAVAILABLE", "No complete display frame is available yet"); }

// Reading another process's memory object can fault: an object cut shorter
// under its mapping gives SIGBUS. A fault inside the range a reader is
// reading ends that read (the frame is incomplete); any other fault goes on
// to the handler that was there before, or ends the process as it would have.
// Volatile, with signal fences around the read: the handler sees them set
// whatever the compiler makes of the read itself.
thread_local sigjmp_buf* volatile guard_jump = nullptr;
thread_local const unsigned char* volatile guard_begin = nullptr;
thread_local volatile size_t guard_size = 0;
// The handlers in place before install_fault_guard ran, one for each signal; on_fault passes
// foreign faults on to them.
struct sigaction previous_bus {}, previous_segv {};

void on_fault(int signal, siginfo_t* info, void* context) {
  const auto* address = static_cast<const unsigned char*>(info->si_addr);
  // The guard variables are per thread, and a memory fault is delivered to the thread that caused
  // it, so one reader's fault cannot jump into another's stack. The range is half open:
  // `guard_begin + guard_size` itself is outside.
  if (guard_jump && address >= guard_begin && address < guard_begin + guard_size) siglongjmp(*guard_jump, 1);
  const struct sigaction& previous = signal == SIGBUS ? previous_bus : previous_segv;
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  // SIG_DFL and SIG_IGN are markers, not callable functions. Both fall through to the default
  // action.
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action, taken when the faulting instruction runs again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
}

void install_fault_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    // SA_SIGINFO supplies the fault address. SA_NODEFER keeps the signal unblocked while the
    // handler runs, which matters because siglongjmp leaves it without returning and sigsetjmp is
    // told not to save the mask; otherwise a second fault on this thread would arrive blocked.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_bus);
    ::sigaction(SIGSEGV, &action, &previous_segv);
  });
}

// Runs `read` (which allocates nothing and owns nothing) over `size` bytes
// mapped at `begin`; false when a fault in them ended it.
template <typename Read>
bool guarded_read(const unsigned char* begin, size_t size, Read&& read) {
  install_fault_guard();
  sigjmp_buf jump;
  // Returns 0 when first called and 1 when on_fault jumps back. The jump runs no destructors,
  // which is why `read` must own nothing.
  if (sigsetjmp(jump, 0) != 0) {
    guard_jump = nullptr;
    return false;
  }
  // The range is set before guard_jump, which is what arms the handler.
  guard_begin = begin;
  guard_size = size;
  guard_jump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  read();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Disarmed before returning, because `jump` lives in this stack frame and a later jump to it
  // would land in a frame that is gone.
  guard_jump = nullptr;
  return true;
}

}  // namespace

void FrameReader::release() {
  State& s = *state_;
  s.meta.release();
  s.pixels.release();
  s.pixel_name.clear();
  s.channel.clear();
  // Assigning a new vector gives the memory back; clear() would keep the capacity.
  s.scratch = std::vector<uint8_t>();
}

bool FrameReader::poll(const std::string& channel, DisplayFrame& frame, DamageRect& damage) {
  State& s = *state_;
  // The first poll enters here because nothing is mapped. An unlinked object is still readable
  // through its old mapping but may no longer be the one the name leads to, so it is opened again
  // by name.
  if (s.channel != channel || s.meta.view == MAP_FAILED || unlinked(s.meta)) {
    release();
    if (!open_object(channel, s.meta)) throw Error("FRAME_UNAVAILABLE", "Display stream is not available yet");
    if (!map_view(s.meta, kMetadataSize)) {
      s.meta.release();
      throw Error("FRAME_UNAVAILABLE", "Cannot map display metadata");
    }
    s.channel = channel;
  }
  const unsigned char* meta = s.meta.bytes();
  const uint32_t sequence = load_sequence(meta);
  if (sequence & 1) incomplete();
  unsigned char copy[kMetadataSize];
  std::memcpy(copy, meta, sizeof copy);
  if (field<uint32_t>(copy, kMagicOffset) != kMagic || field<uint32_t>(copy, kVersionOffset) != kVersion) {
    throw Error("PROTOCOL_MISMATCH", "Unsupported display stream protocol");
  }
  const uint32_t width = field<uint32_t>(copy, kWidthOffset);
  const uint32_t height = field<uint32_t>(copy, kHeightOffset);
  const uint32_t stride = field<uint32_t>(copy, kStrideOffset);
  const uint64_t counter = field<uint64_t>(copy, kCounterOffset);
  const uint64_t bytes = static_cast<uint64_t>(stride) * height;
  if (counter == 0 || width == 0 || height == 0 || static_cast<uint64_t>(width) * 4 != stride ||
      bytes > kMaxPixelBytes) {
    incomplete();
  }
  if (load_sequence(meta) != sequence) incomplete();
  // Compared with the caller's frame, not with anything the reader stores. A fresh DisplayFrame
  // has counter 0, which was refused above, so it always gets a full read.
  if (counter == frame.frame_counter) return false;
  const char* name = reinterpret_cast<const char*>(copy + kNameOffset);
  const size_t name_length = ::strnlen(name, kNameSize);
  if (name_length == kNameSize) throw Error("PROTOCOL_MISMATCH", "Invalid pixel mapping name");
  const std::string pixel_name(name, name_length);
  // The pixel mapping is reused while the name, the byte count and the object stay the same;
  // otherwise it is replaced.
  if (pixel_name != s.pixel_name || s.pixels.view == MAP_FAILED || s.pixels.size != bytes || unlinked(s.pixels)) {
    s.pixels.release();
    s.pixel_name.clear();
    if (!open_object(pixel_name, s.pixels) || !map_view(s.pixels, bytes)) {
      s.pixels.release();
      incomplete();
    }
    s.pixel_name = pixel_name;
  }
  const uint8_t* now = s.pixels.bytes();
  // The buffer length is checked as well as the dimensions, since the comparison reads `bytes`
  // bytes from the frame held.
  const bool same_size = frame.width == width && frame.height == height && frame.pixels.size() == bytes;
  DamageRect changed{0, 0, width, height};
  // With another size the comparison is skipped and `changed` stays the whole frame. After a fault
  // the mapping is dropped, so the next poll maps the object again and checks its length.
  if (same_size && !guarded_read(now, bytes, [&] { changed = display_damage(now, frame.pixels.data(), width, height); })) {
    s.pixels.release();
    s.pixel_name.clear();
    incomplete();
  }
  if (!changed.empty()) {
    // Resized outside the guarded read because it may allocate, and a jump out of an allocation
    // would leave the heap in an unknown state.
    s.scratch.resize(bytes);
    if (!guarded_read(now, bytes, [&] { std::memcpy(s.scratch.data(), now, bytes); })) {
      s.pixels.release();
      s.pixel_name.clear();
      incomplete();
    }
  }
  // Whatever was compared and copied belongs to one publish.
  if (load_sequence(meta) != sequence) incomplete();
  // The first change to the caller's frame, made after the last check that can throw. With empty
  // damage the pixels held already match, so only the metadata moves on.
  if (!changed.empty()) frame.pixels.swap(s.scratch);
  frame.cursor_composited = (field<uint32_t>(copy, kFlagsOffset) & 1) != 0;
  frame.width = width;
  frame.height = height;
  frame.generation = field<uint32_t>(copy, kGenerationOffset);
  frame.frame_counter = counter;
  frame.published_us = field<uint64_t>(copy, kPublishedOffset);
  damage = changed;
  return true;
}

namespace {

// Opens shared-memory object `object` ("/NAME") when this user owns it.
UniqueFd own_object(const std::string& object) {
  UniqueFd fd(::shm_open(object.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  struct stat st {};
  // An object of another user gives an empty descriptor, the same answer as a missing one.
  if (fd && (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())) fd.reset();
  return fd;
}

bool channel_of_this_system(const std::string& name) {
  static const std::string prefix = "orvik-";
  // Takes the name without its leading slash. The length limit matches the metadata's name field,
  // which needs room for a terminating NUL.
  return name.rfind(prefix, 0) == 0 && name.find('/') == std::string::npos && name.size() < kNameSize;
}

}  // namespace

void remove_frame_channel(const std::string& channel) {
  const std::string metadata = shared_memory_name(channel);
  if (!channel_of_this_system(metadata.substr(1))) return;
  UniqueFd fd = own_object(metadata);
  if (!fd) return;
  char name[kNameSize + 1] = {};
  // An object too short to hold the whole name field names no pixels, yet is still unlinked below.
  // The pixel object goes first because its name is found only here: if the process stops in
  // between, a later call can still find both.
  if (::pread(fd.get(), name, kNameSize, kNameOffset) == static_cast<ssize_t>(kNameSize)) {
    // The pixel object is named in the metadata ("Local\NAME-N").
    const std::string pixels = shared_memory_name(name);  // NUL-terminated by the extra byte
    // The name comes out of shared memory, so it has to pass the same prefix and owner checks as
    // the channel itself.
    if (channel_of_this_system(pixels.substr(1)) && own_object(pixels)) ::shm_unlink(pixels.c_str());
  }
  ::shm_unlink(metadata.c_str());
}

void note_frame_channel(const std::filesystem::path& vm_dir, const std::string& runtime_id) {
  const std::filesystem::path dir = vm_dir / "frame-channels";
  std::error_code ec;
  // The error is ignored here: if the directory is missing afterwards, opening the marker fails
  // and throws. The marker stays empty, as its file name is the whole record, and noting a run
  // twice is harmless.
  std::filesystem::create_directories(dir, ec);
  UniqueFd marker(::open((dir / runtime_id).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!marker) throw io_error(errno, (dir / runtime_id).string());
}

void forget_frame_channel(const std::filesystem::path& vm_dir, const std::string& runtime_id) {
  std::error_code ec;
  // An absent marker is no error, so forgetting a run twice does nothing.
  std::filesystem::remove(vm_dir / "frame-channels" / runtime_id, ec);
}

void sweep_frame_channels(const std::filesystem::path& vm_dir, const std::string& last_channel) {
  if (!last_channel.empty()) remove_frame_channel(last_channel);
  const std::filesystem::path dir = vm_dir / "frame-channels";
  std::error_code ec;
  // Names are gathered first because the second loop deletes files from the directory being
  // listed. A missing directory sets `ec` and leaves the list empty.
  std::vector<std::string> runs;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string run = it->path().filename().string();
    if (run.rfind("run-", 0) == 0) runs.push_back(run);
  }
  for (const std::string& run : runs) {
    // The channel goes before its marker, so a sweep that is interrupted leaves the marker for the
    // next one. A channel already removed as `last_channel` is simply not found the second time.
    remove_frame_channel(frame_channel_name(run));
    forget_frame_channel(vm_dir, run);
  }
}

void sweep_machine_channels(const std::filesystem::path& vm_dir) {
  Json::Value last;
  std::error_code ec;
  if (std::filesystem::is_regular_file(vm_dir / "runtime.json", ec)) last = read_json(vm_dir / "runtime.json");
  // No record, a record that is not an object or a missing key all end as null, which becomes an
  // empty last channel; the noted runs are swept regardless.
  const Json::Value& frame = last.isObject() ? last["frame_channel"] : Json::Value::nullSingleton();
  sweep_frame_channels(vm_dir, frame.isString() ? frame.asString() : std::string());
  std::vector<std::string> network;
  const Json::Value& names = last.isObject() ? last["network_channels"] : Json::Value::nullSingleton();
  if (names.isArray())
    for (const Json::Value& name : names)
      if (name.isString()) network.push_back(name.asString());
  remove_network_channels(network);
}

}  // namespace orvik
