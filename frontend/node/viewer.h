// The viewer of a machine on another node: the input controller of one
// viewer surface (`NodeViewerInput`, exclusive control taken only on the
// user's explicit request, bounded in events and time) and the viewer
// session engine (`NodeViewerSession`), which fetches the machine's
// description and frames on threads of their own and is ticked by its
// owner's one thread without ever waiting on the network.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"
#include "frontend/platform/frame_channel.h"

namespace orvik {

// Whether the native node viewer (`__node-viewer`) can run here: the
// program that links the window installs the check; false without one.
bool node_viewer_platform_available();
void set_node_viewer_platform(std::function<bool()> available);

// Whether the viewer's idle paths are on (ORVIK_VIEWER_IDLE=0 turns them
// off: the status built and compared at every read, the controller's worker
// looking every 100 ms, the browser bridge's status copied and written out
// each pass). Read by each viewer, bridge and window as it is made.
bool node_viewer_idle_paths();

// The principal ({app_id, owner_id, session_family_id}) of an authority
// answer of the gateway; NODE_AUTHORITY_CHANGED when a member is malformed
// or the authority has expired at its observation.
Json::Value node_viewer_principal(const Json::Value& authority);

// The input controller of one viewer surface ("sdl" native, "web" browser)
// of one running instance. At most 16 live in a process.
class NodeViewerInput {
 public:
  NodeViewerInput(const Json::Value& target, const std::string& runtime_id, const std::string& owner_kind,
                  CloudCall api, NodePeerConnector connector);
  ~NodeViewerInput();
  NodeViewerInput(const NodeViewerInput&) = delete;
  NodeViewerInput& operator=(const NodeViewerInput&) = delete;

  void set_active(bool active);
  void acquire();
  void release();
  void input(const std::string& action, const Json::Value& arguments, const std::string& request_id,
             std::uint64_t generation);
  Json::Value status() const;
  // A count that moves on at a reading when status() would differ from
  // its value at the reading before, without building it.
  std::uint64_t status_revision() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One remote viewer of one machine: at most 4 live in a process.
class NodeViewerSession {
 public:
  NodeViewerSession(const Json::Value& target, CloudCall api, NodePeerConnector connector,
                    const std::string& owner_kind);
  ~NodeViewerSession();
  NodeViewerSession(const NodeViewerSession&) = delete;
  NodeViewerSession& operator=(const NodeViewerSession&) = delete;

  void tick();
  void take_control();
  // The status, built anew for each call.
  Json::Value status() const;
  // The same status, shared until something in it changes: for owners that
  // read it on every tick.
  std::shared_ptr<const Json::Value> shown_status() const;
  std::shared_ptr<const DisplayFrame> frame() const;
  void set_active(bool active);
  void set_visible(bool visible);
  void refresh();
  void release_control();
  void input(const std::string& action, const Json::Value& arguments, const std::string& request_id,
             std::uint64_t generation);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik
