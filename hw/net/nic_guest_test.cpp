// The test guest on the i440FX board, once per card, on the user-mode NAT
// as the front end configures it: DHCP gives 10.0.2.15, data sent to a
// host forward crosses into the guest and back out to a listener of the
// test at 10.0.2.2 unchanged, and set_link takes the guest's carrier down
// and up again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <sstream>
#include <thread>

#include "tests/guest-kit/guest_kit.h"

namespace {

// Boots the guest once per card record and drives it from the text on its serial port. A sender
// thread pushes random bytes into the host forward once the guest listens, while a reader thread
// collects what the guest sends back. The serial callback also switches the link when the guest
// asks for it. The threads share data and relayed with the test body, which compares them only
// after both are joined.
struct Card {
    const char *device;
    const char *modules;  // loaded in this order, dependencies first
    const char *driver;   // as the guest's sysfs names it
    const char *board;    // "pc-i440fx" or "pc-q35"
    bool msix;            // the guest's driver runs the card on MSI-X vectors
    bool carrier = true;  // the card reports its link to the guest
};

// Records with five values keep carrier at its default of true; a sixth value of false marks the
// cards whose link checks are skipped.
const Card kCards[] = {
    {"e1000", "e1000", "e1000", "pc-i440fx", false},
    {"rtl8139", "8139cp", "8139cp", "pc-i440fx", false},
    {"e1000e", "e1000e", "e1000e", "pc-q35", true},
    {"ne2k_pci", "8390,ne2k-pci", "ne2k-pci", "pc-i440fx", false, false},
    {"i82557b", "mii,e100", "e100", "pc-i440fx", false, false},
    {"pcnet", "mii,pcnet32", "pcnet32", "pc-i440fx", false},
    {"tulip", "tulip", "tulip", "pc-i440fx", false, false},
    {"vmxnet3", "vmxnet3", "vmxnet3", "pc-q35", true},
    {"igb", "igb", "igb", "pc-q35", true},
    {"virtio-net-pci",
     "virtio,virtio_ring,virtio_pci_modern_dev,virtio_pci_legacy_dev,virtio_pci,failover,net_failover,virtio_net",
     "virtio_net", "pc-i440fx", false},
};

std::string md5_hex(const std::vector<uint8_t> &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    // Each step writes two digits and a terminator that the next step overwrites; the 16 bytes of
    // an MD5 give 32 characters, and a byte of 0x0a stays "0a".
    for (unsigned i = 0; i < len; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return std::string(hex, 2 * len);
}

// Binds to port 0, as sa is zeroed, so the kernel picks a free port, which getsockname then reads
// back for the caller. The caller closes the descriptor.
int loopback_socket(int *port, bool listening)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    EXPECT_EQ(bind(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr *)&sa, &len);
    *port = ntohs(sa.sin_port);
    if (listening) {
        EXPECT_EQ(listen(fd, 1), 0);
    }
    return fd;
}

// Waits until fd is readable or stop is written to; false for stop.
bool wait_readable_or_stop(int fd, int stop)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    // A negative result, such as a signal interrupting the wait, starts the poll again; there is
    // no timeout, so only the two descriptors end it.
    while (poll(p, 2, -1) < 0) {
    }
    // Hang-up and error count as readable, so that the caller's next read or accept meets the
    // condition and ends its loop. The stop byte is never read from the pipe, so once it is
    // written every later wait returns false as well.
    return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(p[1].revents & POLLIN);
}

class NicGuest : public ::testing::TestWithParam<Card> {};

TEST_P(NicGuest, NatDhcpForwardRelayAndCarrier)
{
    GUEST_KIT_OR_SKIP(kit);
    const Card &card = GetParam();
    std::string machine = guest_kit_engine_machine(card.board);
    // Only the i440FX board has a second name to try; a Q35 card is skipped when its board is
    // absent.
    if (machine.empty() && !strcmp(card.board, "pc-i440fx")) machine = guest_kit_engine_machine("pc");
    if (machine.empty()) GTEST_SKIP() << "no " << card.board << " board in this build";

    int listen_port;
    int listener = loopback_socket(&listen_port, true);

    // 3 MiB, 3145728 bytes, from a fixed seed, so each run sends the same data.
    std::vector<uint8_t> data(3 << 20);
    std::mt19937 rng(42);
    for (auto &b : data) b = (uint8_t)rng();

    std::vector<uint8_t> relayed;
    int stop[2];
    // This fatal check comes before the threads start: returning from the test with a joinable
    // std::thread would terminate the process.
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    // Takes a single connection and reads until the full size has arrived, the peer closes or stop
    // is written. Without the stop pipe, the join would hang if the guest never connected.
    std::thread reader([&] {
        if (!wait_readable_or_stop(listener, stop[0])) return;
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        uint8_t buf[65536];
        while (relayed.size() < data.size() && wait_readable_or_stop(c, stop[0])) {
            ssize_t n = read(c, buf, sizeof(buf));
            if (n <= 0) break;
            relayed.insert(relayed.end(), buf, buf + n);
        }
        close(c);
    });
    std::thread sender;
    bool sent = false, off = false, on = false, negotiated = false;
    std::string off_reply, on_reply;

    GuestKitBoot boot;
    boot.machine = machine;
    // The forward takes a free host port; the test reads it from the NAT's
    // connection table when the guest listens.
    boot.engine_args = {"-netdev", "user,id=net0,hostfwd=tcp:127.0.0.1:0-:5555",
                        "-device", std::string(card.device) + ",netdev=net0,id=nic0,romfile=", "-m", "256"};
    // The guest learns from its kernel command line which modules to load, which host port to
    // connect back to and how many bytes to expect.
    boot.append = "orvik.check=net orvik.modules=" + std::string(card.modules) +
                  " orvik.netport=" + std::to_string(listen_port) + " orvik.netsize=" + std::to_string(data.size()) +
                  (card.carrier ? "" : " orvik.netcarrier=no");
    // The flags sent, off and on let each step run once, even if a later call still finds the same
    // marker in the serial text.
    boot.on_serial = [&](const std::string &serial, EngineProcess &engine) {
        // The monitor takes commands only after the capabilities exchange, so this precedes the
        // first hmp call, whichever marker comes first.
        auto negotiate = [&] {
            if (!negotiated) {
                negotiated = true;
                engine.request(R"({"execute": "ymp_capabilities"})");
            }
        };
        if (!sent && serial.find("ORVIK-NET-LISTENING?") != std::string::npos) {
            sent = true;
            negotiate();
            std::string table = engine.hmp("info usernet");
            int fwd_port = -1;
            size_t at = table.find("TCP[HOST_FORWARD]");
            if (at != std::string::npos) {
                std::istringstream is(table.substr(at));
                std::string state, fd, addr;
                is >> state >> fd >> addr >> fwd_port;
            }
            // Sending happens on its own thread so that the callback can return while the guest
            // drains the data. fwd_port is captured by value because it ends with this block; the
            // other captures outlive the thread.
            sender = std::thread([&, fwd_port] {
                int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                sa.sin_port = htons((uint16_t)fwd_port);
                if (connect(s, (sockaddr *)&sa, sizeof(sa)) == 0) {
                    // This off is a byte count that hides the carrier flag of the same name; write
                    // may take only part of the rest, so it advances by what was accepted.
                    size_t off = 0;
                    while (off < data.size()) {
                        ssize_t n = write(s, data.data() + off, data.size() - off);
                        if (n <= 0) break;
                        off += (size_t)n;
                    }
                }
                close(s);
            });
        }
        if (!off && serial.find("ORVIK-NET-CARRIER-OFF?") != std::string::npos) {
            off = true;
            negotiate();
            off_reply = engine.hmp("set_link nic0 off");
        }
        if (!on && serial.find("ORVIK-NET-CARRIER-ON?") != std::string::npos) {
            on = true;
            on_reply = engine.hmp("set_link nic0 on");
        }
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    // The sender exists only if the guest reached its listening marker.
    if (sender.joinable()) sender.join();
    // Wakes the reader if it is still waiting; the descriptors are closed only after the join, as
    // the reader polls them until then.
    EXPECT_EQ(write(stop[1], "x", 1), 1);
    reader.join();
    close(listener);
    close(stop[0]);
    close(stop[1]);

    ASSERT_TRUE(f.done) << f.tail();
    // The message is built only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(f.errors.empty()) << f.errors.front() << "\n" << f.tail(80);
    EXPECT_EQ(f.facts["net-driver"], card.driver);
    EXPECT_EQ(f.facts["net-ip"], "10.0.2.15");
    EXPECT_EQ(f.facts["net-received"], std::to_string(data.size()));
    EXPECT_EQ(f.facts["net-md5"], md5_hex(data));
    EXPECT_TRUE(relayed == data) << relayed.size() << " of " << data.size() << " bytes came back";
    if (card.carrier) {
        // An empty return string means that set_link printed no complaint.
        EXPECT_EQ(off_reply, "{\"return\": \"\"}");
        EXPECT_EQ(on_reply, "{\"return\": \"\"}");
        EXPECT_EQ(f.facts["net-carrier-off"], "0");
        EXPECT_EQ(f.facts["net-carrier-on"], "1");
    }
    if (card.msix) {
        // More than one vector is required, since a single one would not show the card's
        // interrupts spread over MSI-X.
        EXPECT_GT(atoi(f.facts["net-msi-vectors"].c_str()), 1) << "the card's interrupts are not on MSI-X vectors";
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, NicGuest, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<Card> &info) {
                             std::string n = info.param.device;
                             // Test names may hold only letters, digits and underscores, so
                             // "virtio-net-pci" becomes "virtio_net_pci". The cast keeps negative
                             // char values out of isalnum.
                             for (char &c : n) if (!isalnum((unsigned char)c)) c = '_';
                             return n;
                         });

}  // namespace
