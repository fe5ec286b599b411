// The service's own view of the data roots: the root listing (every root
// with its machines and their state), built in the background and kept
// current by change notification, read by requests without waiting.
#pragma once

#include <json/value.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvik::web {

class RootsView {
 public:
  // Builds the first listing before it returns.
  RootsView();
  ~RootsView();
  RootsView(const RootsView&) = delete;
  RootsView& operator=(const RootsView&) = delete;

  struct Listing {
    std::string text;           // the encoded listing
    std::string code, message;  // or the failure that stood in its way
  };

  // The listing. A change already made on disk when it is called
  // (the registry, a root, a machine's folder) is in it: the call then waits
  // for the rebuild that takes it in; otherwise it answers at once.
  std::shared_ptr<const Listing> current();

 private:
  void run();
  void rebuild();
  bool drain_locked();
  bool watch(const Json::Value& listing);

  int notify_ = -1;
  int wake_ = -1;
  std::mutex lock_;
  std::condition_variable built_cv_;
  std::shared_ptr<const Listing> text_;
  unsigned long seen_ = 0;   // change batches taken from the notification queue
  unsigned long built_ = 0;  // the last batch a published listing includes
  bool running_machines_ = false;  // or folders unwatched: refreshed on the clock
  bool stopping_ = false;
  bool unwatched_ = false;                // a folder could not be watched
  std::map<std::string, int> watched_;  // folder -> watch (the builder's own)
  std::thread thread_;
};

}  // namespace orvik::web
