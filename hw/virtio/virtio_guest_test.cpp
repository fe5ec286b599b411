// One boot of the test guest per PC board with a modern and, on i440FX, a
// legacy or, on Q35, a packed virtio-blk-pci, virtio-serial, virtio-rng and virtio input: the
// guest writes, reads back and discards on each disk, which the host then
// finds in the images, and sees a resize; its console and named port
// lines reach their chardevs; /dev/hwrng gives bytes; the keyboard and
// tablet are listed and a tablet report reaches its event device; the
// balloon takes half the RAM, reports it and the guest's statistics, and
// gives it back.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/guest-kit/guest_kit.h"

namespace {

constexpr size_t kImageSize = 8 << 20;
constexpr size_t kResized = 16 << 20;
constexpr uint64_t kRam = 256 << 20;

// The number after "NAME": in a line of JSON, -1 when there is none.
long long json_number(const std::string &line, const std::string &name)
{
    size_t at = line.find("\"" + name + "\": ");
    return at == std::string::npos ? -1 : strtoll(line.c_str() + at + name.size() + 4, nullptr, 10);
}

std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The initrd the kernel logged lies wholly inside one "System RAM" range
// of the firmware's memory map, clear of what the firmware reserved for
// itself at the top of low RAM.
void expect_initrd_in_ram(const GuestFacts &f)
{
    std::string range = f.fact("ramdisk");
    size_t dash = range.find('-');
    ASSERT_NE(dash, std::string::npos) << f.tail();
    uint64_t start = strtoull(range.c_str(), nullptr, 16);
    uint64_t end = strtoull(range.c_str() + dash + 1, nullptr, 16);
    std::istringstream map(f.section_text("memmap"));
    std::string line;
    bool inside = false;
    while (std::getline(map, line)) {
        std::istringstream l(line);
        std::string from, to, type;
        l >> from >> to;
        std::getline(l, type);
        uint64_t a = strtoull(from.c_str(), nullptr, 16), b = strtoull(to.c_str(), nullptr, 16);
        if (type == " System RAM" && a <= start && end <= b) inside = true;
        if (type != " System RAM") {
            EXPECT_TRUE(end < a || b < start) << "the initrd " << range << " overlaps " << line;
        }
    }
    EXPECT_TRUE(inside) << range << " in\n" << f.section_text("memmap");
}

// The device set of a boot: three disks (modern, legacy on i440FX or
// packed on Q35, and a second modern one: SeaBIOS drives all three and
// keeps their rings with its tables at the top of RAM, which the initrd
// must stay clear of), a virtconsole and a named virtserialport, entropy,
// a keyboard, a tablet and a balloon. The checks "virtio", "balloon" and
// "virtio-input" drive them, "initrd" says where the initrd arrived and
// whether it unpacked whole; the host resizes the modern disk, queries the
// packed one, inflates and deflates the balloon and moves the tablet when
// the guest asks for it.
void boot_virtio_guest(const std::string &board)
{
    std::string machine = guest_kit_engine_machine(board);
    if (machine.empty()) GTEST_SKIP() << "no " << board << " board in this build";
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("virtio-guest");
    std::string dir = tmp.path;
    const bool q35 = board == "pc-q35";
    const char *names[] = {"modern", q35 ? "packed" : "legacy", "spare"};
    const char *extra[] = {"", q35 ? ",packed=on" : ",disable-modern=on", ""};
    std::vector<std::string> args = {"-m", std::to_string(kRam >> 20)};
    for (int i = 0; i < 3; i++) {
        std::string img = dir + "/" + names[i] + ".raw";
        int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, kImageSize), 0);
        // Data where the guest will discard, so the hole is its doing.
        std::string fillb(1 << 20, 'X');
        ASSERT_EQ(pwrite(fd, fillb.data(), fillb.size(), 2 << 20), (ssize_t)fillb.size());
        close(fd);
        args.push_back("-drive");
        args.push_back("file=" + img + ",if=none,id=d" + std::to_string(i) + ",format=raw,discard=unmap");
        args.push_back("-device");
        args.push_back("virtio-blk-pci,drive=d" + std::to_string(i) + ",serial=" + names[i] + ",id=" + names[i] +
                       ",addr=" + std::to_string(4 + i) + extra[i]);
    }
    std::string console = dir + "/hvc0.txt", port = dir + "/port.txt";
    std::vector<std::string> more = {
        "-chardev", "file,id=con,path=" + console,
        "-chardev", "file,id=vsp,path=" + port,
        "-device", "virtio-serial-pci,addr=8",
        "-device", "virtconsole,chardev=con",
        "-device", "virtserialport,chardev=vsp,name=org.orvik.port0,id=port0",
        "-device", "virtio-rng-pci,addr=9",
        "-device", "virtio-keyboard-pci,addr=10",
        "-device", "virtio-tablet-pci,addr=11",
        // A vector per queue: the check counts the stats queue's interrupts.
        "-device", "virtio-balloon-pci,id=balloon0,addr=12,vectors=4"};
    args.insert(args.end(), more.begin(), more.end());
    GuestKitBoot boot = {machine, args, "orvik.check=initrd,virtio,balloon,virtio-input", "ORVIK-KIT-DONE"};
    boot.requests_after = {
        {"ORVIK-VIRTIO-RESIZE",
         R"({"execute": "block_resize", "arguments": {"device": "d0", "size": )" + std::to_string(kResized) + "}}"},
        {"ORVIK-VIRTIO-RESIZE",
         std::string(R"({"execute": "x-query-virtio-status", "arguments": {"path": "/machine/peripheral/)") +
             names[1] + R"(/virtio-backend"}})"},
        {"ORVIK-BALLOON-READY",
         R"({"execute": "yom-set", "arguments": {"path": "/machine/peripheral/balloon0", )"
         R"("property": "guest-stats-polling-interval", "value": 1}})"},
        {"ORVIK-BALLOON-READY",
         R"({"execute": "balloon", "arguments": {"value": )" + std::to_string(kRam / 2) + "}}"},
        {"ORVIK-BALLOON-STATS", R"({"execute": "query-balloon"})"},
        {"ORVIK-BALLOON-STATS",
         R"({"execute": "yom-get", "arguments": {"path": "/machine/peripheral/balloon0", )"
         R"("property": "guest-stats"}})"},
        {"ORVIK-BALLOON-STATS", R"({"execute": "balloon", "arguments": {"value": )" + std::to_string(kRam) + "}}"},
        {"ORVIK-VIRTIO-INPUT-READY",
         R"({"execute": "input-send-event", "arguments": {"events": [)"
         R"({"type": "abs", "data": {"axis": "x", "value": 100}},)"
         R"({"type": "abs", "data": {"axis": "y", "value": 200}}]}})"},
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("initramfs"), "ok") << f.tail();
    expect_initrd_in_ram(f);
    for (const char *d : {"vda", "vdb", "vdc"}) {
        std::string dev = d;
        SCOPED_TRACE(dev);
        std::string serial = f.fact(dev + "-serial");
        EXPECT_FALSE(serial.empty()) << f.tail();
        EXPECT_EQ(f.fact(dev + "-size"), std::to_string(kImageSize / 512));
        EXPECT_EQ(f.fact(dev + "-readback"), "ok") << f.tail();
        EXPECT_EQ(f.fact(dev + "-discard"), "ok") << f.tail();
        // The host finds the pattern at 1 MiB and a hole where the guest discarded.
        std::string img = dir + "/" + serial + ".raw";
        std::string data = read_all(img);
        ASSERT_EQ(data.size(), serial == "modern" ? kResized : kImageSize);
        std::string want = "ORVIK-DATA-" + serial + "\n";
        EXPECT_EQ(data.substr(1 << 20, want.size()), want);
        EXPECT_EQ(data.substr(2 << 20, 1 << 20), std::string(1 << 20, '\0'));
        int fd = open(img.c_str(), O_RDONLY);
        off_t hole = lseek(fd, 2 << 20, SEEK_HOLE);
        close(fd);
        EXPECT_EQ(hole, (off_t)(2 << 20)) << "the discarded range is still allocated";
    }
    // block_resize reached the guest's view of the modern disk.
    EXPECT_EQ(f.fact("modern-resized"), std::to_string(kResized / 512)) << f.tail();
    bool packed = false, vserport = false;
    for (const std::string &l : f.engine_output) {
        if (l.find("\"guest-features\"") != std::string::npos &&
            l.find("VIRTIO_F_RING_PACKED: Device supports packed VQ layout") != std::string::npos) {
            packed = true;
        }
        if (l.find("\"VSERPORT_CHANGE\"") != std::string::npos && l.find("\"port0\"") != std::string::npos &&
            l.find("\"open\": true") != std::string::npos) {
            vserport = true;
        }
    }
    EXPECT_EQ(packed, q35) << f.tail();
    EXPECT_TRUE(vserport) << f.tail();
    EXPECT_EQ(f.fact("hvc0"), "written");
    EXPECT_NE(read_all(console).find("ORVIK-HVC0-HELLO"), std::string::npos);
    EXPECT_EQ(f.fact("vport-name"), "org.orvik.port0") << f.tail();
    EXPECT_NE(read_all(port).find("ORVIK-PORT-HELLO"), std::string::npos);
    EXPECT_EQ(f.fact("hwrng-current"), "virtio_rng.0");
    EXPECT_EQ(f.fact("hwrng-bytes"), "16");
    // The input devices and a tablet report ending in EV_SYN.
    std::string devices = f.section_text("virtio-input-devices");
    size_t kbd = devices.find("N: Name=\"YAVO Virtio Keyboard\"");
    ASSERT_NE(kbd, std::string::npos) << devices;
    size_t ids = devices.rfind("I: ", kbd);
    ASSERT_NE(ids, std::string::npos) << devices;
    EXPECT_EQ(devices.substr(ids, 37), "I: Bus=0006 Vendor=0627 Product=0001 ") << devices;
    EXPECT_NE(devices.find("N: Name=\"YAVO Virtio Tablet\""), std::string::npos) << devices;
    // The balloon: half the RAM taken and given back as the guest saw it,
    // the event of the size reached (the events are spaced a second apart;
    // the guest waits longer than that for its statistics), the size in
    // query-balloon and the guest's figures taken after the inflation.
    long long before = atoll(f.fact("balloon-memtotal-before").c_str());
    long long after = atoll(f.fact("balloon-memtotal-after").c_str());
    EXPECT_EQ(after, before - (long long)(kRam / 2 / 1024)) << f.tail();
    EXPECT_EQ(f.fact("balloon-memtotal-restored"), f.fact("balloon-memtotal-before")) << f.tail();
    bool shrunk_event = false;
    long long reached = -1, total = -1, free = -1, updated = -1;
    for (const std::string &l : f.engine_output) {
        if (l.find("\"event\": \"BALLOON_CHANGE\"") != std::string::npos) {
            shrunk_event |= json_number(l, "actual") == (long long)(kRam / 2);
        } else if (l.find("\"return\"") != std::string::npos && l.find("\"stats\"") != std::string::npos) {
            total = json_number(l, "stat-total-memory");
            free = json_number(l, "stat-free-memory");
            updated = json_number(l, "last-update");
        } else if (l.find("\"return\"") != std::string::npos && reached < 0) {
            reached = json_number(l, "actual");
        }
    }
    EXPECT_TRUE(shrunk_event) << f.tail();
    EXPECT_EQ(reached, (long long)(kRam / 2)) << f.tail();
    EXPECT_EQ(total, after * 1024) << f.tail();
    EXPECT_GT(free, 0) << f.tail();
    EXPECT_LT(free, total) << f.tail();
    EXPECT_GT(updated, 0) << f.tail();
    EXPECT_EQ(f.section_text("virtio-tablet-events"), "3 0 100\n3 1 200\n0 0 0\n") << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

TEST(VirtioGuest, DevicesOnI440fx) { boot_virtio_guest("pc-i440fx"); }

// Q35: the functions sit on the PCI Express root complex (modern with the
// Express capability; the legacy disk as an integrated endpoint).
TEST(VirtioGuest, DevicesOnQ35) { boot_virtio_guest("pc-q35"); }

}  // namespace
