// The test guest on Q35 with an IOMMU: a VT-d unit with interrupt
// remapping (again with caching mode), and an AMD-Vi unit with DMA
// remapping; under the translator, and under the hypervisor accelerator
// where /dev/kvm can be used. The kernel finds the unit through the DMAR or IVRS table,
// turns on DMA and interrupt remapping, puts the PCI functions in
// translated groups, takes its interrupts through the remapping chip,
// reads a known image from its AHCI disk and writes a pattern there, and
// sends a file through an e1000e on the user-mode NAT to a listener of the
// test, which sends it back; all through translated DMA without a fault.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <glib.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "target/i386/whpx_host_probe.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

bool has_line(const GuestFacts &f, const std::string &section, const std::string &text)
{
    auto it = f.sections.find(section);
    if (it == f.sections.end()) return false;
    for (const std::string &l : it->second) {
        if (l.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string md5_hex(const void *data, size_t size)
{
    gchar *hex = g_compute_checksum_for_data(G_CHECKSUM_MD5, (const guchar *)data, size);
    std::string out = hex;
    g_free(hex);
    return out;
}

// A listener on 127.0.0.1 (any port); its port in *port.
int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr *)&sa, &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// Waits until fd is readable or stop is written to; false for stop.
bool readable_unless_stopped(int fd, int stop)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    while (poll(p, 2, -1) < 0) {
    }
    return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(p[1].revents & POLLIN);
}

// The nat check's peer: takes one connection, reads SIZE bytes, sends them
// back and closes; what it read is in *got.
void echo_once(int listener, int stop, size_t size, std::string *got)
{
    if (!readable_unless_stopped(listener, stop)) return;
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[65536];
    while (got->size() < size && readable_unless_stopped(c, stop)) {
        ssize_t n = read(c, buf, std::min(sizeof(buf), size - got->size()));
        if (n <= 0) break;
        got->append(buf, (size_t)n);
    }
    for (size_t sent = 0; sent < got->size();) {
        ssize_t n = write(c, got->data() + sent, got->size() - sent);
        if (n <= 0) break;
        sent += (size_t)n;
    }
    close(c);
}

struct IommuSetting {
    const char *name;
    const char *device;
    const char *append;
    const char *dma_line;  // what the kernel says once DMA remapping is on
    const char *ir_line;   // and interrupt remapping
    int ungrouped;         // the AMD-Vi unit's own PCI function has no group
};

// Each setting under the translator ("tcg") and under the hypervisor
// accelerator ("whpx", skipped where /dev/kvm cannot boot a guest natively).
class IommuGuest : public ::testing::TestWithParam<std::tuple<IommuSetting, const char *>> {};

TEST_P(IommuGuest, DmaAndInterruptsAreRemapped)
{
    std::string accel = std::get<1>(GetParam());
    std::string no_kvm;
    if (accel != "tcg" && !whpx_test::host_boots_guests_natively(&no_kvm)) GTEST_SKIP() << no_kvm;
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) GTEST_SKIP() << "no Q35 board in this build";
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("vtd-guest");
    std::string img = tmp.path + "/disk.raw";
    int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    // The known image the guest reads: random bytes from 4 MiB to 8 MiB.
    std::vector<uint8_t> image(4 << 20);
    std::mt19937 rng(45);
    for (auto &b : image) b = (uint8_t)rng();
    ASSERT_EQ(pwrite(fd, image.data(), image.size(), 4 << 20), (ssize_t)image.size());
    close(fd);

    int nat_port = 0;
    int listener = listen_loopback(&nat_port);
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    std::string echoed;
    std::thread peer(echo_once, listener, stop[0], (size_t)65536, &echoed);

    const IommuSetting &p = std::get<0>(GetParam());
    std::vector<std::string> args = {"-accel", accel, "-m", "256", "-device", p.device,
                                      "-drive", "file=" + img + ",if=none,id=d0,format=raw",
                                      "-device", "ide-hd,drive=d0,bus=ide.0",
                                      "-netdev", "user,id=n0", "-device", "e1000e,netdev=n0,romfile="};
    // The iommu check runs last, so that it counts the faults of the disk
    // and network transfers.
    GuestKitBoot boot = {machine, args,
                         std::string(p.append) +
                             " orvik.check=storage,nat,iommu orvik.cds=0 orvik.modules=e1000e orvik.natport=" +
                             std::to_string(nat_port) + " orvik.iommu-image=4",
                         "ORVIK-KIT-DONE"};
    GuestFacts f = guest_kit_boot(kit, boot);
    EXPECT_EQ(write(stop[1], "x", 1), 1);
    peer.join();
    close(listener);
    close(stop[0]);
    close(stop[1]);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.errors.front() << "\n" << f.tail(80);
    EXPECT_TRUE(has_line(f, "dmesg-iommu", p.ir_line)) << f.tail();
    EXPECT_TRUE(has_line(f, "dmesg-iommu", p.dma_line)) << f.tail();
    EXPECT_EQ(f.fact("iommu-units"), "1");
    EXPECT_NE(f.fact("iommu-groups"), "0");
    EXPECT_EQ(atoi(f.fact("iommu-devices-grouped").c_str()) + p.ungrouped, atoi(f.fact("pci-devices").c_str()));
    std::string types = f.fact("iommu-group-types");
    EXPECT_EQ(types.find("identity"), std::string::npos) << types;
    EXPECT_NE(types.find("DMA"), std::string::npos) << types;
    EXPECT_NE(f.fact("ir-interrupts"), "0");
    EXPECT_EQ(f.fact("dmar-faults"), "0");
    EXPECT_FALSE(f.fact("pattern-md5-sda").empty());
    EXPECT_EQ(f.fact("disk-md5-sda"), f.fact("pattern-md5-sda"));
    EXPECT_EQ(f.fact("image-md5-sda"), md5_hex(image.data(), image.size()));
    // What the guest wrote reached the image file.
    std::vector<uint8_t> written(1 << 20);
    fd = open(img.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, written.data(), written.size(), 0), (ssize_t)written.size());
    close(fd);
    EXPECT_EQ(md5_hex(written.data(), written.size()), f.fact("pattern-md5-sda"));
    EXPECT_EQ(f.fact("nat-driver"), "e1000e");
    EXPECT_EQ(f.fact("nat-ip"), "10.0.2.15");
    EXPECT_EQ(f.fact("nat-echo"), "same");
    EXPECT_NE(f.fact("ir-net-interrupts"), "0");
    EXPECT_NE(f.fact("ir-net-interrupts"), "");
    EXPECT_EQ(echoed.size(), 65536u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, IommuGuest,
    ::testing::Combine(::testing::Values(IommuSetting{"Vtd", "intel-iommu,intremap=on", "intel_iommu=on",
                                   "Intel(R) Virtualization Technology for Directed I/O",
                                   "DMAR-IR: Enabled IRQ remapping", 0},
                      IommuSetting{"VtdCachingMode", "intel-iommu,intremap=on,caching-mode=on", "intel_iommu=on",
                                   "Intel(R) Virtualization Technology for Directed I/O",
                                   "DMAR-IR: Enabled IRQ remapping", 0},
                      IommuSetting{"AmdVi", "amd-iommu,intremap=on,dma-remap=on", "", "Adding to iommu group",
                                   "AMD-Vi: Interrupt remapping enabled", 1}),
                       ::testing::Values("tcg", "whpx")),
    [](const ::testing::TestParamInfo<std::tuple<IommuSetting, const char *>> &info) {
        return std::string(std::get<0>(info.param).name) + (strcmp(std::get<1>(info.param), "tcg") ? "Kvm" : "");
    });

}  // namespace
