// The browser access service: the `__web` process, the `web` command and the
// host media catalog.
#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

#include "frontend/platform/frame_channel.h"

namespace orvik {

// The `__web` role: serves until stopped; 0 after an orderly stop, 1 after a
// failure (the reason is the last line of standard error).
int web_main();

// The browser API's typed node actions (`node.show`, `node.request`, ...):
// the `__web` role installs the manager's checked gate before it serves;
// without one they answer CAPABILITY_UNAVAILABLE.
void set_web_node_actions(std::function<Json::Value(const Json::Value& request)> actions);
// The browser's `image.push` and `image.push.plan` first ask this gate for
// `node.show` of the machine (the account and the target proven); without
// one they answer CAPABILITY_UNAVAILABLE.
void set_web_push_authority(std::function<Json::Value(const Json::Value& request)> check);
// The node inventory behind the browser's `node.inventory` (time limit in
// ms); without one it answers CAPABILITY_UNAVAILABLE.
void set_web_node_inventory(std::function<Json::Value(int timeout_ms)> inventory);

// One browser viewer of a machine on another node, as the `/node-frames`
// socket drives it: `receive` runs on the thread reading the browser's
// messages, the rest on the socket's stream thread; the viewer does its own
// locking.
class WebNodeViewer {
 public:
  virtual ~WebNodeViewer() = default;
  virtual void receive(const Json::Value& message) = 0;
  virtual void tick() = 0;
  virtual Json::Value status() const = 0;
  // The status shared until it changes: the same object while it stands
  // (by default a new one each call).
  virtual std::shared_ptr<const Json::Value> shown_status() const {
    return std::make_shared<const Json::Value>(status());
  }
  virtual std::shared_ptr<const DisplayFrame> frame() const = 0;
  virtual void close() = 0;
};

// The maker of those viewers for a machine target: the `__web` role
// installs the cloud-routed one before it serves; without one a
// `/node-frames` socket is closed at its first message.
void set_web_node_viewers(std::function<std::shared_ptr<WebNodeViewer>(const Json::Value& target)> make);

// `web status|enable|disable|password.show|password.reset` with the
// arguments {scope, port}; the data of the command's success envelope.
Json::Value web_command(const std::string& sub, const Json::Value& arguments);

// `media-catalog list|register|unregister` with {path, format, writable, id}.
Json::Value web_media_command(const std::string& action, const Json::Value& arguments);

}  // namespace orvik
