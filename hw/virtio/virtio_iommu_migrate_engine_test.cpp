// The virtio IOMMU's saved domains: a driver attaches the rng behind the
// IOMMU and maps a window, the engine saves to a file, a fresh engine
// loads it, and the rng's DMA still goes through the mapping, which a new
// overlapping map still finds.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"
#include "system/engine_test_util.h"

using virtio_test::Driver;
using virtio_test::Queue;

namespace {

// Attaches an rng to an IOMMU domain, saves the engine to a file and goes on using the same
// mappings in a second engine. The driver and queue objects live through the switch: guest memory
// and device state come back from the file, so their ring positions still match and nothing is set
// up again. Device accesses go through the fixture's test protocol, the save commands through a
// separate monitor socket. The save must be complete before the first engine is stopped.
constexpr int kIommuDevfn = 4 << 3, kRngDevfn = 5 << 3;
constexpr uint64_t kVersion1 = 1ull << 32;

void put32(std::vector<uint8_t> &v, size_t off, uint32_t x)
{
    for (int i = 0; i < 4; i++) v[off + i] = (uint8_t)(x >> (8 * i));
}
void put64(std::vector<uint8_t> &v, size_t off, uint64_t x)
{
    for (int i = 0; i < 8; i++) v[off + i] = (uint8_t)(x >> (8 * i));
}

class VirtioIommuMigrate : public VirtioEngineFixture {
protected:
    // Both engines use this list, since the saved state only loads into a machine with the same
    // devices.
    std::vector<std::string> board()
    {
        return {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-accel", "ytest", "-vga",
                "none", "-nodefaults", "-m", "128", "-device", "virtio-iommu-pci,addr=4", "-device",
                "virtio-rng-pci,addr=5,disable-legacy=on,iommu_platform=on"};
    }
    // One request on the IOMMU's request queue; its status.
    uint8_t request(Driver &d, Queue &q, const std::vector<uint8_t> &r)
    {
        uint64_t in = d.alloc(r.size(), 16), out = d.alloc(4, 4);
        d.write_bytes(in, r);
        d.add_chain(q, {{in, (uint32_t)r.size(), false}, {out, 4, true}});
        d.kick(q);
        // 0xff stands for no answer and differs from both statuses the test expects, 0 and 4.
        if (d.wait_used(q, 1).size() != 1) return 0xff;
        return (uint8_t)d.rd(1, out);
    }
    // Always for domain 1, the one the test attaches, with read and write allowed; the end is
    // inclusive.
    std::vector<uint8_t> map(uint64_t start, uint64_t end, uint64_t phys)
    {
        std::vector<uint8_t> r(36, 0);
        r[0] = 3;
        put32(r, 4, 1);
        put64(r, 8, start);
        put64(r, 16, end);
        put64(r, 24, phys);
        put32(r, 32, 3);
        return r;
    }
    // A machine-protocol client on the socket the engine serves.
    int ymp_connect(const std::string &path)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The structure starts zeroed and the last byte is never copied to, so the path stays
        // terminated; one that is too long is cut.
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Sends a command and reads until NEEDLE appears in the output.
    std::string ymp(int fd, const std::string &line, const std::string &needle)
    {
        std::string l = line + "\n";
        EXPECT_EQ(write(fd, l.data(), l.size()), (ssize_t)l.size());
        std::string got;
        char buf[4096];
        // A stream read may return part of a reply or several messages at once, so the text is
        // gathered until the needle shows up. End of file or an error ends the loop, and the
        // caller gets what there is.
        while (got.find(needle) == std::string::npos) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, n);
        }
        return got;
    }
};

TEST_F(VirtioIommuMigrate, DomainsAndMappingsSurviveSaveAndLoad)
{
    // If the engine dies, a write to its socket then fails with an error instead of killing the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    // The state outlives the first engine's directory.
    EngineTestDir keep("virtio-iommu-mig");
    const std::string sock = dir_ + "/ymp.sock", file = keep.path + "/state.mig";
    std::vector<std::string> src = board();
    // wait=off lets the engine start before a client has connected to the socket.
    src.insert(src.end(), {"-chardev", "socket,id=m,path=" + sock + ",server=on,wait=off", "-mon",
                           "chardev=m,mode=control"});
    ASSERT_TRUE(start(src)) << errors_;
    Driver io([this](const std::string &s) { return cmd(s); }, kIommuDevfn);
    io.map_bars(0xc000, 0xfebf0000, 0xfe000000);
    io.init_modern(kVersion1);
    Queue req = io.setup_queue(0);
    io.setup_queue(1);
    io.driver_ok();
    Driver rng([this](const std::string &s) { return cmd(s); }, kRngDevfn);
    rng.alloc(16 << 20);
    rng.map_bars(0xc100, 0xfebf4000, 0xfe100000);
    rng.init_modern(kVersion1 | 1ull << 33);
    Queue q = rng.setup_queue(0);
    rng.driver_ok();
    uint64_t target = rng.alloc(4096, 4096);
    rng.fill(target, 4096, 0);

    std::vector<uint8_t> attach(20, 0);
    attach[0] = 1;
    put32(attach, 4, 1);
    put32(attach, 8, 0x28);
    ASSERT_EQ(request(io, req, attach), 0);
    // The rng's rings are reached through this mapping too, so after loading it must be back
    // before any buffer can complete.
    ASSERT_EQ(request(io, req, map(0, (128ull << 20) - 1, 0)), 0);
    ASSERT_EQ(request(io, req, map(0x40000000, 0x40000fff, target)), 0);

    int fd = ymp_connect(sock);
    ASSERT_GE(fd, 0);
    ymp(fd, "{\"execute\": \"ymp_capabilities\"}", "\"return\"");
    std::string r = ymp(fd, "{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"file:" + file + "\"}}",
                        "\"return\"");
    std::string status;
    // The reply to migrate does not mean the file is written, so the state is polled until it is
    // final. The limit keeps a stuck save from looping for good.
    for (int i = 0; i < 100000; i++) {
        status = ymp(fd, "{\"execute\": \"query-migrate\"}", "\"return\"");
        if (status.find("\"completed\"") != std::string::npos || status.find("\"failed\"") != std::string::npos) {
            break;
        }
    }
    close(fd);
    ASSERT_NE(status.find("\"completed\""), std::string::npos) << r << status;
    stop_engine();
    restart();

    std::vector<std::string> dst = board();
    dst.insert(dst.end(), {"-incoming", "file:" + file});
    ASSERT_TRUE(start(dst)) << errors_;
    // The device runs once the state is in: the rng's status says so.
    if (cmd("readb 0x0").rfind("OK", 0) != 0) FAIL() << wait_engine_exit();
    // The driver is not initialized again: a reset would throw away the queue state this test
    // wants to see restored.
    ASSERT_TRUE(rng.wait_status(virtio_test::kDriverOk));
    // 0x40000800 to 0x40000fff is the upper half of the saved window. Had the mapping been lost,
    // the request would succeed with 0.
    EXPECT_EQ(request(io, req, map(0x40000800, 0x40000fff, 0)), 4);  // overlaps the saved window
    // 0x20 into the window is target + 32. The 32 bytes below keep the zeros written before the
    // save.
    rng.add_chain(q, {{0x40000020, 32, true}});
    rng.kick(q);
    ASSERT_EQ(rng.wait_used(q, 1).size(), 1u);
    EXPECT_EQ(rng.read_bytes(target, 32), std::vector<uint8_t>(32, 0));
    EXPECT_NE(rng.read_bytes(target + 32, 32), std::vector<uint8_t>(32, 0));
}

}  // namespace
