// The test guest with every network card of a board, each on its own
// user-mode NAT, saved with "migrate" to a file while its drivers run the
// cards and restored with -incoming in a fresh engine (check netmig): per
// card a lease and an echo through the NAT before the save; after the
// restore the bytes a host forward brings, a DHCP renewal, another echo
// and the carrier. Pings to each NAT run across the save, so that the
// cards are saved with frames on their rings and interrupts in flight.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

#include "tests/guest-kit/guest_migrate.h"
#include "system/engine_test_util.h"

namespace {

struct Card {
    const char *device;
    const char *modules;
    const char *driver;
    bool carrier; // the card reports its link to the guest
};

struct Board {
    const char *family;
    std::vector<Card> cards;
};

// Names the board in test listings (not the bytes of the record).
void PrintTo(const Board &b, std::ostream *os) { *os << b.family; }

const char kVirtioModules[] = "virtio,virtio_ring,virtio_pci_modern_dev,virtio_pci_legacy_dev,virtio_pci,failover,"
                              "net_failover,virtio_net";

const Board kBoards[] = {
    {"pc-q35", {{"e1000e", "e1000e", "e1000e", true}, {"igb", "igb", "igb", true}, {"vmxnet3", "vmxnet3", "vmxnet3", true}}},
    {"pc-i440fx",
     {{"e1000", "e1000", "e1000", true},
      {"rtl8139", "8139cp", "8139cp", true},
      {"ne2k_pci", "8390,ne2k-pci", "ne2k-pci", false},
      {"i82557b", "mii,e100", "e100", false},
      {"pcnet", "mii,pcnet32", "pcnet32", true},
      {"tulip", "tulip", "tulip", false},
      {"virtio-net-pci", kVirtioModules, "virtio_net", true}}},
};

constexpr size_t kSize = 256 << 10; // bytes per exchange
constexpr int kFirstNet = 10;       // card i sits on 10.0.(kFirstNet + i).0/24

std::string md5_hex(const std::vector<uint8_t> &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned i = 0; i < len; i++) snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return std::string(hex, 2 * len);
}

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Answers each connection on a loopback port with the kSize bytes it
// brought, then closes it; until stopped.
class EchoListener {
public:
    EchoListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, (sockaddr *)&sa, sizeof(sa)), 0);
        socklen_t len = sizeof(sa);
        getsockname(fd_, (sockaddr *)&sa, &len);
        port_ = ntohs(sa.sin_port);
        EXPECT_EQ(listen(fd_, 4), 0);
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoListener()
    {
        EXPECT_EQ(write(stop_[1], "x", 1), 1);
        thread_.join();
        close(fd_);
        close(stop_[0]);
        close(stop_[1]);
    }
    int port() const { return port_; }

private:
    bool wait(int fd)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (poll(p, 2, -1) < 0) {
        }
        return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(p[1].revents & POLLIN);
    }
    void run()
    {
        while (wait(fd_)) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::vector<uint8_t> got;
            uint8_t buf[65536];
            while (got.size() < kSize && wait(c)) {
                ssize_t n = read(c, buf, sizeof(buf));
                if (n <= 0) break;
                got.insert(got.end(), buf, buf + n);
            }
            write_all(c, got.data(), got.size());
            close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// The host port of the TCP forward of netdev NAME in "info usernet".
int forward_port(const std::string &table, const std::string &name)
{
    size_t at = table.find("(" + name + "):");
    if (at == std::string::npos) return -1;
    size_t end = table.find("Hub ", at);
    std::string part = table.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = part.find("TCP[HOST_FORWARD]");
    if (at == std::string::npos) return -1;
    std::istringstream is(part.substr(at));
    std::string state, fd, addr;
    int port = -1;
    is >> state >> fd >> addr >> port;
    return port;
}

bool send_to(int port, const std::vector<uint8_t> &data)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    bool ok = connect(s, (sockaddr *)&sa, sizeof(sa)) == 0 && write_all(s, data.data(), data.size());
    close(s);
    return ok;
}

class NicGuestMigrate : public ::testing::TestWithParam<Board> {};

TEST_P(NicGuestMigrate, CardsWorkAfterRestore)
{
    GUEST_KIT_OR_SKIP(kit);
    const Board &board = GetParam();
    std::string machine = guest_kit_engine_machine(board.family);
    if (machine.empty()) GTEST_SKIP() << "no " << board.family << " board in this build";
    std::string gap = guest_kit_firmware_gap(machine);
    if (!gap.empty()) GTEST_SKIP() << gap;

    EngineTestDir tmp("nic-guest-migrate");
    std::string dir = tmp.path;
    EchoListener echo;

    GuestKitBoot boot;
    boot.machine = machine;
    boot.engine_args = {"-accel", "tcg", "-m", "256"};
    std::string modules;
    for (size_t i = 0; i < board.cards.size(); i++) {
        int net = kFirstNet + (int)i;
        std::string id = "n" + std::to_string(i);
        boot.engine_args.push_back("-netdev");
        boot.engine_args.push_back("user,id=" + id + ",net=10.0." + std::to_string(net) + ".0/24," +
                                   "hostfwd=tcp:127.0.0.1:0-:" + std::to_string(5500 + net));
        boot.engine_args.push_back("-device");
        boot.engine_args.push_back(std::string(board.cards[i].device) + ",netdev=" + id + ",id=nic" +
                                   std::to_string(i) + ",romfile=");
        modules += (i ? "," : "") + std::string(board.cards[i].modules);
    }
    boot.append = "orvik.check=netmig orvik.modules=" + modules + " orvik.netmig-port=" + std::to_string(echo.port()) +
                  " orvik.netmig-size=" + std::to_string(kSize);

    GuestMigrateRun run{dir, "ORVIK-NETMIG-SAVE?"};
    std::string before;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_save(kit, boot, run, &before));
    std::vector<std::string> sums;
    GuestFacts after;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_restore(kit, boot, run, &after, [&](EngineProcess &restored,
                                                                            GuestSerialFollower &) {
        // Each card's listener gets its own bytes through its NAT's forward.
        std::string table = restored.hmp("info usernet");
        std::mt19937 rng(42);
        for (size_t i = 0; i < board.cards.size(); i++) {
            std::vector<uint8_t> data(kSize);
            for (auto &b : data) b = (uint8_t)rng();
            sums.push_back(md5_hex(data));
            int port = forward_port(table, "n" + std::to_string(i));
            ASSERT_GT(port, 0) << table;
            EXPECT_TRUE(send_to(port, data)) << board.cards[i].device;
        }
    }));
    GuestFacts f = guest_facts_parse(before + after.serial);
    EXPECT_TRUE(f.errors.empty()) << f.errors.front() << "\n" << f.tail(80);

    for (size_t i = 0; i < board.cards.size(); i++) {
        const Card &c = board.cards[i];
        std::string ip = "10.0." + std::to_string(kFirstNet + i) + ".15";
        std::string k = std::string("netmig-") + c.driver + "-";
        SCOPED_TRACE(c.device);
        EXPECT_EQ(f.fact(k + "ip"), ip);
        EXPECT_EQ(f.fact(k + "echo-before"), "same");
        EXPECT_EQ(f.fact(k + "received"), sums[i]);
        EXPECT_EQ(f.fact(k + "renewed"), ip);
        EXPECT_EQ(f.fact(k + "echo-after"), "same");
        EXPECT_GT(atoi(f.fact(k + "pings").c_str()), 0);
        if (c.carrier) {
            EXPECT_EQ(f.fact(k + "carrier"), "1");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, NicGuestMigrate, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<Board> &info) {
                             return std::string(info.param.family[3] == 'q' ? "Q35" : "I440fx");
                         });

}  // namespace
