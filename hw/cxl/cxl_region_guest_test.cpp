// Regions that the guest builds itself with ndctl's cxl tool, in one boot:
// a region over one "cxl-type3" behind its own host bridge and window, and
// a region interleaved two ways over two "cxl-type3" behind two root ports
// of a second host bridge. The kernel programs the host bridge and device
// HDM decoders and commits them; the devices' persistent backends are
// shared files, so what the guest writes through a region can be found in
// them at the device addresses the decoders give. The first region's rest
// becomes system RAM through device DAX and kmem, which the guest onlines
// and fills.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/guest-kit/guest_kit.h"

namespace {

std::string read_at(const std::string &path, uint64_t offset, size_t len)
{
    std::string data(len, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    ssize_t n = pread(fd, data.data(), len, (off_t)offset);
    close(fd);
    data.resize(n < 0 ? 0 : (size_t)n);
    return data;
}

// The 256-byte line N of the pattern the check writes for region TAG.
std::string pattern_line(const std::string &tag, int n)
{
    char head[64];
    snprintf(head, sizeof(head), "ORVIK-CXL-%s-%03d", tag.c_str(), n);
    std::string line = head;
    line.resize(255, ' ');
    return line + "\n";
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) {
        w.push_back(s);
    }
    return w;
}

// The first HDM decoder of a component, as the engine holds it: the
// registers at .cache_mem (component base + 0x1000) + 0x138 .. 0x150,
// read with "xp" (a physical read that reaches the device like the
// guest's).
struct HdmDecoder {
    uint64_t base = 0, size = 0;
    uint32_t ctrl = 0;
    uint64_t targets = 0;  // the target list of a port, the DPA skip of a device
    bool read = false;
};

// Sends REQUEST with ID and returns its answer (lines before it, events or
// answers to the boot's own requests, are passed over).
std::string request_with_id(EngineProcess &engine, const std::string &request, const std::string &id)
{
    std::string with_id = request;
    with_id.insert(with_id.rfind('}'), ", \"id\": \"" + id + "\"");
    engine.send(with_id);
    for (;;) {
        std::string l = engine.line();
        if (l.empty() || l.find("\"id\": \"" + id + "\"") != std::string::npos) {
            return l;
        }
    }
}

uint32_t read_register(EngineProcess &engine, uint64_t addr)
{
    char cmd[64];
    snprintf(cmd, sizeof(cmd), "xp /1wx 0x%llx", (unsigned long long)addr);
    std::string r = request_with_id(engine, engine_hmp_request(cmd), "xp");
    size_t at = r.find(": 0x");
    return at == std::string::npos ? 0xdeadbeef : (uint32_t)strtoul(r.c_str() + at + 2, nullptr, 16);
}

HdmDecoder read_decoder0(EngineProcess &engine, uint64_t component)
{
    uint64_t r = component + 0x1000 + 0x138;
    HdmDecoder d;
    d.base = read_register(engine, r) | (uint64_t)read_register(engine, r + 4) << 32;
    d.size = read_register(engine, r + 8) | (uint64_t)read_register(engine, r + 12) << 32;
    d.ctrl = read_register(engine, r + 16);
    d.targets = read_register(engine, r + 20) | (uint64_t)read_register(engine, r + 24) << 32;
    d.read = true;
    return d;
}

struct RegionCase {
    const char *tag;
    const char *resource;  // the region's base: the start of its window
    const char *size;
    int ways;              // also the root ports below the host bridge
};

TEST(CxlGuest, RegionsCommittedAndUsed)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    // ndctl's tools and their libraries ride in an add-on archive, so the
    // main initramfs stays small enough for the other guests' memory.
    std::string addon = kit.initrd.substr(0, kit.initrd.rfind('/')) + "/initramfs-cxl.cpio.gz";
    if (access(addon.c_str(), R_OK) == 0) {
        kit.initrd = addon;
    }
    EngineTestDir tmp("cxl-region");
    std::string dir = tmp.path;
    GuestKitBoot boot;
    boot.machine = "q35,cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G,"
                   "cxl-fmw.1.targets.0=cxl.2,cxl-fmw.1.size=4G";
    // -no-shutdown: the machine stays as the guest left it for the memory
    // tree read at the end.
    boot.engine_args = {"-accel", "tcg", "-m", "512M", "-no-shutdown",
                        "-device", "pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1",
                        "-device", "pxb-cxl,bus_nr=32,bus=pcie.0,id=cxl.2"};
    // Device a alone below cxl.1; b and c below two root ports of cxl.2.
    const struct {
        const char *name, *sn, *host, *port;
    } devs[] = {{"a", "0x10", "cxl.1", "0"}, {"b", "0x20", "cxl.2", "0"}, {"c", "0x21", "cxl.2", "1"}};
    int slot = 1;
    for (const auto &d : devs) {
        std::string n = d.name;
        boot.engine_args.insert(
            boot.engine_args.end(),
            {"-object", "memory-backend-file,id=pm" + n + ",share=on,size=256M,mem-path=" + dir + "/" + n,
             "-object", "memory-backend-ram,id=lsa" + n + ",size=128K",
             "-device", "cxl-rp,port=" + std::string(d.port) + ",bus=" + d.host + ",id=rp" + n +
                            ",chassis=" + std::to_string(slot) + ",slot=" + std::to_string(slot),
             "-device", "cxl-type3,bus=rp" + n + ",persistent-memdev=pm" + n + ",lsa=lsa" + n + ",sn=" + d.sn});
        slot++;
    }
    boot.append = "orvik.check=cxl-region orvik.cxl-region=x1:decoder0.0:0x10 "
                  "orvik.cxl-region=x2:decoder0.1:0x20+0x21 orvik.cxl-kmem=x1";
    boot.requests_at_end = {engine_hmp_request("info mtree")};
    // Once the guest is done (the machine then stops, with -no-shutdown,
    // as it is): the decoders of both host bridges (their component
    // registers are the first two 64 KiB blocks of the host register
    // window at 4 GiB) and of each region's devices.
    std::map<std::string, HdmDecoder> decoders;
    boot.on_serial = [&](const std::string &serial, EngineProcess &engine) {
        if (!decoders.empty() || serial.find("ORVIK-KIT-DONE") == std::string::npos) {
            return;
        }
        GuestFacts g = guest_facts_parse(serial);
        request_with_id(engine, R"({"execute": "ymp_capabilities"})", "negotiate");
        decoders["host0"] = read_decoder0(engine, 0x100000000ull);
        decoders["host1"] = read_decoder0(engine, 0x100010000ull);
        for (const char *key : {"x1-component-0", "x2-component-0", "x2-component-1"}) {
            std::string at = g.fact(key);
            if (!at.empty()) {
                decoders[key] = read_decoder0(engine, strtoull(at.c_str(), nullptr, 16));
            }
        }
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    std::map<std::string, std::string> file_of = {{"0x10", dir + "/a"}, {"0x20", dir + "/b"}, {"0x21", dir + "/c"}};

    ASSERT_TRUE(f.done) << f.tail();
    if (f.fact("cxl-tool") == "missing") {
        GTEST_SKIP() << "the kit carries no cxl tool (ndctl could not be fetched)";
    }
    EXPECT_TRUE(f.errors.empty()) << f.tail();

    const RegionCase cases[] = {
        {"x1", "0x110000000", "0x10000000", 1},
        {"x2", "0x210000000", "0x20000000", 2},
    };
    for (const RegionCase &c : cases) {
        SCOPED_TRACE(c.tag);
        std::string t = c.tag;
        ASSERT_FALSE(f.fact(t + "-region").empty()) << f.tail();
        EXPECT_EQ(f.fact(t + "-commit"), "1");
        EXPECT_EQ(f.fact(t + "-resource"), c.resource);
        EXPECT_EQ(f.fact(t + "-size"), c.size);
        EXPECT_EQ(f.fact(t + "-ways"), std::to_string(c.ways));
        EXPECT_EQ(f.fact(t + "-granularity"), "256");
        // The decoders the kernel programmed and committed: the host
        // bridge's, routing to one root port per way, and each device's,
        // decoding its share of the region from device address 0.
        uint64_t size = strtoull(c.size, nullptr, 16);
        char dpa_size[32];
        snprintf(dpa_size, sizeof(dpa_size), "0x%016llx", (unsigned long long)(size / c.ways));
        int ports = 0, endpoints = 0;
        auto it = f.sections.find(t + "-decoders");
        ASSERT_NE(it, f.sections.end()) << f.tail();
        for (const std::string &line : it->second) {
            std::vector<std::string> w = words(line);
            ASSERT_EQ(w.size(), 9u) << line;
            EXPECT_EQ(w[1], c.resource) << line;
            EXPECT_EQ(w[2], c.size) << line;
            EXPECT_EQ(w[3], std::to_string(c.ways)) << line;
            EXPECT_EQ(w[4], "256") << line;
            if (w[5] != "-") {
                ports++;
                EXPECT_EQ(std::count(w[5].begin(), w[5].end(), ',') + 1, c.ways) << line;
            } else {
                endpoints++;
                EXPECT_EQ(w[6], "0x0") << line;
                EXPECT_EQ(w[7], dpa_size) << line;
                EXPECT_EQ(w[8], "pmem") << line;
            }
        }
        EXPECT_EQ(ports, 1) << f.section_text(t + "-decoders");
        EXPECT_EQ(endpoints, c.ways) << f.section_text(t + "-decoders");

        // The same decoders in the engine's registers: committed (commit
        // and committed set, no error), the region's range, its ways
        // (encoded 0 for 1, 1 for 2) at 256 bytes (encoded 0), a memory
        // expander target; the host bridge's target list holds the root
        // ports' numbers in the order the kernel listed them, the devices'
        // DPA skip is 0.
        uint64_t base = strtoull(c.resource, nullptr, 16);
        uint32_t ctrl = 0x1600 | (c.ways == 2 ? 0x10 : 0);
        int hosts = 0;
        for (const char *h : {"host0", "host1"}) {
            const HdmDecoder &d = decoders[h];
            ASSERT_TRUE(d.read) << h;
            if (d.base != base) {
                continue;
            }
            hosts++;
            EXPECT_EQ(d.size, size) << h;
            EXPECT_EQ(d.ctrl & 0x1FFF, ctrl) << h;
            std::string listed;
            for (int i = 0; i < c.ways; i++) {
                listed += (i ? "," : "") + std::to_string((d.targets >> (8 * i)) & 0xFF);
            }
            for (const std::string &line : it->second) {
                std::vector<std::string> w = words(line);
                if (w.size() == 9 && w[5] != "-") {
                    EXPECT_EQ(listed, w[5]) << h << ": " << line;
                }
            }
        }
        // A host bridge with one root port is decoded by the kernel in
        // software: its decoders stay as they were.
        EXPECT_EQ(hosts, c.ways > 1 ? 1 : 0) << "host bridges decoding " << c.resource;
        for (int p = 0; p < c.ways; p++) {
            const HdmDecoder &d = decoders[t + "-component-" + std::to_string(p)];
            ASSERT_TRUE(d.read) << "device at position " << p;
            EXPECT_EQ(d.base, base) << p;
            EXPECT_EQ(d.size, size) << p;
            EXPECT_EQ(d.ctrl & 0x1FFF, ctrl) << p;
            EXPECT_EQ(d.targets, 0u) << p;
        }

        // The pattern came back to the guest, and it lies in the backends
        // as the interleave spreads it: 256-byte line N at device address
        // (N / ways) * 256 of the device at position N % ways.
        EXPECT_EQ(f.fact(t + "-readback-md5"), f.fact(t + "-pattern-md5"));
        for (int n = 0; n < 256; n++) {
            std::string sn = f.fact(t + "-position-" + std::to_string(n % c.ways));
            ASSERT_EQ(file_of.count(sn), 1u) << "position " << n % c.ways << ": " << sn << "\n" << f.tail();
            ASSERT_EQ(read_at(file_of[sn], (uint64_t)(n / c.ways) * 256, 256), pattern_line(t, n))
                << "line " << n << " in " << file_of[sn];
        }
    }

    // The host bridge of the interleaved region holds its decoder; the
    // other one's decoder 0 was never written.
    const HdmDecoder &h0 = decoders["host0"], &h1 = decoders["host1"];
    const HdmDecoder &untouched = h0.base == 0x210000000ull ? h1 : h0;
    EXPECT_EQ(untouched.base | untouched.size | untouched.ctrl | untouched.targets, 0u);

    // The engine's side: the committed non-interleaved decoders of device
    // a map its backend straight into the first window; the interleaved
    // region goes through the routed window.
    ASSERT_FALSE(f.engine_output.empty());
    const std::string &mtree = f.engine_output.back();
    EXPECT_NE(mtree.find("0000000110000000-000000011fffffff (prio 0, ram): alias cxl-direct-mapping-alias-"),
              std::string::npos) << mtree;
    EXPECT_NE(mtree.find("@pma 0000000000000000-000000000fffffff"), std::string::npos) << mtree;
    EXPECT_EQ(mtree.find("@pmb"), std::string::npos) << mtree;
    EXPECT_EQ(mtree.find("@pmc"), std::string::npos) << mtree;

    // The rest of the first region as system RAM: one 128 MiB memory block
    // onlined, MemTotal grown by it, and the 64 MiB file written into the
    // movable zone it formed reads back whole; its lines are in device a's
    // backend above the raw namespace.
    EXPECT_FALSE(f.fact("kmem-dax").empty()) << f.tail();
    EXPECT_EQ(f.fact("kmem-blocks"), "1");
    EXPECT_EQ(f.fact("kmem-online"), "1");
    EXPECT_EQ(atol(f.fact("mem-total-after").c_str()) - atol(f.fact("mem-total-before").c_str()), 128 * 1024);
    EXPECT_EQ(f.fact("kmem-file-md5"), f.fact("kmem-expected-md5"));
    EXPECT_GE(atol(f.fact("kmem-movable-used").c_str()), 60 * 1024) << f.tail();
    std::string line = "ORVIK-CXL-KMEM";
    line.resize(255, ' ');
    line += "\n";
    std::string page;
    for (int i = 0; i < 16; i++) {
        page += line;
    }
    int pages = 0;
    for (uint64_t off = 128 << 20; off < 256 << 20; off += 1 << 20) {
        std::string mib = read_at(dir + "/a", off, 1 << 20);
        for (size_t p = 0; p + 4096 <= mib.size(); p += 4096) {
            pages += mib.compare(p, 4096, page) == 0;
        }
    }
    EXPECT_GE(pages, 14 * 1024) << "pages of the file found in the backend";
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

}  // namespace
