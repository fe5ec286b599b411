// Remote screens through the signed-in account: the gateway call and the
// peer connector of this computer, and the screenshot file on its disk.
#include <system_error>

#include "frontend/node/control.h"
#include "frontend/node/screen.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/lock.h"

namespace fs = std::filesystem;

namespace orvik {

Json::Value node_cloud_vm_screen(const Json::Value& binding, const std::string& request_id, bool capture,
                                 int timeout_ms, const std::optional<fs::path>& output) {
  if (!capture) {
    if (output) throw Error("INVALID_ARGUMENT", "Only screen capture has an output file");
    return node_vm_client_screen(binding, request_id, false, timeout_ms, node_cloud_gateway(), node_cloud_connect_peer)
        .description;
  }
  const fs::path path =
      output ? fs::absolute(*output) : default_root().parent_path() / "screenshots" / ("screen-" + uuid() + ".png");
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
    throw Error("ALREADY_EXISTS", "Client screenshot output already exists");
  }
  const NodeScreenResult frame =
      node_vm_client_screen(binding, request_id, true, timeout_ms, node_cloud_gateway(), node_cloud_connect_peer);
  // The default folder is this user's own; a caller's folder keeps what its parents give.
  if (output) {
    fs::create_directories(path.parent_path());
  } else {
    ensure_private_directory(path.parent_path());
  }
  atomic_write(path, frame.png, false, true, output.has_value());
  Json::Value answer = frame.description;
  answer["path"] = path.string();
  answer["output_location"] = "client";
  return answer;
}

std::unique_ptr<NodeScreenClient> node_cloud_screen_client(const Json::Value& binding, const std::string& runtime_id,
                                                           int timeout_ms) {
  return std::make_unique<NodeScreenClient>(binding, runtime_id, timeout_ms, node_cloud_gateway(),
                                            node_cloud_connect_peer);
}

}  // namespace orvik
