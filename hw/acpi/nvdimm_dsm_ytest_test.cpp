// The NVDIMM _DSM buffer protocol under the test protocol: requests placed
// in guest RAM, the buffer's address written to the notify port, answers
// read back from the same place. Two NVDIMMs: a writable one in slot 0 and
// an unarmed one on a read-only file in slot 1; slot 2 stays empty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

// Drives the _DSM interface from outside the guest: a call puts a little-endian request into guest
// RAM, writes the buffer's address to the port, then reads back as many bytes as the answer's
// first word announces. boot() has to run first, since it creates the backing file and starts the
// machine that cmd() talks to. The tests check status codes and function bitmaps, label transfers
// at the edges of the area, and FIT reads from several offsets.
enum : uint32_t {
    DSM_PORT = 0x0A18,
    BUF = 0x100000,
    LABEL_SIZE = 0x20000,
    FIT_ONE = 56 + 48 + 80,  // the structures of one NVDIMM
    ROOT = 0x10000,
};

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// A read past the end gives 0xDEADDEAD, so a short or empty answer fails the comparison instead of
// overrunning the vector.
uint32_t get32(const Bytes &b, size_t at)
{
    return b.size() < at + 4 ? 0xDEADDEAD
                             : (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 |
                                   (uint32_t)b[at + 3] << 24;
}

class NvdimmDsmYtest : public YtestEngineFixture {
protected:
    // The file gets its full 64 MiB through a writable descriptor before the machine is given its
    // path with readonly=on. Two of the three memory slots are filled, which leaves handle 3 (slot
    // 2) for the empty-slot cases.
    void boot()
    {
        const std::string ro = dir_ + "/ro.img";
        int fd = open(ro.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
        close(fd);
        ASSERT_TRUE(start({"-machine", "q35,nvdimm=on", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m",
                           "256M,slots=3,maxmem=2G", "-object", "memory-backend-ram,id=m1,size=64M", "-device",
                           "nvdimm,id=nv1,memdev=m1,slot=0,label-size=128K", "-object",
                           "memory-backend-file,id=m2,size=64M,readonly=on,mem-path=" + ro, "-device",
                           "nvdimm,id=nv2,memdev=m2,slot=1,label-size=128K,unarmed=on", "-ymp", "stdio"},
                          "{\"execute\": \"ymp_capabilities\"}\n"))
            << errors_;
    }

    Bytes read(uint32_t addr, uint32_t len)
    {
        std::string r = cmd("read " + std::to_string(addr) + " " + std::to_string(len));
        Bytes out;
        if (r.rfind("OK 0x", 0) != 0) {
            ADD_FAILURE() << r;
            return out;
        }
        for (size_t i = 5; i + 1 < r.size(); i += 2) out.push_back((uint8_t)std::stoul(r.substr(i, 2), nullptr, 16));
        return out;
    }

    // One call; returns the answer (length field included).
    Bytes dsm(uint32_t handle, uint32_t revision, uint32_t function, const Bytes &args = {})
    {
        Bytes req;
        put32(req, handle);
        put32(req, revision);
        put32(req, function);
        req.insert(req.end(), args.begin(), args.end());
        std::string hex = "0x";
        char two[3];
        for (uint8_t c : req) {
            snprintf(two, sizeof(two), "%02x", c);
            hex += two;
        }
        // The request must be in place before the port write, because that write runs the call and
        // the answer replaces the request.
        EXPECT_EQ(cmd("write " + std::to_string(BUF) + " " + std::to_string(req.size()) + " " + hex), "OK");
        EXPECT_EQ(cmd("outl " + std::to_string(DSM_PORT) + " " + std::to_string(BUF)), "OK");
        // The length counts itself, so 8 (length and status) is the smallest answer. Outside the
        // bounds an empty vector is returned, which get32 turns into a mismatch.
        const uint32_t len = get32(read(BUF, 4), 0);
        EXPECT_GE(len, 8u);
        EXPECT_LE(len, 4096u);
        return len >= 8 && len <= 4096 ? read(BUF, len) : Bytes{};
    }

    static Bytes args(std::initializer_list<uint32_t> words, const Bytes &tail = {})
    {
        Bytes b;
        for (uint32_t w : words) put32(b, w);
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    }
};

TEST_F(NvdimmDsmYtest, StatusAnswers)
{
    boot();
    // Device handles are slot + 1. In the bitmaps, 0x71 has bits 0, 4, 5 and 6 set, for the label
    // functions, and 0x3 has bits 0 and 1, for the FIT read. Label arguments are offset, then
    // length: 4077 is one above the transfer limit, 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits,
    // and LABEL_SIZE - 4 with length 8 ends four bytes past the area.
    struct Case {
        const char *what;
        uint32_t handle, revision, function;
        Bytes args;
        uint32_t status;  // or the bitmap of function 0
    } cases[] = {
        {"revision 2", 1, 2, 0, {}, 1},
        {"root device functions", 0, 1, 0, {}, 0},
        {"root device other function", 0, 1, 1, {}, 1},
        {"FIT root functions", ROOT, 1, 0, {}, 0x3},
        {"FIT root other function", ROOT, 1, 2, {}, 1},
        {"device with labels", 1, 1, 0, {}, 0x71},
        {"empty slot functions", 3, 1, 0, {}, 0},
        {"empty slot label size", 3, 1, 4, {}, 2},
        {"unknown handle", 0x1234, 1, 5, args({0, 4}), 2},
        {"unsupported function", 1, 1, 7, {}, 1},
        {"function 1 of a device", 1, 1, 1, {}, 1},
        {"read beyond max transfer", 1, 1, 5, args({0, 4077}), 3},
        {"read wrapping around", 1, 1, 5, args({0xFFFFFFF0, 0x20}), 3},
        {"read past the label area", 1, 1, 5, args({LABEL_SIZE - 4, 8}), 3},
        {"write past the label area", 1, 1, 6, args({LABEL_SIZE, 1}, {0}), 3},
        {"write to a read-only NVDIMM", 2, 1, 6, args({0, 4}, {1, 2, 3, 4}), 1},
        {"write beyond max transfer", 1, 1, 6, args({0, 4077}), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes a = dsm(c.handle, c.revision, c.function, c.args);
        EXPECT_EQ(get32(a, 0), 8u);
        EXPECT_EQ(get32(a, 4), c.status);
    }
    // The port reads as 0; a buffer outside RAM is written nowhere.
    std::string r = cmd("inl " + std::to_string(DSM_PORT));
    ASSERT_EQ(r.rfind("OK ", 0), 0u) << r;
    EXPECT_EQ(strtoul(r.c_str() + 3, nullptr, 0), 0u);
    EXPECT_EQ(cmd("outl " + std::to_string(DSM_PORT) + " 4294963200"), "OK");
}

TEST_F(NvdimmDsmYtest, LabelArea)
{
    boot();
    Bytes info = dsm(1, 1, 4);
    EXPECT_EQ(get32(info, 0), 16u);
    EXPECT_EQ(get32(info, 4), 0u);
    EXPECT_EQ(get32(info, 8), (uint32_t)LABEL_SIZE);
    EXPECT_EQ(get32(info, 12), 4076u);

    const Bytes pattern = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    // Offset plus length is exactly LABEL_SIZE, so this checks that the last five bytes of the
    // area are still accepted.
    Bytes w = dsm(1, 1, 6, args({LABEL_SIZE - 5, 5}, pattern));
    EXPECT_EQ(get32(w, 0), 8u);
    EXPECT_EQ(get32(w, 4), 0u);
    Bytes r = dsm(1, 1, 5, args({LABEL_SIZE - 5, 5}));
    ASSERT_EQ(r.size(), 13u);
    EXPECT_EQ(get32(r, 4), 0u);
    EXPECT_EQ(Bytes(r.begin() + 8, r.end()), pattern);
    // The largest transfer fills the buffer.
    r = dsm(1, 1, 5, args({0, 4076}));
    EXPECT_EQ(get32(r, 0), 4084u);
    // The read-only NVDIMM's labels still read.
    r = dsm(2, 1, 5, args({0, 16}));
    EXPECT_EQ(get32(r, 0), 24u);
    EXPECT_EQ(get32(r, 4), 0u);
}

TEST_F(NvdimmDsmYtest, FitReads)
{
    boot();
    // Plugged at start-up: a read that does not start at 0 is told to restart.
    Bytes a = dsm(ROOT, 1, 1, args({8}));
    EXPECT_EQ(get32(a, 0), 8u);
    EXPECT_EQ(get32(a, 4), 0x100u);
    // This has to follow the refused read: once the FIT was read from 0, offset 8 succeeds, as the
    // cases below show. Two NVDIMMs take 2 * 184 = 368 bytes, so one answer holds them all.
    a = dsm(ROOT, 1, 1, args({0}));
    ASSERT_EQ(get32(a, 0), 8u + 2 * FIT_ONE);
    EXPECT_EQ(get32(a, 4), 0u);
    // Per NVDIMM a persistent-memory range, then its map: handle slot + 1,
    // "not armed" only for the unarmed one in slot 1.
    for (uint32_t at : {8u, 8u + FIT_ONE}) {
        EXPECT_EQ(get32(a, at), 56u << 16);
        // The map follows the 56-byte range structure, with its handle at offset 4 and its flags
        // at 44. Either order of the two NVDIMMs passes.
        const uint32_t handle = get32(a, at + 56 + 4);
        EXPECT_TRUE(handle == 1 || handle == 2) << handle;
        EXPECT_EQ(a[at + 56 + 44], handle == 2 ? 0x8 : 0);
    }
    // From offset 8 the answer is 360 bytes of FIT plus 8, so 368. A read exactly at the end
    // succeeds without data; one byte further is invalid.
    struct Case {
        uint32_t offset, len, status;
    } cases[] = {
        {8, 8 + 2 * FIT_ONE - 8, 0},
        {2 * FIT_ONE, 8, 0},
        {2 * FIT_ONE + 1, 8, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        a = dsm(ROOT, 1, 1, args({c.offset}));
        EXPECT_EQ(get32(a, 0), c.len);
        EXPECT_EQ(get32(a, 4), c.status);
    }
}

} // namespace
