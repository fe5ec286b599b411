// One boot per PC board with a tree of bridges and ports under the
// translator: the guest kernel finds every function at the address
// query-pci reports, gives it the BARs and bridge windows query-pci
// reports, logs no PCI resource error, and the host's lspci decodes the
// configuration spaces the guest read with each capability at its offset.
// Each board also has an expander bridge ("pxb", "pxb-pcie") with a device
// behind it, whose root bus the kernel finds through the DSDT.
#include <gtest/gtest.h>

#include <set>

#include "tests/guest-kit/guest_kit.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

// What query-pci says of one function, keyed "BB:SS.F".
struct HostFunction {
    std::map<int, std::pair<uint64_t, uint64_t>> bars;  // BAR -> first, last address
    // Bridge windows: "io", "mem", "pref" -> first, last address (only
    // those whose base is not above the limit).
    std::map<std::string, std::pair<uint64_t, uint64_t>> windows;
};

std::string function_key(int64_t bus, int64_t slot, int64_t fn)
{
    char b[16];
    snprintf(b, sizeof(b), "%02x:%02x.%x", (unsigned)bus, (unsigned)slot, (unsigned)fn);
    return b;
}

void collect_functions(YList *devices, std::map<std::string, HostFunction> *out)
{
    for (const YListEntry *e = ylist_first(devices); e; e = ylist_next(e)) {
        YDict *d = yobject_to_ydict(ylist_entry_obj(e));
        HostFunction &f = (*out)[function_key(ydict_get_int(d, "bus"), ydict_get_int(d, "slot"),
                                              ydict_get_int(d, "function"))];
        YList *regions = yobject_to_ylist(ydict_get(d, "regions"));
        for (const YListEntry *r = regions ? ylist_first(regions) : nullptr; r; r = ylist_next(r)) {
            YDict *rd = yobject_to_ydict(ylist_entry_obj(r));
            uint64_t addr = ydict_get_uint(rd, "address");
            f.bars[(int)ydict_get_int(rd, "bar")] = {addr, addr + ydict_get_uint(rd, "size") - 1};
        }
        YDict *bridge = yobject_to_ydict(ydict_get(d, "pci_bridge"));
        if (!bridge) {
            continue;
        }
        YDict *bus = yobject_to_ydict(ydict_get(bridge, "bus"));
        for (auto [name, key] : {std::pair{"io", "io_range"}, std::pair{"mem", "memory_range"},
                                 std::pair{"pref", "prefetchable_range"}}) {
            YDict *range = yobject_to_ydict(ydict_get(bus, key));
            if (range && ydict_get_uint(range, "base") <= ydict_get_uint(range, "limit")) {
                f.windows[name] = {ydict_get_uint(range, "base"), ydict_get_uint(range, "limit")};
            }
        }
        YList *below = yobject_to_ylist(ydict_get(bridge, "devices"));
        if (below) {
            collect_functions(below, out);
        }
    }
}

std::map<std::string, HostFunction> query_pci_functions(const std::string &reply)
{
    std::map<std::string, HostFunction> out;
    YObject *obj = yobject_from_json(reply.c_str(), nullptr);
    YDict *top = obj ? yobject_to_ydict(obj) : nullptr;
    YList *buses = top ? yobject_to_ylist(ydict_get(top, "return")) : nullptr;
    EXPECT_NE(buses, nullptr) << reply;
    for (const YListEntry *e = buses ? ylist_first(buses) : nullptr; e; e = ylist_next(e)) {
        collect_functions(yobject_to_ylist(ydict_get(yobject_to_ydict(ylist_entry_obj(e)), "devices")), &out);
    }
    yobject_unref(obj);
    return out;
}

// The guest's pci-resources block in the same form.
std::map<std::string, HostFunction> guest_functions(const GuestFacts &f)
{
    std::map<std::string, HostFunction> out;
    auto it = f.sections.find("pci-resources");
    if (it == f.sections.end()) {
        return out;
    }
    for (const std::string &l : it->second) {
        char addr[32];
        int index;
        unsigned long long start, end, flags;
        if (sscanf(l.c_str(), "%31s %d %llx %llx %llx", addr, &index, &start, &end, &flags) != 5) {
            continue;
        }
        HostFunction &h = out[std::string(addr).substr(5)];  // without the domain
        // An IDE function in compatibility mode decodes the fixed ATA ports,
        // which the kernel shows as its BARs 0 to 3; the device has none.
        bool legacy_ata = index < 4 && (start == 0x1f0 || start == 0x3f6 || start == 0x170 || start == 0x376);
        if (legacy_ata) {
            continue;
        }
        if (index < 6) {
            h.bars[index] = {start, end};
        } else if (index > 6) {
            h.windows[(flags & 0x100) ? "io" : (flags & 0x2000) ? "pref" : "mem"] = {start, end};
        }
    }
    return out;
}

// The lspci -vvv text of the function ADDR ("BB:SS.F").
std::string lspci_function(const std::string &text, const std::string &addr)
{
    size_t at = text.rfind(addr + " ", 0) == 0 ? 0 : text.find("\n" + addr + " ");
    if (at == std::string::npos) {
        return "";
    }
    size_t end = at + 1;
    while ((end = text.find('\n', end)) != std::string::npos && end + 1 < text.size() && text[end + 1] == '\t') {
        end++;
    }
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct CapCheck {
    const char *address;
    std::vector<const char *> caps;  // "[off] name" as lspci -vvv prints after "Capabilities: "
    bool windows_open = true;        // firmware opens all three bridge windows
};

struct TopologyCase {
    const char *family;
    std::vector<std::string> devices;
    std::vector<CapCheck> caps;
};

void PrintTo(const TopologyCase &c, std::ostream *os)
{
    *os << c.family;
}

class GuestKitPciTopology : public ::testing::TestWithParam<TopologyCase> {};

TEST_P(GuestKitPciTopology, GuestSeesWhatQueryPciReports)
{
    const TopologyCase &t = GetParam();
    std::string machine = guest_kit_engine_machine(t.family);
    if (machine.empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    std::string gap = guest_kit_firmware_gap(machine);
    if (!gap.empty()) {
        GTEST_SKIP() << gap;
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("guest-kit-pci");
    std::string dir = tmp.path;
    std::vector<std::string> extra = {"-accel", "tcg", "-cpu", "max", "-m", "512", "-no-shutdown"};
    for (const std::string &d : t.devices) {
        extra.push_back("-device");
        extra.push_back(d);
    }
    GuestKitBoot boot{machine, extra, "orvik.check=facts,pci-resources", ""};
    std::string serial = dir + "/serial.txt";
    GuestSerialFollower follow(dir, serial);
    EngineProcess engine(guest_kit_engine_args(kit, boot, serial), dir);
    engine.negotiate();
    ASSERT_TRUE(follow.wait(engine, "ORVIK-KIT-DONE")) << follow.text();
    // The guest powered off and stays stopped: its configuration is still there.
    std::string reply = engine.request(R"({"execute": "query-pci"})");
    EXPECT_EQ(engine.quit(), 0);

    GuestFacts f = guest_facts_parse(follow.text());
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    std::map<std::string, HostFunction> host = query_pci_functions(reply);
    std::map<std::string, HostFunction> guest = guest_functions(f);
    std::set<std::string> host_addrs, guest_addrs;
    for (const auto &[a, h] : host) {
        host_addrs.insert(a);
    }
    for (const GuestPciDevice &d : f.pci) {
        guest_addrs.insert(d.address.substr(5));
    }
    EXPECT_EQ(guest_addrs, host_addrs) << reply;
    // Every bridge and port of the case has its windows open.
    for (const CapCheck &c : t.caps) {
        if (c.windows_open) {
            EXPECT_EQ(host[c.address].windows.size(), 3u) << c.address << " in " << reply;
        }
    }
    for (const auto &[a, h] : host) {
        SCOPED_TRACE(a);
        const HostFunction &g = guest[a];
        EXPECT_EQ(g.bars, h.bars);
        EXPECT_EQ(g.windows, h.windows);
    }

    std::string dmesg = f.section_text("dmesg-pci");
    // On Q35 the chipset's ACPI hot-plug owns the slots below every
    // cold-plugged bridge, and the guest's ACPI hot-plug driver registers
    // them first; the SHPC driver, which PCI0's _OSC also lets in, then
    // finds a bridge's slots taken and says so. That is no resource fault.
    std::string kept;
    for (size_t pos = 0; pos < dmesg.size();) {
        size_t end = dmesg.find('\n', pos);
        end = end == std::string::npos ? dmesg.size() : end + 1;
        std::string line = dmesg.substr(pos, end - pos);
        if (line.find("shpchp ") == std::string::npos ||
            line.find("pci_hp_register failed with error -16") == std::string::npos) {
            kept += line;
        }
        pos = end;
    }
    dmesg = kept;
    for (const char *bad : {"no space for", "failed to assign", "can't claim", "conflict", "rror"}) {
        EXPECT_EQ(dmesg.find(bad), std::string::npos) << bad << " in\n" << dmesg;
    }

    std::string lspci = guest_kit_lspci(f, "-vvv");
    for (const CapCheck &c : t.caps) {
        std::string text = lspci_function(lspci, c.address);
        ASSERT_FALSE(text.empty()) << c.address << " not in\n" << lspci;
        for (const char *cap : c.caps) {
            EXPECT_NE(text.find(std::string("Capabilities: ") + cap), std::string::npos) << cap << " in\n" << text;
        }
    }
}

const char *const kRootPortCaps[] = {"[40] Subsystem", "[48] MSI-X", "[54] Express (v2) Root Port",
                                     "[100 v2] Advanced Error Reporting", "[148 v1] Access Control Services"};
const char *const kDownstreamCaps[] = {"[70] MSI", "[80] Subsystem", "[90] Express (v2) Downstream Port",
                                       "[100 v2] Advanced Error Reporting"};

INSTANTIATE_TEST_SUITE_P(
    Boards, GuestKitPciTopology,
    ::testing::Values(
        TopologyCase{"pc-i440fx",
                     {"pci-bridge,id=br1,chassis_nr=1,shpc=on,addr=5", "pxb,id=pxb1,bus_nr=0x20,addr=6",
                      "pci-testdev,bus=pxb1,addr=3"},
                     {{"00:05.0", {"[40] Hot-plug capable", "[48] Slot ID", "[4c] MSI"}},
                      // The expander's internal bridge, without SHPC.
                      {"20:00.0", {"[40] Slot ID"}, false}}},
        TopologyCase{"pc-q35",
                     {"pcie-root-port,id=rp1,chassis=1,slot=1,addr=2", "ioh3420,id=rp2,chassis=2,slot=2,addr=3",
                      "pcie-root-port,id=rp3,chassis=3,slot=3,addr=4", "x3130-upstream,id=up,bus=rp3",
                      "xio3130-downstream,id=dn1,bus=up,chassis=4,slot=4,addr=0",
                      "xio3130-downstream,id=dn2,bus=up,chassis=5,slot=5,addr=1", "pcie-pci-bridge,id=ppb,bus=rp1",
                      "pxb-pcie,id=pxb2,bus_nr=0x30,addr=6", "pcie-root-port,id=rp4,bus=pxb2,chassis=6,slot=6,addr=0",
                      "pci-testdev,bus=rp4"},
                     {{"00:02.0", {std::begin(kRootPortCaps), std::end(kRootPortCaps)}},
                      {"00:04.0", {std::begin(kRootPortCaps), std::end(kRootPortCaps)}},
                      {"30:00.0", {std::begin(kRootPortCaps), std::end(kRootPortCaps)}, false},
                      {"00:03.0",
                       {"[40] Subsystem", "[60] MSI", "[90] Express (v2) Root Port",
                        "[100 v2] Advanced Error Reporting"}},
                      {"04:00.0",
                       {"[70] MSI", "[80] Subsystem", "[90] Express (v2) Upstream Port",
                        "[100 v2] Advanced Error Reporting"}},
                      {"05:00.0", {std::begin(kDownstreamCaps), std::end(kDownstreamCaps)}},
                      {"05:01.0", {std::begin(kDownstreamCaps), std::end(kDownstreamCaps)}},
                      {"01:00.0",
                       {"[40] Hot-plug capable", "[48] Express (v2) PCI-Express to PCI/PCI-X Bridge",
                        "[84] Power Management", "[8c] MSI", "[100 v2] Advanced Error Reporting"}}}}),
    [](const auto &info) { return std::string(info.param.family == std::string("pc-q35") ? "Q35" : "I440fx"); });

}  // namespace
