// virtio-balloon-pci as a guest driver sees it, through the test protocol
// on the i440FX board, with the balloon commands given on the machine
// protocol at start: the target reaches the configuration, the guest's
// count raises BALLOON_CHANGE, inflated pages are given back to the host
// (they read as zeroes afterwards), statistics are kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;
using virtio_test::Queue;

namespace {

constexpr int kDevfn = 4 << 3;
constexpr uint64_t kVersion1 = 1ull << 32, kStatsVq = 1ull << 1;

class VirtioBalloonEngine : public VirtioEngineFixture {
protected:
    // 128 MiB of RAM; the target REQUEST gives leaves the guest 96 MiB.
    bool boot(const std::string &request = "{\"execute\": \"balloon\", \"arguments\": {\"value\": 100663296}}")
    {
        return start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                      "-accel", "ytest", "-vga", "none", "-nodefaults", "-m", "128", "-ymp",
                      "stdio", "-device", "virtio-balloon-pci,addr=4"},
                     "{\"execute\": \"ymp_capabilities\"}\n" + request + "\n");
    }
};

// The human monitor's "balloon 96" asks for the same target, in MiB.
TEST_F(VirtioBalloonEngine, HumanMonitorBalloonSetsTheTargetInMiB)
{
    ASSERT_TRUE(boot(R"({"execute": "human-monitor-command", "arguments": {"command-line": "balloon 96"}})"))
        << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    d.map_bars();
    EXPECT_EQ(d.init_modern(kVersion1), kVersion1);
    d.driver_ok();
    uint32_t num_pages = 0;
    for (long i = 0; i < 5000000 && num_pages != 8192; i++) num_pages = (uint32_t)d.rd(4, d.device_cfg(0));
    EXPECT_EQ(num_pages, 8192u);
}

TEST_F(VirtioBalloonEngine, TargetCountInflateAndStatistics)
{
    ASSERT_TRUE(boot()) << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    d.map_bars();
    EXPECT_EQ(d.init_modern(kVersion1 | kStatsVq), kVersion1 | kStatsVq);
    Queue inflate = d.setup_queue(0);
    Queue deflate = d.setup_queue(1);
    Queue stats = d.setup_queue(2);
    d.driver_ok();
    // The target set before the driver came: 32 MiB in 4 KiB pages.
    uint32_t num_pages = 0;
    for (long i = 0; i < 5000000 && num_pages != 8192; i++) num_pages = (uint32_t)d.rd(4, d.device_cfg(0));
    EXPECT_EQ(num_pages, 8192u);

    // A guest page with data, given to the balloon, comes back as zeroes;
    // a frame beyond RAM in the same request is skipped.
    uint64_t page = d.alloc(8192, 4096);
    d.fill(page, 8192, 0x5a);
    uint64_t pfns = d.alloc(8);
    d.wr(4, pfns, (uint32_t)(page >> 12));
    d.wr(4, pfns + 4, 0x00ffffff);
    d.add_chain(inflate, {{pfns, 8, false}});
    d.kick(inflate);
    ASSERT_EQ(d.wait_used(inflate, 1).size(), 1u);
    EXPECT_EQ(d.read_bytes(page, 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(d.read_bytes(page + 4096, 16), std::vector<uint8_t>(16, 0x5a));
    d.add_chain(deflate, {{pfns, 4, false}});
    d.kick(deflate);
    ASSERT_EQ(d.wait_used(deflate, 1).size(), 1u);

    // The guest says it holds 8192 pages.
    d.wr(4, d.device_cfg(4), 8192);

    // Statistics: two records, tag 20 skipped, a short tail ignored.
    uint64_t st = d.alloc(32);
    std::vector<uint8_t> recs(25, 0);
    recs[0] = 4;  // stat-free-memory
    recs[2] = 0x34;
    recs[10] = 20;
    d.write_bytes(st, recs);
    d.add_chain(stats, {{st, 25, false}});
    d.kick(stats);
    EXPECT_EQ(d.status() & virtio_test::kNeedsReset, 0);

    std::string out = stop_engine();
    EXPECT_NE(out.find("\"BALLOON_CHANGE\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"actual\": 100663296"), std::string::npos) << out;
}

}  // namespace
