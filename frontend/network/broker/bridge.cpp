// The frame session of one bridged NIC with the privileged network host
// service: the "open" request, then link changes, frames and the release on
// the same connection.
#include "frontend/network/broker/bridge.h"

#include <chrono>
#include <thread>

#include "frontend/network/host_service/channel.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;
using host_service::Pipe;

// Milliseconds. In command() the one limit covers both handing over the control byte and waiting
// for its acknowledgment, while kOpenMs bounds just the wait for the open reply.
constexpr int kLinkMs = 5000;
constexpr int kReleaseMs = 35000;
constexpr int kOpenMs = 65000;

// A details value that is not an object becomes an empty one, so whoever catches the Error can
// read it by key.
Error reply_error(const Json::Value& reply) {
  const Json::Value& error = member(reply, "error");
  Json::Value details = member(error, "details");
  if (!details.isObject()) details = Json::Value(Json::objectValue);
  return Error(text_of(member(error, "code")), text_of(member(error, "message")), details);
}

// Sends the request on a new connection and reads the open reply.
std::unique_ptr<Pipe> open_port(const Json::Value& request, Json::Value& receipt) {
  std::unique_ptr<Pipe> pipe = host_service::connect_host();
  pipe->send_json(request);
  const std::vector<std::uint8_t> bytes = pipe->receive(kOpenMs);
  const Json::Value reply = decode(std::string(bytes.begin(), bytes.end()));
  // ok has to be the JSON boolean true; a 1 or a "true" string counts as a refusal. receipt is
  // written after this test, so a refused open leaves the caller's value alone.
  if (!(member(reply, "ok").isBool() && reply["ok"].asBool())) throw reply_error(reply);
  receipt = member(member(reply, "data"), "resource");
  return pipe;
}

// Two members carry the state: pipe_ is the live connection, closed_ records a confirmed release.
// With neither, the connection was lost before the host confirmed, and close() has to recover the
// resource by its id.
class Session final : public NetworkBridgeSession {
 public:
  Session(std::unique_ptr<Pipe> pipe, Json::Value receipt, Json::Value request)
      : pipe_(std::move(pipe)), receipt_(std::move(receipt)), request_(std::move(request)) {}

  // close() can throw and a destructor must not, so the failure stops here. After a failed close
  // this runs it again, which then takes the recover path.
  ~Session() override {
    try {
      close();
    } catch (...) {
    }
  }

  void link(bool up) override {
    if (!pipe_) throw Error("ACCESS_DENIED", "Bridge session is closed");
    if (up == link_) return;
    // Each acknowledgment is the control byte with its top bit set, so 0x01 is answered by 0x81.
    // link_ changes after that answer; if command() throws, it keeps the last confirmed state.
    command(up ? 0x01 : 0x00, up ? 0x81 : 0x80, kLinkMs);
    link_ = up;
  }

  void reconnect() override {
    const Json::Value& backend = member(receipt_, "backend");
    if (backend != Json::Value("linux-tap") && backend != Json::Value("windows-dedoz")) {
      throw Error("NETWORK_BACKEND_UNAVAILABLE", "Only the original owned TAP member supports live reconnection");
    }
    close();
    Json::Value request = request_;
    request["reopen"] = true;
    // Cleared before the open, because a failed open may still leave a resource at the host. The
    // catch below drops the pipe, and a later close() then asks for recovery instead of returning
    // at once.
    closed_ = false;
    try {
      Json::Value receipt;
      std::unique_ptr<Pipe> pipe = open_port(request, receipt);
      pipe_ = std::move(pipe);
      if (member(receipt, "resource_id") != member(receipt_, "resource_id")) {
        throw Error("PROTOCOL_MISMATCH", "Reopened bridge resource identity changed");
      }
      receipt_ = receipt;
      if (!pipe_) throw Error("ACCESS_DENIED", "Bridge session is closed");
      if (!link_) {
        command(0x01, 0x81, kLinkMs);
        link_ = true;
      }
    } catch (...) {
      link_ = false;
      pipe_.reset();
      throw;
    }
  }

  bool send(const std::uint8_t* frame, std::size_t length) override {
    // An Ethernet header takes 14 bytes, so 13 is refused and 14 passes. The lower bound also
    // keeps a frame from being taken for a one-byte control message.
    if (!link_ || !pipe_ || frame == nullptr || length < 14 || length > 2048) return false;
    return pipe_->send(frame, length);
  }

  std::vector<std::uint8_t> receive() override {
    if (!pipe_) return {};
    pipe_->flush();
    std::vector<std::uint8_t> message = pipe_->receive(0);
    if (!message.empty() && (message.size() < 14 || message.size() > 2048)) {
      throw Error("PROTOCOL_MISMATCH", "Invalid bridge Ethernet message");
    }
    if (!link_) return {};
    return message;
  }

  void close() override {
    // Cleared ahead of what can throw, so send() refuses frames and receive() returns none even
    // when the release fails.
    link_ = false;
    if (closed_) return;
    if (pipe_) {
      try {
        command(0x02, 0x82, kReleaseMs);
      } catch (...) {
        // Without the pipe and with closed_ still false, the next close() goes to the recover
        // request below.
        pipe_.reset();
        throw;
      }
      pipe_.reset();
      closed_ = true;
      return;
    }
    const Json::Value record = host_service::rpc(
        object({{"op", "recover"}, {"resource_id", member(receipt_, "resource_id")}}), 5000);
    if (text_of(member(record, "state")) != "released") {
      throw Error("STATE_UNKNOWN", "Owned TAP cleanup remains unconfirmed");
    }
    closed_ = true;
  }

  Json::Value receipt() const override { return receipt_; }

 private:
  void command(std::uint8_t control, std::uint8_t expected, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pipe_->send(&control, 1)) {
      if (Clock::now() > deadline) throw Error("STATE_UNKNOWN", "Bridge control send timed out");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (Clock::now() < deadline) {
      pipe_->flush();
      const std::vector<std::uint8_t> message = pipe_->receive(0);
      if (message.size() == 1 && message[0] == expected) return;
      // Two to 13 bytes, or one byte of another value, breaks the protocol. Messages from 14 bytes
      // up are frames already on their way; they are dropped and the loop reads on without
      // sleeping.
      if (!message.empty() && message.size() < 14) {
        throw Error("PROTOCOL_MISMATCH", "Unexpected bridge control response");
      }
      if (message.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw Error("STATE_UNKNOWN", "Bridge control acknowledgment timed out");
  }

  std::unique_ptr<Pipe> pipe_;
  Json::Value receipt_;
  Json::Value request_;
  bool closed_ = false;
  bool link_ = false;
};

}  // namespace

// The binding itself (network_bridge_binding) is read by the bridge library.
std::unique_ptr<NetworkBridgeSession> network_bridge_session_open(const Json::Value& binding,
                                                                  const BridgePosixNic& nic,
                                                                  const std::string& request_id) {
  // The session keeps this request so that reconnect() can send it again with reopen added.
  Json::Value request = object({{"op", "open"},
                                {"protocol", Json::Value(host_service::kProtocol)},
                                {"build_id", host_service::build_identity()},
                                {"product_version", host_service::kProductVersion},
                                {"binding_id", member(binding, "binding_id")},
                                {"binding_revision", member(binding, "binding_revision")},
                                {"context", member(binding, "context")},
                                {"root_path_hash", member(binding, "root_path_hash")},
                                {"request_id", request_id},
                                {"nic", object({{"vm_id", nic.vm_id},
                                                {"nic_id", nic.nic_id},
                                                {"runtime_id", nic.runtime_id},
                                                {"mac", nic.mac}})}});
  Json::Value receipt;
  std::unique_ptr<host_service::Pipe> pipe = open_port(request, receipt);
  return std::make_unique<Session>(std::move(pipe), std::move(receipt), std::move(request));
}

}  // namespace orvik
