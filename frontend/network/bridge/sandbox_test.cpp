// The Linux bridge path against a real bridge. These cases run only inside
// the root sandbox that bridge_sandbox_test.sh makes (private mount,
// network and PID namespaces; br0 with veth0, whose peer sits in the
// namespace "lan" running dnsmasq; tmpfs over the service directories).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "frontend/network/bridge/bridge.h"
#include "frontend/network/bridge/test_support.h"
#include "frontend/network/bridge/netlink.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Presence alone decides: the variable set to an empty value still counts as being in the sandbox.
bool in_sandbox() { return std::getenv("ORVIK_BRIDGE_SANDBOX") != nullptr; }

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and let the test body go on. It has to come before anything that touches
// network devices or service directories.
#define REQUIRE_SANDBOX()                                                              \
  if (!in_sandbox()) GTEST_SKIP() << "runs inside bridge_sandbox_test.sh (root sandbox)"

// The exit status is dropped, so a caller that needs it appends "echo rc=$?" and searches the
// text. The redirect is put at the end of the command and so covers just the last part of a list
// joined with semicolons. If the shell cannot be started the result is an empty string, the same
// as for a command that prints nothing.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// Text and byte forms of one address, which must be changed together: the port parses its
// permitted source from the text, while the frames carry the bytes. The first byte has its lowest
// bit clear because the port refuses multicast addresses.
const std::string kMac = "02:00:00:aa:bb:01";
const unsigned char kMacBytes[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0x01};

// Built from constants, so the plan and the later open receive equal contexts although each calls
// this function anew.
BridgePosixContext context() { return {"host-1", "owner-1", "root-1", "net-1", "build-1", 0, 1}; }
// The VM and NIC IDs are fixed and the runtime ID is new on each call, so two ports opened by
// these tests differ in their run.
BridgePosixNic nic() { return {"vm-1", "nic-1", "run-" + uuid().substr(0, 8), kMac}; }

// Makes its own inspection and takes the adapter ID from it. When br0 is missing the failure is
// recorded but not fatal: the caller continues with an empty ID, and the encoded report in the
// message shows what was found.
std::string br0_id() {
  const Json::Value report = network_bridge_posix_inspect();
  for (const Json::Value& adapter : report["adapters"]) {
    if (adapter["native_name"] == Json::Value("br0")) return adapter["adapter_id"].asString();
  }
  ADD_FAILURE() << "no br0 in " << encode(report);
  return "";
}

// A DHCP discover from kMac, broadcast.
std::vector<unsigned char> discover(std::uint32_t xid) {
  // Ethernet 14, IPv4 20, UDP 8, BOOTP with the DHCP cookie 240 and options 4: 286 bytes. The zero
  // fill matters, since fields not written below, such as the source IP and the high port bytes,
  // are meant to stay zero.
  std::vector<unsigned char> frame(14 + 20 + 8 + 240 + 4, 0);
  for (int i = 0; i < 6; ++i) frame[i] = 0xff;
  // The source address sits at offset 6, where the port's send compares it with the NIC's own MAC.
  std::copy(kMacBytes, kMacBytes + 6, frame.begin() + 6);
  frame[12] = 0x08;
  unsigned char* ip = frame.data() + 14;
  // IPv4 with a header of five 32-bit words, so 20 bytes and no IP options.
  ip[0] = 0x45;
  // 286 - 14 = 272 = 0x0110, stored high byte first as 01 10.
  const std::size_t ip_length = frame.size() - 14;
  ip[2] = static_cast<unsigned char>(ip_length >> 8);
  ip[3] = static_cast<unsigned char>(ip_length);
  ip[8] = 64;
  ip[9] = 17;
  for (int i = 16; i < 20; ++i) ip[i] = 0xff;
  // The header checksum has to be taken after the other header fields are set and while its own
  // two bytes are still zero. Here the words 4500, 0110, 4011, ffff and ffff add up to 0x2861f;
  // folding the carry gives 0x8621, and its complement 0x79de is stored as 79 de.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = static_cast<unsigned char>(~sum >> 8);
  ip[11] = static_cast<unsigned char>(~sum);
  unsigned char* udp = ip + 20;
  // Client port 68 to server port 67; both fit the low byte.
  udp[1] = 68;
  udp[3] = 67;
  // 272 - 20 = 252 bytes, UDP header included. The UDP checksum stays zero, which IPv4 reads as
  // "not computed".
  const std::size_t udp_length = ip_length - 20;
  udp[4] = static_cast<unsigned char>(udp_length >> 8);
  udp[5] = static_cast<unsigned char>(udp_length);
  unsigned char* bootp = udp + 8;
  // A BOOTP request for Ethernet with six-byte hardware addresses.
  bootp[0] = 1;
  bootp[1] = 1;
  bootp[2] = 6;
  // Written in network byte order; is_offer puts the same four bytes together to match an answer
  // to its request.
  bootp[4] = static_cast<unsigned char>(xid >> 24);
  bootp[5] = static_cast<unsigned char>(xid >> 16);
  bootp[6] = static_cast<unsigned char>(xid >> 8);
  bootp[7] = static_cast<unsigned char>(xid);
  bootp[10] = 0x80;  // broadcast reply
  // The client hardware address field of BOOTP, separate from the Ethernet source. The foreign
  // frame made later changes the Ethernet source and leaves this one alone.
  std::copy(kMacBytes, kMacBytes + 6, bootp + 28);
  // The DHCP magic cookie takes the last four of the 240 BOOTP bytes; the options that follow fill
  // the four extra bytes exactly.
  unsigned char* options = bootp + 236;
  options[0] = 99;
  options[1] = 130;
  options[2] = 83;
  options[3] = 99;
  // Option 53, message type, with a one-byte value; 255 below ends the option list.
  options[4] = 53;
  options[5] = 1;
  options[6] = 1;  // DHCPDISCOVER
  options[7] = 255;
  return frame;
}

// Matches a BOOTP reply (op 2) to the client port with the wanted transaction ID. The message type
// option is not read, so the ID is what ties the answer to our discover.
bool is_offer(const std::vector<unsigned char>& frame, std::uint32_t xid) {
  // The length test comes first because the bytes after it are read without further checks; 285
  // bytes also cover the fixed IPv4 header.
  if (frame.size() < 14 + 20 + 8 + 240 + 3 || frame[12] != 0x08 || frame[13] != 0) return false;
  const unsigned char* ip = frame.data() + 14;
  // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24. A header with
  // options moves UDP and BOOTP back, so the length is tested again with the real header size
  // before either is read.
  const std::size_t header = (ip[0] & 0x0f) * 4;
  if (ip[9] != 17 || frame.size() < 14 + header + 8 + 240) return false;
  const unsigned char* udp = ip + header;
  if (udp[3] != 68) return false;
  const unsigned char* bootp = udp + 8;
  // The first byte is widened before the shift: as a plain int, a value of 0x80 or more shifted by
  // 24 would run into the sign bit.
  const std::uint32_t got = (std::uint32_t(bootp[4]) << 24) | (bootp[5] << 16) | (bootp[6] << 8) | bootp[7];
  return bootp[0] == 2 && got == xid;
}

// Member order matters. Members are destroyed in reverse, so the port goes before the journal, and
// a port that journals its release during destruction still finds the journal alive.
struct Opened {
  std::unique_ptr<BridgePosixJournal> journal;
  std::unique_ptr<BridgePosixPort> port;
  std::string request_id;
};

// Takes one port through plan, journal and open under a fresh request ID, so that runs do not meet
// each other's records. The driver is borrowed and has to outlive the result.
Opened open_port(BridgePosixDriver& driver) {
  Opened opened;
  opened.request_id = "req-" + uuid();
  // One timestamp serves both the plan and the open, so the two cannot disagree about the time.
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  const Json::Value plan = network_bridge_posix_prepare_plan(context(), br0_id(), driver.inspect(), now);
  // Not fatal: with a refused plan the open is still tried, and the printed plan tells why it was
  // refused.
  EXPECT_TRUE(plan["backend_executable"].asBool()) << encode(plan);
  opened.journal = network_bridge_posix_native_journal(opened.request_id);
  opened.port = network_bridge_posix_open(context(), nic(), plan, opened.request_id, driver, *opened.journal, now);
  return opened;
}

TEST(BridgeSandbox, PortCarriesDhcpAndReleases) {
  REQUIRE_SANDBOX();
  std::unique_ptr<BridgePosixDriver> driver = network_bridge_posix_native_driver();
  Opened opened = open_port(*driver);
  // A copy taken while the port is open. Its name and resource ID are used further down, after the
  // state has moved on.
  const Json::Value receipt = opened.port->receipt();
  const std::string name = receipt["interface_name"].asString();
  EXPECT_EQ(receipt["state"].asString(), "open");
  // The -d option is needed for the "tun type tap" detail; the plain listing does not show the
  // device type.
  const std::string details = run("ip -d link show dev " + name);
  // The alias is the ownership mark: "orvik ", then the resource ID. Verification and recovery
  // compare the whole text.
  EXPECT_NE(details.find("alias orvik " + receipt["resource_id"].asString()), std::string::npos) << details;
  EXPECT_NE(details.find("master br0"), std::string::npos) << details;
  EXPECT_NE(details.find("tun type tap"), std::string::npos) << details;
  EXPECT_EQ(receipt["resource_id"].asString().substr(0, 4), "brp-");

  // The journal record: root 0644 in a root 0755 directory.
  const fs::path record = network_host::base() / "posix-transactions" / (digest(opened.request_id) + ".json");
  // The file name is the digest of the request ID, not the ID itself. The 07777 mask below removes
  // the file type from st_mode but keeps the special bits, so a setuid or sticky bit would also
  // fail the comparison.
  struct stat facts {};
  ASSERT_EQ(::stat(record.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0644u);
  EXPECT_EQ(facts.st_uid, 0u);
  ASSERT_EQ(::stat(record.parent_path().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0755u);

  // dnsmasq in "lan" answers a discover sent through the port.
  const std::uint32_t xid = 0x5eed0001;
  bool offered = false;
  // At most 600 rounds of 20 ms, about 12 seconds. A discover goes out on rounds 0, 50, 100 and so
  // on, roughly once a second, so one lost frame or a slow server does not fail the test.
  for (int attempt = 0; attempt < 600 && !offered; ++attempt) {
    if (attempt % 50 == 0) {
      const std::vector<unsigned char> frame = discover(xid);
      EXPECT_TRUE(opened.port->send(frame.data(), frame.size()));
    }
    // Drains what is waiting before the next pause. An empty vector means no frame right now, not
    // the end of the stream, and unrelated bridge traffic is simply passed over.
    for (std::vector<unsigned char> got = opened.port->receive(); !got.empty(); got = opened.port->receive()) {
      offered = offered || is_offer(got, xid);
    }
    if (!offered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(offered) << "no DHCP offer through the port";
  const std::string fdb = run("bridge fdb show br br0");
  // The bridge learned our MAC on this TAP, which shows that the frames entered through the port
  // and not by some other path.
  EXPECT_NE(fdb.find(kMac + " dev " + name), std::string::npos) << fdb;

  // A frame with a foreign source is declined and reaches nobody: tcpdump in
  // "lan" sees the next good frame and nothing from the foreign source.
  const fs::path capture = fs::temp_directory_path() / ("bridge-capture-" + uuid() + ".txt");
  const std::string ready = capture.string() + ".ready";
  // With both outputs sent to files, the background tcpdump does not keep the pipe of run() open;
  // otherwise run() would read until tcpdump exits. The -l option flushes line by line so the
  // capture can be polled, -e prints the source MACs searched for below, and $! hands back the
  // process ID for the kill.
  const std::string start = "ip netns exec lan sh -c 'tcpdump -e -n -l -i veth1 \"ether src 02:00:00:cc:cc:01 or "
                            "ether src " + kMac + "\" > " + capture.string() + " 2> " + ready + " & echo $!'";
  const std::string pid = run(start);
  // Waits about five seconds at most for tcpdump to announce itself on stderr. A frame sent before
  // that could go uncaptured, and its absence would prove nothing.
  for (int i = 0; i < 500 && run("cat " + ready).find("listening on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<unsigned char> foreign = discover(0x5eed0002);
  const unsigned char other[6] = {0x02, 0x00, 0x00, 0xcc, 0xcc, 0x01};
  // Replaces just the Ethernet source, so that the address is the single reason for send to
  // decline an otherwise good frame.
  std::copy(other, other + 6, foreign.begin() + 6);
  EXPECT_FALSE(opened.port->send(foreign.data(), foreign.size()));
  // Sent after the foreign frame and matched by the same filter. Once it shows up in the capture,
  // the foreign frame would have shown up too, so its absence is a result and not a matter of
  // waiting longer.
  const std::vector<unsigned char> sentinel = discover(0x5eed0003);
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    // Repeated about every half second in case a copy is lost; the result of send is left aside
    // because arrival in "lan" is what counts.
    if (i % 50 == 0) opened.port->send(sentinel.data(), sentinel.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = run("cat " + capture.string()).find(kMac) != std::string::npos;
  }
  run("kill " + pid);
  const std::string captured = run("cat " + capture.string());
  EXPECT_TRUE(seen) << captured;
  EXPECT_EQ(captured.find("02:00:00:cc:cc:01"), std::string::npos) << captured;
  fs::remove(capture);
  fs::remove(ready);

  // verify acts only on the device with the receipt's marker.
  run("ip link set dev " + name + " alias someone-else");
  EXPECT_ERROR(opened.port->verify(), "NETWORK_BINDING_INVALID", "Owned TAP adapter identity changed");
  // The marker goes back before the release, because a device with another alias is treated as not
  // ours. The quotes keep its two words together as one alias.
  run("ip link set dev " + name + " alias 'orvik " + receipt["resource_id"].asString() + "'");
  EXPECT_NO_THROW(opened.port->verify());

  // "completed" is the state of the release operation; the state of the port itself is read back
  // below, from the journal, as "released".
  const Json::Value released = network_bridge_posix_release(*opened.port, *opened.journal);
  EXPECT_TRUE(released["released"].asBool());
  EXPECT_EQ(released["state"].asString(), "completed");
  bridge_netlink::Link link;
  // Looks the name up in the kernel, independent of what the receipt claims.
  EXPECT_FALSE(bridge_netlink::link_by_name(name, link));
  EXPECT_EQ(network_bridge_posix_recovery_observation(opened.journal->read())["state"].asString(), "released");
  // Closing again after the release still reports success.
  EXPECT_TRUE(opened.port->close());
  // A journal file that others may write is refused before it is read.
  ::chmod(record.c_str(), 0664);
  EXPECT_ERROR(opened.journal->read(), "ACCESS_DENIED", "Network host files must be writable only by root");
  ::chmod(record.c_str(), 0644);
}

// The owner is a forked child killed with SIGKILL, so neither destructors nor close can run. What
// is left is the kernel's own cleanup of the TAP and the receipt on disk, from which the parent
// recovers.
TEST(BridgeSandbox, KilledOwnerLeavesNoTapAndRecoveryReleases) {
  REQUIRE_SANDBOX();
  // The child reports over this pipe. Each side closes the end it does not use; with the parent's
  // write end closed, a child that dies silently gives end of file instead of blocking the read.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Chosen before the fork, so that the parent can find the child's journal record by the same ID.
  const std::string request_id = "req-" + uuid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner: it either pauses until killed or leaves
  // through _exit, which skips the exit handlers and buffered output copied from the parent.
  if (child == 0) {
    ::close(ready[0]);
    try {
      std::unique_ptr<BridgePosixDriver> driver = network_bridge_posix_native_driver();
      const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
      const Json::Value plan = network_bridge_posix_prepare_plan(context(), br0_id(), driver->inspect(), now);
      std::unique_ptr<BridgePosixJournal> journal = network_bridge_posix_native_journal(request_id);
      std::unique_ptr<BridgePosixPort> port =
          network_bridge_posix_open(context(), nic(), plan, request_id, *driver, *journal, now);
      (void)!::write(ready[1], "y", 1);
      // pause returns after a handled signal, hence the loop. The port stays in scope here and so
      // keeps its descriptor open.
      for (;;) ::pause();
    } catch (...) {
      (void)!::write(ready[1], "n", 1);
      ::_exit(1);
    }
  }
  ::close(ready[1]);
  char answer = 0;
  // Blocks until the child has its port or has given up; "y" comes after the open returned, so the
  // journal is complete by then.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');
  // A second journal object in another process: what it reads came from storage, not from the
  // memory of the owner.
  std::unique_ptr<BridgePosixJournal> journal = network_bridge_posix_native_journal(request_id);
  const Json::Value record = journal->read();
  // The record's state belongs to the open operation; the receipt of the port is kept under
  // "resource".
  ASSERT_EQ(record["state"].asString(), "completed");
  const Json::Value receipt = record["resource"];
  bridge_netlink::Link link;
  // Proves that the device existed before the kill, so that its absence later can be put down to
  // the owner's death.
  ASSERT_TRUE(bridge_netlink::link_by_name(receipt["interface_name"].asString(), link));
  ::kill(child, SIGKILL);
  // Waiting makes sure that the child has ended and leaves no zombie; the status itself is not
  // examined.
  int status = 0;
  ::waitpid(child, &status, 0);
  bool gone = false;
  // Polls by index for about two seconds, since the device may vanish a moment after the process.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !bridge_netlink::link_by_index(static_cast<std::uint32_t>(receipt["interface_index"].asUInt64()), link);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  // The receipt still says the port is open. With no link under its index there is nothing to
  // delete, and recovery just settles it as released.
  const Json::Value recovered = network_bridge_linux_recover_port(receipt);
  EXPECT_EQ(recovered["state"].asString(), "released");
  EXPECT_TRUE(recovered["owned_resource_closed"].asBool());
}

TEST(BridgeSandbox, RecoveryNeverRemovesAnotherDevice) {
  REQUIRE_SANDBOX();
  bridge_netlink::Link veth;
  ASSERT_TRUE(bridge_netlink::link_by_name("veth0", veth));
  bridge_netlink::Link bridge;
  ASSERT_TRUE(bridge_netlink::link_by_name("br0", bridge));
  // A well-formed resource ID, so that the receipts get past the form check and are refused by
  // comparison with the real device.
  const std::string resource = "port-" + digest("x");
  // Receipts naming the original member or the bridge, by name and index.
  for (const bridge_netlink::Link* link : {&veth, &bridge}) {
    // Right in form and naming a real index, yet the device is no TAP and has no matching marker.
    // That must end in STATE_UNKNOWN before any delete.
    Json::Value receipt = object({{"resource_id", resource},
                                  {"backend", "linux-tap"},
                                  {"product_owned", true},
                                  {"interface_name", link->name},
                                  {"interface_index", Json::UInt64(link->index)},
                                  {"state", "open"}});
    EXPECT_ERROR(network_bridge_linux_recover_port(receipt), "STATE_UNKNOWN",
                 "The TAP resource marker changed; no device was removed");
    // Without an index recovery has just the name to go by. A name does not prove ownership, so a
    // device found under it blocks the release.
    receipt.removeMember("interface_index");
    EXPECT_ERROR(network_bridge_linux_recover_port(receipt), "STATE_UNKNOWN",
                 "Original TAP ownership cannot be proven; no device was removed");
  }
  EXPECT_TRUE(bridge_netlink::link_by_name("veth0", veth));
  EXPECT_TRUE(bridge_netlink::link_by_name("br0", bridge));
  // The malformed resource ID is refused by the form check, before any device is looked up.
  Json::Value bad = object({{"resource_id", "port-x"}, {"backend", "linux-tap"}, {"product_owned", true},
                            {"interface_name", "veth0"}});
  EXPECT_ERROR(network_bridge_linux_recover_port(bad), "ACCESS_DENIED", "Invalid protected TAP recovery receipt");
}

// Random receipts naming the host's devices, by name, index and marker
// texts: recovery removes none of them.
TEST(BridgeSandbox, RandomReceiptsRemoveNothing) {
  REQUIRE_SANDBOX();
  // Snapshot for the comparison at the end; the receipts below draw their names and indexes from
  // it as well.
  std::vector<bridge_netlink::Link> before = bridge_netlink::links();
  // A fixed seed repeats the same sequence of draws, so a failure can be replayed on the same set
  // of devices.
  std::mt19937_64 random(7);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int i = 0; i < 2000; ++i) {
    const bridge_netlink::Link& link = before[pick(before.size())];
    // Each field is usually right and now and then wrong. Backend, ownership flag and resource ID
    // are all acceptable in 7/8 * 7/8 * 3/4 of the draws, about 57 percent, so many receipts get
    // as far as the device checks while the rest try the form checks.
    Json::Value receipt = object({{"backend", pick(8) ? "linux-tap" : "windows-tap6"},
                                  {"product_owned", pick(8) != 0},
                                  {"resource_id", pick(4) ? "port-" + digest(std::to_string(pick(3))) : "port-x"},
                                  {"interface_name", pick(6) ? link.name : "orvk" + std::to_string(pick(5))},
                                  {"state", "open"}});
    // A quarter of the receipts have no index. Of the others two thirds carry the index of the
    // chosen device and one third a number from 0 to 63, which may belong to another device or to
    // none.
    if (pick(4)) receipt["interface_index"] = Json::UInt64(pick(3) ? link.index : pick(64));
    // Either outcome is accepted: a receipt for an absent device may settle as released, others
    // throw Error. An exception of another type is not caught and fails the test.
    try {
      network_bridge_linux_recover_port(receipt);
    } catch (const Error&) {
    }
  }
  const std::vector<bridge_netlink::Link> after = bridge_netlink::links();
  // Fatal on purpose, because the loop below uses one index for both lists.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].name, before[i].name);
}

// A port destroyed without close releases its device.
TEST(BridgeSandbox, DestroyedPortLeavesNoDevice) {
  REQUIRE_SANDBOX();
  // Joining is switched off, so the port needs no bridge in its target.
  LinuxBridgeTarget target;
  target.join_on_attach = false;
  // Declared before the port because the destructor journals once more through the callback, which
  // writes here by reference.
  Json::Value last;
  std::unique_ptr<BridgePosixPort> port = network_bridge_linux_open_port(
      target, nic(), "port-" + digest(uuid()), "orvkdrop0", [&](const Json::Value& receipt) { last = receipt; });
  // Read while the port exists; the receipt goes with it.
  const std::uint32_t index = static_cast<std::uint32_t>(port->receipt()["interface_index"].asUInt64());
  bridge_netlink::Link link;
  ASSERT_TRUE(bridge_netlink::link_by_index(index, link));
  // Runs the destructor, which closes the port and journals the final receipt checked below.
  port.reset();
  EXPECT_FALSE(bridge_netlink::link_by_name("orvkdrop0", link));
  EXPECT_EQ(last["state"].asString(), "released");
  EXPECT_TRUE(last["owned_resource_closed"].asBool());
}

TEST(BridgeSandbox, MembershipOfAnAdoptedBridge) {
  REQUIRE_SANDBOX();
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  const Json::Value plan = network_bridge_posix_prepare_plan(context(), br0_id(), network_bridge_posix_inspect(), now);
  int journaled = 0;
  // Adopting an existing bridge calls the journal once and notes the members it had, so that later
  // calls can tell them from our own TAP.
  const Json::Value native = network_bridge_linux_prepare_native(plan, [&](const Json::Value&) { ++journaled; });
  EXPECT_EQ(journaled, 1);
  EXPECT_EQ(native["kind"].asString(), "existing_bridge");
  EXPECT_EQ(native["original_members"], array({"veth0"}));
  EXPECT_FALSE(native["created_bridge"].asBool());
  // The grant that the native calls below check each receipt against: an authorized state around
  // the adopted bridge's description.
  const Json::Value grant = object({{"state", "authorized"}, {"backend", "linux-tap"}, {"native", native}});

  const std::string resource = "port-" + digest(uuid());
  // The journal does nothing but must be a callable, since the port throws when it has none. The
  // fixed device name lets the helper below find the device while its alias is being changed.
  std::unique_ptr<BridgePosixPort> port = network_bridge_linux_open_port(
      network_bridge_linux_target(grant), nic(), resource, "orvktest0", [](const Json::Value&) {});
  // A device that does not carry the receipt's marker is not ours: it is
  // neither joined, confirmed nor taken out of the bridge.
  const std::uint32_t bridge = native["bridge_index"].asUInt();
  // Returns 0 for a device outside any bridge and ~0u when the device is missing, so that a
  // vanished TAP is not mistaken for a detached one.
  const auto master = [] {
    bridge_netlink::Link link;
    return bridge_netlink::link_by_name("orvktest0", link) ? link.master : ~0u;
  };
  // The second text has the right form but belongs to another resource, so a check of the "orvik "
  // prefix alone would not pass this test.
  const std::string foreign[] = {"someone-else", "orvik port-" + digest("another resource")};
  // Two aliases by three calls give six refusals, and after each one the membership is read again
  // to show that nothing changed before the error. The true marker is restored at the end, as the
  // calls that follow depend on it.
  const auto refused_while_foreign = [&](const std::uint32_t expected_master) {
    for (const std::string& alias : foreign) {
      SCOPED_TRACE(alias);
      run("ip link set dev orvktest0 alias '" + alias + "'");
      for (const auto& call : {network_bridge_linux_attach_native, network_bridge_linux_detach_native,
                               network_bridge_linux_verify_native}) {
        EXPECT_ERROR(call(grant, port->receipt()), "NETWORK_BINDING_INVALID", "Owned TAP adapter identity changed");
        EXPECT_EQ(master(), expected_master);
      }
    }
    run("ip link set dev orvktest0 alias 'orvik " + resource + "'");
  };
  // Tried in both states: here outside the bridge, where a wrong attach would show, and again
  // after the join, where a wrong detach would.
  refused_while_foreign(0);
  network_bridge_linux_attach_native(grant, port->receipt());
  EXPECT_EQ(master(), bridge);
  refused_while_foreign(bridge);
  // The TAP is already in the right bridge, which the port's attach accepts. It still has to run,
  // because it turns on the carrier and brings the link up, and verify demands a link that is up.
  port->attach();
  port->verify();
  network_bridge_linux_verify_native(grant, port->receipt());
  // Unlike the port's own attach, the native call refuses a TAP that already has a bridge, even
  // the right one.
  EXPECT_ERROR(network_bridge_linux_attach_native(grant, port->receipt()), "STATE_UNKNOWN",
               "The new TAP already has bridge membership; reconcile its original operation");

  // A receipt naming the original member or the bridge is refused.
  bridge_netlink::Link veth;
  ASSERT_TRUE(bridge_netlink::link_by_name("veth0", veth));
  // Starts from the genuine receipt and swaps just the device, so the refusal comes from the list
  // of original members.
  Json::Value forged = port->receipt();
  forged["interface_name"] = "veth0";
  forged["interface_index"] = Json::UInt64(veth.index);
  for (const auto& call : {network_bridge_linux_attach_native, network_bridge_linux_detach_native,
                           network_bridge_linux_verify_native}) {
    EXPECT_ERROR(call(grant, forged), "NETWORK_BINDING_INVALID", "Cannot modify a pre-existing bridge member");
  }
  // The index is still that of veth0, so here the bridge's name is paired with another device's
  // index.
  forged["interface_name"] = "br0";
  EXPECT_ERROR(network_bridge_linux_detach_native(grant, forged), "NETWORK_BINDING_INVALID",
               "Cannot modify a pre-existing bridge member");
  // Read afresh from the kernel: the original member is still in its bridge after the refused
  // calls.
  ASSERT_TRUE(bridge_netlink::link_by_name("veth0", veth));
  EXPECT_EQ(veth.master, native["bridge_index"].asUInt());

  // Takes the TAP out of the bridge while the port stays open, so verify now fails on membership
  // and not on identity.
  network_bridge_linux_detach_native(grant, port->receipt());
  EXPECT_ERROR(network_bridge_linux_verify_native(grant, port->receipt()), "NETWORK_BINDING_INVALID",
               "Owned TAP is no longer attached to its authorized Linux bridge");
  EXPECT_TRUE(port->close());
  EXPECT_EQ(port->receipt()["state"].asString(), "released");
  // The bridge was adopted, not created, so removal leaves it in place and says so.
  EXPECT_EQ(network_bridge_linux_remove_native(grant, nullptr)["pre_existing_bridge_retained"], Json::Value(true));
}

TEST(BridgeSandbox, VlanFilteringBridgeIsNotEligible) {
  REQUIRE_SANDBOX();
  // run() hides the exit status, so it is echoed into the text; a kernel without this feature
  // leads to a skip and not a failure.
  if (run("ip link set br0 type bridge vlan_filtering 1; echo rc=$?").find("rc=0") == std::string::npos) {
    GTEST_SKIP() << "this kernel refuses vlan_filtering 1";
  }
  // The report is taken while filtering is on and the setting is undone at once, so br0 is back to
  // normal before any check can fail.
  const Json::Value report = network_bridge_posix_inspect();
  run("ip link set br0 type bridge vlan_filtering 0");
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  // The plan is judged from the saved report. br0_id inspects again with filtering already off,
  // which is fine because just the adapter ID is taken from it.
  const Json::Value plan = network_bridge_posix_prepare_plan(context(), br0_id(), report, now);
  EXPECT_FALSE(plan["observation"]["adapter"]["bridge_eligible"].asBool());
  EXPECT_FALSE(plan["backend_executable"].asBool());
  EXPECT_EQ(plan["missing_prerequisites"], array({"existing_unfiltered_linux_bridge_required"}));
}

TEST(BridgeSandbox, ProtectedRecordsRefuseWritableFilesAndLinks) {
  REQUIRE_SANDBOX();
  const std::string id = "port-" + digest(uuid());
  network_host::write_record(id, object({{"state", "open"}}));
  const fs::path path = network_host::journal_path(id);
  struct stat facts {};
  ASSERT_EQ(::stat(path.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0644u);
  EXPECT_EQ(network_host::read_record(id)["state"].asString(), "open");
  ::chmod(path.c_str(), 0664);
  EXPECT_ERROR(network_host::read_record(id), "ACCESS_DENIED", "Network host files must be writable only by root");
  ::chmod(path.c_str(), 0644);
  // A missing record is a null value, not an error.
  EXPECT_TRUE(network_host::read_record("port-" + digest("absent")).isNull());
  // Right length but upper case: the ID is refused by its form, before a file is looked for.
  EXPECT_ERROR(network_host::read_record("port-" + std::string(64, 'A')), "INVALID_ARGUMENT", "Invalid protected record ID");

  // The users record and the polkit rule.
  network_host::set_polkit_rule_path("/etc/polkit-1/rules.d/50-orvik-network-host.rules");
  // Without a users record the answer is an empty list with its schema version, so callers need no
  // special case.
  EXPECT_EQ(network_host::read_users(), object({{"schema_version", 1}, {"users", Json::Value(Json::arrayValue)}}));
  // Users are stored as numeric IDs in text, while the polkit rule names accounts: "0" has to show
  // up as "root" below.
  network_host::set_service_users(object({{"schema_version", 1}, {"users", array({"0"})}}));
  EXPECT_TRUE(network_host::service_user("0"));
  EXPECT_FALSE(network_host::service_user("1000"));
  std::ifstream rule("/etc/polkit-1/rules.d/50-orvik-network-host.rules");
  // The extra parentheses make this a variable; without them it would be parsed as the declaration
  // of a function.
  const std::string text((std::istreambuf_iterator<char>(rule)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[\"root\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("orvik-network-host.service"), std::string::npos);
  // The entry must be refused as a whole; a parser that stopped after the leading digit would take
  // it for user 0.
  EXPECT_ERROR(network_host::set_service_users(object({{"schema_version", 1}, {"users", array({"0; rm"})}})),
               "ACCESS_DENIED", "Invalid protected service user");

  // A symbolic link among the ancestors of the directory.
  const fs::path base = network_host::base();
  // The last part of the path, "inner", is a real directory and the link sits above it, so a check
  // of the final part alone would miss it.
  fs::create_directories(base / "real" / "inner");
  fs::create_directory_symlink(base / "real", base / "link");
  network_host::set_base(base / "link" / "inner");
  EXPECT_ERROR(network_host::write_record(id, object({{"state", "open"}})), "ACCESS_DENIED",
               "System network host location must not traverse a redirect");
  // Written through the real path, so a well-formed record exists there and the read fails because
  // of the link, not for lack of a file.
  std::ofstream(base / "real" / "inner" / "service-users.json") << "{\"schema_version\":1,\"users\":[]}";
  EXPECT_ERROR(network_host::read_users(), "ACCESS_DENIED", "System network host location must not traverse a redirect");
  // The base is put back before the cleanup, since it is state shared with later tests in this
  // process.
  network_host::set_base(base);
  fs::remove(base / "link");
  fs::remove_all(base / "real");
}

}  // namespace
}  // namespace orvik
