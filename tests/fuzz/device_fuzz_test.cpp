// Random guest traffic against sets of devices. The guest owns every
// register, every configuration-space byte and every byte of RAM that a
// device reads by DMA: whatever it writes, the engine must keep answering.
// The operations come from a seeded generator and never depend on the
// engine's answers (apart from the BAR sizes read at the start), so a seed
// replays a failure exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "system/ytest_engine_util.h"

namespace {

struct Window {
    bool io;
    uint64_t base, size;
};

struct DeviceSet {
    const char *name;
    std::vector<std::string> args;
    // Fixed windows of the board worth hitting besides the BARs.
    std::vector<Window> fixed;
    // Random ports anywhere in the I/O space (legacy ISA devices).
    bool any_port;
    // Display devices (by id) dumped to a file after every batch.
    std::vector<std::string> screens = {};
    // NICs with netdev=p0..: each gets random frames from a datagram peer.
    unsigned peers = 0;
    // Well-formed fw_cfg DMA requests besides the random port traffic.
    bool fw_cfg = false;
};

// Guest RAM that register values point into, filled with random bytes.
constexpr uint64_t kDmaBase = 0x100000, kDmaSize = 0x200000;

std::vector<DeviceSet> device_sets(const std::string &dir)
{
    auto disk = [&](const std::string &name) {
        std::string path = dir + "/" + name + ".raw";
        std::ofstream(path).close();
        std::filesystem::resize_file(path, 4 << 20);
        return "file=" + path + ",format=raw,if=none,id=" + name;
    };
    const std::vector<std::string> q35 = {"-machine", "q35", "-m", "64"};
    std::vector<DeviceSet> sets;
    auto add = [&](const char *name, std::vector<std::string> base, std::vector<std::string> more,
                   std::vector<Window> fixed = {}, bool any_port = false) {
        base.insert(base.end(), more.begin(), more.end());
        sets.push_back({name, base, fixed, any_port});
        return &sets.back();
    };
    // NICs on datagram back ends whose other ends the test holds.
    auto peer_nics = [&](std::vector<std::string> models) {
        std::vector<std::string> args;
        for (size_t i = 0; i < models.size(); i++) {
            std::string n = std::to_string(i);
            args.insert(args.end(), {"-netdev", "dgram,id=p" + n + ",local.type=unix,local.path=" + dir + "/nic" + n +
                                                    ".sock,remote.type=unix,remote.path=" + dir + "/peer" + n + ".sock",
                                     "-device", models[i] + ",netdev=p" + n + ",romfile="});
        }
        return args;
    };
    const std::vector<Window> vga = {{true, 0x3b0, 0x30}, {false, 0xa0000, 0x20000}};
    const Window fw_cfg_ports = {true, 0x510, 0x10};
    add("virtio", q35,
        {"-drive", disk("vblk"), "-device", "virtio-blk-pci,drive=vblk", "-device",
         "virtio-blk-pci,drive=vblk2,packed=on", "-drive", disk("vblk2"), "-device", "virtio-scsi-pci,id=vs",
         "-drive", disk("vsd"), "-device", "scsi-hd,bus=vs.0,drive=vsd", "-device", "virtio-net-pci,romfile=",
         "-device", "virtio-rng-pci", "-device", "virtio-balloon-pci", "-device", "virtio-serial-pci",
         "-device", "virtio-keyboard-pci", "-device", "virtio-blk-pci,drive=vblk3,disable-modern=on",
         "-drive", disk("vblk3")});
    add("storage", q35,
        {"-drive", disk("nv"), "-device", "nvme,drive=nv,serial=fuzz", "-device", "megasas,id=mr", "-drive",
         disk("mrd"), "-device", "scsi-hd,bus=mr.0,drive=mrd", "-device", "lsi53c895a,id=lsi", "-drive",
         disk("lsid"), "-device", "scsi-hd,bus=lsi.0,drive=lsid", "-device", "pvscsi", "-device",
         "mptsas1068", "-device", "sdhci-pci,id=sd", "-drive", disk("sdc"), "-device",
         "sd-card,drive=sdc", "-drive", disk("ahd"), "-device", "ide-hd,bus=ide.0,drive=ahd"});
    add("nics", q35,
        {"-device", "e1000,romfile=", "-device", "e1000e,romfile=", "-device", "rtl8139,romfile=", "-device", "ne2k_pci,romfile=", "-device",
         "pcnet,romfile=", "-device", "tulip,romfile=", "-device", "vmxnet3,romfile=", "-device", "i82559er,romfile=", "-device", "rocker"});
    add("usb-sound-misc", q35,
        {"-audiodev", "none,id=a", "-device", "yavo-xhci,id=x", "-device", "usb-tablet,bus=x.0", "-device",
         "usb-kbd,bus=x.0", "-device", "intel-hda", "-device", "hda-duplex,audiodev=a", "-device",
         "AC97,audiodev=a", "-device", "ES1370,audiodev=a", "-device", "pci-serial", "-object",
         "can-bus,id=c0", "-object", "can-bus,id=c1", "-device", "ctucan_pci,canbus0=c0,canbus1=c1", "-device", "kvaser_pci,canbus=c0", "-device", "pvpanic-pci", "-device", "bochs-display", "-device", "virtio-sound-pci,audiodev=a",
         "-device", "edu", "-device", "pci-testdev", "-device", "ipmi-bmc-sim,id=kbmc", "-device",
         "pci-ipmi-kcs,bmc=kbmc", "-device", "ipmi-bmc-sim,id=bbmc", "-device", "pci-ipmi-bt,bmc=bbmc"});
    add("usb", q35,
        {"-device", "ich9-usb-ehci1,id=e", "-device", "ich9-usb-uhci1,masterbus=e.0,firstport=0", "-device",
         "ich9-usb-uhci2,masterbus=e.0,firstport=2", "-drive", disk("us"), "-device", "usb-storage,bus=e.0,drive=us",
         "-device", "usb-tablet,bus=e.0", "-device", "pci-ohci,id=o", "-device", "usb-kbd,bus=o.0", "-device",
         "usb-hub,bus=o.0", "-device", "piix3-usb-uhci,id=u", "-device", "usb-mouse,bus=u.0", "-device",
         "yavo-xhci,id=x", "-drive", disk("xs"), "-device", "usb-storage,bus=x.0,drive=xs"});
    add("usb-devices", q35,
        {"-audiodev", "none,id=a", "-device", "yavo-xhci,id=x", "-device", "usb-audio,bus=x.0,audiodev=a,multi=on",
         "-device", "usb-wacom-tablet,bus=x.0", "-device", "usb-ccid,bus=x.0", "-device", "pci-ohci,id=o", "-device",
         "usb-audio,bus=o.0,audiodev=a", "-device", "usb-ccid,bus=o.0", "-device", "usb-wacom-tablet,bus=o.0"});
    add("iommu", q35, {"-device", "intel-iommu,intremap=off", "-device", "e1000e,romfile=", "-device", "nvme,serial=i,drive=inv", "-drive", disk("inv")},
        {{false, 0xfed90000, 0x1000}, {false, 0xfec00000, 0x1000}, {false, 0xfed00000, 0x400}});
    add("isa", {"-machine", "pc", "-m", "64"},
        {"-audiodev", "none,id=a", "-device", "sb16,audiodev=a", "-device", "adlib,audiodev=a", "-device",
         "cs4231a,audiodev=a", "-device", "ne2k_isa", "-drive", disk("ide"), "-device",
         "ide-hd,bus=ide.0,drive=ide", "-device", "floppy,unit=0", "-device", "cirrus-vga", "-device", "gus,audiodev=a", "-device",
         "ipmi-bmc-sim,id=bmc", "-device", "isa-ipmi-bt,bmc=bmc"},
        {{false, 0xa0000, 0x20000}}, true);
    add("bridges-q35", q35,
        {"-device", "pcie-root-port,id=rp1,chassis=1,slot=1", "-device", "ioh3420,id=rp2,chassis=2,slot=2",
         "-device", "x3130-upstream,id=up,bus=rp1", "-device", "xio3130-downstream,id=dp,bus=up,chassis=3,slot=3",
         "-device", "e1000e,bus=dp,romfile=", "-device", "pcie-pci-bridge,id=ppb", "-device",
         "pci-bridge,id=pb,bus=ppb,chassis_nr=4,addr=1", "-device", "i82801b11-bridge", "-device",
         "pci-bridge,chassis_nr=5", "-device", "rtl8139,bus=pb,addr=1,romfile=", "-device",
         "pxb-pcie,id=pxq,bus_nr=0x30", "-device", "pcie-root-port,id=rp5,bus=pxq,chassis=6,slot=6"});
    add("bridges-pc", {"-machine", "pc", "-m", "64"},
        {"-device", "pci-bridge,id=b1,chassis_nr=1", "-device", "pci-bridge,id=b2,bus=b1,chassis_nr=2,addr=3",
         "-device", "pci-bridge-seat,chassis_nr=3", "-device", "e1000,bus=b2,addr=1,romfile=", "-device",
         "pci-bridge,chassis_nr=6,shpc=on", "-device", "pxb,id=pxp,bus_nr=0x20", "-device",
         "pci-bridge,id=b3,bus=pxp,chassis_nr=7,addr=1"},
        {fw_cfg_ports})->fw_cfg = true;
    add("bridges-cxl", {"-machine", "q35,cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G", "-m", "128"},
        {"-object", "memory-backend-ram,id=vmem0,size=16M", "-object", "memory-backend-ram,id=pmem1,size=16M",
         "-object", "memory-backend-ram,id=lsa1,size=128K", "-device", "pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1",
         "-device", "cxl-rp,port=0,bus=cxl.1,id=crp0,chassis=10,slot=2", "-device",
         "cxl-type3,bus=crp0,volatile-memdev=vmem0,id=cv0,sn=0x1234", "-device",
         "cxl-rp,port=1,bus=cxl.1,id=crp1,chassis=11,slot=1", "-device", "cxl-upstream,id=cus0,bus=crp1",
         "-device", "cxl-downstream,id=cds0,bus=cus0,port=1,chassis=12,slot=1", "-device",
         "cxl-type3,bus=cds0,persistent-memdev=pmem1,lsa=lsa1,sn=0x5678"});
    add("display-q35", q35,
        {"-device", "VGA,id=d0", "-device", "bochs-display,id=d1", "-device", "virtio-gpu-pci,id=d2", "-device",
         "secondary-vga,id=d3"},
        vga)->screens = {"d0", "d1", "d2", "d3"};
    add("display-pc", {"-machine", "pc", "-m", "64"},
        {"-device", "cirrus-vga,id=d0", "-device", "secondary-vga,id=d1", "-device", "virtio-gpu-pci,id=d2"},
        vga)->screens = {"d0", "d1", "d2"};
    add("display-vmware", {"-machine", "pc", "-m", "64"}, {"-device", "vmware-svga,id=d0,vgamem_mb=1"}, vga)->screens = {
        "d0"};
    add("nics-peer", q35,
        peer_nics({"e1000", "e1000e", "igb", "rtl8139", "ne2k_pci", "pcnet", "tulip", "vmxnet3", "i82559er",
                   "virtio-net-pci"}))->peers = 10;
    add("usb-net-uas", q35,
        {"-device", "yavo-xhci,id=x", "-netdev",
         "dgram,id=p0,local.type=unix,local.path=" + dir + "/nic0.sock,remote.type=unix,remote.path=" + dir +
             "/peer0.sock",
         "-device", "usb-net,bus=x.0,netdev=p0", "-device", "usb-uas,bus=x.0,id=ua", "-drive", disk("uad"),
         "-device", "scsi-hd,bus=ua.0,drive=uad", "-device", "yavo-xhci,id=x2,p3=0", "-device",
         "usb-uas,bus=x2.0,id=ub", "-drive", disk("ubd"), "-device", "scsi-hd,bus=ub.0,drive=ubd"})->peers = 1;
    add("scsi-fwcfg", q35,
        {"-device", "am53c974,id=s0", "-drive", disk("s0d"), "-device", "scsi-hd,bus=s0.0,drive=s0d", "-device",
         "dc390,id=s1", "-device", "lsi53c810,id=s2", "-drive", disk("s2d"), "-device", "scsi-cd,bus=s2.0,drive=s2d",
         "-device", "megasas-gen2,id=s3", "-device", "ufs,id=u", "-drive", disk("ud"), "-device",
         "ufs-lu,bus=u,drive=ud", "-device", "sdhci-pci,id=sd", "-drive", disk("sdc"), "-device", "sd-card,drive=sdc"},
        {fw_cfg_ports})->fw_cfg = true;
    return sets;
}

uint64_t parse_reply(const std::string &r)
{
    return r.size() > 3 ? strtoull(r.c_str() + 3, nullptr, 16) : 0;
}

class DeviceFuzz : public YtestEngineFixture {
protected:
    // One operation and its answer; false (with a failure recorded) when
    // the engine ended or stopped answering.
    bool op(const std::string &line)
    {
        recent_.push_back(line.size() > 100 ? line.substr(0, 100) + "..." : line);
        if (trace_) fprintf(trace_, "%s\n", line.c_str());
        if (recent_.size() > 40) recent_.pop_front();
        std::string out = line + "\n";
        if (write(conn_, out.data(), out.size()) != (ssize_t)out.size()) return fail("write failed");
        for (;;) {
            std::string reply;
            char c;
            for (;;) {
                // A device caught in an endless loop never answers: after
                // two minutes without a byte the run counts as hung.
                if (!wait_for_reply(120000)) {
                    // Its output only ends with it: end it to read that.
                    kill(pid_, SIGKILL);
                    return fail("the engine stopped answering");
                }
                ssize_t n = read(conn_, &c, 1);
                if (n <= 0) return fail("the engine ended");
                if (c == '\n') break;
                reply += c;
            }
            if (reply.rfind("IRQ", 0) == 0) continue;
            last_ = reply;
            return true;
        }
    }

    bool fail(const char *what)
    {
        std::string log;
        for (const std::string &l : recent_) log += "  " + l + "\n";
        read_output_to_end();
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFSIGNALED(status)) errors_ += "(killed by signal " + std::to_string(WTERMSIG(status)) + ")\n";
            if (WIFEXITED(status)) errors_ += "(exit status " + std::to_string(WEXITSTATUS(status)) + ")\n";
        }
        ADD_FAILURE() << what << " (set " << set_ << ", seed " << seed_ << ", operation " << count_
                      << ")\nlast operations:\n"
                      << log << "engine output:\n"
                      << errors_;
        return false;
    }

    uint32_t cfg_read(unsigned dev, unsigned fn, unsigned reg)
    {
        op("outl 0xcf8 " + hex(0x80000000u | dev << 11 | fn << 8 | reg));
        op("inl 0xcfc");
        return (uint32_t)parse_reply(last_);
    }

    void cfg_write(unsigned dev, unsigned fn, unsigned reg, uint32_t v)
    {
        op("outl 0xcf8 " + hex(0x80000000u | dev << 11 | fn << 8 | reg));
        op("outl 0xcfc " + hex(v));
    }

    // Gives every function on the root bus its BARs and turns on its I/O,
    // memory and bus mastering; the functions and windows found.
    void map_bars()
    {
        uint64_t mem = 0xc0000000, io = 0xc000;
        for (unsigned dev = 1; dev < 32; dev++) {
            for (unsigned fn = 0; fn < 8; fn++) {
                uint32_t id = cfg_read(dev, fn, 0);
                if ((id & 0xffff) == 0xffff) {
                    if (fn == 0) break;
                    continue;
                }
                functions_.push_back(dev << 3 | fn);
                for (unsigned bar = 0; bar < 6; bar++) {
                    unsigned reg = 0x10 + bar * 4;
                    cfg_write(dev, fn, reg, 0xffffffff);
                    uint32_t mask = cfg_read(dev, fn, reg);
                    if (mask == 0) continue;
                    if (mask & 1) {
                        uint64_t size = (uint64_t)(~(mask & ~3u) + 1) & 0xffff;
                        if (!size || io + size > 0x10000) continue;
                        io = (io + size - 1) & ~(size - 1);
                        cfg_write(dev, fn, reg, (uint32_t)io);
                        windows_.push_back({true, io, size});
                        if (trace_) fprintf(trace_, "# io window %llx+%llx\n", (unsigned long long)io, (unsigned long long)size);
                        io += size;
                    } else {
                        bool wide = (mask & 6) == 4;
                        uint64_t size = (uint64_t)(uint32_t)(~(mask & ~0xfu) + 1);
                        if (wide) cfg_write(dev, fn, reg + 4, 0);
                        if (size && size <= (64u << 20) && mem + size <= 0xf0000000) {
                            mem = (mem + size - 1) & ~(size - 1);
                            cfg_write(dev, fn, reg, (uint32_t)mem);
                            windows_.push_back({false, mem, size});
                            if (trace_) fprintf(trace_, "# memory window %llx+%llx\n", (unsigned long long)mem, (unsigned long long)size);
                            mem += size;
                        }
                        if (wide) bar++;
                    }
                }
                cfg_write(dev, fn, 0x04, 0x7);
                if (trace_) fprintf(trace_, "# function %02x.%x id %08x\n", dev, fn, id);
                if (fn == 0 && !(cfg_read(dev, 0, 0x0c) & 0x800000)) break;
            }
        }
    }

    uint64_t value(std::mt19937_64 &rng)
    {
        switch (rng() % 8) {
        case 0: return 0;
        case 1: return ~0ull;
        case 2: return rng() % 64;
        case 3: return 1ull << (rng() % 32);
        case 4:
        case 5: return (kDmaBase + rng() % kDmaSize) & ~0xfull;
        default: return rng();
        }
    }

    void fill_dma(std::mt19937_64 &rng)
    {
        for (uint64_t at = 0; at < kDmaSize; at += 2048) {
            std::string data = "0x";
            for (int i = 0; i < 2048 / 8; i++) {
                uint64_t v = rng() % 3 ? value(rng) : rng();
                char b[17];
                for (int k = 0; k < 8; k++) snprintf(b + 2 * k, 3, "%02x", (unsigned)(v >> (8 * k)) & 0xff);
                data += b;
            }
            if (!op("write " + hex(kDmaBase + at) + " 2048 " + data)) return;
        }
    }

    // A frame from the peer of one NIC: any length, any bytes, addressed to
    // everyone, to the NIC or to anyone, with a common EtherType or not.
    bool send_frame(std::mt19937_64 &rng)
    {
        unsigned nic = (unsigned)(rng() % peers_.size());
        static const size_t lengths[] = {0, 13, 60, 64, 1514, 1518, 9018, 65000};
        size_t len = rng() % 2 ? lengths[rng() % 8] : rng() % 1600;
        std::string f(len, 0);
        for (char &c : f) c = (char)rng();
        static const uint8_t dst[2][6] = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};
        if (len >= 14) {
            unsigned pick = (unsigned)(rng() % 3);
            if (pick < 2) memcpy(f.data(), dst[pick], 6);
            if (pick == 1) f[5] = (char)(0x56 + nic);
            static const uint16_t types[] = {0x0800, 0x86dd, 0x8100, 0x0806};
            uint16_t t = types[rng() % 4];
            if (rng() % 4) f[12] = (char)(t >> 8), f[13] = (char)t;
            if (t == 0x0800 && len >= 34) f[14] = (char)(0x45 + rng() % 2 * (rng() % 11));
        }
        if (trace_) fprintf(trace_, "# frame to nic %u, %zu bytes\n", nic, len);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s/nic%u.sock", dir_.c_str(), nic);
        // A full receive queue drops the frame, as a wire would.
        sendto(peers_[nic], f.data(), f.size(), MSG_DONTWAIT, (sockaddr *)&sa, sizeof sa);
        return true;
    }

    // A fw_cfg DMA request: a big-endian descriptor in guest RAM (a select
    // and a read, skip or write of some length to some address, or anything)
    // and its address written to the DMA ports.
    bool fw_cfg_dma(std::mt19937_64 &rng)
    {
        static const uint32_t keys[] = {0x0000, 0x0001, 0x0019, 0x0020, 0x0021, 0x0005, 0x4000, 0xffff};
        static const uint32_t ops[] = {0x2, 0x4, 0x10, 0x0};
        uint32_t control = (keys[rng() % 8] << 16) | (rng() % 2 ? 0x8 : 0) | ops[rng() % 4];
        if (rng() % 8 == 0) control = (uint32_t)rng();
        uint32_t length = rng() % 2 ? (uint32_t)(rng() % 8192) : (uint32_t)value(rng);
        uint64_t address = rng() % 4 ? kDmaBase + rng() % kDmaSize : value(rng);
        uint64_t at = kDmaBase + (rng() % (kDmaSize - 16) & ~0xfull);
        std::string data = "0x";
        auto be = [&](uint64_t v, int bytes) {
            char b[3];
            for (int i = bytes - 1; i >= 0; i--) {
                snprintf(b, sizeof b, "%02x", (unsigned)(v >> (8 * i)) & 0xff);
                data += b;
            }
        };
        be(control, 4);
        be(length, 4);
        be(address, 8);
        if (!op("write " + hex(at) + " 16 " + data)) return false;
        return op("outl 0x514 0") && op("outl 0x518 " + hex(__builtin_bswap32((uint32_t)at)));
    }

    // A screendump of every display of the set: the engine must answer
    // (an error such as "no surface" is an answer too).
    bool dump_screens(const DeviceSet &set)
    {
        for (const std::string &id : set.screens) {
            std::string req = R"({"execute": "screendump", "arguments": {"filename": ")" + dir_ +
                              R"(/screen.ppm", "device": ")" + id + R"("}})";
            if (trace_) fprintf(trace_, "# %s\n", req.c_str());
            req += "\n";
            if (write(ymp_, req.data(), req.size()) != (ssize_t)req.size()) return fail("the monitor connection failed");
            for (;;) {
                std::string line;
                if (!ymp_line(&line)) return fail("no answer to screendump");
                if (line.find("\"event\"") == std::string::npos) {
                    if (trace_) fprintf(trace_, "# %s\n", line.c_str());
                    break;
                }
            }
        }
        return true;
    }

    bool ymp_line(std::string *line)
    {
        char c;
        for (;;) {
            pollfd p{ymp_, POLLIN, 0};
            if (poll(&p, 1, 120000) != 1 || read(ymp_, &c, 1) != 1) return false;
            if (c == '\n') return true;
            *line += c;
        }
    }

    // Frames that the NICs sent to their peers are read and dropped.
    void drain_peers()
    {
        char buf[70000];
        for (int fd : peers_)
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
    }

    // One random operation; false once the engine failed.
    bool random_op(std::mt19937_64 &rng, const DeviceSet &set)
    {
        if (!peers_.empty() && rng() % 12 == 0) return send_frame(rng);
        if (set.fw_cfg && rng() % 12 == 0) return fw_cfg_dma(rng);
        static const unsigned sizes[] = {1, 2, 4, 4, 4, 8};
        static const char *const writes[] = {"", "writeb", "writew", "", "writel", "", "", "", "writeq"};
        static const char *const reads[] = {"", "readb", "readw", "", "readl", "", "", "", "readq"};
        unsigned kind = rng() % 20;
        if (kind < 10 && !windows_.empty()) {
            const Window &w = windows_[rng() % windows_.size()];
            unsigned size = w.io ? sizes[rng() % 3 + (rng() % 2) * 2] : sizes[rng() % 6];
            if (w.io && size == 8) size = 4;
            uint64_t span = w.size > 0x10000 && rng() % 2 ? 0x10000 : w.size;
            uint64_t off = (rng() % span) & ~(uint64_t)(size - 1);
            if (off + size > w.size) off = 0;
            uint64_t addr = w.base + off;
            bool write_it = rng() % 10 < 7;
            if (w.io) {
                const char *o = size == 1 ? "b" : size == 2 ? "w" : "l";
                return write_it ? op(std::string("out") + o + " " + hex(addr) + " " +
                                     hex(value(rng) & (size == 4 ? 0xffffffffull : (1ull << 8 * size) - 1)))
                                : op(std::string("in") + o + " " + hex(addr));
            }
            return write_it ? op(std::string(writes[size]) + " " + hex(addr) + " " + hex(value(rng)))
                            : op(std::string(reads[size]) + " " + hex(addr));
        }
        if (kind < 12 && set.any_port) {
            uint64_t port = rng() % 2 ? rng() % 0x400 : rng() % 0x10000;
            // Port 0xcf9 and the keyboard controller reset the machine:
            // resets are part of the traffic, but not every other operation.
            return rng() % 2 ? op("outb " + hex(port) + " " + hex(value(rng) & 0xff)) : op("inb " + hex(port));
        }
        if (kind < 14 && !functions_.empty()) {
            unsigned f = functions_[rng() % functions_.size()];
            unsigned reg = 0x04 + (unsigned)(rng() % 0xfc) & ~3u;
            // BARs and the ROM BAR move rarely, or nothing would be mapped.
            if ((reg >= 0x10 && reg < 0x28) || reg == 0x30) {
                if (rng() % 8) reg = 0x04;
            }
            uint32_t v = reg == 0x04 ? (uint32_t)(rng() % 8 ? 0x7 | (value(rng) & 0x500) : value(rng)) : (uint32_t)value(rng);
            cfg_write(f >> 3, f & 7, reg, v);
            return !HasFailure();
        }
        if (kind < 18) {
            uint64_t at = kDmaBase + rng() % kDmaSize;
            unsigned len = 1 + rng() % 32;
            std::string data = "0x";
            uint64_t v = value(rng);
            for (unsigned i = 0; i < len; i++) {
                char b[3];
                snprintf(b, sizeof b, "%02x", (unsigned)(i < 8 ? v >> (8 * i) : rng()) & 0xff);
                data += b;
            }
            return op("write " + hex(at) + " " + std::to_string(len) + " " + data);
        }
        static const uint64_t steps[] = {1000, 100000, 10000000, 1000000000};
        return op("clock_step " + std::to_string(steps[rng() % 4]));
    }

    // Starts SET, maps it and runs OPS operations from SEED.
    void run(const DeviceSet &set, uint64_t seed, unsigned ops)
    {
        set_ = set.name;
        seed_ = seed;
        count_ = 0;
        recent_.clear();
        windows_ = set.fixed;
        functions_.clear();
        signal(SIGPIPE, SIG_IGN);
        std::vector<std::string> args = set.args;
        // A guest may power the machine off: the engine then waits instead of
        // ending, and the traffic goes on.
        args.insert(args.end(), {"-accel", "ytest", "-nodefaults", "-display", "none", "-no-shutdown"});
        // ORVIK_DEVICE_FUZZ_TRACE=FILE keeps the arguments and every
        // operation, to replay a failure under a debugger.
        if (const char *t = getenv("ORVIK_DEVICE_FUZZ_TRACE")) {
            trace_ = fopen(t, "w");
            for (const std::string &a : args) fprintf(trace_, "# %s\n", a.c_str());
        }
        for (unsigned i = 0; i < set.peers; i++) {
            int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s/peer%u.sock", dir_.c_str(), i);
            unlink(sa.sun_path);
            ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0);
            peers_.push_back(fd);
        }
        if (!set.screens.empty()) {
            unlink((dir_ + "/ymp.sock").c_str());
            args.insert(args.end(), {"-ymp", "unix:" + dir_ + "/ymp.sock,server=on,wait=off"});
        }
        ASSERT_TRUE(start(args)) << errors_;
        if (!set.screens.empty()) {
            ymp_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s/ymp.sock", dir_.c_str());
            ASSERT_EQ(connect(ymp_, (sockaddr *)&sa, sizeof sa), 0);
            std::string greeting, caps;
            ASSERT_TRUE(ymp_line(&greeting));
            std::string req = "{\"execute\": \"ymp_capabilities\"}\n";
            ASSERT_EQ(write(ymp_, req.data(), req.size()), (ssize_t)req.size());
            ASSERT_TRUE(ymp_line(&caps));
        }
        std::mt19937_64 rng(seed);
        map_bars();
        fill_dma(rng);
        ASSERT_FALSE(HasFailure());
        ASSERT_FALSE(windows_.empty());
        for (count_ = 0; count_ < ops; count_++) {
            // The traffic resets the machine now and then (port 0xcf9, the
            // keyboard controller, configuration writes): map the BARs
            // again so that later operations still reach the devices.
            if (count_ % 2000 == 1999) {
                windows_ = set.fixed;
                functions_.clear();
                map_bars();
            }
            if (!random_op(rng, set)) return;
            if (count_ % 500 == 499) {
                drain_peers();
                if (!set.screens.empty() && !dump_screens(set)) return;
            }
        }
    }

    void stop()
    {
        if (trace_) fclose(trace_);
        trace_ = nullptr;
        for (int fd : peers_) close(fd);
        peers_.clear();
        if (ymp_ >= 0) close(ymp_);
        ymp_ = -1;
        stop_engine();
        errors_.clear();
    }

    FILE *trace_ = nullptr;
    int ymp_ = -1;
    std::vector<int> peers_;
    std::deque<std::string> recent_;
    std::string last_, set_;
    uint64_t seed_ = 0;
    unsigned count_ = 0;
    std::vector<Window> windows_;
    std::vector<unsigned> functions_;
};

TEST_F(DeviceFuzz, EveryDeviceSetSurvivesRandomGuestTraffic)
{
    const char *secs = getenv("ORVIK_DEVICE_FUZZ_SECONDS");
    const char *one_seed = getenv("ORVIK_DEVICE_FUZZ_SEED");
    const char *one_set = getenv("ORVIK_DEVICE_FUZZ_SET");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs ? atoi(secs) : 0);
    uint64_t seed = one_seed ? strtoull(one_seed, nullptr, 0) : 1;
    unsigned runs = 0;
    do {
        for (const DeviceSet &set : device_sets(dir_)) {
            if (one_set && set.name != std::string(one_set)) continue;
            SCOPED_TRACE(set.name);
            run(set, seed, 20000);
            stop();
            if (HasFailure()) return;
            runs++;
        }
        seed++;
    } while (!one_seed && std::chrono::steady_clock::now() < until);
    printf("%u runs of 20000 operations, seeds from %llu\n", runs,
           one_seed ? (unsigned long long)strtoull(one_seed, nullptr, 0) : 1ull);
}

}  // namespace
