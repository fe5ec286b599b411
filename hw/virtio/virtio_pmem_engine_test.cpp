// virtio-pmem-pci through the test protocol on the i440FX board: the
// device-memory placement the guest reads from the configuration, flush
// requests answered from the worker pool, short answers, and realize
// errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;
using virtio_test::Queue;

namespace {

// Boots an engine with a virtio-pmem-pci device, drives its flush queue from the test process, and
// then looks at command lines the device must refuse. machine() gives the common arguments, each
// test appends its devices, and restart() comes before the next case. In the placement test a
// Driver turns register and memory accesses into commands sent through cmd(); bars, features, the
// queue and driver_ok are set up in that order before the first kick.
constexpr int kDevfn = 4 << 3;
constexpr uint64_t kVersion1 = 1ull << 32;

class VirtioPmemEngine : public VirtioEngineFixture {
protected:
    // The slots and a maxmem above the 128 MB of RAM leave room for device memory, where the pmem
    // region is placed.
    std::vector<std::string> machine(const std::string &backend)
    {
        return {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off", "-accel", "ytest", "-vga",
                "none", "-nodefaults", "-m", "128,slots=2,maxmem=1G", "-ymp", "stdio", "-object", backend};
    }
};

TEST_F(VirtioPmemEngine, PlacementAndFlushes)
{
    struct Case {
        const char *backend;
        uint32_t response;  // of a flush
    } cases[] = {
        {"memory-backend-file,id=pm,size=16M,share=on,mem-path=", 0},
        {"memory-backend-ram,id=pm,size=16M", 0},
    };
    for (const Case &c : cases) {
        std::string backend = c.backend;
        // A trailing '=' marks a backend that still needs its file, which goes under the test's
        // own directory.
        if (backend.back() == '=') backend += dir_ + "/pmem.img";
        std::vector<std::string> args = machine(backend);
        // addr=4 has to agree with kDevfn: 4 << 3 is slot 4, function 0.
        args.insert(args.end(), {"-device", "virtio-pmem-pci,memdev=pm,id=p0,addr=4"});
        ASSERT_TRUE(start(args, "{\"execute\": \"ymp_capabilities\"}\n"
                                "{\"execute\": \"query-memory-devices\"}\n"))
            << errors_;
        Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
        d.map_bars();
        ASSERT_EQ(d.init_modern(kVersion1), kVersion1);
        Queue q = d.setup_queue(0);
        d.driver_ok();
        // Device memory starts at 4 GiB on this board.
        EXPECT_EQ(d.rd(8, d.device_cfg(0)), 1ull << 32) << c.backend;
        EXPECT_EQ(d.rd(8, d.device_cfg(8)), 16ull << 20) << c.backend;

        uint64_t req = d.alloc(4), resp = d.alloc(4);
        for (uint32_t room : {4u, 2u}) {
            // Both rounds share this buffer, so it is refilled to show which bytes the device
            // wrote this time.
            d.fill(resp, 4, 0xee);
            d.add_chain(q, {{req, 4, false}, {resp, room, true}});
            d.kick(q);
            auto used = d.wait_used(q, 1);
            ASSERT_EQ(used.size(), 1u);
            EXPECT_EQ(used[0].len, room) << c.backend;
            // With room for 2 bytes only the low half of the little-endian response arrives: 0
            // reads back as 0xeeee0000.
            uint32_t want = room == 4 ? c.response : (c.response | 0xeeee0000u);
            EXPECT_EQ(d.rd(4, resp), want) << c.backend << " room " << room;
        }
        // The reply to the query sent at start must agree with the configuration read above:
        // 4294967296 is 1 << 32, 16777216 is 16 << 20.
        std::string out = stop_engine();
        EXPECT_NE(out.find("\"type\": \"virtio-pmem\", \"data\": {\"memdev\": \"/objects/pm\", \"memaddr\": "
                           "4294967296, \"size\": 16777216, \"id\": \"p0\"}"),
                  std::string::npos)
            << out;
        restart();
    }
}

TEST_F(VirtioPmemEngine, RealizeErrors)
{
    struct Case {
        std::vector<std::string> devices;
        const char *message;
    } cases[] = {
        {{"-device", "virtio-pmem-pci"}, "'memdev' property must be set"},
        {{"-device", "virtio-pmem-pci,memdev=pm", "-device", "virtio-pmem-pci,memdev=pm"},
         "can't use already busy memdev: pm"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = machine("memory-backend-ram,id=pm,size=16M");
        args.insert(args.end(), c.devices.begin(), c.devices.end());
        // The result is not asserted, since realize is meant to fail; in the second case the first
        // device has already taken pm.
        start(args);
        std::string out = wait_engine_exit();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.message << "\n" << out;
        restart();
    }
}

}  // namespace
