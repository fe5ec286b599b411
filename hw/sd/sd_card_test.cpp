// SD, SPI and eMMC cards driven in-process on the card bus of a
// system-bus SDHCI controller mapped on a bare address space: SPI
// responses, password lock, write-protect groups, PROGRAM_CSD, GEN_CMD
// and tuning, eMMC partitions and RPMB frames, realize refusals, and the
// register differences of the SDHCI variants.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "crypto/hash.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/intc/interrupt_test_fixture.h"
#include "hw/sd/sd.h"
#include "util/main-loop.h"

namespace {

constexpr hwaddr kBase = 0x10000000;
constexpr uint32_t kWpViolation = 1u << 26, kLocked = 1u << 25, kLockFailed = 1u << 24,
                   kIllegal = 1u << 22, kWpEraseSkip = 1u << 15, kSwitchError = 1u << 7,
                   kCidCsdOverwrite = 1u << 16;

class SdCardTest : public InterruptDeviceTest {
protected:
    void SetUp() override
    {
        InterruptDeviceTest::SetUp();
        bdrv_init();
        dir_ = g_dir_make_tmp("sdcard-XXXXXX", nullptr);
    }
    void TearDown() override
    {
        InterruptDeviceTest::TearDown();
        for (BlockBackend *b : blks_) blk_unref(b);
        g_autofree char *cmdline = g_strdup_printf("rm -rf %s", dir_);
        EXPECT_EQ(system(cmdline), 0);
        g_free(dir_);
    }

    BlockBackend *image(uint64_t size)
    {
        std::string path = std::string(dir_) + "/img" + std::to_string(blks_.size());
        int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
        EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
        close(fd);
        img_path_ = path;
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "raw");
        YDict *f = ydict_new();
        ydict_put_str(f, "driver", "file");
        ydict_put_str(f, "filename", path.c_str());
        ydict_put(o, "file", f);
        BlockBackend *b = blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
        blks_.push_back(b);
        return b;
    }

    // A controller of TYPE at kBase with a card of CARD_TYPE over an image
    // of SIZE bytes; PROPS are set on the card before realize. Returns
    // false (ERR filled) when the card refuses to realize.
    bool plug(const char *card_type, uint64_t size,
              std::vector<std::pair<const char *, std::string>> props = {}, std::string *err = nullptr,
              const char *host_type = TYPE_SYSBUS_SDHCI)
    {
        host_ = realize(ydev_new(host_type), kBase);
        bus_ = host_->child_bus;
        DeviceState *card = ydev_new(card_type);
        ydev_prop_set_drive(card, "drive", image(size));
        for (auto &p : props) object_property_parse(OBJECT(card), p.first, p.second.c_str(), &error_abort);
        Error *e = nullptr;
        if (!ydev_realize_and_unref(card, bus_, &e)) {
            if (err) *err = error_get_pretty(e);
            error_free(e);
            return false;
        }
        card_ = card;
        device_cold_reset(card);
        return true;
    }

    std::vector<uint8_t> cmd(uint8_t n, uint32_t arg)
    {
        SDCommand req = {n, arg, 0};
        uint8_t resp[16];
        size_t len = sdbus_do_command(bus_, &req, resp, sizeof(resp));
        return std::vector<uint8_t>(resp, resp + len);
    }
    uint32_t r1(uint8_t n, uint32_t arg)
    {
        std::vector<uint8_t> r = cmd(n, arg);
        EXPECT_EQ(r.size(), 4u) << "CMD" << (int)n;
        return r.size() == 4 ? (uint32_t)r[0] << 24 | r[1] << 16 | r[2] << 8 | r[3] : 0xFFFFFFFF;
    }
    std::vector<uint8_t> read(size_t n)
    {
        std::vector<uint8_t> b(n);
        sdbus_read_data(bus_, b.data(), n);
        return b;
    }
    void write(const std::vector<uint8_t> &b) { sdbus_write_data(bus_, b.data(), b.size()); }

    // Identification to the transfer state; returns the RCA argument.
    uint32_t select_sd()
    {
        cmd(0, 0);
        cmd(8, 0x1AA);
        cmd(55, 0);
        cmd(41, 0x40FF8000);
        cmd(2, 0);
        std::vector<uint8_t> r6 = cmd(3, 0);
        uint32_t rca = (uint32_t)(r6[0] << 8 | r6[1]) << 16;
        cmd(7, rca);
        return rca;
    }
    uint32_t select_emmc()
    {
        cmd(0, 0);
        cmd(1, 0x40FF8000);
        cmd(2, 0);
        cmd(3, 1u << 16);
        cmd(7, 1u << 16);
        return 1u << 16;
    }
    uint32_t status(uint32_t rca) { return r1(13, rca); }

    // The medium's bytes once the card has written the block in flight
    // (its writes are asynchronous requests).
    std::vector<uint8_t> file_bytes(uint64_t off, size_t n)
    {
        while (sdbus_write_busy(bus_)) {
            aio_poll(yavo_get_aio_context(), true);
        }
        std::vector<uint8_t> b(n);
        int fd = open(img_path_.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), n, (off_t)off), (ssize_t)n);
        close(fd);
        return b;
    }

    char *dir_ = nullptr;
    std::string img_path_;
    std::vector<BlockBackend *> blks_;
    DeviceState *host_ = nullptr, *card_ = nullptr;
    BusState *bus_ = nullptr;
};

TEST_F(SdCardTest, SpiResponsesAreShortAndCarryTheSpiStatusBits)
{
    ASSERT_TRUE(plug(TYPE_SD_CARD_SPI, 4 << 20));
    struct Case {
        uint8_t cmd;
        uint32_t arg;
        size_t len;
        uint8_t first;
    } cases[] = {
        {0, 0, 1, 0x01},           // idle
        {8, 0x3AA, 5, 0x01},       // two voltage bits: R7 with no voltage
        {58, 0, 5, 0x01},          // READ_OCR
        {17, 0, 1, 0x05},          // not in transfer: illegal, reported in the next R1
        {1, 0, 1, 0x04},           // ready; the earlier illegal command reported
        {9, 0, 1, 0x00},           // CSD as a data block
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = cmd(c.cmd, c.arg);
        ASSERT_EQ(r.size(), c.len) << "CMD" << (int)c.cmd;
        if (c.cmd != 17) {
            EXPECT_EQ(r[0], c.first) << "CMD" << (int)c.cmd;
        }
    }
    std::vector<uint8_t> csd = read(16);
    EXPECT_EQ(csd[15] & 1, 1);
    // After the data block the card is in transfer: SEND_STATUS is an R2.
    std::vector<uint8_t> r2 = cmd(13, 0);
    ASSERT_EQ(r2.size(), 2u);
    EXPECT_EQ(r2[0], 0);
    EXPECT_EQ(r2[1], 0);
    // A locked card shows in the second byte.
    cmd(42, 0);
    std::vector<uint8_t> lock(512, 0);
    lock[0] = 0x05;
    lock[1] = 1;
    lock[2] = 0x99;
    write(lock);
    r2 = cmd(13, 0);
    EXPECT_EQ(r2[1] & 0x01, 0x01);
}

TEST_F(SdCardTest, PasswordLockAndForcedErase)
{
    ASSERT_TRUE(plug(TYPE_SD_CARD, 4 << 20));
    uint32_t rca = select_sd();
    auto lock_block = [](uint8_t flags, std::vector<uint8_t> pwd) {
        std::vector<uint8_t> b(512, 0);
        b[0] = flags;
        b[1] = (uint8_t)pwd.size();
        std::copy(pwd.begin(), pwd.end(), b.begin() + 2);
        return b;
    };
    // Set a password of 4 bytes and lock.
    r1(42, 0);
    write(lock_block(0x05, {1, 2, 3, 4}));
    EXPECT_TRUE(status(rca) & kLocked);
    // Locked: a read is illegal, SET_BLOCKLEN and APP_CMD are taken.
    EXPECT_EQ(cmd(17, 0).size(), 0u);
    EXPECT_TRUE(status(rca) & kIllegal);
    EXPECT_FALSE(r1(16, 512) & kIllegal);
    // Repeating only the current password fails.
    r1(42, 0);
    write(lock_block(0x01, {1, 2, 3, 4}));
    EXPECT_TRUE(status(rca) & kLockFailed);
    EXPECT_TRUE(status(rca) & kLocked);
    // A force erase with a block length of 1 unlocks and clears protection.
    r1(16, 1);
    r1(42, 0);
    write(std::vector<uint8_t>(512, 0x08));
    uint32_t st = status(rca);
    EXPECT_FALSE(st & kLocked);
    EXPECT_FALSE(st & kLockFailed);
    // On an unlocked card the force erase fails.
    r1(42, 0);
    write(std::vector<uint8_t>(512, 0x08));
    EXPECT_TRUE(status(rca) & kLockFailed);
}

TEST_F(SdCardTest, WriteProtectGroupsRefuseWritesAndSkipErase)
{
    ASSERT_TRUE(plug(TYPE_SD_CARD, 8 << 20));
    uint32_t rca = select_sd();
    r1(28, 2 << 20);  // protect group 1
    r1(30, 0);
    std::vector<uint8_t> mask = read(4);
    EXPECT_EQ(mask, (std::vector<uint8_t>{0x02, 0, 0, 0}));
    // A write into the group is refused and its bytes dropped.
    EXPECT_TRUE(r1(24, (2 << 20) + 512) & kWpViolation);
    write(std::vector<uint8_t>(512, 0xAB));
    EXPECT_TRUE(r1(25, 2 << 20) & kWpViolation);
    write(std::vector<uint8_t>(512, 0xAB));
    EXPECT_EQ(file_bytes((2 << 20) + 512, 4), std::vector<uint8_t>(4, 0));
    // Erase over groups 0 and 1 erases group 0 only.
    r1(32, (2 << 20) - 512);
    r1(33, (2 << 20) + 512);
    EXPECT_TRUE(r1(38, 0) & kWpEraseSkip);
    EXPECT_EQ(file_bytes((2 << 20) - 512, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(file_bytes(2 << 20, 2), (std::vector<uint8_t>{0, 0}));
    // Cleared, the group takes writes again.
    r1(29, 2 << 20);
    r1(24, 2 << 20);
    write(std::vector<uint8_t>(512, 0x5A));
    EXPECT_FALSE(status(rca) & kWpViolation);
    EXPECT_EQ(file_bytes(2 << 20, 1)[0], 0x5A);
}

TEST_F(SdCardTest, ProgramCsdTuningBlockAndGenCmd)
{
    ASSERT_TRUE(plug(TYPE_SD_CARD, 4 << 20));
    uint32_t rca = select_sd();
    cmd(7, 0);  // to standby for CSD
    std::vector<uint8_t> csd = cmd(9, rca);
    ASSERT_EQ(csd.size(), 16u);
    cmd(7, rca);
    // Changing a read-only byte is refused.
    std::vector<uint8_t> bad = csd;
    bad[3] ^= 1;
    r1(27, 0);
    write(bad);
    EXPECT_TRUE(status(rca) & kCidCsdOverwrite);
    // Temporary write protection is writable and then refuses writes.
    std::vector<uint8_t> wp = csd;
    wp[14] |= 0x10;
    r1(27, 0);
    write(wp);
    EXPECT_FALSE(status(rca) & kCidCsdOverwrite);
    EXPECT_TRUE(r1(24, 0) & kWpViolation);
    EXPECT_FALSE(status(rca) & kIllegal) << "the card stayed in transfer";
    // The tuning block.
    r1(19, 0);
    std::vector<uint8_t> tune = read(64);
    EXPECT_EQ(tune[0], 0xFF);
    EXPECT_EQ(tune[1], 0x0F);
    EXPECT_EQ(tune[63], 0xDE);
    // GEN_CMD reads 512 zero bytes and takes 512 bytes.
    r1(56, 1);
    EXPECT_EQ(read(512), std::vector<uint8_t>(512, 0));
    r1(56, 0);
    write(std::vector<uint8_t>(512, 0x77));
    EXPECT_FALSE(status(rca) & kIllegal);
}

TEST_F(SdCardTest, TuningAndBlockCountNeedSpecVersion3)
{
    ASSERT_TRUE(plug(TYPE_SD_CARD, 4 << 20, {{"spec_version", "2"}}));
    uint32_t rca = select_sd();
    for (uint8_t n : {19, 23}) {
        EXPECT_EQ(cmd(n, 0).size(), 0u) << "CMD" << (int)n;
        EXPECT_TRUE(status(rca) & kIllegal) << "CMD" << (int)n;
    }
}

TEST_F(SdCardTest, EmmcPartitionsAndExtendedCsd)
{
    ASSERT_TRUE(plug(TYPE_EMMC, (1 << 20) * 2 + (128 << 10) + (4 << 20),
                     {{"boot-partition-size", "1048576"}, {"rpmb-partition-size", "131072"}}));
    uint32_t rca = select_emmc();
    r1(8, 0);
    std::vector<uint8_t> ext = read(512);
    EXPECT_EQ(ext[226], 8);
    EXPECT_EQ(ext[168], 1);
    EXPECT_EQ(ext[192], 5);
    EXPECT_EQ(ext[212] | ext[213] << 8 | ext[214] << 16, (4 << 20) >> 9);
    // The user area starts after both boot partitions and RPMB.
    r1(24, 0);
    write(std::vector<uint8_t>(512, 0x11));
    EXPECT_EQ(file_bytes(0x220000, 1)[0], 0x11);
    // Boot partition 2 through PARTITION_CONFIG.
    r1(6, 3u << 24 | 179u << 16 | 2u << 8);
    EXPECT_FALSE(status(rca) & kSwitchError);
    r1(24, 0);
    write(std::vector<uint8_t>(512, 0x22));
    EXPECT_EQ(file_bytes(1 << 20, 1)[0], 0x22);
    // Partitions the card lacks and offsets beyond the modes segment are refused.
    struct Case {
        uint32_t arg;
    } refused[] = {{3u << 24 | 179u << 16 | 4u << 8}, {3u << 24 | 200u << 16 | 1u << 8}};
    for (const Case &c : refused) {
        EXPECT_TRUE(r1(6, c.arg) & kSwitchError) << std::hex << c.arg;
    }
    r1(8, 0);
    EXPECT_EQ(read(512)[179], 2);
}

TEST_F(SdCardTest, EmmcWithoutRpmbRefusesTheRpmbPartition)
{
    ASSERT_TRUE(plug(TYPE_EMMC, 4 << 20));
    uint32_t rca = select_emmc();
    EXPECT_TRUE(r1(6, 3u << 24 | 179u << 16 | 3u << 8) & kSwitchError);
    r1(8, 0);
    EXPECT_EQ(read(512)[179], 0);
    r1(6, 3u << 24 | 179u << 16 | 0x48u << 8);
    r1(8, 0);
    EXPECT_EQ(read(512)[179], 0x48);
    (void)rca;
}

class RpmbTest : public SdCardTest {
protected:
    void SetUp() override
    {
        SdCardTest::SetUp();
        ASSERT_TRUE(plug(TYPE_EMMC, (128 << 10) + (1 << 20), {{"rpmb-partition-size", "131072"}}));
        rca_ = select_emmc();
        r1(6, 3u << 24 | 179u << 16 | 3u << 8);
    }
    static void put16(std::vector<uint8_t> &f, int off, uint16_t v)
    {
        f[off] = (uint8_t)(v >> 8);
        f[off + 1] = (uint8_t)v;
    }
    static uint16_t get16(const std::vector<uint8_t> &f, int off) { return (uint16_t)(f[off] << 8 | f[off + 1]); }
    static uint32_t get32(const std::vector<uint8_t> &f, int off)
    {
        return (uint32_t)f[off] << 24 | f[off + 1] << 16 | f[off + 2] << 8 | f[off + 3];
    }
    std::vector<uint8_t> mac(const uint8_t *key, const std::vector<uint8_t> &f)
    {
        YCryptoHmac *h = ycrypto_hmac_new(Y_CRYPTO_HASH_ALGO_SHA256, key, 32, &error_abort);
        uint8_t *out = nullptr;
        size_t len = 0;
        ycrypto_hmac_bytes(h, (const char *)f.data() + 228, 284, &out, &len, &error_abort);
        ycrypto_hmac_free(h);
        std::vector<uint8_t> m(out, out + len);
        g_free(out);
        return m;
    }
    // Sends one frame and reads the answer frame.
    std::vector<uint8_t> exchange(const std::vector<uint8_t> &frame)
    {
        r1(23, 1);
        r1(25, 0);
        write(frame);
        r1(23, 1);
        r1(18, 0);
        return read(512);
    }
    std::vector<uint8_t> request(uint16_t req)
    {
        std::vector<uint8_t> f(512, 0);
        put16(f, 510, req);
        return f;
    }
    std::vector<uint8_t> data_write(const uint8_t *key, uint32_t counter, uint16_t addr, uint8_t fill)
    {
        std::vector<uint8_t> f = request(3);
        std::fill(f.begin() + 228, f.begin() + 484, fill);
        f[500] = (uint8_t)(counter >> 24);
        f[501] = (uint8_t)(counter >> 16);
        f[502] = (uint8_t)(counter >> 8);
        f[503] = (uint8_t)counter;
        put16(f, 504, addr);
        put16(f, 506, 1);
        std::vector<uint8_t> m = mac(key, f);
        std::copy(m.begin(), m.end(), f.begin() + 196);
        return f;
    }
    uint32_t rca_ = 0;
};

TEST_F(RpmbTest, KeyCounterAuthenticatedWritesAndReads)
{
    uint8_t key[32], wrong[32];
    for (int i = 0; i < 32; i++) {
        key[i] = (uint8_t)(i * 3 + 1);
        wrong[i] = (uint8_t)(i * 5 + 2);
    }
    // Before the key: a data write answers "key not programmed".
    EXPECT_EQ(get16(exchange(data_write(key, 0, 0, 0x33)), 508), 7);
    std::vector<uint8_t> prog = request(1);
    std::copy(key, key + 32, prog.begin() + 196);
    std::vector<uint8_t> ans = exchange(prog);
    EXPECT_EQ(get16(ans, 510), 0x0100);
    EXPECT_EQ(get16(ans, 508), 0);
    EXPECT_EQ(get16(exchange(prog), 508), 5);  // a second key
    struct Case {
        const uint8_t *key;
        uint32_t counter;
        uint16_t result;
        uint32_t counter_after;
    } writes[] = {
        {key, 0, 0, 1},     // good
        {key, 0, 3, 1},     // stale counter
        {wrong, 1, 2, 1},   // wrong key
        {key, 1, 0, 2},     // good again
    };
    for (const Case &c : writes) {
        ans = exchange(data_write(c.key, c.counter, 2, (uint8_t)(0x40 + c.counter)));
        EXPECT_EQ(get16(ans, 508), c.result) << c.counter;
        EXPECT_EQ(get32(ans, 500), c.counter_after) << c.counter;
        EXPECT_EQ(ans[196 + 31], mac(key, ans)[31]) << "answers carry the MAC";
    }
    EXPECT_EQ(file_bytes(2 * 256, 1)[0], 0x41);
    // A counter read, and an authenticated read of block 2 with its MAC.
    ans = exchange(request(2));
    EXPECT_EQ(get32(ans, 500), 2u);
    std::vector<uint8_t> rd = request(4);
    put16(rd, 504, 2);
    ans = exchange(rd);
    EXPECT_EQ(get16(ans, 508), 0);
    EXPECT_EQ(ans[228], 0x41);
    EXPECT_EQ(std::vector<uint8_t>(ans.begin() + 196, ans.begin() + 228), mac(key, ans));
    // A read outside the partition fails with an address failure.
    put16(rd, 504, 600);
    EXPECT_EQ(get16(exchange(rd), 508), 4);
}

TEST_F(SdCardTest, RealizeRefusals)
{
    struct Case {
        const char *type;
        uint64_t size;
        std::vector<std::pair<const char *, std::string>> props;
        const char *error;
    } cases[] = {
        {TYPE_SD_CARD, 3 << 20, {}, "Invalid SD card size"},
        {TYPE_EMMC, 1 << 20, {{"boot-partition-size", "1048576"}}, "eMMC image smaller than boot partitions"},
        {TYPE_EMMC, (4 << 20) + 200000, {{"boot-partition-size", "100000"}}, "Invalid boot partition size"},
        {TYPE_EMMC, 4 << 20, {{"auth-key", "0011"}}, "Authentication key must be 32 bytes long"},
        {TYPE_EMMC, 4 << 20, {{"auth-key", std::string(62, '0') + "zz"}}, "Authentication key contains invalid"},
        {TYPE_EMMC, 4 << 20, {{"boot-config", "1"}}, "boot-config selects partition 1"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_FALSE(plug(c.type, c.size, c.props, &err)) << c.error;
        EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
        devices_.pop_back();
        object_unparent(OBJECT(host_));
    }
}

TEST_F(SdCardTest, SdhciVariantRegisters)
{
    struct Case {
        const char *type;
        hwaddr write_off;
        uint32_t write_val;
        hwaddr read_off;
        uint32_t expect;
    } cases[] = {
        {TYPE_FSL_ESDHC_LE, 0x00, 0, 0x34, 0x117F013F},      // enables after reset
        {TYPE_FSL_ESDHC_BE, 0x00, 0, 0x34, 0x3F017F11},      // the same, big-endian
        {TYPE_S3C_SDHCI, 0x80, 0xFFFFFFFF, 0x80, 0},         // vendor control register
        {TYPE_SYSBUS_SDHCI, 0x00, 0, 0xFC, 0x24010000},      // spec 2.00
        {TYPE_IMX_USDHC, 0x48, 0x0023, 0x0C, 0x0023},        // mixer control is the transfer mode
        {TYPE_FSL_ESDHC_LE, 0xC0, 0x0100, 0xC0, 0x0100},     // vendor_spec
    };
    for (const Case &c : cases) {
        DeviceState *dev = realize(ydev_new(c.type), kBase);
        wr32(kBase + c.write_off, c.write_val);
        EXPECT_EQ(rd32(kBase + c.read_off), c.expect) << c.type;
        devices_.pop_back();
        object_unparent(OBJECT(dev));
    }
}

}  // namespace
