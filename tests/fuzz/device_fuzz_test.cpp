// Random guest traffic against sets of devices. The guest owns every
// register, every configuration-space byte and every byte of RAM that a
// device reads by DMA: whatever it writes, the engine must keep answering.
// The operations come from a seeded generator and never depend on the
// engine's answers (apart from the BAR sizes read at the start), so a seed
// replays a failure exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <memory>

#include "hw/virtio/virtio_test_driver.h"
#include "system/ytest_engine_util.h"
#include "ui/input_test_events.h"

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
    // Requests of one device's protocol besides the random traffic:
    // "uefi-vars", "cxl-mailbox", "ipmi" or "ramfb" (see device_request).
    const char *requests = nullptr;
    // Test-protocol lines that firmware would run first (register blocks
    // it enables), again after every new mapping of the BARs.
    std::vector<std::string> init = {};
    // Random input events over YMP among the guest's traffic.
    bool input = false;
    // Another engine program beside the product's (its file name).
    const char *engine = nullptr;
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
         disk("lsid"), "-device", "scsi-hd,bus=lsi.0,drive=lsid", "-device", "pvscsi,id=pv", "-drive",
         disk("pvd"), "-device", "scsi-hd,bus=pv.0,drive=pvd", "-device", "mptsas1068,id=mpt", "-drive",
         disk("mptd"), "-device", "scsi-hd,bus=mpt.0,drive=mptd", "-device", "sdhci-pci,id=sd", "-drive",
         disk("sdc"), "-device",
         "sd-card,drive=sdc", "-drive", disk("ahd"), "-device", "ide-hd,bus=ide.0,drive=ahd"});
    // NVMe with notifier doorbells, a protected namespace and a zoned one
    // with zone random write areas and descriptor extensions.
    add("nvme-zoned", q35,
        {"-device", "nvme,id=nz,serial=fz,ioeventfd=on,addr=04.0", "-drive", disk("nzp"), "-device",
         "nvme-ns,bus=nz,drive=nzp,ms=8,pi=1", "-drive", disk("nzz"), "-device",
         "nvme-ns,bus=nz,drive=nzz,zoned=on,zoned.zone_size=64K,zoned.zrwas=8K,zoned.zrwafg=2K,"
         "zoned.numzrwa=4,zoned.descr_ext_size=64,zoned.max_active=8"})
        ->requests = "nvme";
    // An eMMC behind its own host controller: boot and RPMB partitions
    // around a 2 MiB user area.
    add("sdhci-emmc", q35,
        {"-device", "sdhci-pci,id=sde", "-drive", disk("emc"), "-device",
         "emmc,drive=emc,bus=sde.0,boot-partition-size=524288,rpmb-partition-size=1048576"});
    add("nics", q35,
        {"-device", "e1000,romfile=", "-device", "e1000e,romfile=", "-device", "rtl8139,romfile=", "-device", "ne2k_pci,romfile=", "-device",
         "pcnet,romfile=", "-device", "tulip,romfile=", "-device", "vmxnet3,romfile=", "-device", "i82559er,romfile=", "-device", "rocker"});
    add("usb-sound-misc", q35,
        {"-audiodev", "none,id=a", "-device", "yavo-xhci,id=x", "-device", "usb-tablet,bus=x.0", "-device",
         "usb-kbd,bus=x.0", "-device", "intel-hda", "-device", "hda-duplex,audiodev=a", "-device",
         "AC97,audiodev=a", "-device", "ES1370,audiodev=a", "-device", "pci-serial", "-object",
         "can-bus,id=c0", "-object", "can-bus,id=c1", "-device", "ctucan_pci,canbus0=c0,canbus1=c1", "-device", "kvaser_pci,canbus=c0", "-device", "pvpanic-pci", "-device", "bochs-display", "-device", "virtio-sound-pci,audiodev=a",
         "-device", "edu", "-device", "pci-testdev", "-device", "ipmi-bmc-sim,id=kbmc", "-device",
         "pci-ipmi-kcs,bmc=kbmc", "-device", "ipmi-bmc-sim,id=bbmc", "-device", "pci-ipmi-bt,bmc=bbmc"})
        ->input = true;
    add("usb", q35,
        {"-device", "ich9-usb-ehci1,id=e", "-device", "ich9-usb-uhci1,masterbus=e.0,firstport=0", "-device",
         "ich9-usb-uhci2,masterbus=e.0,firstport=2", "-drive", disk("us"), "-device", "usb-storage,bus=e.0,drive=us",
         "-device", "usb-tablet,bus=e.0", "-device", "pci-ohci,id=o", "-device", "usb-kbd,bus=o.0", "-device",
         "usb-hub,bus=o.0", "-device", "piix3-usb-uhci,id=u", "-device", "usb-mouse,bus=u.0", "-device",
         "yavo-xhci,id=x", "-drive", disk("xs"), "-device", "usb-storage,bus=x.0,drive=xs"})
        ->input = true;
    add("usb-devices", q35,
        {"-audiodev", "none,id=a", "-device", "yavo-xhci,id=x", "-device", "usb-audio,bus=x.0,audiodev=a,multi=on",
         "-device", "usb-wacom-tablet,bus=x.0", "-device", "usb-ccid,bus=x.0", "-device", "pci-ohci,id=o", "-device",
         "usb-audio,bus=o.0,audiodev=a", "-device", "usb-ccid,bus=o.0", "-device", "usb-wacom-tablet,bus=o.0"});
    add("iommu", q35, {"-device", "intel-iommu,intremap=off", "-device", "e1000e,romfile=", "-device", "nvme,serial=i,drive=inv", "-drive", disk("inv")},
        {{false, 0xfed90000, 0x1000}, {false, 0xfec00000, 0x1000}, {false, 0xfed00000, 0x400}});
    // Both units with interrupt remapping, the DMA pattern device and edu's
    // MSIs under them: random tables in RAM, random register values.
    add("iommu-vtd-testdev", q35,
        {"-device", "intel-iommu,intremap=on,device-iotlb=on", "-device", "iommu-testdev", "-device", "edu"},
        {{false, 0xfed90000, 0x1000}, {false, 0xfee00000, 0x1000}});
    add("iommu-amd", q35,
        {"-device", "amd-iommu,intremap=on,dma-remap=on", "-device", "iommu-testdev", "-device", "edu", "-device",
         "e1000e,romfile="},
        {{false, 0xfed80000, 0x4000}, {false, 0xfee00000, 0x1000}});
    add("isa", {"-machine", "pc", "-m", "64"},
        {"-audiodev", "none,id=a", "-device", "sb16,audiodev=a", "-device", "adlib,audiodev=a", "-device",
         "cs4231a,audiodev=a", "-device", "ne2k_isa", "-drive", disk("ide"), "-device",
         "ide-hd,bus=ide.0,drive=ide", "-device", "floppy,unit=0", "-device", "cirrus-vga", "-device", "gus,audiodev=a", "-device",
         "ipmi-bmc-sim,id=bmc", "-device", "isa-ipmi-bt,bmc=bmc"},
        {{false, 0xa0000, 0x20000}}, true)->input = true;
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
         "cxl-type3,bus=cds0,persistent-memdev=pmem1,lsa=lsa1,sn=0x5678", "-device",
         "cxl-switch-mailbox-cci,bus=pcie.0,target=cus0"});
    add("display-q35", q35,
        {"-device", "VGA,id=d0", "-device", "bochs-display,id=d1", "-device", "virtio-gpu-pci,id=d2", "-device",
         "secondary-vga,id=d3"},
        vga)->screens = {"d0", "d1", "d2", "d3"};
    add("display-pc", {"-machine", "pc", "-m", "64"},
        {"-device", "cirrus-vga,id=d0", "-device", "secondary-vga,id=d1", "-device", "virtio-gpu-pci,id=d2"},
        vga)->screens = {"d0", "d1", "d2"};
    add("display-vmware", {"-machine", "pc", "-m", "64"}, {"-device", "vmware-svga,id=d0,vgamem_mb=1"}, vga)->screens = {
        "d0"};
    add("display-ati", {"-machine", "pc", "-m", "64"},
        {"-device", "ati-vga,id=d0,vgamem_mb=4", "-device", "secondary-vga,id=d1", "-device",
         "ati-vga,id=d2,model=rv100"}, vga)->screens = {"d0", "d1", "d2"};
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
         "dc390,id=s1", "-drive", disk("s1d"), "-device", "scsi-hd,bus=s1.0,drive=s1d", "-device", "lsi53c810,id=s2",
         "-drive", disk("s2d"), "-device", "scsi-cd,bus=s2.0,drive=s2d",
         "-device", "megasas-gen2,id=s3", "-device", "ufs,id=u", "-drive", disk("ud"), "-device",
         "ufs-lu,bus=u,drive=ud", "-device", "sdhci-pci,id=sd", "-drive", disk("sdc"), "-device", "sd-card,drive=sdc"},
        {fw_cfg_ports})->fw_cfg = true;
    // The power-management blocks, enabled at the addresses firmware picks,
    // the CPU, memory and NVDIMM hot-plug ports, the TCO watchdog (ICH9 PM
    // block + 0x60), the error record store's BARs and the VM generation ID;
    // random values make the _DSM and ERST buffers point anywhere.
    const std::vector<std::string> acpi_devices = {
        "-object", "memory-backend-ram,id=nvm,size=8M", "-device", "nvdimm,memdev=nvm,id=nv0,label-size=128K",
        "-object", "memory-backend-ram,id=erst,size=64K", "-device", "acpi-erst,memdev=erst", "-device", "vmgenid"};
    add("acpi-q35", {"-machine", "q35,nvdimm=on", "-m", "64,slots=2,maxmem=512M", "-smp", "2,maxcpus=4"}, acpi_devices,
        {{true, 0x600, 0x80}, {true, 0x0cd8, 0x0c}, {true, 0x0a00, 0x18}, {true, 0x0a18, 4}, fw_cfg_ports})
        ->init = {"outl 0xcf8 0x8000f840", "outl 0xcfc 0x601", "outl 0xcf8 0x8000f844", "outb 0xcfc 0x80"};
    sets.back().fw_cfg = true;  // the firmware-written "etc/vmgenid_addr" too
    add("acpi-pc", {"-machine", "pc,nvdimm=on", "-m", "64,slots=2,maxmem=512M", "-smp", "2,maxcpus=4"}, acpi_devices,
        {{true, 0xb000, 0x40}, {true, 0xafe0, 4}, {true, 0xae00, 0x14}, {true, 0xaf00, 0x20}, {true, 0x0a00, 0x18},
         {true, 0x0a18, 4}, fw_cfg_ports})
        ->init = {"outl 0xcf8 0x80000b40", "outl 0xcfc 0xb001", "outl 0xcf8 0x80000b80", "outb 0xcfc 0x1"};
    add("acpi-microvm", {"-machine", "microvm", "-m", "64", "-L", "/usr/share/seabios"}, {"-device", "virtio-rng-device"},
        {{false, 0xfea00000, 0x400}, fw_cfg_ports});
    // The generic PCIe host: configuration space only through its ECAM
    // window (buses 0 and 1), BARs in its 32-bit window.
    add("gpex-microvm", {"-machine", "microvm,pcie=on", "-m", "64", "-L", "/usr/share/seabios"},
        {"-device", "edu,addr=1", "-device", "e1000e,addr=2,romfile=", "-device",
         "pcie-root-port,id=rp,chassis=1,slot=1,addr=3", "-device", "virtio-rng-pci,bus=rp"},
        {{false, 0xe0000000, 0x200000}, {false, 0xc0000000, 0x300000}})
        ->init = {"writel 0xe0008010 0xc0000000", "writew 0xe0008004 0x7", "writel 0xe0010010 0xc0200000",
                  "writel 0xe001001c 0xc0240000", "writew 0xe0010004 0x7", "writel 0xe0018018 0x10100",
                  "writel 0xe0018020 0xc010c010", "writew 0xe0018004 0x7"};
    add("uefi-vars", q35, {"-device", "uefi-vars-x64,jsonfile=" + dir + "/vars.json"}, {{false, 0xfef10000, 0x20}})
        ->requests = "uefi-vars";
    add("cxl-mailbox", q35,
        {"-object", "memory-backend-ram,id=cv,size=16M", "-object", "memory-backend-ram,id=cp,size=16M", "-object",
         "memory-backend-ram,id=cl,size=64K", "-device",
         "cxl-type3,volatile-memdev=cv,persistent-memdev=cp,lsa=cl,addr=04.0,sn=0x99"})
        ->requests = "cxl-mailbox";
    // Dynamic capacity: two regions of 256 MiB after no static memory.
    add("cxl-dc-mailbox", q35,
        {"-object", "memory-backend-ram,id=cd,size=512M", "-device",
         "cxl-type3,volatile-dc-memdev=cd,num-dc-regions=2,addr=04.0"})
        ->requests = "cxl-mailbox";
    // A switch whose mailbox CCI at 00:05.0 tunnels to a device with
    // dynamic capacity below one downstream port and a plain one below
    // another.
    add("cxl-switch-cci", {"-machine", "q35,cxl=on", "-m", "128"},
        {"-object", "memory-backend-ram,id=sd,size=512M", "-object", "memory-backend-ram,id=sv,size=16M",
         "-device", "pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1", "-device",
         "cxl-rp,port=0,bus=cxl.1,id=crp0,chassis=10,slot=2", "-device", "cxl-upstream,id=cus0,bus=crp0",
         "-device", "cxl-downstream,id=cds0,bus=cus0,port=1,chassis=12,slot=1", "-device",
         "cxl-downstream,id=cds1,bus=cus0,port=2,chassis=12,slot=2", "-device",
         "cxl-type3,bus=cds0,volatile-dc-memdev=sd,num-dc-regions=2", "-device",
         "cxl-type3,bus=cds1,volatile-memdev=sv", "-device", "cxl-switch-mailbox-cci,bus=pcie.0,addr=05.0,target=cus0"})
        ->requests = "cxl-switch-cci";
    // The FM-owned interface of a device with dynamic capacity over MCTP
    // on the board's SMBus (the controller's host configuration enabled as
    // firmware does).
    add("cxl-mctp", q35,
        {"-object", "memory-backend-ram,id=md,size=512M", "-device",
         "cxl-type3,id=mc,volatile-dc-memdev=md,num-dc-regions=2,addr=04.0", "-device",
         "i2c-mctp-cxl,address=0x4d,target=mc"})
        ->requests = "mctp";
    sets.back().init = {"outl 0xcf8 0x8000fb40", "outb 0xcfc 0x1"};
    // A zoned virtio disk on the test engine's zoned memory disk (no host
    // here holds a zoned block device): zone reports, opens, closes,
    // finishes, resets and appends among the random traffic.
    add("virtio-blk-zoned", q35,
        {"-drive", "driver=test-zoned,if=none,id=zd", "-device", "virtio-blk-pci,drive=zd,addr=04.0"})
        ->requests = "virtio-blk-zoned";
    sets.back().engine = "orvik_zoned_test_engine";
    add("ipmi", {"-machine", "pc", "-m", "64"},
        {"-device", "ipmi-bmc-sim,id=b1", "-device", "isa-ipmi-kcs,bmc=b1", "-device", "ipmi-bmc-sim,id=b2",
         "-device", "isa-ipmi-bt,bmc=b2"},
        {{true, 0xca2, 2}, {true, 0xe4, 3}})
        ->requests = "ipmi";
    // Text consoles fed by the UARTs' transmitters: random guest bytes
    // through the terminal, on a screen of normal size and one of 3x2 cells.
    add("vc-serial", {"-machine", "pc", "-m", "64"},
        {"-chardev", "vc,id=vc0", "-device", "isa-serial,chardev=vc0", "-chardev", "vc,id=vc1,cols=3,rows=2",
         "-device", "isa-serial,chardev=vc1,iobase=0x2f8,irq=3"},
        {{true, 0x3f8, 8}, {true, 0x2f8, 8}});
    // The RAM framebuffer with records written to "etc/ramfb", and the
    // serial mouse and tablet (no PS/2 controller: they take the input).
    add("ramfb-serial-pointers", {"-machine", "q35,i8042=off", "-m", "64"},
        {"-device", "ramfb,id=r0", "-chardev", "msmouse,id=sm", "-device", "isa-serial,chardev=sm", "-chardev",
         "wctablet,id=st", "-device", "isa-serial,chardev=st,iobase=0x2f8,irq=3"},
        {{true, 0x3f8, 8}, {true, 0x2f8, 8}, fw_cfg_ports});
    sets.back().screens = {"r0"};
    sets.back().fw_cfg = sets.back().input = true;
    sets.back().requests = "ramfb";
    // Disk, CD and floppy with media and the board's flash pair at the top
    // of 4 GiB (code, then variables below it): the IDE, AHCI, floppy and
    // DMA ports besides the BARs, and the flash command interface.
    auto image = [&](const std::string &name, uint64_t size) {
        std::string path = dir + "/" + name + ".img";
        std::ofstream(path).close();
        std::filesystem::resize_file(path, size);
        return path;
    };
    auto media = [&](const std::string &prefix, bool code_ro) {
        return std::vector<std::string>{
            "-drive", "file=" + image(prefix + "cd", 4 << 20) + ",format=raw,if=none,media=cdrom,readonly=on,id=" + prefix + "cd",
            "-drive", "if=pflash,format=raw,unit=0,file=" + image(prefix + "code", 256 << 10) + (code_ro ? ",readonly=on" : ""),
            "-drive", "if=pflash,format=raw,unit=1,file=" + image(prefix + "vars", 128 << 10)};
    };
    const std::vector<Window> flash = {{false, 0xfffc0000, 0x40000}, {false, 0xfffa0000, 0x20000}};
    std::vector<Window> legacy = {{true, 0x1f0, 8}, {true, 0x3f6, 1}, {true, 0x170, 8}, {true, 0x376, 1},
                                  {true, 0x3f0, 8}, {true, 0x00, 0x20}, {true, 0x80, 0x10}, {true, 0xc0, 0x20}};
    legacy.insert(legacy.end(), flash.begin(), flash.end());
    std::vector<std::string> pc_media = media("pc", true);
    pc_media.insert(pc_media.end(), {"-drive", disk("pchd"), "-device", "ide-hd,bus=ide.0,drive=pchd", "-device",
                                     "ide-cd,bus=ide.1,drive=pccd", "-drive",
                                     "file=" + image("pcfd", 1474560) + ",format=raw,if=none,id=pcfd", "-device",
                                     "floppy,unit=0,drive=pcfd"});
    add("ide-cd-floppy-flash-pc", {"-machine", "pc", "-m", "64"}, pc_media, legacy);
    std::vector<std::string> q35_media = media("q35", false);
    q35_media.insert(q35_media.end(), {"-drive", disk("q35hd"), "-device", "ide-hd,bus=ide.0,drive=q35hd", "-device",
                                       "ide-cd,bus=ide.2,drive=q35cd"});
    add("ahci-cd-flash-q35", q35, q35_media, flash);
    // The four virtio input kinds at fixed slots: besides random input
    // from YMP, the guest fills their status queues with records of every
    // event type (LEDs on kinds without LEDs too), codes and values.
    add("virtio-input", q35,
        {"-device", "virtio-keyboard-pci,addr=4", "-device", "virtio-mouse-pci,addr=5", "-device",
         "virtio-tablet-pci,addr=6", "-device", "virtio-multitouch-pci,addr=7"})
        ->requests = "virtio-input-status";
    sets.back().input = true;
    // Both LSI adapters at fixed slots, running SCRIPTS of the guest's: long
    // memory moves into RAM, out of and into unassigned space, loops that
    // jump back for ever, loads, stores and interrupts.
    add("lsi-scripts", q35,
        {"-device", "lsi53c895a,id=l0,addr=4", "-drive", disk("l0d"), "-device", "scsi-hd,bus=l0.0,drive=l0d",
         "-device", "lsi53c810,id=l1,addr=5", "-drive", disk("l1d"), "-device", "scsi-cd,bus=l1.0,drive=l1d"})
        ->requests = "lsi-scripts";
    // The BIOS area on each board: PAM settings, writes into the shadow by
    // the CPU and by edu's DMA, then a reset; after it the area must read
    // what the firmware image holds.
    const std::vector<Window> bios_area = {{false, 0xc0000, 0x40000}};
    add("bios-shadow-pc", {"-machine", "pc", "-m", "64"}, {"-device", "edu,addr=5"}, bios_area)->requests =
        "bios-shadow";
    add("bios-shadow-q35", q35, {"-device", "edu,addr=5"}, bios_area)->requests = "bios-shadow";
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

    // A random batch of input events; any answer will do.
    bool send_input(std::mt19937_64 &rng)
    {
        std::string req =
            R"({"execute": "input-send-event", "arguments": {"events": )" + random_input_events(rng) + "}}";
        if (trace_) fprintf(trace_, "# %s\n", req.c_str());
        req += "\n";
        if (write(ymp_, req.data(), req.size()) != (ssize_t)req.size()) return fail("the monitor connection failed");
        for (;;) {
            std::string line;
            if (!ymp_line(&line)) return fail("no answer to input-send-event");
            if (line.find("\"event\"") == std::string::npos) return true;
        }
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

    // A little-endian field of N bytes appended to B.
    static void le_put(std::string &b, uint64_t v, int n)
    {
        for (int i = 0; i < n; i++) b += (char)(v >> (8 * i));
    }

    // Guest bytes as the protocol's hex operand.
    static std::string hex_bytes(const std::string &b)
    {
        std::string data = "0x";
        char h[3];
        for (char c : b) {
            snprintf(h, sizeof h, "%02x", (unsigned)(uint8_t)c);
            data += h;
        }
        return data;
    }

    // A length or offset field: the right one (RIGHT), one off, or a value
    // from the edges of the buffers involved.
    uint64_t length_field(std::mt19937_64 &rng, uint64_t right)
    {
        static const uint64_t edges[] = {0, 1, 2, 8, 24, 0x7fff, 0x8000, 0xffff, 0x10000, 0x7fffffff,
                                         0xffffffff, 0x100000000ull, ~0ull, ~0ull - 23};
        switch (rng() % 6) {
        case 0:
        case 1: return right;
        case 2: return right + 1 - rng() % 3;
        case 3: return edges[rng() % (sizeof edges / sizeof edges[0])];
        default: return value(rng);
        }
    }

    // One MM communication buffer through the UEFI variable service at
    // 0xFEF10000: the variable protocol (get, next name, set with or
    // without an authentication header, query, lock, payload size), the
    // policy protocol (register with entries whose sizes and offsets are
    // off) or an event, by DMA from anywhere or through the PIO buffer.
    bool uefi_vars_request(std::mt19937_64 &rng)
    {
        static const char *const guids[] = {
            "\x33\xd5\x32\xed\xe6\x99\x09\x42\x9c\xc0\x2d\x72\xcd\xd9\x98\xa7",  // variable protocol
            "\x11\x0d\x1b\xda\xa7\xd1\xc4\x46\x9d\xc9\xf3\x71\x48\x75\xc6\xeb",  // policy protocol
            "\x7a\x96\xce\x02\x7e\xdd\xfc\x4f\x9e\xe7\x81\x0c\xf0\x47\x08\x80",  // end of DXE
            "\x61\xdf\xe4\x8b\xca\x93\xd2\x11\xaa\x0d\x00\xe0\x98\x03\x2b\x8c",  // a namespace
        };
        unsigned kind = (unsigned)(rng() % 8);
        std::string msg;
        std::string ns = rng() % 4 ? std::string(guids[3], 16) : std::string(16, (char)rng());
        std::string name;
        unsigned chars = (unsigned)(rng() % 4 ? rng() % 12 : rng() % 300);
        for (unsigned i = 0; i < chars; i++) le_put(name, rng() % 4 ? 'A' + rng() % 4 : rng(), 2);
        if (rng() % 4) le_put(name, 0, 2);
        std::string data(rng() % 3 ? rng() % 64 : rng() % 9000, 0);
        for (char &c : data) c = (char)rng();
        static const uint64_t fns[] = {1, 2, 3, 3, 3, 4, 5, 6, 8, 11, 0, 7};
        uint64_t fn = rng() % 16 ? fns[rng() % 12] : rng();
        if (kind < 6) {
            le_put(msg, fn, 8);
            le_put(msg, rng() % 4 ? 0 : value(rng), 8);
            if (fn == 3 && rng() % 3 == 0) {
                // Time-based authenticated write: EFI_TIME, a certificate
                // length, revision, type and the PKCS#7 GUID, then a list.
                std::string auth;
                le_put(auth, 2000 + rng() % 40, 2);
                le_put(auth, 1 + rng() % 12, 1);
                le_put(auth, 1 + rng() % 28, 1);
                auth.resize(16);
                le_put(auth, length_field(rng, 24 + rng() % 64), 4);
                le_put(auth, rng() % 4 ? 0x0200 : rng(), 2);
                le_put(auth, rng() % 4 ? 0x0ef1 : rng(), 2);
                auth += "\x9d\xd2\xaf\x4a\xdf\x68\xee\x49\x8a\xa9\x34\x7d\x37\x56\x65\xa7";
                auth += std::string(rng() % 64, '\x30');
                std::string list = "\x26\x16\xc4\xc1\x4c\x50\x92\x40\xac\xa9\x41\xf9\x36\x93\x43\x28";
                le_put(list, length_field(rng, 28 + 48), 4);
                le_put(list, length_field(rng, 0), 4);
                le_put(list, length_field(rng, 48), 4);
                list += std::string(48, (char)rng());
                data = auth + list + data.substr(0, rng() % 16);
                static const char *const sb_names[] = {"PK", "KEK", "db", "dbx"};
                name.clear();
                for (const char *p = sb_names[rng() % 4]; *p; p++) le_put(name, *p, 2);
                le_put(name, 0, 2);
            }
            msg += ns;
            if (fn == 1 || fn == 3) {
                le_put(msg, length_field(rng, data.size()), 8);
                le_put(msg, length_field(rng, name.size()), 8);
                static const uint32_t attrs[] = {0x7, 0x3, 0x27, 0x37, 0x1, 0x6, 0x67};
                le_put(msg, rng() % 6 ? attrs[rng() % 7] : rng(), 4);
                msg += name + data;
            } else if (fn == 4) {
                msg.resize(16);
                le_put(msg, rng() % 3 ? 7 : rng(), 4);
                msg.resize(16 + 28);
            } else {
                le_put(msg, length_field(rng, name.size()), 8);
                msg += name;
            }
        } else if (kind == 6) {
            // Policy: signature, revision, command, result, then an entry
            // (version, size, name offset, namespace, sizes, attributes,
            // lock type and for lock-on-state its variable) and its name.
            le_put(msg, rng() % 8 ? 0x4c4f5050 : rng(), 4);
            le_put(msg, rng() % 8 ? 0x10000 : rng(), 4);
            static const uint32_t cmds[] = {2, 3, 3, 3, 5, 1, 4};
            le_put(msg, cmds[rng() % 7], 4);
            le_put(msg, 0, 8);
            unsigned lock = (unsigned)(rng() % 4);
            uint64_t fixed = lock == 3 ? 64 : 44;
            std::string entry;
            le_put(entry, 0x10000, 4);
            le_put(entry, length_field(rng, fixed + name.size()), 2);
            le_put(entry, length_field(rng, fixed), 2);
            entry += ns;
            for (int i = 0; i < 4; i++) le_put(entry, rng() % 2 ? 0 : value(rng), 4);
            le_put(entry, lock, 1);
            entry.resize(44);
            if (lock == 3) {
                entry += std::string(guids[3], 16);
                le_put(entry, rng(), 1);
                entry.resize(64);
            }
            msg += entry + name;
        } else {
            msg = std::string(rng() % 32, (char)rng());
        }
        std::string buf = kind < 6 ? std::string(guids[0], 16) : kind == 6 ? std::string(guids[1], 16)
                                                                            : std::string(guids[2], 16);
        if (rng() % 16 == 0) buf = std::string(16, (char)rng());
        le_put(buf, length_field(rng, msg.size()), 8);
        buf += msg;
        if (buf.size() > 16384) buf.resize(16384);
        const uint64_t base = 0xFEF10000;
        uint64_t size = rng() % 4 ? 0x10000 : length_field(rng, buf.size());
        bool pio = rng() % 4 == 0;
        uint64_t at = rng() % 8 ? kDmaBase + (rng() % (kDmaSize - 0x10000) & ~0xfull) : value(rng);
        if (!op("writel " + hex(base + 4) + " " + hex(size & 0xffffffff))) return false;
        if (pio) {
            if (!op("writew " + hex(base + 2) + " 0x4")) return false;
            for (size_t i = 0; i < buf.size(); i += 4) {
                uint64_t w = 0;
                for (size_t k = 0; k < 4 && i + k < buf.size(); k++) w |= (uint64_t)(uint8_t)buf[i + k] << (8 * k);
                if (!op("writel " + hex(base + 0x10) + " " + hex(w))) return false;
            }
            if (!op("readl " + hex(base + 0x18)) || !op("writew " + hex(base + 2) + " 0x3")) return false;
            if (!op("writew " + hex(base + 2) + " 0x4")) return false;
            for (unsigned i = 0; i < 16; i++)
                if (!op("readl " + hex(base + 0x10))) return false;
        } else {
            if (at >= kDmaBase && at + buf.size() <= kDmaBase + kDmaSize) {
                for (size_t o = 0; o < buf.size(); o += 2048) {
                    std::string piece = buf.substr(o, 2048);
                    if (!op("write " + hex(at + o) + " " + std::to_string(piece.size()) + " " + hex_bytes(piece)))
                        return false;
                }
            }
            if (!op("writel " + hex(base + 8) + " " + hex(at & 0xffffffff)) ||
                !op("writel " + hex(base + 0xc) + " " + hex(at >> 32)) || !op("writew " + hex(base + 2) + " 0x2"))
                return false;
        }
        return op("readw " + hex(base + 2));
    }

    // One command through the primary mailbox of the "cxl-type3" at
    // 00:04.0 (its BAR 2 as the guest has it now): a known opcode or any,
    // a payload whose offsets and lengths point around the label storage,
    // the logs and the firmware slots, and any payload length; the
    // background operation is aborted or its status read now and then.
    bool cxl_mailbox_request(std::mt19937_64 &rng)
    {
        uint64_t bar = cfg_read(4, 0, 0x18) & ~0xfull;
        uint64_t mbox = bar + 0x88;
        static const uint16_t opcodes[] = {0x0005, 0x0100, 0x0101, 0x0102, 0x0103, 0x0200, 0x0201, 0x0201, 0x0201,
                                           0x0202, 0x0300, 0x0301, 0x0400, 0x0401, 0x0401, 0x4000, 0x4100,
                                           0x4102, 0x4102, 0x4103, 0x4103, 0x4201, 0x4202, 0x4300, 0x4301,
                                           0x4302, 0x4400, 0x4500, 0x0001, 0x0500, 0x0501, 0x0502, 0x4800,
                                           0x4801, 0x4802, 0x4802, 0x4803, 0x4803, 0x5100, 0x5101, 0x0600,
                                           0x4303, 0x4304, 0x4305, 0x4402, 0x4402, 0x0502};
        uint16_t opcode = rng() % 16 ? opcodes[rng() % (sizeof opcodes / sizeof opcodes[0])] : (uint16_t)rng();
        std::string p;
        switch (opcode) {
        case 0x0401:  // get log: the CEL's UUID or another, offset, length
            p = rng() % 4 ? std::string("\x0d\xa9\xc0\xb5\xbf\x41\x4b\x78\x8f\x79\x96\xb1\x62\x3b\x3f\x17", 16)
                          : std::string(16, (char)rng());
            le_put(p, length_field(rng, rng() % 0x100), 4);
            le_put(p, length_field(rng, 0x40 + rng() % 0x800), 4);
            break;
        case 0x4102:  // get LSA: offset, length
            le_put(p, length_field(rng, rng() % 0x20000), 4);
            le_put(p, length_field(rng, rng() % 0x800), 4);
            break;
        case 0x4103:  // set LSA: offset, reserved, data
            le_put(p, length_field(rng, rng() % 0x20000), 4);
            le_put(p, 0, 4);
            p += std::string(rng() % 0x800, (char)rng());
            break;
        case 0x0201:  // firmware transfer: action, slot, offset (128-byte units), data
            le_put(p, rng() % 4, 1);
            le_put(p, rng() % 5, 1);
            le_put(p, 0, 2);
            le_put(p, rng() % 2 ? rng() % 64 : length_field(rng, 0), 4);
            p.resize(0x80);
            p += std::string(rng() % 2 ? 0x80 * (rng() % 15) : rng() % 0x800, (char)rng());
            break;
        case 0x4300:  // poison list: address, length (in 64-byte units)
        case 0x4301:
        case 0x4302:
            le_put(p, rng() % 2 ? (rng() % 0x2000000) & ~0x3full : value(rng), 8);
            le_put(p, length_field(rng, rng() % 0x1000), 8);
            if (opcode == 0x4302) p.resize(72, (char)rng());
            break;
        case 0x4802:  // add response, release: count, reserved, {start, length, reserved}
        case 0x4803: {
            unsigned count = (unsigned)(rng() % 4 ? rng() % 4 : length_field(rng, 1));
            le_put(p, count, 4);
            le_put(p, 0, 4);
            for (unsigned i = 0, n = rng() % 4 ? count % 90 : (unsigned)(rng() % 90); i < n; i++) {
                le_put(p, rng() % 4 ? (rng() % 512) << 21 : value(rng), 8);
                le_put(p, rng() % 4 ? (1 + rng() % 4) << 21 : length_field(rng, 2 << 20), 8);
                le_put(p, 0, 8);
            }
            break;
        }
        case 0x4402: {  // media operations: class, subclass, count, ranges
            le_put(p, rng() % 4 ? 1 : rng() % 3, 1);
            le_put(p, rng() % 3, 1);
            le_put(p, 0, 2);
            unsigned count = (unsigned)(rng() % 4 ? rng() % 4 : length_field(rng, 1));
            le_put(p, count, 4);
            for (unsigned i = 0, n = rng() % 4 ? count % 130 : (unsigned)(rng() % 130); i < n; i++) {
                le_put(p, rng() % 2 ? (rng() % 0x40000000) & ~0x3full : value(rng), 8);
                le_put(p, rng() % 2 ? (rng() % 0x10000) & ~0x3full : length_field(rng, 64), 8);
            }
            break;
        }
        case 0x0502: {  // set feature: a known UUID or not, flags, offset, version, data
            static const char uuids[2][17] = {
                "\x96\xda\xd7\xd6\xfd\xe8\x48\x2b\xa7\x33\x75\x77\x4e\x06\xdb\x8a",
                "\xe5\xb1\x3f\x22\x23\x28\x4a\x14\xb8\xba\xb9\x69\x1e\x89\x33\x86"};
            p = rng() % 4 ? std::string(uuids[rng() % 2], 16) : std::string(16, (char)rng());
            le_put(p, rng() % 2 ? rng() % 16 : value(rng), 4);
            le_put(p, length_field(rng, rng() % 8), 2);
            le_put(p, rng() % 4 ? 1 : rng() % 4, 1);
            p.resize(32);
            p += std::string(rng() % 10, (char)rng());
            break;
        }
        case 0x0101: {  // clear event records: log, flags, count, handles
            unsigned count = (unsigned)(rng() % 4 ? rng() % 8 : rng() & 0xff);
            le_put(p, rng() % 5, 1);
            le_put(p, rng() % 3, 1);
            le_put(p, count, 1);
            le_put(p, 0, 3);
            for (unsigned i = 0, n = rng() % 4 ? count : (unsigned)(rng() % 16); i < n; i++)
                le_put(p, rng() % 4 ? rng() % 8 : rng(), 2);
            break;
        }
        default: {
            // The input sizes of the fixed-size commands.
            static const std::pair<uint16_t, unsigned> sizes[] = {
                {0x0100, 1}, {0x0103, 4}, {0x0202, 2}, {0x0301, 8}, {0x4202, 12}, {0x4800, 2}, {0x4801, 8},
                {0x0500, 8}, {0x0501, 21}, {0x4303, 16}, {0x4304, 17}};
            unsigned n = (unsigned)(rng() % 48);
            if (rng() % 4) {
                n = 0;
                for (const auto &sz : sizes)
                    if (sz.first == opcode) n = sz.second;
            }
            for (unsigned i = 0; i < n; i++) p += (char)(rng() % 2 ? rng() % 4 : rng());
            break;
        }
        }
        return mailbox_command(rng, mbox, opcode, p);
    }

    // OPCODE with payload P through the mailbox at MBOX: the payload length
    // right or not, the doorbell rung or some other value written, then the
    // status, the command register and some of the payload read back.
    bool mailbox_command(std::mt19937_64 &rng, uint64_t mbox, uint16_t opcode, std::string p)
    {
        uint64_t payload = mbox + 0x20;
        if (p.size() > 2048) p.resize(2048);
        if (!p.empty() && !op("write " + hex(payload) + " " + std::to_string(p.size()) + " " + hex_bytes(p)))
            return false;
        uint64_t len = rng() % 4 ? p.size() : length_field(rng, p.size()) & 0x1fffff;
        if (!op("writeq " + hex(mbox + 8) + " " + hex(opcode | len << 16)) ||
            !op("writel " + hex(mbox + 4) + " " + hex(rng() % 8 ? 1 : value(rng) & 0xffffffff)))
            return false;
        if (!op("readq " + hex(mbox + 0x10)) || !op("readq " + hex(mbox + 8)) ||
            !op("readq " + hex(mbox + 0x18)))
            return false;
        for (unsigned i = 0, n = (unsigned)(rng() % 8); i < n; i++)
            if (!op("readq " + hex(payload + 8 * (rng() % 256)))) return false;
        return true;
    }

    // A payload for the FM-owned interface of a type-3 device: identify,
    // the response message limit, timestamp, logs, a tunnel to its logical
    // device, and the fabric manager's dynamic-capacity commands with
    // extent lists in, across and outside the regions.
    std::string fm_payload(std::mt19937_64 &rng, uint16_t opcode)
    {
        std::string p;
        switch (opcode) {
        case 0x0004:
            le_put(p, rng() % 2 ? 8 + rng() % 3 : rng() & 0xff, 1);
            break;
        case 0x0401:
            p = rng() % 4 ? std::string("\x0d\xa9\xc0\xb5\xbf\x41\x4b\x78\x8f\x79\x96\xb1\x62\x3b\x3f\x17", 16)
                          : std::string(16, (char)rng());
            le_put(p, length_field(rng, rng() % 0x40), 4);
            le_put(p, length_field(rng, 0x40 + rng() % 0x200), 4);
            break;
        case 0x5300:
            p = tunnel_payload(rng, (uint8_t)(rng() % 4 ? 0 : rng()), rng() % 2 ? 0x0001 : 0x0400, "");
            break;
        case 0x5601:  // host config: host id, region count, start region
        case 0x5603:  // extent list: host id, region, count, start index
            for (int i = 0, n = opcode == 0x5601 ? 4 : 12; i < n; i++)
                p += (char)(rng() % 2 ? rng() % 4 : rng());
            break;
        case 0x5602:  // set region configuration
            p += (char)(rng() % 4);
            p.resize(4);
            le_put(p, rng() % 2 ? 2 << 20 : value(rng), 8);
            p += (char)(rng() % 4);
            p.resize(16);
            break;
        case 0x5604:  // add, release: host id, policy, region, count, extents
        case 0x5605: {
            le_put(p, 0, 2);
            le_put(p, rng() % 4 ? (opcode == 0x5604 ? 2 : 1) : rng() % 4, 1);
            le_put(p, rng() % 4 ? rng() % 2 : rng(), 1);
            p.resize(28);
            unsigned count = (unsigned)(rng() % 4 ? rng() % 4 : length_field(rng, 1));
            le_put(p, count, 4);
            for (unsigned i = 0, n = rng() % 4 ? count % 12 : (unsigned)(rng() % 14); i < n; i++) {
                le_put(p, rng() % 4 ? (rng() % 256) << 21 : value(rng), 8);
                le_put(p, rng() % 4 ? (1 + rng() % 4) << 21 : length_field(rng, 2 << 20), 8);
                p.resize(p.size() + 24, (char)(rng() % 8 ? 0 : rng()));
            }
            break;
        }
        default:
            for (unsigned i = 0, n = rng() % 4 ? 0 : (unsigned)(rng() % 24); i < n; i++) p += (char)rng();
            break;
        }
        return p;
    }

    uint16_t fm_opcode(std::mt19937_64 &rng)
    {
        static const uint16_t opcodes[] = {0x0001, 0x0003, 0x0004, 0x0300, 0x0400, 0x0401, 0x5300,
                                           0x5600, 0x5601, 0x5602, 0x5603, 0x5604, 0x5604, 0x5605};
        return rng() % 16 ? opcodes[rng() % (sizeof opcodes / sizeof opcodes[0])] : (uint16_t)rng();
    }

    // A tunnel management payload to PORT carrying OPCODE with INNER: the
    // sizes right or not, a request or not.
    std::string tunnel_payload(std::mt19937_64 &rng, uint8_t port, uint16_t opcode, const std::string &inner)
    {
        std::string b;
        le_put(b, port, 1);
        le_put(b, rng() % 8 ? 0 : rng() % 3, 1);
        le_put(b, length_field(rng, 12 + inner.size()) & 0xffff, 2);
        return b + cci_message(rng, opcode, inner);
    }

    // A command message: the 12-byte header (a request or not, any tag,
    // the payload length mostly right), then BODY.
    std::string cci_message(std::mt19937_64 &rng, uint16_t opcode, const std::string &body)
    {
        std::string m;
        le_put(m, rng() % 8 ? 0 : rng() & 0xff, 1);
        le_put(m, rng(), 1);
        le_put(m, 0, 1);
        le_put(m, opcode, 2);
        le_put(m, rng() % 4 ? body.size() : length_field(rng, body.size()) & 0xffffff, 3);
        le_put(m, 0, 4);
        return m + body;
    }

    // One command through the switch mailbox CCI at 00:05.0: the switch's
    // identify, port statistics and control (PERST, PPB reset), timestamp,
    // logs, and tunnels to the FM-owned interface of the devices below its
    // downstream ports, carrying the fabric manager's commands.
    bool cxl_switch_cci_request(std::mt19937_64 &rng)
    {
        uint64_t bar = cfg_read(5, 0, 0x10) & ~0xfull;
        static const uint16_t opcodes[] = {0x0001, 0x0002, 0x0005, 0x0300, 0x0301, 0x0400, 0x0401,
                                           0x5100, 0x5101, 0x5102, 0x5300, 0x5300, 0x5300, 0x5300};
        uint16_t opcode = rng() % 16 ? opcodes[rng() % (sizeof opcodes / sizeof opcodes[0])] : (uint16_t)rng();
        std::string p;
        switch (opcode) {
        case 0x5101: {  // port statistics: count, port ids
            unsigned n = (unsigned)(rng() % 4 ? rng() % 5 : rng() & 0xff);
            le_put(p, n, 1);
            for (unsigned i = 0, k = rng() % 4 ? n : (unsigned)(rng() % 8); i < k; i++)
                le_put(p, rng() % 4 ? rng() % 4 : rng(), 1);
            break;
        }
        case 0x5102:  // port control: port, action
            le_put(p, rng() % 4 ? rng() % 4 : rng(), 1);
            le_put(p, rng() % 4 ? rng() % 3 : rng(), 1);
            break;
        case 0x5300: {
            uint16_t inner = fm_opcode(rng);
            p = tunnel_payload(rng, (uint8_t)(rng() % 4 ? rng() % 4 : rng()), inner, fm_payload(rng, inner));
            break;
        }
        default:
            p = fm_payload(rng, opcode);
            break;
        }
        return mailbox_command(rng, bar + 0x88, opcode, p);
    }

    // One FM API message to the "i2c-mctp-cxl" endpoint at 0x4d, written
    // through the ICH9 SMBus controller at 00:1f.3 in block writes of 32
    // bytes at most: the packets' headers, sequence, flags and lengths right
    // or not; now and then another command code, a read or a packet cut
    // short.
    bool mctp_request(std::mt19937_64 &rng)
    {
        uint64_t smb = cfg_read(0x1f, 3, 0x20) & 0xfffc;
        // The traffic may have turned the controller's decoding off.
        if (rng() % 4) {
            cfg_write(0x1f, 3, 0x04, 0x7);
            cfg_write(0x1f, 3, 0x40, 0x1);
        }
        uint16_t opcode = fm_opcode(rng);
        std::string msg;
        le_put(msg, rng() % 8 ? (rng() % 2 ? 7 : 8) : rng() & 0xff, 1);
        msg += cci_message(rng, opcode, fm_payload(rng, opcode));
        if (rng() % 8 == 0) msg.resize(rng() % (msg.size() + 1));
        uint8_t src = rng() % 8 ? 0x21 : (uint8_t)rng(), tag = (uint8_t)(rng() % 8);
        size_t chunk = rng() % 4 ? 27 : 1 + rng() % 27;
        for (size_t off = 0, i = 0; off < msg.size() || i == 0; off += chunk, i++) {
            size_t n = std::min(chunk, msg.size() - off);
            uint8_t flags = (uint8_t)((i & 3) << 4 | 0x08 | tag);
            if (off == 0) flags |= 0x80;
            if (off + n >= msg.size()) flags |= 0x40;
            if (rng() % 64 == 0) flags ^= (uint8_t)(1u << (rng() % 8));
            std::string pkt;
            le_put(pkt, src, 1);
            le_put(pkt, rng() % 16 ? 1 : rng() & 0xff, 1);
            le_put(pkt, rng() % 4 ? 0 : rng() & 0xff, 1);
            le_put(pkt, rng() % 16 ? 8 : rng() & 0xff, 1);
            le_put(pkt, flags, 1);
            pkt += msg.substr(off, n);
            if (rng() % 32 == 0) pkt.resize(rng() % (pkt.size() + 1));
            unsigned count = (unsigned)(rng() % 16 ? pkt.size() : rng() % 33);
            uint8_t cmd = rng() % 16 ? 0x0f : (uint8_t)rng();
            uint8_t addr = rng() % 16 ? 0x4d : (uint8_t)(rng() % 0x80);
            bool read = rng() % 32 == 0;
            if (!op("outb " + hex(smb) + " 0xff") || !op("outb " + hex(smb + 0xd) + " 0x2") ||
                !op("outb " + hex(smb + 5) + " " + hex(count)))
                return false;
            for (char c : pkt)
                if (!op("outb " + hex(smb + 7) + " " + hex((uint8_t)c))) return false;
            if (!op("outb " + hex(smb + 3) + " " + hex(cmd)) ||
                !op("outb " + hex(smb + 4) + " " + hex(addr << 1 | (read ? 1 : 0))) ||
                !op("outb " + hex(smb + 2) + " " + hex(0x40 | (read ? rng() % 8 : 5) << 2)) ||
                !op("inb " + hex(smb)) || !op("inb " + hex(smb)))
                return false;
        }
        return true;
    }

    // One command to the NVMe controller at 00:04.0 (namespace 1 with
    // protection information, namespace 2 zoned): the controller enabled
    // with an admin and an I/O queue pair first when it is not ready (or
    // now and then anyway), then a Copy with its source ranges in any
    // descriptor format and protection settings, a zone send (open with a
    // random write area, close, finish, reset, offline, descriptor
    // extension, area flush; one zone or all), a zone report (plain or
    // extended, any filter and size), a zone append, a write or read, or an
    // identify of either command set; block addresses in the zones, at their
    // edges or anywhere. Completions that are there are consumed.
    bool nvme_request(std::mt19937_64 &rng)
    {
        const uint64_t asq = 0x300000, acq = 0x301000, iosq = 0x302000, iocq = 0x303000;
        const uint64_t data = 0x304000, list = 0x308000;
        uint64_t bar = (cfg_read(4, 0, 0x10) & ~0xfull) | (uint64_t)cfg_read(4, 0, 0x14) << 32;
        if (!bar || bar >= 0xf0000000) return true;
        auto submit = [&](int qid, const std::string &cmd) {
            unsigned &tail = nvme_tail_[qid];
            uint64_t sq = qid ? iosq : asq;
            std::string e = cmd;
            e.resize(64);
            e[2] = (char)tail;
            if (!op("write " + hex(sq + 64ull * tail) + " 64 " + hex_bytes(e))) return false;
            tail = (tail + 1) % 8;
            return op("writel " + hex(bar + 0x1000 + 8ull * qid) + " " + hex(tail));
        };
        auto command = [&](uint8_t opc, uint32_t nsid, uint64_t prp1, uint64_t prp2,
                           std::initializer_list<uint32_t> cdw) {
            std::string e;
            le_put(e, opc, 1);
            le_put(e, 0, 3);
            le_put(e, nsid, 4);
            le_put(e, 0, 16);
            le_put(e, prp1, 8);
            le_put(e, prp2, 8);
            for (uint32_t d : cdw) le_put(e, d, 4);
            return e;
        };
        if (!op("readl " + hex(bar + 0x1c))) return false;
        if (!(parse_reply(last_) & 1) || rng() % 16 == 0) {
            if (!op("writel " + hex(bar + 0x14) + " 0x0") || !op("readl " + hex(bar + 0x1c)) ||
                !op("writel " + hex(bar + 0x24) + " 0x70007") || !op("writeq " + hex(bar + 0x28) + " " + hex(asq)) ||
                !op("writeq " + hex(bar + 0x30) + " " + hex(acq)) ||
                !op("write " + hex(acq) + " 128 " + hex_bytes(std::string(128, 0))) ||
                !op("write " + hex(iocq) + " 128 " + hex_bytes(std::string(128, 0))) ||
                !op("writel " + hex(bar + 0x14) + " " + hex(1 | (rng() % 4 ? 6 : 0) << 4 | 6u << 16 | 4u << 20)) ||
                !op("readl " + hex(bar + 0x1c)))
                return false;
            nvme_tail_[0] = nvme_tail_[1] = nvme_head_[0] = nvme_head_[1] = 0;
            nvme_phase_[0] = nvme_phase_[1] = 1;
            if (!submit(0, command(0x05, 0, iocq, 0, {7u << 16 | 1, 1})) ||
                !submit(0, command(0x01, 0, iosq, 0, {7u << 16 | 1, 1u << 16 | 1})))
                return false;
        }
        // Block addresses: inside the 4 MiB namespaces (zones of 128
        // blocks), at a zone's edge, or anything.
        auto lba = [&]() -> uint64_t {
            switch (rng() % 4) {
            case 0: return rng() % 8192;
            case 1: return (rng() % 64) * 128 + (rng() % 2 ? 0 : 127);
            case 2: return (rng() % 65) * 128;
            default: return value(rng);
            }
        };
        auto nlb = [&]() -> uint32_t { return rng() % 4 ? (uint32_t)(rng() % 32) : (uint32_t)rng() & 0xffff; };
        uint32_t nsid = rng() % 8 ? 1 + (uint32_t)(rng() % 2) : (uint32_t)value(rng);
        uint64_t slba = lba();
        uint32_t prinfo = rng() % 2 ? (uint32_t)(rng() % 16) << 26 : 0;
        switch (rng() % 9) {
        case 0: {  // copy: ranges in the list, formats 0 to 3
            unsigned nr = (unsigned)(rng() % 4 ? rng() % 4 : rng() % 256);
            unsigned format = (unsigned)(rng() % 4 ? rng() % 2 : rng() % 16);
            std::string ranges;
            for (unsigned i = 0; i <= nr && i < 32; i++) {
                std::string r;
                le_put(r, 0, 8);
                le_put(r, lba(), 8);
                le_put(r, nlb(), 2);
                le_put(r, 0, 2);
                le_put(r, rng() % 2 ? (uint32_t)rng() : (uint32_t)slba, 4);
                le_put(r, rng(), 8);
                if (format & 1) r.resize(40, (char)rng());
                ranges += r;
            }
            if (!op("write " + hex(list) + " " + std::to_string(ranges.size()) + " " + hex_bytes(ranges)))
                return false;
            uint32_t cdw12 = nr | format << 8 | (uint32_t)(rng() % 16) << 12 | prinfo | (uint32_t)(rng() % 2) << 30;
            if (!submit(1, command(0x19, nsid, list, 0,
                                   {(uint32_t)slba, (uint32_t)(slba >> 32), cdw12, (uint32_t)(rng() % 4 ? 0 : rng()),
                                    (uint32_t)rng(), (uint32_t)rng()})))
                return false;
            break;
        }
        case 1:
        case 2: {  // zone send
            static const uint8_t actions[] = {1, 2, 3, 3, 4, 5, 0x10, 0x11, 0x11};
            uint32_t zsa = rng() % 8 ? actions[rng() % 9] : (uint32_t)rng() & 0xff;
            uint32_t cdw13 = zsa | (rng() % 8 == 0 ? 1u << 8 : 0) | (rng() % 2 ? 1u << 9 : 0);
            std::string ext(64, (char)rng());
            if (!op("write " + hex(data) + " 64 " + hex_bytes(ext))) return false;
            if (!submit(1, command(0x79, nsid, data, 0, {(uint32_t)slba, (uint32_t)(slba >> 32), 0, cdw13})))
                return false;
            break;
        }
        case 3: {  // zone report
            uint32_t numd = rng() % 4 ? (uint32_t)(rng() % 2048) : (uint32_t)value(rng);
            uint32_t cdw13 = (uint32_t)(rng() % 2) | (uint32_t)(rng() % 8) << 8 | (uint32_t)(rng() % 2) << 16;
            if (!submit(1, command(0x7a, nsid, data, data + 0x1000, {(uint32_t)slba, (uint32_t)(slba >> 32), numd, cdw13})))
                return false;
            break;
        }
        case 4:
        case 5:
        case 6: {  // append, write, read
            static const uint8_t opcodes[] = {0x7d, 0x01, 0x02};
            uint8_t opc = opcodes[rng() % 3];
            if (!submit(1, command(opc, nsid, data, data + 0x1000,
                                   {(uint32_t)slba, (uint32_t)(slba >> 32), nlb() | prinfo, 0, (uint32_t)slba, 0})))
                return false;
            break;
        }
        case 7: {  // identify: namespace, controller, either command set
            static const uint8_t cns[] = {0x00, 0x01, 0x05, 0x06, 0x07, 0x08, 0x1c};
            if (!submit(0, command(0x06, rng() % 2 ? nsid : 0, data, 0,
                                   {cns[rng() % 7], (uint32_t)(rng() % 3) << 24})))
                return false;
            break;
        }
        default:  // any opcode on either queue
            if (!submit((int)(rng() % 2), command((uint8_t)rng(), nsid, data, data + 0x1000,
                                                  {(uint32_t)rng(), (uint32_t)rng(), (uint32_t)rng(), (uint32_t)rng()})))
                return false;
            break;
        }
        for (int qid = 0; qid < 2; qid++) {
            for (int k = 0; k < 8; k++) {
                uint64_t cq = qid ? iocq : acq;
                if (!op("readw " + hex(cq + 16ull * nvme_head_[qid] + 14))) return false;
                if ((parse_reply(last_) & 1) != nvme_phase_[qid]) break;
                nvme_head_[qid] = (nvme_head_[qid] + 1) % 8;
                if (!nvme_head_[qid]) nvme_phase_[qid] ^= 1;
                if (!op("writel " + hex(bar + 0x1004 + 8ull * qid) + " " + hex(nvme_head_[qid]))) return false;
            }
        }
        return true;
    }

    // Zone commands to the zoned virtio disk at 00:04.0: reports of any
    // size, open, close, finish, reset (one or all), appends of any length
    // and reads and writes, at zone starts, inside zones, at the end of the
    // disk or anywhere; the header, buffer and status lengths right or not.
    // The driver is set up again now and then (the traffic may reset the
    // device).
    bool virtio_blk_zoned_request(std::mt19937_64 &rng)
    {
        // A device that took a malformed chain waits for a reset.
        if (!vblk_ || rng() % 16 == 0 || (vblk_->status() & 0x40)) {
            vblk_ = std::make_unique<virtio_test::Driver>(driver_cmd(), 4 << 3);
            vblk_->map_bars(0xd000, 0xfe800000u, 0xfe000000ull);
            vblk_->init_modern(1ull << 32 | 1ull << 17);
            vblk_q_ = vblk_->setup_queue(0);
            vblk_->driver_ok();
            if (HasFailure()) return false;
        }
        static const uint32_t types[] = {15, 15, 16, 16, 18, 20, 22, 24, 26, 0, 1};
        uint32_t type = rng() % 16 ? types[rng() % 11] : (uint32_t)rng();
        uint64_t sector;
        switch (rng() % 4) {
        case 0: sector = (rng() % 20) * 128; break;
        case 1: sector = rng() % 2048; break;
        case 2: sector = 2048 - rng() % 4; break;
        default: sector = value(rng); break;
        }
        std::vector<uint8_t> h(16);
        for (int k = 0; k < 4; k++) h[k] = (uint8_t)(type >> (8 * k));
        for (int k = 0; k < 8; k++) h[8 + k] = (uint8_t)(sector >> (8 * k));
        uint64_t hdr = vblk_->alloc(16);
        vblk_->write_bytes(hdr, h);
        std::vector<virtio_test::Buf> bufs = {{hdr, rng() % 16 ? 16u : (uint32_t)(rng() % 24), false}};
        if (type == 15 || type == 1 || rng() % 8 == 0) {
            uint32_t n = rng() % 4 ? 512 * (uint32_t)(1 + rng() % 16) : (uint32_t)(rng() % 70000);
            bufs.push_back({vblk_->alloc(n), n, false});
        }
        uint32_t in = type == 16 ? (uint32_t)(rng() % 4 ? 64 + 64 * (rng() % 32) : rng() % 70000)
                                 : (type == 15 || type == 0 ? 8u * (uint32_t)(rng() % 3) + (type ? 0 : 512) : 0);
        if (in) bufs.push_back({vblk_->alloc(in), in, true});
        bufs.push_back({vblk_->alloc(1), rng() % 64 ? 1u : 0u, true});
        vblk_->add_chain(vblk_q_, bufs);
        vblk_->kick(vblk_q_);
        return !HasFailure();
    }

    // One request into a simulated BMC: through the KCS interface at
    // 0xca2 (write phase, end, read phase, with aborts and missing steps)
    // or the BT interface at 0xe4 (length byte right or not); any NetFn and
    // command, with data of any length, storage offsets included.
    bool ipmi_request(std::mt19937_64 &rng)
    {
        static const uint8_t netfns[] = {0x00, 0x04, 0x06, 0x06, 0x0a, 0x0a, 0x0c, 0x2c, 0x30};
        std::string req;
        req += (char)(rng() % 8 ? netfns[rng() % 9] << 2 | rng() % 2 * (rng() % 4) : rng());
        req += (char)(rng() % 2 ? rng() % 0x50 : rng());
        size_t n = rng() % 32 ? rng() % 24 : rng() % 320;
        for (size_t i = 0; i < n; i++) req += (char)(rng() % 3 ? value(rng) : rng());
        if (rng() % 2) {
            const unsigned data = 0xca2, cmd = 0xca3;
            if (rng() % 16 && !op("outb " + hex(cmd) + " 0x61")) return false;
            if (!op("inb " + hex(data))) return false;
            for (size_t i = 0; i + 1 < req.size(); i++) {
                if (rng() % 64 == 0 && !op("outb " + hex(cmd) + " " + hex(rng() % 2 ? 0x60 : rng() & 0xff)))
                    return false;
                if (!op("outb " + hex(data) + " " + hex((uint8_t)req[i])) || !op("inb " + hex(data))) return false;
            }
            if (rng() % 16 && !op("outb " + hex(cmd) + " 0x62")) return false;
            if (!op("outb " + hex(data) + " " + hex((uint8_t)req.back()))) return false;
            for (unsigned i = 0, reads = (unsigned)(rng() % 24); i < reads; i++) {
                if (!op("inb " + hex(cmd)) || !op("inb " + hex(data)) ||
                    !op("outb " + hex(data) + " " + hex(rng() % 16 ? 0x68 : rng() & 0xff)))
                    return false;
            }
            return true;
        }
        const unsigned ctrl = 0xe4, buf = 0xe5;
        std::string msg;
        msg += (char)(rng() % 4 ? req.size() + 1 : rng());
        msg += req[0];
        msg += (char)rng();  // sequence
        msg += req.substr(1);
        if (!op("outb " + hex(ctrl) + " 0x1")) return false;
        for (char c : msg)
            if (!op("outb " + hex(buf) + " " + hex((uint8_t)c))) return false;
        if (!op("outb " + hex(ctrl) + " " + hex(rng() % 8 ? 0x4 : rng() & 0xff)) || !op("inb " + hex(ctrl)) ||
            !op("outb " + hex(ctrl) + " 0x8"))
            return false;
        for (unsigned i = 0, reads = (unsigned)(rng() % 24); i < reads; i++)
            if (!op("inb " + hex(buf))) return false;
        return op("outb " + hex(ctrl) + " 0x2");
    }

    // A record written to "etc/ramfb" by DMA, whole or in part: sizes about
    // the limits, known formats or any, strides and addresses in RAM, at
    // its end or anywhere. The file's key comes from the directory once.
    bool ramfb_request(std::mt19937_64 &rng)
    {
        if (ramfb_key_ < 0) {
            if (!op("outw 0x510 0x19")) return false;
            auto byte = [&](unsigned *v) {
                if (!op("inb 0x511")) return false;
                *v = (unsigned)strtoul(last_.c_str() + 3, nullptr, 16);
                return true;
            };
            unsigned count = 0, b;
            for (int i = 0; i < 4; i++) {
                if (!byte(&b)) return false;
                count = count << 8 | b;
            }
            ramfb_key_ = 0;
            for (unsigned f = 0; f < count && f < 256; f++) {
                std::string entry;
                for (int i = 0; i < 64; i++) {
                    if (!byte(&b)) return false;
                    entry += (char)b;
                }
                if (!strcmp(entry.c_str() + 8, "etc/ramfb")) ramfb_key_ = (uint8_t)entry[4] << 8 | (uint8_t)entry[5];
            }
        }
        static const uint32_t formats[] = {0x34325258, 0x34325241, 0x34324258, 0x34324241, 0x34324752};
        static const uint32_t widths[] = {0, 15, 16, 16000, 16001}, heights[] = {0, 15, 16, 12000, 12001};
        uint64_t addr = rng() % 4   ? kDmaBase + rng() % kDmaSize
                        : rng() % 2 ? (64ull << 20) - rng() % 0x10000
                                    : value(rng);
        uint32_t fourcc = rng() % 8 ? formats[rng() % 5] : (uint32_t)value(rng);
        uint32_t width = rng() % 4 ? 16 + rng() % 300 : rng() % 2 ? widths[rng() % 5] : (uint32_t)value(rng);
        uint32_t height = rng() % 4 ? 16 + rng() % 200 : rng() % 2 ? heights[rng() % 5] : (uint32_t)value(rng);
        uint32_t stride = rng() % 3 == 0 ? 0 : rng() % 2 ? width * 4 + rng() % 16 : (uint32_t)value(rng);
        std::string data = "0x";
        auto be = [&](uint64_t v, int bytes) {
            char h[3];
            for (int i = bytes - 1; i >= 0; i--) {
                snprintf(h, sizeof h, "%02x", (unsigned)(v >> (8 * i)) & 0xff);
                data += h;
            }
        };
        be(addr, 8);
        be(fourcc, 4);
        be(value(rng), 4);
        be(width, 4);
        be(height, 4);
        be(stride, 4);
        uint64_t rec = kDmaBase + (rng() % (kDmaSize - 64) & ~0xfull);
        uint64_t desc = kDmaBase + (rng() % (kDmaSize - 16) & ~0xfull);
        if (!op("write " + hex(rec) + " 28 " + data)) return false;
        uint32_t length = rng() % 8 ? 28 : (uint32_t)(rng() % 40);
        data = "0x";
        be((uint32_t)ramfb_key_ << 16 | 0x18, 4);
        be(length, 4);
        be(rec, 8);
        if (!op("write " + hex(desc) + " 16 " + data)) return false;
        return op("outl 0x514 0") && op("outl 0x518 " + hex(__builtin_bswap32((uint32_t)desc)));
    }

    // The test protocol for a driver that works through it: nothing more
    // is sent once the run has failed.
    virtio_test::Driver::Cmd driver_cmd()
    {
        return [this](const std::string &line) -> std::string {
            if (HasFailure() || !op(line)) return "";
            return last_;
        };
    }

    // Status-queue records to one of the virtio input functions at slots
    // 4 to 7: the driver (re)initialised now and then (BARs where it puts
    // them, both queues, driver-OK), then a few records of any event type,
    // EV_LED more often than the others, codes, values and lengths of any
    // kind.
    bool virtio_input_status_request(std::mt19937_64 &rng)
    {
        unsigned i = (unsigned)(rng() % 4);
        VirtioInputDriver &v = vin_[i];
        if (!v.d || rng() % 16 == 0) {
            v.d = std::make_unique<virtio_test::Driver>(driver_cmd(), (int)(4 + i) << 3);
            v.d->map_bars((uint16_t)(0xd000 + 0x100 * i), 0xfe800000u + 0x10000u * i, 0xfe000000ull + 0x100000ull * i);
            v.d->init_modern(1ull << 32);
            v.evt = v.d->setup_queue(0);
            v.sts = v.d->setup_queue(1);
            v.d->driver_ok();
            for (int k = 0; k < 8; k++) v.d->add_chain(v.evt, {{v.d->alloc(8), 8, true}});
            v.d->kick(v.evt);
            if (HasFailure()) return false;
        }
        static const uint16_t types[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x11, 0x11, 0x11, 0x12, 0x14, 0x15,
                                         0x16, 0x17, 0x1f};
        unsigned n = 1 + (unsigned)(rng() % 16);
        for (unsigned k = 0; k < n; k++) {
            uint16_t type = rng() % 8 ? types[rng() % (sizeof types / sizeof types[0])] : (uint16_t)rng();
            uint16_t code = rng() % 4 ? (uint16_t)(rng() % 16) : (uint16_t)rng();
            uint32_t val = rng() % 2 ? (uint32_t)(rng() % 2) : (uint32_t)value(rng);
            std::vector<uint8_t> rec = {(uint8_t)type, (uint8_t)(type >> 8), (uint8_t)code, (uint8_t)(code >> 8),
                                        (uint8_t)val, (uint8_t)(val >> 8), (uint8_t)(val >> 16), (uint8_t)(val >> 24)};
            uint32_t len = rng() % 8 ? 8 : (uint32_t)(rng() % 16);
            uint64_t a = v.d->alloc(16);
            v.d->write_bytes(a, rec);
            v.d->add_chain(v.sts, {{a, len, rng() % 16 == 0}});
        }
        // The used rings are the guest's to read: random traffic may have
        // written anything there, so the test does not walk them.
        v.d->kick(v.sts);
        return !HasFailure();
    }

    // A SCRIPTS program of one of the LSI adapters (slot 4 or 5) in guest
    // RAM, started through DSP: memory moves of any length (the longest
    // often) between RAM, unassigned space and anywhere, loads, stores,
    // interrupts and random words, mostly ending in a jump back to the
    // start. Most runs are then stopped by a software reset; the others
    // loop on, continued by their timer while other traffic goes on.
    bool lsi_scripts_request(std::mt19937_64 &rng)
    {
        unsigned dev = 4 + (unsigned)(rng() % 2);
        uint64_t mmio = cfg_read(dev, 0, 0x14) & ~0xfull;
        if (HasFailure()) return false;
        if (!mmio || mmio == 0xfffffff0ull) return true;
        cfg_write(dev, 0, 0x04, 0x7);
        auto where = [&]() -> uint64_t {
            switch (rng() % 5) {
            case 0:
            case 1: return kDmaBase + rng() % kDmaSize;
            case 2: return 0x10000000 + (rng() % 0x10000000);  // unassigned on 64 MiB
            case 3: return rng() % (64u << 20);
            default: return (uint32_t)value(rng);
            }
        };
        uint64_t start = kDmaBase + (rng() % (kDmaSize - 256) & ~3ull);
        std::vector<uint32_t> w;
        unsigned n = 1 + (unsigned)(rng() % 8);
        for (unsigned k = 0; k < n; k++) {
            switch (rng() % 6) {
            case 0:
            case 1: {
                // The longest moves touch unassigned space (where they cost
                // nothing) or, now and then, RAM.
                bool longest = rng() % 3 == 0;
                uint32_t count = longest ? 0xffffff : rng() % 4 ? (uint32_t)(rng() % 0x10000)
                                                                : (uint32_t)(rng() & 0xfffff);
                uint32_t src = (uint32_t)where(), dst = (uint32_t)where();
                if (longest && rng() % 16) (rng() % 2 ? src : dst) = 0x10000000u + (uint32_t)(rng() % 0x1000000);
                w.insert(w.end(), {0xc0000000u | count, src, dst});
                break;
            }
            case 2: {
                uint32_t load = rng() % 2 ? 1u << 24 : 0;
                uint32_t dsa_rel = rng() % 4 == 0 ? 1u << 28 : 0;
                w.insert(w.end(), {0xe0000000u | dsa_rel | load | (uint32_t)(rng() % 0x100) << 16 |
                                       (uint32_t)(1 + rng() % 7),
                                   (uint32_t)where()});
                break;
            }
            case 3: w.insert(w.end(), {0x98080000u, (uint32_t)rng()}); break;
            case 4: w.insert(w.end(), {0x80080000u, (uint32_t)start}); break;
            default: w.insert(w.end(), {(uint32_t)rng(), (uint32_t)rng()}); break;
            }
        }
        if (rng() % 4) w.insert(w.end(), {0x80080000u, (uint32_t)start});
        std::string prog;
        for (uint32_t x : w) le_put(prog, x, 4);
        if (!op("write " + hex(start) + " " + std::to_string(prog.size()) + " " + hex_bytes(prog))) return false;
        if (!op("writel " + hex(mmio + 0x2c) + " " + hex(start))) return false;
        for (unsigned k = 0, m = (unsigned)(rng() % 4); k < m; k++) {
            static const char *const steps[] = {"clock_step 1000", "clock_step 600000", "readb ", "readb "};
            unsigned pick = (unsigned)(rng() % 4);
            std::string line = steps[pick];
            if (pick >= 2) line += hex(mmio + (pick == 2 ? 0x14 : 0x0c));
            if (!op(line)) return false;
        }
        if (rng() % 16) return op("writeb " + hex(mmio + 0x14) + " 0x40") && op("writeb " + hex(mmio + 0x14) + " 0x0");
        return true;
    }

    // Writes into the BIOS area with its PAM segments in any mode, by the
    // CPU or by edu's DMA, then a reset through port 0xCF9: afterwards the
    // area reads as the firmware image (its top 128 KiB, at the top of
    // 4 GiB) whatever was written.
    bool bios_shadow_request(std::mt19937_64 &rng)
    {
        uint32_t host = cfg_read(0, 0, 0);
        unsigned pam = host == 0x29c08086u ? 0x90 : 0x59;
        for (unsigned k = 0, m = 1 + (unsigned)(rng() % 4); k < m; k++) {
            static const uint8_t modes[] = {0x33, 0x33, 0x11, 0x22, 0x00};
            unsigned reg = pam + (unsigned)(rng() % 7);
            uint8_t v = rng() % 8 ? modes[rng() % 5] : (uint8_t)rng();
            op("outl 0xcf8 " + hex(0x80000000u | (reg & ~3u)));
            op("outb " + hex(0xcfc + (reg & 3)) + " " + hex(v));
        }
        uint64_t at = 0xc0000 + (rng() % 0x40000 & ~0xfull);
        if (rng() % 2) {
            std::string junk(1 + rng() % 256, 0);
            for (char &c : junk) c = (char)rng();
            if (at + junk.size() > 0x100000) junk.resize(0x100000 - at);
            if (!op("write " + hex(at) + " " + std::to_string(junk.size()) + " " + hex_bytes(junk))) return false;
        } else {
            uint64_t bar = 0xfd000000;
            cfg_write(5, 0, 0x10, (uint32_t)bar);
            cfg_write(5, 0, 0x04, 0x6);
            uint64_t len = 1 + rng() % 0x1000;
            if (!op("writeq " + hex(bar + 0x80) + " " + hex(kDmaBase)) ||
                !op("writeq " + hex(bar + 0x88) + " 0x40000") || !op("writeq " + hex(bar + 0x90) + " " + hex(len)) ||
                !op("writeq " + hex(bar + 0x98) + " 0x1") || !op("clock_step 200000000") ||
                !op("writeq " + hex(bar + 0x80) + " 0x40000") || !op("writeq " + hex(bar + 0x88) + " " + hex(at)) ||
                !op("writeq " + hex(bar + 0x98) + " 0x3") || !op("clock_step 200000000"))
                return false;
        }
        if (rng() % 2) return true;
        static const uint8_t resets[] = {0x06, 0x0e, 0x04};
        if (!op("outb 0xcf9 0x02") || !op("outb 0xcf9 " + hex(resets[rng() % 3]))) return false;
        uint64_t off = at - 0xe0000 < 0x20000 ? at - 0xe0000 : rng() % 0x20000;
        off &= ~0xffull;
        if (!op("read " + hex(0xe0000 + off) + " 256")) return false;
        std::string shadow = last_;
        if (!op("read " + hex(0xfffe0000ull + off) + " 256")) return false;
        if (shadow != last_) {
            std::string what = "the BIOS area at " + hex(0xe0000 + off) + " differs from the firmware after a reset";
            // Its output only ends with it: end it to read that.
            kill(pid_, SIGKILL);
            return fail(what.c_str());
        }
        return true;
    }

    bool device_request(std::mt19937_64 &rng, const std::string &kind)
    {
        if (kind == "virtio-input-status") return virtio_input_status_request(rng);
        if (kind == "lsi-scripts") return lsi_scripts_request(rng);
        if (kind == "bios-shadow") return bios_shadow_request(rng);
        if (kind == "uefi-vars") return uefi_vars_request(rng);
        if (kind == "cxl-mailbox") return cxl_mailbox_request(rng);
        if (kind == "cxl-switch-cci") return cxl_switch_cci_request(rng);
        if (kind == "mctp") return mctp_request(rng);
        if (kind == "nvme") return nvme_request(rng);
        if (kind == "virtio-blk-zoned") return virtio_blk_zoned_request(rng);
        if (kind == "ramfb") return ramfb_request(rng);
        return ipmi_request(rng);
    }

    // One random operation; false once the engine failed.
    bool random_op(std::mt19937_64 &rng, const DeviceSet &set)
    {
        if (!peers_.empty() && rng() % 12 == 0) return send_frame(rng);
        if (set.fw_cfg && rng() % 12 == 0) return fw_cfg_dma(rng);
        if (set.input && rng() % 24 == 0) return send_input(rng);
        if (set.requests && rng() % 6 == 0) return device_request(rng, set.requests);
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
        if (!set.screens.empty() || set.input) {
            unlink((dir_ + "/ymp.sock").c_str());
            args.insert(args.end(), {"-ymp", "unix:" + dir_ + "/ymp.sock,server=on,wait=off"});
        }
        std::string exe = getenv("ORVIK_EXE") ? getenv("ORVIK_EXE") : "";
        if (set.engine) {
            std::string other = exe.substr(0, exe.rfind('/') + 1) + set.engine;
            setenv("ORVIK_EXE", other.c_str(), 1);
        }
        bool started = start(args);
        setenv("ORVIK_EXE", exe.c_str(), 1);
        ASSERT_TRUE(started) << errors_;
        if (!set.screens.empty() || set.input) {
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
        for (const std::string &l : set.init) op(l);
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
                for (const std::string &l : set.init) op(l);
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
        for (VirtioInputDriver &v : vin_) v.d.reset();
        vblk_.reset();
        if (trace_) fclose(trace_);
        trace_ = nullptr;
        for (int fd : peers_) close(fd);
        peers_.clear();
        if (ymp_ >= 0) close(ymp_);
        ymp_ = -1;
        stop_engine();
        errors_.clear();
    }

    struct VirtioInputDriver {
        std::unique_ptr<virtio_test::Driver> d;
        virtio_test::Queue evt, sts;
    };
    VirtioInputDriver vin_[4];
    FILE *trace_ = nullptr;
    int ymp_ = -1;
    std::vector<int> peers_;
    std::deque<std::string> recent_;
    std::string last_, set_;
    int ramfb_key_ = -1;
    uint64_t seed_ = 0;
    unsigned count_ = 0;
    std::vector<Window> windows_;
    std::vector<unsigned> functions_;
    std::unique_ptr<virtio_test::Driver> vblk_;
    virtio_test::Queue vblk_q_;
    // The NVMe driver's queue positions: admin and I/O.
    unsigned nvme_tail_[2] = {}, nvme_head_[2] = {}, nvme_phase_[2] = {1, 1};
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
