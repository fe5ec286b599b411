/*
 * Tests the parts of the network library that work on values alone: address texts, PCI positions,
 * validation and the engine's arguments. A test usually starts from a valid configuration made by
 * schema2() or schema1(), changes one or a few members and passes the result to the library.
 * failure_of() turns the expected exception into a value whose code, message or details are
 * compared. The configurations live in memory and are built anew by each call, so no data root is
 * needed and an edit in one case does not reach the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

// A valid schema 2 configuration on Q35 with one independent-NAT card.
Json::Value schema2() {
  // The layout takes positions 1, 2, 4 and 5 and the card takes 3, so 6 is the lowest free slot
  // for a second card. The disk is on virtio, which is why the configuration has no "scsi" role.
  // Several tests rely on these numbers.
  return decode(R"({
    "schema_version": 2, "vm_id": "vm1", "config_revision": 1, "guest_arch": "x86_64",
    "machine": "pc-q35-11.1", "input": "usb-tablet", "audio": "hda",
    "devices": [{"id": "disk0", "kind": "disk", "bus": "virtio", "slot": 0}], "media": {},
    "pci_layout": {"display": 1, "usb": 2, "audio": 4, "storage:disk0": 5},
    "network": {"interfaces": [{
      "id": "nic-lan", "slot": 3, "enabled": true, "mode": "nat", "model": "virtio-net-pci",
      "mac": "02:00:00:00:00:01", "link_state": "connected", "nat_cidr": "10.0.2.0/24",
      "forwards": [{"rule_id": "fwd-ssh", "nic_id": "nic-lan", "name": "ssh", "protocol": "tcp",
                    "host_address": "127.0.0.1", "host_port": 2222, "guest_port": 22, "enabled": true}]}]}
  })");
}

// This legacy configuration stores no MAC, so tests can tell a derived card without one from a
// card where they add it.
Json::Value schema1(const char* mode) {
  Json::Value c = decode(R"({"schema_version": 1, "vm_id": "vm1", "config_revision": 3, "guest_arch": "x86_64",
    "machine": "pc-i440fx-11.1", "input": "ps2", "audio": "off", "devices": [], "media": {},
    "network": {"mode": "nat", "model": "e1000"}})");
  c["network"]["mode"] = mode;
  return c;
}

template <typename F>
Error failure_of(F&& f) {
  // Only Error is caught; another exception type goes on to the test framework. When nothing is
  // thrown, the test is marked as failed but continues, and the placeholder code "NONE" makes a
  // comparison with an expected code fail too.
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return Error("NONE", "none");
}

TEST(NetworkValues, CanonicalTexts) {
  EXPECT_EQ(net::ipv4("0.0.0.0"), 0u);
  EXPECT_EQ(net::ipv4("255.255.255.255"), 0xffffffffu);
  // A leading zero is refused because one address must have one spelling; some parsers also read
  // such an octet as octal. The other texts have too few, empty or too many octets, or a trailing
  // space.
  for (const char* bad : {"01.2.3.4", "1.2.3.04", "1.2.3", "1..2.3", "1.2.3.4.5", "1.2.3.4 ", ""}) {
    EXPECT_EQ(failure_of([&] { net::ipv4(bad); }).what(), std::string("Expected a canonical IPv4 address")) << bad;
  }
  EXPECT_STREQ(failure_of([] { net::ipv4("1.2.3.256"); }).what(), "IPv4 octet is outside 0..255");
  // This text has two faults, and the first octet's range is reported ahead of the leading zero in
  // the second, so octets are judged from left to right.
  EXPECT_STREQ(failure_of([] { net::ipv4("300.01.1.1"); }).what(), "IPv4 octet is outside 0..255");
  struct {
    const char* text;
    const char* message;
  } cidrs[] = {{"10.0.2.0", "Expected IPv4 CIDR"},
               {"10.0.2.0/024", "Expected a canonical IPv4 prefix"},
               {"10.0.2.0/", "Expected a canonical IPv4 prefix"},
               {"10.0.2.0/33", "IPv4 prefix is outside 0..32"},
               {"1.2.3/40", "IPv4 prefix is outside 0..32"},
               {"10.0.2.1/24", "CIDR must contain the network address"}};
  for (const auto& c : cidrs) EXPECT_EQ(failure_of([&] { net::cidr(c.text); }).what(), std::string(c.message));
  // Prefix 0 leaves all 32 bits to the host part. Shifting a 32-bit value by 32 is undefined in
  // C++, so this edge needs a result of its own: the last address must be 255.255.255.255.
  EXPECT_EQ(net::cidr("0.0.0.0/0").last, 0xffffffffu);
  EXPECT_TRUE(network_cidrs_overlap("10.0.0.0/16", "10.0.2.0/24"));
  EXPECT_FALSE(network_cidrs_overlap("10.0.2.0/24", "10.0.3.0/24"));
  for (const char* ok : {"10.0.2.0/24", "172.31.255.0/24", "192.168.0.0/24"}) EXPECT_NO_THROW(net::nat_range(ok));
  for (const char* bad : {"172.32.0.0/24", "11.0.0.0/24", "192.168.0.0/25", "10.0.0.0/16"}) {
    EXPECT_STREQ(failure_of([&] { net::nat_range(bad); }).what(), "Independent NAT requires an RFC1918 /24");
  }
  EXPECT_NO_THROW(net::mac_address("52:54:00:12:34:56"));
  // The faults are an uppercase digit, dashes, the zero address and a first octet of 01, whose
  // lowest bit marks a multicast address.
  for (const char* bad : {"52:54:00:12:34:5A", "52-54-00-12-34-56", "00:00:00:00:00:00", "01:00:00:00:00:01"}) {
    EXPECT_THROW(net::mac_address(bad), Error) << bad;
  }
  EXPECT_EQ(network_nat_guest_address(object({{"nat_cidr", "192.168.7.0/24"}})), "192.168.7.15");
}

// Reals far outside the integer range are refused without converting them:
// a conversion first would be undefined, which constant evaluation rejects.
static_assert(!net::whole_number(1e300) && !net::whole_number(-1e300));
// 9.3e18 lies just above 2^63, about 9.22e18, so it does not fit a signed 64-bit integer. The
// table below has 9.1e18 as the accepted neighbour.
static_assert(!net::whole_number(9.3e18) && net::whole_number(3.0) && !net::whole_number(2.5));

TEST(NetworkValues, WholeNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  // The number counts, not its JSON type: 3.0 and -0.0 are whole, while the text "3" and null are
  // not. Infinity and NaN must be refused as well, since neither converts to an integer.
  const struct {
    Json::Value value;
    bool whole;
  } cases[] = {{Json::Value(3), true},          {Json::Value(-7), true},       {Json::Value(3.0), true},
               {Json::Value(-0.0), true},       {Json::Value(2.5), false},     {Json::Value(1e300), false},
               {Json::Value(-1e300), false},    {Json::Value(9.3e18), false},  {Json::Value(-9.3e18), false},
               {Json::Value(9.1e18), true},     {Json::Value(inf), false},     {Json::Value(-inf), false},
               {Json::Value(std::nan("")), false}, {Json::Value("3"), false},  {Json::Value(), false}};
  for (const auto& c : cases) EXPECT_EQ(net::is_whole(c.value), c.whole) << c.value.toStyledString();
}

TEST(NetworkLayout, LegacyPositions) {
  Json::Value c = schema1("nat");
  c["machine"] = "pc-q35-11.1";
  c["input"] = "usb-tablet";
  c["audio"] = "hda";
  c["devices"] = decode(R"([{"id":"disk0","kind":"disk","bus":"virtio","slot":0},
                             {"id":"disk1","kind":"disk","bus":"virtio","slot":1}])");
  c["media"] = decode(R"({"disk1": {}})");
  // With networking on, the legacy card holds position 3 between usb at 2 and audio at 4. Storage
  // does not follow the device list here: disk1, which has the media entry, gets 5 and disk0 gets
  // 6.
  net::Layout l = net::layout(c);
  EXPECT_EQ(l.roles["display"], 1u);
  EXPECT_EQ(l.roles["usb"], 2u);
  EXPECT_EQ(l.legacy_nic_slot, 3u);
  EXPECT_EQ(l.roles["audio"], 4u);
  EXPECT_EQ(l.roles["storage:disk1"], 5u);
  EXPECT_EQ(l.roles["storage:disk0"], 6u);
  // The legacy card's position is reported by legacy_nic_slot alone and is not entered among the
  // occupied slots.
  EXPECT_FALSE(l.slots.count(3));
  // Switching the network off frees position 3, so the later hardware moves down by one: audio to
  // 3 and storage to 4 and 5. The card is then given 6, the next free position.
  c["network"]["mode"] = "off";
  l = net::layout(c);
  EXPECT_EQ(l.roles["audio"], 3u);
  EXPECT_EQ(l.legacy_nic_slot, 6u);
  // In schema 1 an unknown role gives an empty suffix, whereas the same question about a schema 2
  // configuration throws, as the layout test below shows.
  EXPECT_EQ(network_pci_device_suffix(c, "no-such-role"), "");
}

TEST(NetworkLayout, PersistentLayoutFaults) {
  // Position 31 belongs to the Q35 chipset, and 0 and 32 lie outside the usable range. The largest
  // unsigned 64-bit value would turn into -1 or a small number if it were narrowed before the
  // range check. "usb" at 1 collides with "display", and "extra" names hardware the machine does
  // not have.
  struct {
    const char* member;
    Json::Value value;
    const char* code;
  } cases[] = {{"display", 31, "NIC_SLOT_CONFLICT"},   {"display", 0, "NIC_SLOT_CONFLICT"},
               {"display", 32, "NIC_SLOT_CONFLICT"},   {"display", -1, "NIC_SLOT_CONFLICT"},
               {"display", 2.5, "NIC_SLOT_CONFLICT"},  {"display", "3", "NIC_SLOT_CONFLICT"},
               {"display", Json::Value(Json::UInt64(18446744073709551615ull)), "NIC_SLOT_CONFLICT"},
               {"usb", 1, "NIC_SLOT_CONFLICT"},        {"extra", 9, "INVALID_ARGUMENT"}};
  for (const auto& t : cases) {
    Json::Value c = schema2();
    c["pci_layout"][t.member] = t.value;
    EXPECT_EQ(failure_of([&] { net::layout(c); }).code, t.code) << t.member;
  }
  Json::Value c = schema2();
  c["machine"] = "pc-x";
  EXPECT_EQ(failure_of([&] { net::layout(c); }).code, "NOT_SUPPORTED");
  EXPECT_EQ(network_pci_device_suffix(schema2(), "storage:disk0"), ",bus=pcie.0,addr=0x5");
  EXPECT_STREQ(failure_of([] { network_pci_device_suffix(schema2(), "scsi"); }).what(), "Unknown PCI hardware role");
}

TEST(NetworkCards, LegacyCardAndIndex) {
  Json::Value c = schema1("off");
  // The stored MAC has uppercase digits. The derived card shows it in lowercase, the form that
  // validation demands of schema 2 cards.
  c["network"]["mac"] = "52:54:00:AB:CD:02";
  Json::Value cards = network_interfaces(c);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_FALSE(cards[0]["enabled"].asBool());
  EXPECT_EQ(cards[0]["link_state"], "disconnected");
  EXPECT_EQ(cards[0]["mac"], "52:54:00:ab:cd:02");
  // The card's id is computed from the configuration, so deriving it twice must agree. It depends
  // on vm_id, which keeps two machines with equal settings apart.
  EXPECT_EQ(cards[0]["id"], network_interfaces(c)[0]["id"]);
  Json::Value other = c;
  other["vm_id"] = "vm2";
  EXPECT_NE(cards[0]["id"], network_interfaces(other)[0]["id"]);
  Json::Value view = network_config_view(c);
  EXPECT_EQ(view["mode"], "off");
  EXPECT_EQ(view["identity_persisted"], false);
  EXPECT_EQ(network_interface_index(c, ""), 0u);
  EXPECT_EQ(failure_of([&] { network_interface_index(c, "nic-x"); }).details["nic_id"], "nic-x");
  Json::Value empty = schema2();
  empty["network"]["interfaces"] = Json::Value(Json::arrayValue);
  EXPECT_STREQ(failure_of([&] { network_interface_index(empty, ""); }).what(),
               "The VM has no configured network interface");
  c["schema_version"] = 3;
  EXPECT_STREQ(failure_of([&] { network_interfaces(c); }).what(), "Unsupported VM configuration schema");
}

// One invalid configuration per rule family, with the expected code and message.
TEST(NetworkValidation, FirstViolationTable) {
  struct Case {
    const char* name;
    // The edits are plain function pointers, so their lambdas cannot capture anything; each one
    // works on the configuration passed to it.
    void (*edit)(Json::Value&);
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"card shape", [](Json::Value& c) { c["network"]["interfaces"][0]["zz"] = 1; c["network"]["interfaces"][0]["aa"] = 1; },
       "INVALID_ARGUMENT", "Unknown network interface field: aa"},
      {"nic id", [](Json::Value& c) { c["network"]["interfaces"][0]["id"] = "nic-a.b"; }, "INVALID_ARGUMENT",
       "Invalid or duplicate NIC ID"},
      {"slot on role", [](Json::Value& c) { c["network"]["interfaces"][0]["slot"] = 4; }, "NIC_SLOT_CONFLICT",
       "NIC slot is occupied or unsupported by this machine"},
      {"slot on chipset", [](Json::Value& c) { c["network"]["interfaces"][0]["slot"] = 31; }, "NIC_SLOT_CONFLICT",
       "NIC slot is occupied or unsupported by this machine"},
      {"disabled connected", [](Json::Value& c) { c["network"]["interfaces"][0]["enabled"] = false; },
       "INVALID_ARGUMENT", "Disabled NIC must have a disconnected cable"},
      {"mode", [](Json::Value& c) { c["network"]["interfaces"][0]["mode"] = "user"; }, "INVALID_ARGUMENT",
       "Unsupported NIC mode"},
      {"arm model", [](Json::Value& c) { c["guest_arch"] = "aarch64"; c["network"]["interfaces"][0]["model"] = "e1000"; },
       "INVALID_ARGUMENT", "Unsupported network model for the guest architecture"},
      {"mac case", [](Json::Value& c) { c["network"]["interfaces"][0]["mac"] = "02:00:00:00:00:0A"; },
       "INVALID_ARGUMENT", "MAC must be a nonzero lowercase unicast address"},
      {"nat range", [](Json::Value& c) { c["network"]["interfaces"][0]["nat_cidr"] = "10.0.2.0/23"; },
       "INVALID_ARGUMENT", "Independent NAT requires an RFC1918 /24"},
      {"nat with network", [](Json::Value& c) { c["network"]["interfaces"][0]["network_id"] = "net-a"; },
       "INVALID_ARGUMENT", "Independent NAT cannot reference a named network"},
      {"forward name", [](Json::Value& c) { c["network"]["interfaces"][0]["forwards"][0]["name"] = "a\tb"; },
       "INVALID_ARGUMENT", "Forward name must contain 1..80 non-control bytes"},
      {"forward port", [](Json::Value& c) { c["network"]["interfaces"][0]["forwards"][0]["guest_port"] = 0; },
       "INVALID_ARGUMENT", "guest_port must be 1..65535"},
      {"forward listener", [](Json::Value& c) { c["network"]["interfaces"][0]["forwards"][0]["host_address"] = "127.0.0.2"; },
       "INVALID_ARGUMENT", "Forward requires 127.0.0.1 or a specific LAN IPv4 address"},
      {"lan adapter", [](Json::Value& c) { c["network"]["interfaces"][0]["forwards"][0]["host_address"] = "192.168.1.20"; },
       "INVALID_ARGUMENT", "A LAN forward requires an exact host_adapter_id"},
      {"guest address", [](Json::Value& c) { c["network"]["interfaces"][0]["forwards"][0]["guest_ipv4"] = "10.0.2.16"; },
       "NIC_RULE_MISMATCH", "Forward target must be the owning NIC's fixed address"},
      {"other nic", [](Json::Value& c) { c["network"]["interfaces"][0]["forwards"][0]["nic_id"] = "nic-x"; },
       "NIC_RULE_MISMATCH", "Forward belongs to another NIC"},
  };
  for (const Case& t : cases) {
    Json::Value c = schema2();
    t.edit(c);
    // Null definitions skip the checks that need named networks, so a row can fail only on the
    // configuration itself. The empty object passed after the loop is not null and is refused for
    // not being an array.
    Error e = failure_of([&] { validate_network_config(c, Json::Value()); });
    EXPECT_EQ(e.code, t.code) << t.name;
    EXPECT_STREQ(e.what(), t.message) << t.name;
  }
  EXPECT_NO_THROW(validate_network_config(schema2(), Json::Value()));
  EXPECT_STREQ(failure_of([] { validate_network_config(schema1("nat"), Json::Value(Json::objectValue)); }).what(),
               "Named networks must be an array");
}

TEST(NetworkValidation, MachineWideConflicts) {
  Json::Value c = schema2();
  // The second card starts as a copy and is given its own id, slot, MAC, rule and subnet. Host
  // port 2222 is left shared, so the first conflict can be about the port only. The forward's
  // nic_id must change along with the card, or the rule would count as another card's.
  Json::Value second = c["network"]["interfaces"][0];
  second["id"] = "nic-two";
  second["slot"] = 6;
  second["mac"] = "02:00:00:00:00:02";
  second["forwards"][0]["rule_id"] = "fwd-two";
  second["forwards"][0]["nic_id"] = "nic-two";
  second["nat_cidr"] = "10.0.3.0/24";
  c["network"]["interfaces"].append(second);
  EXPECT_EQ(failure_of([&] { validate_network_config(c, Json::Value()); }).code, "NETWORK_PORT_CONFLICT");
  // TCP and UDP ports are separate, so the same number on the other protocol is no conflict.
  c["network"]["interfaces"][1]["forwards"][0]["protocol"] = "udp";
  EXPECT_NO_THROW(validate_network_config(c, Json::Value()));
  c["network"]["interfaces"][1]["nat_cidr"] = "10.0.2.0/24";
  Error e = failure_of([&] { validate_network_config(c, Json::Value()); });
  EXPECT_EQ(e.code, "NETWORK_SUBNET_CONFLICT");
  EXPECT_EQ(e.details["other_nic_id"], "nic-two");
  // The shared subnet from the step before is still there, so the machine now has two conflicts,
  // and the MAC is the one reported.
  c["network"]["interfaces"][1]["mac"] = "02:00:00:00:00:01";
  EXPECT_EQ(failure_of([&] { validate_network_config(c, Json::Value()); }).code, "NETWORK_MAC_CONFLICT");
}

TEST(NetworkValidation, NamedNetworks) {
  Json::Value c = schema2();
  Json::Value& card = c["network"]["interfaces"][0];
  card["mode"] = "shared-nat";
  card.removeMember("nat_cidr");
  card["network_id"] = "net-home";
  // The same card passes or fails depending on the definitions: null skips the lookup, an empty
  // array means that "net-home" does not exist, and a definition of type "internal" does not suit
  // a "shared-nat" card.
  EXPECT_NO_THROW(validate_network_config(c, Json::Value()));
  EXPECT_EQ(failure_of([&] { validate_network_config(c, Json::Value(Json::arrayValue)); }).code, "NETWORK_NOT_FOUND");
  Json::Value defs = decode(R"([{"network_id": "net-home", "type": "internal"}])");
  EXPECT_EQ(failure_of([&] { validate_network_config(c, defs); }).code, "NETWORK_TYPE_MISMATCH");
}

TEST(NetworkEngine, Arguments) {
  using V = std::vector<std::string>;
  // A machine without an active card still gets "-nic none", because QEMU adds a default network
  // card when no network option is given.
  EXPECT_EQ(network_engine_args(schema1("off"), Json::Value(Json::objectValue)), (V{"-nic", "none"}));
  EXPECT_EQ(network_engine_args(schema1("nat"), Json::Value(Json::objectValue)),
            (V{"-netdev", "user,id=net0", "-device", "e1000,netdev=net0,id=nic0,romfile="}));
  Json::Value with_mac = schema1("nat");
  with_mac["network"]["mac"] = "52:54:00:12:34:56";
  EXPECT_EQ(network_engine_args(with_mac, Json::Value(Json::objectValue))[3],
            "e1000,netdev=net0,id=nic0,romfile=,mac=52:54:00:12:34:56");
  EXPECT_EQ(network_engine_args(schema2(), Json::Value(Json::objectValue)),
            (V{"-netdev",
               "user,id=netdev-nic-lan,net=10.0.2.0/24,host=10.0.2.2,dns=10.0.2.3,dhcpstart=10.0.2.15,"
               "hostfwd=tcp:127.0.0.1:2222-10.0.2.15:22",
               "-device", "virtio-net-pci,netdev=netdev-nic-lan,id=nic-lan,romfile=,mac=02:00:00:00:00:01,bus=pcie.0,addr=0x3"}));
  // The first id merely begins with the expected "netdev-nic-lan", so a substring search would
  // accept it. The second text adds the right id after a wrong one, so finding a match somewhere
  // is not enough either.
  struct {
    const char* prepared;
    const char* code;
  } bad[] = {{"tap,id=netdev-nic-lanx,ifname=a", "NIC_RULE_MISMATCH"},
             {"tap,id=netdev-nic-lanx,id=netdev-nic-lan", "NIC_RULE_MISMATCH"},
             {"", "NIC_RULE_MISMATCH"},
             {"tap,id=netdev-nic-lan\n", "INVALID_ARGUMENT"}};
  for (const auto& t : bad) {
    Json::Value prepared = object({{"nic-lan", t.prepared}});
    EXPECT_EQ(failure_of([&] { network_engine_args(schema2(), prepared); }).code, t.code) << t.prepared;
  }
  Json::Value prepared = object({{"nic-lan", "user,id=netdev-nic-lan"}});
  EXPECT_EQ(network_engine_args(schema2(), prepared)[1], "user,id=netdev-nic-lan");
  // Building the arguments directly refuses an enabled LAN forward, whose grant has not been
  // verified here. Once the cable is disconnected, forwards are left out of the backend text and
  // the refusal goes away with them.
  Json::Value lan = schema2();
  lan["network"]["interfaces"][0]["forwards"][0]["host_address"] = "192.168.1.20";
  lan["network"]["interfaces"][0]["forwards"][0]["host_adapter_id"] = "adapter-1";
  EXPECT_EQ(failure_of([&] { network_engine_args(lan, Json::Value(Json::objectValue)); }).code,
            "NETWORK_BINDING_REQUIRED");
  lan["network"]["interfaces"][0]["link_state"] = "disconnected";
  EXPECT_EQ(network_engine_args(lan, Json::Value(Json::objectValue))[1].find("hostfwd"), std::string::npos);
  Json::Value named = schema2();
  named["network"]["interfaces"][0]["mode"] = "internal";
  named["network"]["interfaces"][0].removeMember("nat_cidr");
  named["network"]["interfaces"][0]["forwards"] = Json::Value(Json::arrayValue);
  named["network"]["interfaces"][0]["network_id"] = "net-lab";
  EXPECT_EQ(failure_of([&] { network_engine_args(named, Json::Value(Json::objectValue)); }).code,
            "NETWORK_BACKEND_UNAVAILABLE");
  // A prepared text with the right id is still refused when it is a "user" backend: that would
  // give the card a private NAT instead of its named network. The tap backend below is accepted
  // unchanged.
  EXPECT_EQ(failure_of([&] { network_engine_args(named, object({{"nic-lan", "user,id=netdev-nic-lan"}})); }).code,
            "NETWORK_BACKEND_UNAVAILABLE");
  EXPECT_EQ(network_engine_args(named, object({{"nic-lan", "tap,id=netdev-nic-lan,ifname=lab0"}}))[1],
            "tap,id=netdev-nic-lan,ifname=lab0");
  // A disabled card needs no prepared backend, and with no enabled card left the result is "-nic
  // none" again. The cable is disconnected as well, because a disabled card must not be connected.
  named["network"]["interfaces"][0]["enabled"] = false;
  named["network"]["interfaces"][0]["link_state"] = "disconnected";
  EXPECT_EQ(network_engine_args(named, Json::Value(Json::objectValue)), (V{"-nic", "none"}));
}

// The NAT backend text is made of checked values only: a stored forward
// whose texts would add engine options of their own is refused.
TEST(NetworkEngine, NatBackendTakesOnlyCheckedForwardValues) {
  const Json::Value config = schema2();
  const Json::Value card = config["network"]["interfaces"][0];
  EXPECT_EQ(network_nat_backend(config, card),
            "user,id=netdev-nic-lan,net=10.0.2.0/24,host=10.0.2.2,dns=10.0.2.3,dhcpstart=10.0.2.15,"
            "hostfwd=tcp:127.0.0.1:2222-10.0.2.15:22");
  // Commas separate options in the backend text, so the first row would add a forward of its own
  // and the "restrict=off" row another setting. "localhost" is refused because the listener must
  // be an IPv4 address. 65536 is one past the highest port, and a port given as text or as 2.5 is
  // no port number.
  const std::pair<const char*, Json::Value> bad[] = {
      {"protocol", "tcp,hostfwd=tcp::1-10.0.2.15:1"},
      {"protocol", "sctp"},
      {"host_address", "127.0.0.1,restrict=off"},
      {"host_address", "localhost"},
      {"host_port", 0},
      {"host_port", 65536},
      {"host_port", "22"},
      {"guest_port", 70000},
      {"guest_port", 2.5},
  };
  // The change is made in a copy of the card while the configuration keeps the valid one, so a
  // refusal shows that the card passed in is what gets checked.
  for (const auto& [key, value] : bad) {
    Json::Value changed = card;
    changed["forwards"][0][key] = value;
    EXPECT_EQ(failure_of([&] { network_nat_backend(config, changed); }).code, "INVALID_ARGUMENT") << key;
  }
  Json::Value udp = card;
  udp["forwards"][0]["protocol"] = "udp";
  udp["forwards"][0]["host_port"] = 65535;
  // The search text starts with a comma, so the forward must stand as an option of its own. Port
  // 65535 is the highest one accepted.
  EXPECT_NE(network_nat_backend(config, udp).find(",hostfwd=udp:127.0.0.1:65535-10.0.2.15:22"), std::string::npos);
}

}  // namespace
}  // namespace orvik
