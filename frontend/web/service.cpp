// The `__web` process: its files, its start and stop, the control endpoint
// and the helpers the other files of the service use.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

#include "frontend/cli/router.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/host_network.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"
#include "frontend/web/roots_view.h"
#include "frontend/web/server.h"
#include "frontend/web/service.h"
#include "frontend/web/web.h"

namespace orvik::web {

std::filesystem::path home() { return default_root().parent_path() / "web"; }

Json::Value settings() {
  const std::filesystem::path path = home() / "settings.json";
  if (!entry_exists(path)) return object({{"enabled", false}});
  return read_json(path);
}

std::string pipe_name() { return endpoint(default_root(), "web-service"); }

Json::Value status() {
  if (lock_available(home() / "service.lock")) return object({{"enabled", false}, {"state", "disabled"}});
  try {
    return member(rpc(pipe_name(), object({{"op", "status"}}), 1500), "data");
  } catch (const Error&) {
    return object({{"enabled", true}, {"state", "starting_or_unresponsive"}});
  }
}

std::vector<std::string> addresses() {
  std::vector<std::string> list{"127.0.0.1"};
  std::vector<HostLink> links;
  if (host_links(links).stage != HostProbe::kDone) return list;
  for (const HostLink& link : links) {
    if (!link.up || link.type == HostLink::kLoopback) continue;
    for (const HostLink::Address& address : link.ipv4) {
      if ((address.address >> 16) == 0xa9fe) continue;  // 169.254.0.0/16
      in_addr raw{htonl(address.address)};
      char text[INET_ADDRSTRLEN] = {0};
      if (!::inet_ntop(AF_INET, &raw, text, sizeof text)) continue;
      if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
    }
  }
  return list;
}

std::filesystem::path registered_root(const std::string& root_id) {
  const Json::Value registry = read_json(default_root().parent_path() / "roots.json");
  const Json::Value& roots = member(registry, "roots");
  if (roots.isArray()) {
    for (const Json::Value& entry : roots) {
      if (text_of(member(entry, "root_id")) != root_id || root_id.empty()) continue;
      const std::filesystem::path path(text_of(member(entry, "path")));
      Json::Value identity;
      FileStamp stamp;
      bool present = false;
      try {
        present = read_json_if_present(path / "root.json", identity, stamp);
      } catch (const Error&) {
        present = false;
      }
      if (!present || text_of(member(identity, "root_id")) != root_id) {
        throw Error("ROOT_UNAVAILABLE", "Registered directory is unavailable or changed");
      }
      return path;
    }
  }
  throw Error("NOT_FOUND", "Registered data root not found");
}

Json::Value cli(const std::filesystem::path& root, std::vector<std::string> words) {
  words.insert(words.begin(), {"--root", utf8(root)});
  return command_data(std::move(words));
}

Json::Value command_data(std::vector<std::string> words) {
  Json::Value envelope = run_cli(std::move(words));
  if (member(envelope, "ok").asBool()) return envelope["data"];
  const Json::Value& error = member(envelope, "error");
  Json::Value details = member(error, "details");
  if (!details.isObject()) details = Json::Value(Json::objectValue);
  throw Error(text_of(member(error, "code")), text_of(member(error, "message")), details);
}

void release(const Lease& lease) {
  try {
    cli(lease.root, {"control", "close", lease.vm_id, "--session-id", text_of(member(lease.control, "session_id")),
                     "--epoch", member(lease.control, "epoch").isNull() ? std::string()
                                                                         : member(lease.control, "epoch").asString()});
  } catch (...) {
  }
}

std::vector<Lease> take_leases(std::map<std::string, Session>& sessions) {
  std::vector<Lease> out;
  for (auto& [id, session] : sessions) {
    for (auto& [key, lease] : session.leases) out.push_back(std::move(lease));
    session.leases.clear();
  }
  return out;
}

namespace {

// Signs every browser out; the leases are given back after `lock`.
void sign_everyone_out(Web& web) {
  std::vector<Lease> leases;
  {
    std::lock_guard<std::mutex> hold(web.lock);
    leases = take_leases(web.sessions);
    web.sessions.clear();
    stop_streams(web);
  }
  for (const Lease& lease : leases) release(lease);
}

void expire_sessions(Web& web) {
  std::vector<Lease> leases;
  {
    std::lock_guard<std::mutex> hold(web.lock);
    const Clock::time_point now = Clock::now();
    for (auto it = web.sessions.begin(); it != web.sessions.end();) {
      if (it->second.expires <= now) {
        for (auto& [key, lease] : it->second.leases) leases.push_back(std::move(lease));
        it = web.sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Lease& lease : leases) release(lease);
}

Json::Value control(Web& web, const Json::Value& request) {
  const std::string op = text_of(member(request, "op"));
  if (op == "status") return success(web.status, "");
  if (op == "stop") {
    web.stopping.exchange(true);
    return success(web.status, "");
  }
  if (op == "reset") {
    sign_everyone_out(web);
    Json::Value fresh = settings();
    std::string password = unprotect(text_of(member(fresh, "password_protected")));
    std::lock_guard<std::mutex> hold(web.lock);
    web.settings = std::move(fresh);
    web.password = std::move(password);
    return success(web.status, "");
  }
  throw Error("INVALID_ARGUMENT", "Unknown Web service operation");
}

}  // namespace

}  // namespace orvik::web

namespace orvik {

int web_main() {
  using namespace web;
  Web state;
  std::unique_ptr<Server> server;
  std::unique_ptr<FileLock> lock;
  auto shut_down = [&] {
    state.stopping.store(true);
    if (server) server->stop();
    server.reset();
    sign_everyone_out(state);
    state.roots.reset();
    lock.reset();
  };
  try {
    lock = std::make_unique<FileLock>(home() / "service.lock", false);
    state.settings = settings();
    state.password = unprotect(text_of(member(state.settings, "password_protected")));
    ssl_init();
    const std::vector<std::string> list = addresses();
    const std::string fingerprint = certificate(list);
    const Json::Value& port_value = member(state.settings, "port");
    const unsigned port = port_value.isUInt() ? port_value.asUInt() : 0;
    if (port < 1024 || port > 65535) {
      throw Error("INVALID_ARGUMENT", "Web scope must be local or lan, port 1024..65535");
    }
    const bool lan = text_of(member(state.settings, "scope")) == "lan";
    const std::string suffix = ":" + std::to_string(port);
    state.allowed_hosts.insert("localhost" + suffix);
    Json::Value urls(Json::arrayValue);
    for (const std::string& address : list) {
      if (!lan && address != "127.0.0.1") continue;
      state.allowed_hosts.insert(address + suffix);
      urls.append("https://" + address + suffix + "/");
    }
    ServerOptions options;
    options.address = lan ? "0.0.0.0" : "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    options.certificate_file = utf8(home() / "identity.pem");
    state.roots = std::make_shared<RootsView>();
    server = std::make_unique<Server>(
        options, [&state](HttpRequest& request) { return route(state, request); }, frame_sockets(state),
        [](const std::string& message) { std::fprintf(stderr, "Web: %s\n", message.c_str()); });
    state.status = object({{"enabled", true},
                           {"state", "listening"},
                           {"scope", lan ? "lan" : "local"},
                           {"port", port},
                           {"urls", urls},
                           {"certificate_sha256", fingerprint},
                           {"certificate_trust", "self-signed"},
                           {"pid", static_cast<Json::UInt>(::getpid())},
                           {"credential_storage", "windows-dpapi-current-user"}});
    serve(
        pipe_name(), [&state] { return !state.stopping.load(); },
        [&state](const Json::Value& request) { return control(state, request); },
        [&state] { expire_sessions(state); });
    shut_down();
    return 0;
  } catch (const std::exception& error) {
    shut_down();
    std::fprintf(stderr, "Web service failed: %s\n", error.what());
    std::fflush(stderr);
    return 1;
  }
}

}  // namespace orvik
