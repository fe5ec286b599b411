// The root listing of the service, kept current by inotify on the per-user
// folder (the registry), every registered root, its machine folder and each
// machine's folder (configuration and runtime records).
#include "frontend/web/roots_view.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"

namespace orvik::web {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// While a machine runs, its runtime's answer (engine and network state) can
// change without a file changing: the listing is then rebuilt this often.
constexpr auto kRunningRefresh = 2s;

bool readable(int fd) {
  pollfd one{fd, POLLIN, 0};
  return ::poll(&one, 1, 0) > 0 && (one.revents & POLLIN);
}

// Lock files are opened for writing by every reader of the store (this view
// too): closing one is no change.
bool lock_file(const char* name, std::uint32_t length) {
  const std::size_t size = ::strnlen(name, length);
  return size > 5 && std::memcmp(name + size - 5, ".lock", 5) == 0;
}

Json::Value listing(bool& active) {
  Json::Value registry;
  {
    FileLock hold(store::user_folder() / "roots.lock", true);
    registry = store::load_registry();
  }
  Json::Value inspected(Json::arrayValue);
  active = false;
  for (const Json::Value& entry : registry["roots"]) {
    Json::Value root = store::inspect_entry(entry);
    for (const Json::Value& machine : root["machines"]) {
      const Json::Value& state = member(machine, "state");
      if (state != Json::Value("stopped") && state != Json::Value("failed")) active = true;
    }
    inspected.append(std::move(root));
  }
  registry["roots"] = std::move(inspected);
  return registry;
}

}  // namespace

RootsView::RootsView() {
  notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (notify_ < 0 || wake_ < 0) {
    if (notify_ >= 0) ::close(notify_);
    if (wake_ >= 0) ::close(wake_);
    throw Error("IO_ERROR", "Change notification is unavailable");
  }
  // The first listing as the command line makes it: the registry is written
  // completed (the default root's entry) before it is watched.
  // A registry that cannot be read is the listing's failure, not the service's.
  try {
    roots_command("list", "", false, false);
  } catch (const std::exception&) {
  }
  rebuild();
  thread_ = std::thread([this] { run(); });
}

RootsView::~RootsView() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(notify_);
  ::close(wake_);
}

std::shared_ptr<const RootsView::Listing> RootsView::current() {
  std::unique_lock<std::mutex> hold(lock_);
  // A change queued and not yet taken belongs to the next batch; one taken
  // belongs to a batch whose listing may still be building.
  const unsigned long wanted = readable(notify_) ? seen_ + 1 : seen_;
  built_cv_.wait_for(hold, 15s, [&] { return built_ >= wanted || stopping_; });
  return text_;
}

// Takes every queued event (under the lock, so that a reader sees either the
// queue or the count of taken batches); true when one of them was a change.
bool RootsView::drain_locked() {
  alignas(inotify_event) char buffer[16384];
  bool changed = false, any = false;
  for (;;) {
    const ssize_t got = ::read(notify_, buffer, sizeof buffer);
    if (got <= 0) break;
    any = true;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_IGNORED) {
        for (auto it = watched_.begin(); it != watched_.end(); ++it) {
          if (it->second == event->wd) {
            watched_.erase(it);
            break;
          }
        }
        changed = true;
        continue;
      }
      if ((event->mask & IN_CLOSE_WRITE) && event->len && lock_file(event->name, event->len)) continue;
      changed = true;
    }
  }
  if (!any) return false;
  // Every batch taken counts, so that a reader who saw the queue waits for
  // it; a batch of no change is taken in at once (no rebuild runs while the
  // queue is read: the one thread does both in turn).
  ++seen_;
  if (!changed) {
    built_ = seen_;
    built_cv_.notify_all();
  }
  return changed;
}

// True when a folder was added to the watched ones.
bool RootsView::watch(const Json::Value& roots) {
  bool added = false;
  unwatched_ = false;
  std::set<std::string> wanted{store::user_folder().string()};
  for (const Json::Value& root : member(roots, "roots")) {
    const std::string path = text_of(member(root, "path"));
    if (path.empty()) continue;
    wanted.insert(path);
    wanted.insert(path + "/vms");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path + "/vms", ec)) {
      if (entry.is_directory(ec) && !entry.is_symlink(ec)) wanted.insert(entry.path().string());
    }
  }
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(notify_, it->second);
    it = watched_.erase(it);
  }
  for (const std::string& folder : wanted) {
    if (watched_.count(folder)) continue;
    const int wd = ::inotify_add_watch(notify_, folder.c_str(), kEvents | IN_DONT_FOLLOW);
    if (wd < 0) {
      // Past the user's watch limit the listing is refreshed on the clock.
      unwatched_ = true;
      continue;
    }
    watched_[folder] = wd;
    added = true;
  }
  return added;
}

void RootsView::rebuild() {
  // A folder first watched after the listing read it may have changed in
  // between: the listing is read again once its folders are all watched.
  for (int round = 0; round < 4; ++round) {
    unsigned long batch;
    {
      std::lock_guard<std::mutex> hold(lock_);
      batch = seen_;
    }
    bool active = false;
    auto made = std::make_shared<Listing>();
    Json::Value roots;
    try {
      roots = listing(active);
      made->text = encode(roots);
    } catch (const Error& error) {
      made->code = error.code;
      made->message = error.what();
    } catch (const std::exception& error) {
      made->code = "INTERNAL_ERROR";
      made->message = error.what();
    }
    const bool added = watch(roots);
    std::lock_guard<std::mutex> hold(lock_);
    text_ = std::move(made);
    built_ = batch;
    running_machines_ = active || unwatched_;
    built_cv_.notify_all();
    if (!added) return;
  }
}

void RootsView::run() {
  for (;;) {
    bool active;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      active = running_machines_;
    }
    pollfd fds[2] = {{notify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready =
        ::poll(fds, 2, active ? static_cast<int>(std::chrono::milliseconds(kRunningRefresh).count()) : -1);
    if (ready < 0 && errno != EINTR) return;
    bool changed;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      changed = drain_locked();
    }
    if (changed || (ready == 0 && active)) {
      try {
        rebuild();
      } catch (...) {
      }
    }
  }
}

}  // namespace orvik::web
