// virtio-serial-pci with a virtconsole as a guest driver sees it through the
// test protocol: the multiport handshake on the control queues, console
// output reaching the character device, and the port rules at start-up.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hw/virtio/virtio_engine_fixture.h"
#include "hw/virtio/virtio_test_driver.h"

using virtio_test::Driver;
using virtio_test::Queue;

namespace {

// Plays the guest driver of a virtio-serial-pci device with one console, then checks port settings
// that the engine must reject at start-up. The first test follows the multiport handshake: control
// messages built by ctrl() go out on ctx, and the host's answers land in buffers posted beforehand
// on crx. Console text then goes through tx0 to a file character device, which is read back once
// the engine has stopped. The second test needs no driver and only looks for messages on the
// engine's error stream.
constexpr int kDevfn = 4 << 3;
constexpr uint64_t kVersion1 = 1ull << 32, kMultiport = 1ull << 1, kEmergWrite = 1ull << 2;

class VirtioSerialEngine : public VirtioEngineFixture {
protected:
    // Splits the devices at white space, so no single argument, such as the path of a chardev
    // file, may contain a blank.
    std::vector<std::string> machine(const std::string &devices)
    {
        std::vector<std::string> a = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                      "-accel", "ytest", "-vga", "none", "-nodefaults"};
        std::istringstream in(devices);
        std::string w;
        while (in >> w) a.push_back(w);
        return a;
    }
    // A file that cannot be opened gives an empty string, so a missing console file shows up as a
    // mismatch with the expected text.
    static std::string read_all(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Eight little-endian bytes: a 32-bit port id, then a 16-bit event and a 16-bit value.
    // ctrl(77, 3, 1) gives 4d 00 00 00 03 00 01 00.
    static std::vector<uint8_t> ctrl(uint32_t id, uint16_t event, uint16_t value)
    {
        return {(uint8_t)id, (uint8_t)(id >> 8), (uint8_t)(id >> 16), (uint8_t)(id >> 24),
                (uint8_t)event, (uint8_t)(event >> 8), (uint8_t)value, (uint8_t)(value >> 8)};
    }
};

TEST_F(VirtioSerialEngine, ConsoleHandshakeAndOutput)
{
    std::string out = dir_ + "/console.txt";
    ASSERT_TRUE(start(machine("-chardev file,id=c0,path=" + out +
                              " -device virtio-serial-pci,addr=4 -device virtconsole,chardev=c0")))
        << errors_;
    Driver d([this](const std::string &s) { return cmd(s); }, kDevfn);
    d.map_bars();
    // Without kMultiport there would be no control queues, and the handshake below depends on
    // them.
    EXPECT_EQ(d.init_modern(kVersion1 | kMultiport | kEmergWrite), kVersion1 | kMultiport | kEmergWrite);
    EXPECT_EQ(d.rd(4, d.device_cfg(4)), 31u);  // max_nr_ports
    // Port 0 has queues 0 and 1; the control pair follows at 2 and 3. Receive and transmit are
    // named from the guest's side.
    Queue rx0 = d.setup_queue(0), tx0 = d.setup_queue(1), crx = d.setup_queue(2), ctx = d.setup_queue(3);
    (void)rx0;
    d.driver_ok();
    // Buffers for the host's control messages.
    std::vector<uint64_t> cbufs;
    // Posted before the first control message goes out, so the host has somewhere to put its
    // answers. Three of the four get used: one for PORT_ADD and two after PORT_READY.
    for (int i = 0; i < 4; i++) {
        cbufs.push_back(d.alloc(64));
        d.add_chain(crx, {{cbufs.back(), 64, true}});
    }
    d.kick(crx);
    // DEVICE_READY: the host announces port 0.
    uint64_t m = d.alloc(8);
    d.write_bytes(m, ctrl(0, 0, 1));
    d.add_chain(ctx, {{m, 8, false}});
    d.kick(ctx);
    auto used = d.wait_used(crx, 1);
    ASSERT_GE(used.size(), 1u);
    EXPECT_EQ(d.read_bytes(cbufs[0], 8), ctrl(0, 1, 1));  // PORT_ADD
    // PORT_READY for port 0: CONSOLE_PORT, then PORT_OPEN (the console is open).
    uint64_t m2 = d.alloc(8);
    d.write_bytes(m2, ctrl(0, 3, 1));
    d.add_chain(ctx, {{m2, 8, false}});
    d.kick(ctx);
    // The wait counts new completions only: PORT_ADD was taken by the earlier one, and these two
    // fill cbufs[1] and cbufs[2] in the order the buffers were posted.
    used = d.wait_used(crx, 2);
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(d.read_bytes(cbufs[1], 8), ctrl(0, 4, 1));
    EXPECT_EQ(d.read_bytes(cbufs[2], 8), ctrl(0, 6, 1));
    // PORT_OPEN from the guest, then console output.
    uint64_t m3 = d.alloc(8);
    d.write_bytes(m3, ctrl(0, 6, 1));
    d.add_chain(ctx, {{m3, 8, false}});
    d.kick(ctx);
    uint64_t text = d.alloc(16);
    std::string hello = "hello console\n";
    d.write_bytes(text, std::vector<uint8_t>(hello.begin(), hello.end()));
    d.add_chain(tx0, {{text, (uint32_t)hello.size(), false}});
    d.kick(tx0);
    EXPECT_EQ(d.wait_used(tx0, 1).size(), 1u);
    // An unknown port id is reported and ignored.
    uint64_t m4 = d.alloc(8);
    // With 31 ports the ids end at 30, so 77 cannot belong to one.
    d.write_bytes(m4, ctrl(77, 3, 1));
    d.add_chain(ctx, {{m4, 8, false}});
    d.kick(ctx);
    EXPECT_EQ(d.status() & virtio_test::kNeedsReset, 0);
    // The engine is stopped before the console file is read, so nothing is still being written to
    // it.
    std::string log = stop_engine();
    EXPECT_EQ(read_all(out), hello);
    EXPECT_NE(log.find("virtio-serial-bus: Unexpected port id 77 for device"), std::string::npos) << log;
}

struct PortRuleCase {
    const char *devices;
    const char *message;
};

TEST_F(VirtioSerialEngine, PortRulesAtStart)
{
    // The third case shows how the limit is counted: max_ports=2 allows ids 0 and 1, so nr=2 is
    // the first one out of range and the message names 1.
    static const PortRuleCase cases[] = {
        {"-device virtio-serial-pci,id=vs -device virtserialport,nr=0",
         "Port number 0 on virtio-serial devices reserved for virtconsole devices for backward "
         "compatibility."},
        {"-device virtio-serial-pci,id=vs -device virtconsole,name=a -device virtconsole,name=a",
         "virtio-serial-bus: A port already exists by name a"},
        {"-device virtio-serial-pci,id=vs,max_ports=2 -device virtserialport,nr=2",
         "virtio-serial-bus: Out-of-range port id specified, max. allowed: 1"},
        {"-device virtio-serial-pci,max_ports=0", "Maximum number of serial ports not specified"},
    };
    for (const PortRuleCase &c : cases) {
        SCOPED_TRACE(c.devices);
        // The result is ignored because these command lines are meant to fail.
        start(machine(c.devices));
        char buf[4096];
        // Reading goes on until end of file, which comes when the engine's end of the stream
        // closes, so a message arriving in pieces is put together before the search.
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0) errors_.append(buf, n);
        EXPECT_NE(errors_.find(c.message), std::string::npos) << errors_;
        restart();
    }
}

}  // namespace
