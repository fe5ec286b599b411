// The browser's road to a machine on another node: one remote viewer session
// (owner kind "web") behind a mailbox. The browser's messages are checked
// the moment they arrive and queued; the session is driven only by `tick`,
// on the frame stream's thread. An intent that was refused, flushed or
// failed is gone: the bridge never sends it again.
#pragma once

#include <json/value.h>

#include <memory>

#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"
#include "frontend/platform/frame_channel.h"

namespace orvik {

class NodeWebViewer {
 public:
  // Makes the viewer id ("viewer-" and 32 hexadecimal digits) and the
  // session; the session's own checks and limits apply.
  NodeWebViewer(const Json::Value& target, CloudCall api, NodePeerConnector connector);
  ~NodeWebViewer();  // close()
  NodeWebViewer(const NodeWebViewer&) = delete;
  NodeWebViewer& operator=(const NodeWebViewer&) = delete;

  // Checks and files one browser message; an orvik::Error when it is
  // malformed, replayed, or a bound is reached. Safe beside `tick`.
  void receive(const Json::Value& message);
  // Applies what the browser asked for since the last tick, then advances
  // the session and takes its status.
  void tick();
  Json::Value status() const;
  // The same status, shared until it changes.
  std::shared_ptr<const Json::Value> shown_status() const;
  // The session's current frame; empty after close().
  std::shared_ptr<const DisplayFrame> frame() const;
  // Ends the bridge (focus dropped, control given back, session freed);
  // idempotent.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A browser viewer that reaches the node through the cloud gateway.
std::shared_ptr<NodeWebViewer> node_cloud_web_viewer(const Json::Value& target);

}  // namespace orvik
