// The PC boards' ACPI tables as firmware gets them: "etc/acpi/tables",
// "etc/acpi/rsdp" and "etc/table-loader" read through fw_cfg under the test
// protocol, the loader script run by the test (allocations at made-up
// addresses, pointers patched, checksums computed). Every table then sums
// to zero and the RSDT lists them in the boards' order; four CPUs make a
// 144-byte MADT; -acpitable tables come after the board's own.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/wait.h>

#include <algorithm>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "system/engine_test_util.h"
#include "system/ytest_engine_util.h"

namespace {

// Plays the firmware's part against a running engine. Each loader test starts the engine, lists
// the fw_cfg files with directory(), has run_loader() build a patched copy of them in the test's
// own memory, and then walks that copy from the RSDP down. The selected fw_cfg item and its read
// position are state inside the engine, so select() must come before read(), and successive reads
// continue where the last one stopped. The routing test goes on to program devices by what the
// tables say, and the last test only checks start-up failures.
enum { FW_CFG_CTL = 0x510, FW_CFG_DATA = 0x511, FW_CFG_FILE_DIR = 0x19 };

// The cast on the top byte keeps a value of 0x80 or more from being shifted into the sign bit of
// an int. Bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

class AcpiTablesEngine : public YtestEngineFixture {
protected:
    // Sends one port read and parses the number after "OK ". Base 0 lets strtoull accept the 0x
    // prefix.
    uint32_t in(const char *op, unsigned port)
    {
        char line[64];
        snprintf(line, sizeof(line), "%s 0x%x", op, port);
        std::string r = cmd(line);
        EXPECT_EQ(r.rfind("OK ", 0), 0u) << r;
        return (uint32_t)strtoull(r.c_str() + 3, nullptr, 0);
    }

    // Selecting a key also rewinds to the item's first byte.
    void select(uint16_t key)
    {
        char line[64];
        snprintf(line, sizeof(line), "outw 0x%x 0x%x", FW_CFG_CTL, key);
        EXPECT_EQ(cmd(line), "OK");
    }

    // Each byte is a separate command and reply, so the cost grows with N; run_loader limits how
    // much it reads for this reason.
    std::vector<uint8_t> read(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) {
            v[i] = (uint8_t)in("inb", FW_CFG_DATA);
        }
        return v;
    }

    // The fw_cfg directory is big-endian, unlike the ACPI tables and the loader script, which go
    // through le32.
    static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

    // The fw_cfg files: name -> (key, size).
    std::map<std::string, std::pair<uint16_t, uint32_t>> directory()
    {
        // The directory is a 4-byte count followed by 64-byte entries: size at 0, key at 4, name
        // at 8. Reading the count leaves the position on the first entry.
        select(FW_CFG_FILE_DIR);
        uint32_t count = be32(read(4).data());
        std::map<std::string, std::pair<uint16_t, uint32_t>> files;
        // The cap of 256 keeps a garbage count from turning into an endless series of port reads.
        for (uint32_t i = 0; i < count && i < 256; i++) {
            std::vector<uint8_t> e = read(64);
            std::string name((const char *)e.data() + 8, strnlen((const char *)e.data() + 8, 56));
            files[name] = {(uint16_t)(e[4] << 8 | e[5]), be32(e.data())};
        }
        return files;
    }

    // What the loader script touched of each file, at made-up addresses.
    struct Blob {
        // The file's bytes as read, then changed in place by the pointer and checksum commands.
        std::vector<uint8_t> data;
        // The pretend guest address of byte 0; a table's offset in data is its address minus this.
        uint64_t base = 0;
    };

    // Runs "etc/table-loader" as firmware does: allocations, pointers
    // patched, checksums computed.
    void run_loader(std::map<std::string, std::pair<uint16_t, uint32_t>> &files, std::vector<uint8_t> *script_out,
                    std::map<std::string, Blob> *blobs_out)
    {
        // A fatal assertion only leaves this method, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(files.count("etc/table-loader"));
        select(files["etc/table-loader"].first);
        std::vector<uint8_t> script = read(files["etc/table-loader"].second);
        std::map<std::string, Blob> &blobs = *blobs_out;
        // The first pass finds where the tables really end: the highest start + length of any
        // checksum command. A checksum over 0x400 bytes from 0x2000 puts the end at 0x2400 or
        // later. What follows in the file is padding that isn't worth reading byte by byte.
        size_t tables_end = 0;
        for (size_t at = 0; at + 128 <= script.size(); at += 128) {
            const uint8_t *e = script.data() + at;
            if (le32(e) == 3) {
                tables_end = std::max<size_t>(tables_end, le32(e + 64) + le32(e + 68));
            }
        }
        // Files are placed 1 MiB apart: the first at 0x10000000, the second at 0x10100000.
        uint64_t next_base = 0x10000000;
        for (size_t at = 0; at + 128 <= script.size(); at += 128) {
            const uint8_t *e = script.data() + at;
            // Commands run strictly in script order, since a pointer needs both files placed and a
            // checksum must see the patched bytes. Commands other than 1, 2 and 3 are passed over
            // here.
            uint32_t command = le32(e);
            if (command == 1) {  // allocate
                std::string name((const char *)e + 4, strnlen((const char *)e + 4, 56));
                ASSERT_TRUE(files.count(name)) << name;
                // Only the tables file is cut short; the others are read at full size.
                size_t n = name == "etc/acpi/tables" ? std::min<size_t>(tables_end, files[name].second)
                                                     : files[name].second;
                select(files[name].first);
                blobs[name].data = read(n);
                blobs[name].base = next_base;
                next_base += 0x100000;
            } else if (command == 2) {  // add pointer
                std::string dst((const char *)e + 4, strnlen((const char *)e + 4, 56));
                std::string src((const char *)e + 60, strnlen((const char *)e + 60, 56));
                // The field to patch lies at this offset in the destination file and is 4 or 8
                // bytes wide, little-endian.
                uint32_t off = le32(e + 116);
                uint8_t size = e[120];
                ASSERT_TRUE(blobs.count(dst) && blobs.count(src));
                std::vector<uint8_t> &d = blobs[dst].data;
                ASSERT_LE(off + size, d.size());
                uint64_t v = 0;
                for (int i = 0; i < size; i++) v |= (uint64_t)d[off + i] << (8 * i);
                // The field already holds an offset into the source file, so adding the base makes
                // it an address: 0x240 in a file at 0x10000000 becomes 0x10000240.
                v += blobs[src].base;
                for (int i = 0; i < size; i++) d[off + i] = (uint8_t)(v >> (8 * i));
            } else if (command == 3) {  // checksum
                std::string name((const char *)e + 4, strnlen((const char *)e + 4, 56));
                std::vector<uint8_t> &d = blobs[name].data;
                uint32_t res = le32(e + 60), startb = le32(e + 64), len = le32(e + 68);
                // A name that was never allocated yields an empty blob here, so these bounds
                // checks catch that case too.
                ASSERT_LE((size_t)startb + len, d.size());
                ASSERT_LT(res, d.size());
                // The checksum byte lies inside the summed range, so it must be zero while
                // summing. If the rest adds up to 0xF0, the byte becomes 0x10 and the total wraps
                // to 0.
                d[res] = 0;
                uint8_t sum = 0;
                for (uint32_t i = 0; i < len; i++) sum = (uint8_t)(sum + d[startb + i]);
                d[res] = (uint8_t)-sum;
            }
        }
        *script_out = std::move(script);
    }
};

// One engine start and what its tables must look like. Trailing members left out stay empty; an
// empty guid_le skips the GUID check, and srat_memory is compared only when an SRAT turns up.
struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> order;  // the RSDT's tables
    bool q35;                        // firmware's PCIEXBAR programming first
    // With "vmgenid": the GUID's bytes in the page firmware allocates.
    std::vector<uint8_t> guid_le;
    // With NUMA: the SRAT's memory entries (base, length, node, flags).
    std::vector<std::array<uint64_t, 4>> srat_memory;
};

TEST_F(AcpiTablesEngine, LoaderScriptOrderAndChecksums)
{
    // The file holds just a table body. With "data=" the engine puts the header in front, so the
    // table passes the same length and checksum checks as the board's own.
    std::string user = dir_ + "/user.dat";
    FILE *f = fopen(user.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("user table body", f);
    fclose(f);
    const std::vector<std::string> common = {"-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "256", "-smp",
                                             "4", "-ymp", "stdio"};
    const Case cases[] = {
        {"i440FX", {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,sata=off"},
         {"FACP", "APIC", "HPET", "WAET"}, false},
        {"Q35", {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off"},
         {"FACP", "APIC", "HPET", "MCFG", "WAET"}, true},
        {"Q35 with -acpitable",
         {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off", "-acpitable",
          "sig=USER,oem_id=ORVIK,data=" + user},
         {"FACP", "APIC", "HPET", "MCFG", "WAET", "USER"}, true},
        {"Q35 with wdat", {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off,wdat=on"},
         {"FACP", "APIC", "HPET", "MCFG", "WAET", "WDAT"}, true},
        {"Q35 with vmgenid",
         {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off", "-device",
          "vmgenid,guid=01020304-0506-0708-090A-0B0C0D0E0F10"},
         {"FACP", "APIC", "SSDT", "HPET", "MCFG", "WAET"},
         true,
         {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}},
        {"i440FX with two nodes",
         {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,sata=off", "-m", "4G", "-object",
          "memory-backend-ram,id=m0,size=2G", "-object", "memory-backend-ram,id=m1,size=2G", "-numa",
          "node,memdev=m0,cpus=0-1", "-numa", "node,memdev=m1,cpus=2-3", "-numa", "dist,src=0,dst=1,val=21"},
         {"FACP", "APIC", "HPET", "SRAT", "SLIT", "WAET"},
         false,
         {},
         // Node 0 around the legacy hole, node 1 around the PCI hole (3 GiB
         // of RAM below 4 GiB); four entries need no padding.
         {{{0, 0xA0000, 0, 1}},
          {{0x100000, (2ull << 30) - 0x100000, 0, 1}},
          {{2ull << 30, 1ull << 30, 1, 1}},
          {{4ull << 30, 1ull << 30, 1, 1}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case's own options come last and win.
        std::vector<std::string> args = common;
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(start(args, "{\"execute\": \"ymp_capabilities\"}\n")) << errors_;
        if (c.q35) {
            // MMCONFIG at 0xB0000000, 256 buses, as SeaBIOS sets it.
            EXPECT_EQ(cmd("outl 0xcf8 0x80000064"), "OK");
            // The upper half of the base is cleared first; the enable bit is in the lower half, so
            // the window switches on with its full address in place. All this precedes the first
            // read of the tables, whose rebuild then finds the window for MCFG.
            EXPECT_EQ(cmd("outl 0xcfc 0x0"), "OK");
            EXPECT_EQ(cmd("outl 0xcf8 0x80000060"), "OK");
            EXPECT_EQ(cmd("outl 0xcfc 0xb0000001"), "OK");
        }
        auto files = directory();
        ASSERT_TRUE(files.count("etc/table-loader") && files.count("etc/acpi/tables") && files.count("etc/acpi/rsdp"));

        std::vector<uint8_t> script;
        std::map<std::string, Blob> blobs;
        ASSERT_NO_FATAL_FAILURE(run_loader(files, &script, &blobs));
        ASSERT_TRUE(blobs.count("etc/acpi/rsdp") && blobs.count("etc/acpi/tables"));
        const std::vector<uint8_t> &rsdp = blobs["etc/acpi/rsdp"].data;
        const std::vector<uint8_t> &tables = blobs["etc/acpi/tables"].data;
        uint64_t tbase = blobs["etc/acpi/tables"].base;
        ASSERT_GE(rsdp.size(), 20u);
        EXPECT_EQ(std::string((const char *)rsdp.data(), 8), "RSD PTR ");
        uint8_t sum = 0;
        // The first 20 bytes have a checksum of their own and end with the RSDT's address at
        // offset 16.
        for (int i = 0; i < 20; i++) sum = (uint8_t)(sum + rsdp[i]);
        EXPECT_EQ(sum, 0);

        // A table at ADDR of the tables blob: its signature, bytes summing
        // to zero.
        auto table_at = [&](uint64_t addr, std::string *sig) -> size_t {
            EXPECT_GE(addr, tbase);
            size_t off = (size_t)(addr - tbase);
            // Both bounds checks return 0 without setting the signature, so a table that runs past
            // the blob shows up as an empty name in the caller's comparison.
            if (off + 36 > tables.size()) return 0;
            size_t len = le32(&tables[off + 4]);
            if (off + len > tables.size()) return 0;
            *sig = std::string((const char *)&tables[off], 4);
            uint8_t s = 0;
            for (size_t i = 0; i < len; i++) s = (uint8_t)(s + tables[off + i]);
            EXPECT_EQ(s, 0) << *sig;
            return len;
        };
        std::string sig;
        uint64_t rsdt_addr = le32(&rsdp[16]);
        size_t rsdt_len = table_at(rsdt_addr, &sig);
        ASSERT_EQ(sig, "RSDT");
        std::vector<std::string> order;
        size_t rsdt_off = (size_t)(rsdt_addr - tbase);
        // Four-byte addresses follow the 36-byte header. An RSDT of 52 bytes thus lists (52 - 36)
        // / 4 = 4 tables.
        for (size_t i = 36; i + 4 <= rsdt_len; i += 4) {
            uint64_t addr = le32(&tables[rsdt_off + i]);
            std::string s;
            size_t len = table_at(addr, &s);
            order.push_back(s);
            if (s == "SRAT") {
                size_t srat = (size_t)(addr - tbase);
                std::vector<std::array<uint64_t, 4>> mem;
                // SRAT entries start at 48, after the header and 12 more bytes, and each carries
                // its own length in its second byte. A zero length ends the walk, which otherwise
                // would never advance.
                for (size_t e = srat + 48; e + 2 <= srat + len && tables[e + 1]; e += tables[e + 1]) {
                    if (tables[e] == 1) {
                        const uint8_t *m = &tables[e];
                        // Base and length are split into 32-bit halves; they must be joined for
                        // node 1's range at 4 GiB, whose low half is 0.
                        uint64_t base = le32(m + 8) | (uint64_t)le32(m + 12) << 32;
                        uint64_t size = le32(m + 16) | (uint64_t)le32(m + 20) << 32;
                        mem.push_back({base, size, le32(m + 2), le32(m + 28)});
                    }
                }
                EXPECT_EQ(mem, c.srat_memory);
            }
            if (s == "APIC") {
                // 36 for the header, 8 for the fixed fields, 4 x 8, 12, 5 x 10 and 6 add up to
                // 144.
                EXPECT_EQ(len, 144u);  // four local APICs, one I/O APIC, five overrides, one NMI
            }
            if (s == "WDAT") {
                // Ten word-wide I/O instructions on the TCO block (PM base +
                // 0x60): reload, TCO1_CNT, TCO_TMR, TCO2_STS.
                size_t w = (size_t)(addr - tbase);
                ASSERT_EQ(len, 36u + 32 + 10 * 24);
                EXPECT_EQ(le32(&tables[w + 36]), 0x20u);
                EXPECT_EQ(le32(&tables[w + 48]), 600u);
                EXPECT_EQ(le32(&tables[w + 64]), 10u);
                uint32_t tco = le32(&tables[w + 68 + 8]);
                // The block's absolute address depends on the PM base, so only its place within
                // 0x80 bytes is checked: a base of 0x600 gives 0x660, and 0x660 % 0x80 is 0x60.
                EXPECT_EQ(tco % 0x80, 0x60u);
                std::vector<uint32_t> regs;
                for (size_t e = w + 68; e < w + len; e += 24) {
                    EXPECT_EQ(tables[e + 4], 1) << "system I/O";
                    EXPECT_EQ(tables[e + 5], 16);
                    EXPECT_EQ(tables[e + 7], 2) << "word access";
                    // Kept relative to the first instruction's register, so the list below holds
                    // plain register offsets.
                    regs.push_back(le32(&tables[e + 8]) - tco);
                }
                EXPECT_EQ(regs, (std::vector<uint32_t>{0, 8, 8, 8, 8, 0x12, 0x12, 6, 6, 6}));
            }
            if (s == "FACP") {
                // The FACS first in the blob, then the DSDT the FADT names.
                size_t fadt = (size_t)(addr - tbase);
                uint64_t facs = le32(&tables[fadt + 36]), dsdt = le32(&tables[fadt + 40]);
                // The FACS has no checksum, so it is checked by place and signature and not passed
                // to table_at.
                EXPECT_EQ(facs, tbase);
                EXPECT_EQ(std::string((const char *)&tables[0], 4), "FACS");
                std::string d;
                table_at(dsdt, &d);
                EXPECT_EQ(d, "DSDT");
                EXPECT_LT(dsdt, addr);
            }
        }
        EXPECT_EQ(order, c.order);
        if (!c.guid_le.empty()) {
            ASSERT_TRUE(blobs.count("etc/vmgenid_guid"));
            const std::vector<uint8_t> &page = blobs["etc/vmgenid_guid"].data;
            ASSERT_GE(page.size(), 56u);
            // The first three GUID fields are stored little-endian and the last eight bytes as
            // written: 01020304 becomes 04 03 02 01, while 090A stays 09 0A.
            EXPECT_EQ(std::vector<uint8_t>(page.begin() + 40, page.begin() + 56), c.guid_le);
            // Firmware writes the GUID's address back through the script.
            bool write_pointer = false;
            // run_loader ignores command 4, so the test looks for it in the raw script.
            for (size_t at = 0; at + 128 <= script.size(); at += 128) {
                write_pointer |= le32(&script[at]) == 4 &&
                                 std::string((const char *)&script[at + 4]) == "etc/vmgenid_addr";
            }
            EXPECT_TRUE(write_pointer);
            EXPECT_TRUE(files.count("etc/vmgenid_addr"));
        }

        // All cases share one fixture, so the engine is ended by hand before the next start().
        // waitpid reaps it, the -1 values leave no stale process or descriptor behind, and
        // clearing errors_ keeps one case's output out of the next one's messages.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        close(conn_);
        conn_ = -1;
        close(err_fd_);
        err_fd_ = -1;
        errors_.clear();
    }
}

// Runs COMMAND in DIR; its exit status 0 and its output in *OUT.
bool run_in(const std::string &dir, const std::string &command, std::string *out)
{
    // The redirection sends the tool's error text to OUT as well, so a failed expectation can
    // print it. DIR is put in single quotes and must not contain one.
    std::string cmd = "cd '" + dir + "' && " + command + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
    // pclose returns a wait status, so a command killed by a signal also counts as failed.
    int status = pclose(p);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose runs first, so the file is closed even after a short write, and an error while
    // flushing makes the result false.
    return fclose(f) == 0 && ok;
}

// microvm's tables come through the same loader script, rooted in an XSDT;
// each one disassembles with iasl. Its device tree "etc/fdt" decodes with
// dtc and names the board's I/O APICs and the virtio-mmio transport.
TEST_F(AcpiTablesEngine, MicrovmTablesAndDeviceTree)
{
    // Both tools are optional. The byte-level checks run without them, and the skips come late so
    // that they don't cut those checks off.
    bool iasl = system("iasl -v >/dev/null 2>&1") == 0;
    bool dtc = system("dtc --version >/dev/null 2>&1") == 0;
    ASSERT_TRUE(start({"-accel", "ytest", "-nodefaults", "-display", "none", "-m", "256", "-smp", "2", "-L",
                       "/usr/share/seabios", "-machine", "microvm", "-device", "virtio-rng-device", "-ymp", "stdio"},
                      "{\"execute\": \"ymp_capabilities\"}\n"))
        << errors_;
    auto files = directory();
    ASSERT_TRUE(files.count("etc/fdt") && files.count("etc/acpi/tables") && files.count("etc/acpi/rsdp"));
    std::vector<uint8_t> script;
    std::map<std::string, Blob> blobs;
    ASSERT_NO_FATAL_FAILURE(run_loader(files, &script, &blobs));
    const std::vector<uint8_t> &rsdp = blobs["etc/acpi/rsdp"].data;
    const std::vector<uint8_t> &tables = blobs["etc/acpi/tables"].data;
    uint64_t tbase = blobs["etc/acpi/tables"].base;
    ASSERT_GE(rsdp.size(), 36u);
    EXPECT_EQ(rsdp[15], 2);  // revision 2: the XSDT's address at 24
    uint8_t sum = 0;
    // From revision 2 on, a second checksum covers all 36 bytes, including the 64-bit XSDT
    // address.
    for (int i = 0; i < 36; i++) sum = (uint8_t)(sum + rsdp[i]);
    EXPECT_EQ(sum, 0);
    uint64_t xsdt = le32(&rsdp[24]) | (uint64_t)le32(&rsdp[28]) << 32;
    ASSERT_GE(xsdt, tbase);
    // Every table the XSDT lists, and the DSDT the FADT names.
    std::vector<std::pair<std::string, uint64_t>> todo = {{"XSDT", xsdt}};
    std::vector<std::string> seen;
    // The list grows while it is walked: the XSDT adds its entries and the FADT adds the DSDT. An
    // index stays valid when push_back moves the storage, which an iterator would not.
    for (size_t k = 0; k < todo.size(); k++) {
        size_t off = (size_t)(todo[k].second - tbase);
        ASSERT_LE(off + 36, tables.size()) << todo[k].first;
        size_t len = le32(&tables[off + 4]);
        ASSERT_LE(off + len, tables.size()) << todo[k].first;
        std::string sig((const char *)&tables[off], 4);
        seen.push_back(sig);
        uint8_t s = 0;
        for (size_t i = 0; i < len; i++) s = (uint8_t)(s + tables[off + i]);
        EXPECT_EQ(s, 0) << sig;
        if (sig == "XSDT") {
            // XSDT entries are 8 bytes wide, so the step is 8 and two halves are joined.
            for (size_t i = 36; i + 8 <= len; i += 8) {
                todo.push_back({"entry", le32(&tables[off + i]) | (uint64_t)le32(&tables[off + i + 4]) << 32});
            }
        } else if (sig == "FACP" && len >= 44) {
            // No root table lists the DSDT; the FADT's field at offset 40 is the way to it. The
            // length check makes sure that the field is there.
            todo.push_back({"DSDT", le32(&tables[off + 40])});
        }
        if (iasl) {
            SCOPED_TRACE(sig);
            // iasl wants one table per file. Naming it after the signature makes the output
            // DSDT.dsl, which is read again below.
            std::vector<uint8_t> one(tables.begin() + off, tables.begin() + off + len);
            ASSERT_TRUE(write_file(dir_ + "/" + sig + ".dat", one));
            std::string out;
            EXPECT_TRUE(run_in(dir_, "iasl -d " + sig + ".dat", &out)) << out;
            EXPECT_EQ(out.find("Error"), std::string::npos) << out;
        }
    }
    // Hardware-reduced: a FADT, a MADT with both I/O APICs, the DSDT with
    // the GED and the transports.
    for (const char *want : {"FACP", "APIC", "DSDT"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
    }
    if (iasl) {
        std::string dsl, out;
        ASSERT_TRUE(run_in(dir_, "cat DSDT.dsl", &dsl));
        EXPECT_NE(dsl.find("ACPI0013"), std::string::npos) << dsl;  // the generic event device
        EXPECT_NE(dsl.find("LNRO0005"), std::string::npos) << dsl;  // a virtio-mmio transport
    }

    select(files["etc/fdt"].first);
    std::vector<uint8_t> fdt = read(files["etc/fdt"].second);
    ASSERT_GE(fdt.size(), 40u);
    // A flattened device tree is big-endian and starts with this magic number.
    EXPECT_EQ(fdt[0] << 24 | fdt[1] << 16 | fdt[2] << 8 | fdt[3], 0xd00dfeed);
    if (!dtc) {
        GTEST_SKIP() << "dtc (device-tree-compiler) is not installed: etc/fdt was not decoded";
    }
    ASSERT_TRUE(write_file(dir_ + "/microvm.dtb", fdt));
    std::string dts;
    ASSERT_TRUE(run_in(dir_, "dtc -q -I dtb -O dts microvm.dtb", &dts)) << dts;
    EXPECT_NE(dts.find("intel,ce4100-ioapic"), std::string::npos) << dts;
    EXPECT_NE(dts.find("virtio,mmio"), std::string::npos) << dts;
    // Last on purpose: everything that could be checked has been, and the test is still reported
    // as skipped, not passed.
    if (!iasl) {
        GTEST_SKIP() << "iasl (acpica-tools) is not installed: the tables were not disassembled";
    }
}

// The i440FX DSDT routes slot s, pin p to link (s - 1 + p) mod 4, the PIIX
// swizzle, with slot 1 INTA on the PIIX's own link. A guest that follows
// _PRT for a card and programs that link's PIRQ route gets the interrupt
// the card raises, in every slot.
TEST_F(AcpiTablesEngine, PiixRoutingTableFollowsTheSwizzleTheCardsUse)
{
    if (system("iasl -v >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "iasl (acpica-tools) is not installed";
    }
    // Slots 3, 4, 5 and 6 cover all four links, with INTA on C, D, A and B. Slots 9 and 31 repeat
    // A and C further up the bus.
    const int slots[] = {3, 4, 5, 6, 9, 0x1f};
    std::vector<std::string> args = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none",
                                     "-nodefaults", "-accel", "ytest", "-m", "256", "-ymp", "stdio"};
    for (int slot : slots) {
        args.push_back("-device");
        char addr[32];
        snprintf(addr, sizeof(addr), "edu,addr=0x%x", slot);
        args.push_back(addr);
    }
    ASSERT_TRUE(start(args, "{\"execute\": \"ymp_capabilities\"}\n")) << errors_;
    auto files = directory();
    std::vector<uint8_t> script;
    std::map<std::string, Blob> blobs;
    ASSERT_NO_FATAL_FAILURE(run_loader(files, &script, &blobs));
    const std::vector<uint8_t> &rsdp = blobs["etc/acpi/rsdp"].data;
    const std::vector<uint8_t> &tables = blobs["etc/acpi/tables"].data;
    const uint64_t tbase = blobs["etc/acpi/tables"].base;
    ASSERT_GE(rsdp.size(), 20u);
    // RSDT, then the FADT it lists, then the DSDT the FADT names.
    size_t rsdt = (size_t)(le32(&rsdp[16]) - tbase);
    ASSERT_LE(rsdt + 36, tables.size());
    size_t dsdt = 0;
    for (size_t i = 36; i + 4 <= le32(&tables[rsdt + 4]); i += 4) {
        size_t t = (size_t)(le32(&tables[rsdt + i]) - tbase);
        // The field at offset 40 needs 44 bytes of table. If no FADT is found, dsdt stays 0 and
        // the assertion below stops the test.
        if (t + 44 <= tables.size() && memcmp(&tables[t], "FACP", 4) == 0) dsdt = (size_t)(le32(&tables[t + 40]) - tbase);
    }
    ASSERT_NE(dsdt, 0u);
    ASSERT_LE(dsdt + le32(&tables[dsdt + 4]), tables.size());
    std::vector<uint8_t> one(tables.begin() + dsdt, tables.begin() + dsdt + le32(&tables[dsdt + 4]));
    ASSERT_TRUE(write_file(dir_ + "/dsdt.dat", one));
    std::string out, dsl;
    ASSERT_TRUE(run_in(dir_, "iasl -d dsdt.dat", &out)) << out;
    ASSERT_TRUE(run_in(dir_, "cat dsdt.dsl", &dsl));
    std::string text;
    // Dropping all white space makes the searches below independent of how iasl indents and wraps
    // its output.
    for (char ch : dsl) {
        if (!isspace((unsigned char)ch)) text += ch;
    }
    // The root bus's routing table: (slot, pin) -> link.
    size_t at = text.find("Method(_PRT,0,NotSerialized)");
    ASSERT_NE(at, std::string::npos) << dsl;
    std::map<std::pair<int, int>, std::string> route;
    const std::string open = "Package(0x04){";
    // Each route is a four-element package, so the outer package doesn't match. The walk stops at
    // 32 x 4 = 128 routes, before packages further on in the DSDT are taken for routes.
    for (size_t p = text.find(open, at); p != std::string::npos && route.size() < 128; p = text.find(open, p + 1)) {
        size_t q = text.find('}', p);
        std::string body = text.substr(p + open.size(), q - p - open.size());
        std::vector<std::string> parts;
        // Splits at commas. The last part ends at the body's end, which moves b past it and ends
        // the loop. "0x0003FFFF,Zero,LNKC,Zero" gives four parts.
        for (size_t b = 0, c; b <= body.size(); b = c + 1) {
            c = body.find(',', b);
            if (c == std::string::npos) c = body.size();
            parts.push_back(body.substr(b, c - b));
        }
        ASSERT_EQ(parts.size(), 4u) << body;
        const int address = (int)strtol(parts[0].c_str(), nullptr, 16);
        // iasl prints the constants 0 and 1 as words, the other pins as hex numbers.
        const int pin = parts[1] == "Zero" ? 0 : parts[1] == "One" ? 1 : (int)strtol(parts[1].c_str(), nullptr, 16);
        ASSERT_EQ(address & 0xFFFF, 0xFFFF) << body;
        // The slot is in the upper half of the address, so 0x0003FFFF is slot 3. A repeated pair
        // overwrites its entry, so reaching 128 takes 128 different pairs.
        route[{address >> 16, pin}] = parts[2];
    }
    ASSERT_EQ(route.size(), 128u) << "every slot and pin";
    for (int slot = 0; slot < 32; slot++) {
        for (int pin = 0; pin < 4; pin++) {
            // The mask also handles slot 0: pin 0 gives -1 & 3 = 3, link D. Slot 3 pin 0 gives 2,
            // link C.
            std::string want = slot == 1 && pin == 0 ? "LNKS" : std::string("LNK") + "ABCD"[(slot - 1 + pin) & 3];
            EXPECT_EQ((route[{slot, pin}]), want) << "slot " << slot << " pin " << pin;
        }
    }
    // Each card raises INTA; the guest routes the link _PRT names to IRQ 11
    // and every other link nowhere.
    ASSERT_EQ(cmd("irq_intercept_in ioapic"), "OK");
    for (int slot : slots) {
        SCOPED_TRACE(slot);
        const std::string link = route[std::make_pair(slot, 0)];
        ASSERT_EQ(link.size(), 4u);
        // Turns the link's letter into a register index, A to D as 0 to 3. LNKS would not fit, but
        // it belongs to slot 1, which isn't among the tested slots.
        const int index = link[3] - 'A';
        // Each link has one byte, and 0x80 means not routed. For link C the third byte is cleared
        // and set to 11, giving 0x800B8080, so a card on another link would raise nothing.
        uint32_t pirq = 0x80808080u & ~(0xFFu << (8 * index));
        pirq |= 11u << (8 * index);
        // Slot 1 is the PIIX bridge, whose four PIRQ route registers start at 0x60.
        pci_cfg_write(0x80000000 | (1 << 11) | 0x60, pirq);
        // One MiB per slot keeps the cards' windows apart: slot 3 is at 0xE0300000.
        const uint64_t bar = 0xE0000000ull + (uint64_t)slot * 0x100000;
        pci_cfg_write(0x80000000 | (uint32_t)slot << 11 | 0x10, (uint32_t)bar);
        // Memory decoding is turned on only after the BAR holds its address; the writes below
        // would not reach the card without it.
        pci_cfg_write(0x80000000 | (uint32_t)slot << 11 | 0x04, 0x0002);
        std::vector<std::string> raised;
        bool closed = false;
        char line[64];
        snprintf(line, sizeof(line), "writel 0x%llx 0x1", (unsigned long long)(bar + 0x60));
        ytest_exchange(conn_, line, &raised, &closed, [this] { return wait_for_reply(); });
        // Comparing the whole list also rules out a second interrupt line going up.
        EXPECT_EQ(raised, std::vector<std::string>{"IRQ raise 11"});
        std::vector<std::string> lowered;
        // Acknowledging the interrupt drops the line. IRQ 11 is shared by all the rounds, so it
        // has to be low again for the next card to show a raise.
        snprintf(line, sizeof(line), "writel 0x%llx 0x1", (unsigned long long)(bar + 0x64));
        ytest_exchange(conn_, line, &lowered, &closed, [this] { return wait_for_reply(); });
        EXPECT_EQ(lowered, std::vector<std::string>{"IRQ lower 11"});
        // Stops the card from decoding its window before the next one is set up.
        pci_cfg_write(0x80000000 | (uint32_t)slot << 11 | 0x04, 0x0000);
    }
}

// Start-up refusals of the table devices and options, with their messages.
TEST(AcpiTableOptions, RefusalsEndTheEngine)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-device", "vmgenid", "-device", "vmgenid"}, "at most one vmgenid device is permitted"},
        {{"-device", "vmgenid,guid=xyz"}, "Property 'vmgenid.guid' doesn't take value 'xyz'"},
        {{"-acpitable", "sig=ABCD"}, "'-acpitable' requires one of 'data' or 'file'"},
        {{"-acpitable", "file=/nonexistent/table.dat"}, "Could not open '/nonexistent/table.dat'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"-machine", "q35", "-display", "none", "-nodefaults", "-S", "-ymp", "stdio"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = 0;
        std::string err;
        // The quit command ends an engine that starts after all. It would then exit normally and
        // fail the status check instead of hanging the test.
        engine_run_batch(args, "{\"execute\": \"quit\"}\n", &status, &err);
        EXPECT_NE(status, 0);
        // Only part of the output has to match, so text around the message doesn't matter.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace
