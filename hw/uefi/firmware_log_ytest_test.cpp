// "query-firmware-log" and "info firmware-log" on logs the test writes
// into guest RAM under the test protocol, as OVMF lays them out: the
// search, the newest bytes of plain and wrapped rings, "max-size", and
// headers whose values the guest made up; then the search after a real
// boot of Debian's OVMF.
#include <glib.h>

#include <fstream>
#include <string>
#include <vector>

#include "system/engine_test_util.h"
#include "system/ytest_engine_util.h"
#include "system/ytest_migrate_util.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1ull << 20;
// The second scan looks at the last 128 MiB below the top of low RAM.
constexpr uint64_t kLowRam = 256 * kMiB;

std::string error_reply(const std::string &desc)
{
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + R"("}})";
}

// The 192-byte header; the ring follows HEADER_SIZE bytes after it.
Bytes header(uint64_t header_size, uint64_t ring_size, uint64_t head, uint64_t tail, const std::string &version)
{
    Bytes h(192, 0);
    memcpy(h.data(), "ovmfmdg1ovmfmdg2", 16);
    auto put = [&](size_t at, uint64_t v) {
        for (int i = 0; i < 8; i++) h[at + i] = (uint8_t)(v >> (8 * i));
    };
    put(16, header_size);
    put(24, ring_size);
    put(32, 0x5a5a5a5a);  // not read
    put(40, head);
    put(48, tail);
    memcpy(h.data() + 64, version.data(), std::min<size_t>(version.size(), 128));
    return h;
}

// A ring whose byte I is "a" + I % 26, so that any slice is recognisable.
Bytes ring_bytes(uint64_t size)
{
    Bytes r(size);
    for (uint64_t i = 0; i < size; i++) r[i] = (uint8_t)('a' + i % 26);
    return r;
}

Bytes slice(const Bytes &r, uint64_t from, uint64_t to) { return Bytes(r.begin() + from, r.begin() + to); }

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The text of member NAME of a one-line JSON record ("" when absent).
std::string member(const std::string &reply, const std::string &name, bool *present = nullptr)
{
    std::string key = "\"" + name + "\": \"";
    size_t at = reply.find(key);
    if (present) *present = at != std::string::npos;
    if (at == std::string::npos) return "";
    at += key.size();
    return reply.substr(at, reply.find('"', at) - at);
}

Bytes base64(const std::string &text)
{
    gsize len = 0;
    guchar *b = g_base64_decode(text.c_str(), &len);
    Bytes out(b, b + len);
    g_free(b);
    return out;
}

class FirmwareLogYtest : public YtestEngineFixture {
protected:
    YtestYmpClient ymp_;
    std::vector<uint64_t> placed_;

    void SetUp() override
    {
        YtestEngineFixture::SetUp();
        ASSERT_TRUE(start({"-machine", "q35", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "256", "-ymp",
                           "unix:" + dir_ + "/ymp.sock,server=on,wait=off"}))
            << errors_;
        EXPECT_EQ(ymp_.connect(dir_ + "/ymp.sock"), R"({"return": {}})");
    }

    // Writes BYTES at ADDR, remembering headers so that clear() can take
    // them away again.
    void place(uint64_t addr, const Bytes &bytes, bool is_header = false)
    {
        mem_write(addr, bytes);
        if (is_header) placed_.push_back(addr);
    }

    void clear()
    {
        for (uint64_t a : placed_) mem_write(a, Bytes(16, 0));
        placed_.clear();
    }

    std::string query(int64_t max_size = -1)
    {
        std::string args = max_size < 0 ? "" : R"(, "arguments": {"max-size": )" + std::to_string(max_size) + "}";
        return ymp_.request(R"({"execute": "query-firmware-log")" + args + "}");
    }

    std::string hmp(const std::string &line)
    {
        return ymp_.request(R"({"execute": "human-monitor-command", "arguments": {"command-line": ")" + line +
                            R"("}})");
    }
};

TEST_F(FirmwareLogYtest, QueryTable)
{
    const Bytes r1000 = ring_bytes(1000);
    Bytes big_log(kMiB, 0);
    big_log.front() = 'A';
    big_log.back() = 'Z';
    struct Log {
        uint64_t addr;
        Bytes hdr;
        Bytes ring;  // written right after the header
    };
    struct Case {
        const char *name;
        std::vector<Log> logs;
        int64_t max_size;
        std::string error;  // empty: a result
        Bytes log;
        std::string version;  // empty: no "version"
    } cases[] = {
        {"no log", {}, -1, "firmware log buffer not found", {}, ""},
        {"first scan, not wrapped", {{0x820000, header(192, 1000, 0, 100, "OVMF test"), r1000}}, -1, "",
         slice(r1000, 0, 100), "OVMF test"},
        {"wrapped, max-size cuts the older part",
         {{0x820000, header(192, 1000, 900, 100, "v"), r1000}}, 150, "",
         cat(slice(r1000, 950, 1000), slice(r1000, 0, 100)), "v"},
        {"wrapped, all of it", {{0x820000, header(192, 1000, 900, 100, "v"), r1000}}, -1, "",
         cat(slice(r1000, 900, 1000), slice(r1000, 0, 100)), "v"},
        {"wrapped, newer part alone over max-size", {{0x820000, header(192, 1000, 900, 300, "v"), r1000}}, 100, "",
         slice(r1000, 200, 300), "v"},
        {"not wrapped, max-size smaller than the log", {{0x8ff000, header(192, 1000, 0, 500, "v"), r1000}}, 100, "",
         slice(r1000, 400, 500), "v"},
        // Without max-size at most the newest MiB is read.
        {"a ring larger than 1 MiB",
         {{0x820000, header(192, 3 * kMiB, 0, 2 * kMiB, "v"), {}}, {0x820000 + 192 + kMiB - 1, {'X', 'A'}, {}},
          {0x820000 + 192 + 2 * kMiB - 1, {'Z', 'Y'}, {}}},
         -1, "", big_log, "v"},
        {"max-size 0", {{0x820000, header(192, 1000, 900, 100, "v"), r1000}}, 0, "", {}, "v"},
        {"empty ring", {{0x820000, header(192, 1000, 40, 40, "v"), r1000}}, -1, "", {}, "v"},
        {"version starting with NUL", {{0x820000, header(192, 1000, 0, 10, std::string("\0x", 2)), r1000}}, -1,
         "", slice(r1000, 0, 10), ""},
        {"128-character version", {{0x820000, header(192, 1000, 0, 1, std::string(128, 'V')), r1000}}, -1, "",
         slice(r1000, 0, 1), std::string(128, 'V')},
        {"ring further away than the header's size",
         {{0x820000, header(0x10000, 1000, 0, 26, "v"), {}}, {0x830000, r1000, {}}}, -1, "", slice(r1000, 0, 26),
         "v"},
        {"second scan: the top of low RAM",
         {{kLowRam - 0x4000, header(192, 1000, 0, 52, "top"), r1000}}, -1, "", slice(r1000, 0, 52), "top"},
        {"second scan: its first page", {{kLowRam - 128 * kMiB, header(192, 1000, 0, 3, "low"), r1000}}, -1, "",
         slice(r1000, 0, 3), "low"},
        {"below both scans", {{kLowRam - 128 * kMiB - 0x1000, header(192, 1000, 0, 3, "v"), r1000}}, -1,
         "firmware log buffer not found", {}, ""},
        {"first scan before the second",
         {{kLowRam - 0x100000, header(192, 1000, 0, 5, "later"), r1000}, {0x8a0000, header(192, 1000, 0, 7, "first"), r1000}},
         -1, "", slice(r1000, 0, 7), "first"},
        {"header not on a page boundary", {{0x820010, header(192, 1000, 0, 100, "v"), r1000}}, -1,
         "firmware log buffer not found", {}, ""},
        {"max-size over 1 MiB", {{0x820000, header(192, 1000, 0, 100, "v"), r1000}}, 0x100001,
         "parameter 'max-size' exceeds 1MiB", {}, ""},
        {"head past the ring", {{0x820000, header(192, 1000, 1001, 100, "v"), r1000}}, -1,
         "firmware log buffer header is invalid", {}, ""},
        {"tail past the ring", {{0x820000, header(192, 1000, 0, 1001, "v"), r1000}}, -1,
         "firmware log buffer header is invalid", {}, ""},
        {"header size wrapping the address space", {{0x820000, header(~0ull - 0x1000, 1000, 0, 10, "v"), {}}}, -1,
         "firmware log buffer header is invalid", {}, ""},
        {"ring size wrapping the address space", {{0x820000, header(192, ~0ull - 0x100, 0, 10, "v"), {}}}, -1,
         "firmware log buffer header is invalid", {}, ""},
        // The newest MiB of an enormous ring lies beyond RAM.
        {"ring past the end of RAM", {{0x820000, header(192, 1ull << 62, 0, 1ull << 40, "v"), {}}}, -1,
         "can not read firmware log buffer contents", {}, ""},
        {"ring reaching past the end of RAM", {{kLowRam - 0x1000, header(192, 0x10000, 0, 0x8000, "v"), {}}}, -1,
         "can not read firmware log buffer contents", {}, ""},
        // A ring over a device's registers (the HPET) is not read.
        {"ring over device registers", {{0x820000, header(0xFED00000 - 0x820000, 0x400, 0, 0x100, "v"), {}}}, -1,
         "can not read firmware log buffer contents", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        for (const Log &l : c.logs) {
            place(l.addr, l.hdr, l.hdr.size() >= 8 && memcmp(l.hdr.data(), "ovmfmdg1", 8) == 0);
            if (!l.ring.empty()) place(l.addr + 192, l.ring);
        }
        std::string reply = query(c.max_size);
        if (!c.error.empty()) {
            EXPECT_EQ(reply, error_reply(c.error));
            continue;
        }
        ASSERT_EQ(reply.rfind(R"({"return": {)", 0), 0u) << reply;
        EXPECT_EQ(base64(member(reply, "log")), c.log) << reply;
        bool has_version;
        EXPECT_EQ(member(reply, "version", &has_version), c.version);
        EXPECT_EQ(has_version, !c.version.empty()) << reply;
    }
    // Nothing in the guest was changed by the queries.
    EXPECT_EQ(mem_read(0x820000 + 192, 1000), r1000);
}

TEST_F(FirmwareLogYtest, HumanMonitor)
{
    EXPECT_EQ(hmp("info firmware-log"), R"({"return": "Error: firmware log buffer not found\r\n"})");
    std::string text = std::string("line one\r\nline\ttwo \"q\" \xc3\xa9") + std::string(1, '\0') + "end";
    Bytes ring(text.begin(), text.end());
    place(0x820000, header(192, ring.size(), 0, ring.size(), "edk2 \"x\"\n"), true);
    place(0x820000 + 192, ring);
    // Carriage returns and line feeds of the log stay as they are (the
    // monitor ends every line in CR LF); the rest is escaped as GLib
    // escapes strings, the NUL byte too.
    EXPECT_EQ(hmp("info firmware-log"),
              R"({"return": "[ firmware version: edk2 \\\"x\\\"\\n ]\r\nline one\r\r\nline\\ttwo \\\"q\\\" )"
              R"(\\303\\251\\000end\r\n"})");
    // max-size in the monitor's size syntax: the newest 3 bytes.
    EXPECT_EQ(hmp("info firmware-log 3B"),
              R"({"return": "[ firmware version: edk2 \\\"x\\\"\\n ]\r\nend\r\n"})");
    EXPECT_EQ(hmp("info firmware-log 2M"), R"({"return": "Error: parameter 'max-size' exceeds 1MiB\r\n"})");
    EXPECT_NE(hmp("help info").find("info firmware-log [max-size] -- show the firmware (ovmf) debug log"),
              std::string::npos);
}

// Only machines of the x86 family have a log to look for.
TEST(FirmwareLog, OtherMachines)
{
    engine_expect_exchanges({"-machine", "none", "-ymp", "stdio"},
                            {{R"({"execute": "ymp_capabilities"})", R"({"return": {}})"},
                             {R"({"execute": "query-firmware-log"})", error_reply("firmware log buffer not found")},
                             {R"({"execute": "quit"})", R"({"return": {}})"}});
}

// Debian's OVMF under the translator, at its boot attempt: the search
// runs over a real firmware's memory. That OVMF (2022.11) keeps no debug
// log in RAM; a later one that does must give a log with its text.
TEST(FirmwareLog, OvmfBoot)
{
    const std::string code = "/usr/share/OVMF/OVMF_CODE_4M.fd", vars_template = "/usr/share/OVMF/OVMF_VARS_4M.fd";
    std::string code_text, vars_text;
    if (guest_kit_engine_machine("pc-q35").empty() || !guest_kit_read_file(code, &code_text) ||
        !guest_kit_read_file(vars_template, &vars_text)) {
        GTEST_SKIP() << "Debian's ovmf package is not installed, or no Q35 board";
    }
    EngineTestDir tmp("firmware-log-ovmf");
    std::string vars = tmp.path + "/vars.fd", serial = tmp.path + "/serial.txt";
    std::ofstream(vars, std::ios::binary) << vars_text;
    GuestSerialFollower follow(tmp.path, serial);
    EngineProcess engine({"-machine", "pc-q35-11.1", "-accel", "tcg", "-m", "256", "-nodefaults", "-display",
                          "none", "-drive", "if=pflash,format=raw,readonly=on,file=" + code, "-drive",
                          "if=pflash,format=raw,file=" + vars, "-serial", "file:" + serial, "-ymp", "stdio"},
                         tmp.path);
    engine.negotiate();
    ASSERT_TRUE(follow.wait(engine, "BdsDxe: starting Boot")) << follow.text();
    std::string reply = engine.request(R"({"execute": "query-firmware-log"})");
    if (reply.find("\"error\"") != std::string::npos) {
        EXPECT_EQ(reply, error_reply("firmware log buffer not found"));
    } else {
        EXPECT_FALSE(base64(member(reply, "log")).empty()) << reply;
    }
    EXPECT_EQ(engine.quit(), 0);
}

}  // namespace
