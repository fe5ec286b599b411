// Saved state of sdhci-pci and its SD card: a machine saved to a file in
// the middle of a multiple-block PIO read (half of the first block drained
// from the controller's buffer) is loaded by a fresh engine, which finishes
// the read with the right bytes. The loaded buffer positions are input:
// a stream whose controller position lies past the block size, or whose
// card position lies past the card's buffer, is refused.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "hw/sd/sd_ytest_fixture.h"

namespace {

using sd_ytest::card_byte;
using sd_ytest::kBar;

constexpr uint32_t kStart = 512 * 40;  // the read's first byte on the card

class SdMigrateYtest : public sd_ytest::SdYtest {
protected:
    std::string card_, state_;

    std::vector<std::string> args() { return q35_args("file=" + card_ + ",format=raw"); }

    std::vector<std::string> with_ymp(std::vector<std::string> a)
    {
        std::vector<std::string> y = ymp_args();
        a.insert(a.end(), y.begin(), y.end());
        return a;
    }

    // Reads N 32-bit words from the data port; the bytes.
    std::vector<uint8_t> drain(int n)
    {
        std::vector<uint8_t> o;
        for (int i = 0; i < n; i++) {
            uint32_t v = (uint32_t)in("readl", kBar + 0x20);
            for (int b = 0; b < 4; b++) o.push_back((uint8_t)(v >> (8 * b)));
        }
        return o;
    }

    // Starts a 4-block read at kStart, drains half of the first block and
    // saves the machine into state_.
    void save_mid_transfer()
    {
        card_ = raw_card();
        state_ = dir_ + "/state.mig";
        ASSERT_TRUE(start(with_ymp(args()))) << errors_;
        program_bar();
        identify();
        out("writel", kBar + 0x04, 4u << 16 | 512);
        send(18, kStart, 2, true, 0x32);  // read, multiple, block count
        std::vector<uint8_t> first = drain(64);
        for (size_t k = 0; k < first.size(); k++) {
            ASSERT_EQ(first[k], card_byte(kStart + k)) << k;
        }
        save_to(state_);
    }

    std::string file_bytes()
    {
        std::ifstream f(state_, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // Loads FILE in a fresh engine that stays up on failure; the final
    // answer of query-migrate.
    std::string load(const std::string &file)
    {
        std::vector<std::string> a = with_ymp(args());
        a.insert(a.end(), {"-incoming", "defer"});
        EXPECT_TRUE(start(a)) << errors_;
        ymp_connect();
        std::string r = ymp(R"({"execute": "migrate-incoming", "arguments": {"uri": "file:)" + file +
                            R"(", "exit-on-error": false}})");
        EXPECT_NE(r.find("\"return\""), std::string::npos) << r;
        return ymp_until(R"({"execute": "query-migrate"})", "\"completed\"");
    }
};

TEST_F(SdMigrateYtest, MultipleBlockReadGoesOnAfterLoad)
{
    save_mid_transfer();
    std::string r = load(state_);
    ASSERT_NE(r.find("\"completed\""), std::string::npos) << r << errors_;
    ymp(R"({"execute": "cont"})");
    // The rest of the first block from the loaded buffer, then three more
    // blocks the card sends on.
    std::vector<uint8_t> rest = drain(64 + 3 * 128);
    for (size_t k = 0; k < rest.size(); k++) {
        ASSERT_EQ(rest[k], card_byte(kStart + 256 + k)) << k;
    }
    EXPECT_NE(in("readl", kBar + 0x30) & 0x2, 0u) << "transfer complete";
}

TEST_F(SdMigrateYtest, LoadedBufferPositionsAreChecked)
{
    save_mid_transfer();
    std::string bytes = file_bytes();
    // Both the controller's buffer and the card's hold the first block; the
    // controller's follows its position (256, big-endian), stop state and
    // insert flag; the card's follows its position and transfer size.
    std::string block;
    for (size_t k = 0; k < 512; k++) block += (char)card_byte(kStart + k);
    std::string ctl_head("\x01\x00\x00\x00", 4);
    size_t ctl = bytes.find(ctl_head + block);
    ASSERT_NE(ctl, std::string::npos);
    size_t card = std::string::npos;
    for (size_t at = bytes.find(block); at != std::string::npos; at = bytes.find(block, at + 1)) {
        if (at != ctl + 4) card = at;
    }
    ASSERT_NE(card, std::string::npos);
    ASSERT_GE(card, 12u);

    struct Case {
        const char *what;
        size_t at;
        std::string value;
        const char *message;
    } const cases[] = {
        {"controller position past the block", ctl, std::string("\x03\x00", 2), "past the block size"},
        {"card position past its buffer", card - 12, std::string("\x00\x00\x03\x00", 4), "does not fit"},
        {"card transfer larger than its buffer", card - 8, std::string("\x00\x00\x00\x00\x00\x01\x00\x00", 8),
         "does not fit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string patched = bytes;
        patched.replace(c.at, c.value.size(), c.value);
        std::string file = dir_ + "/patched.mig";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << patched;
        std::string r = load(file);
        EXPECT_NE(r.find("\"failed\""), std::string::npos) << r;
        close_ymp();
        std::string printed = stop_engine();
        unlink((dir_ + "/ymp.sock").c_str());
        EXPECT_NE((r + printed + errors_).find(c.message), std::string::npos) << r << printed << errors_;
    }
}

}  // namespace
