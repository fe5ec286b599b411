// Test support for the IPMI interfaces under the test protocol: byte-level
// port access and the comparison of answers against tables whose entries
// may leave bytes open (time stamps).
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

// An expected answer: bytes, -1 where any value will do.
typedef std::vector<int> IpmiPattern;

inline ::testing::AssertionResult ipmi_matches(const std::vector<uint8_t> &got, const IpmiPattern &want)
{
    bool ok = got.size() == want.size();
    for (size_t i = 0; ok && i < want.size(); i++) {
        ok = want[i] < 0 || want[i] == got[i];
    }
    if (ok) {
        return ::testing::AssertionSuccess();
    }
    std::string g, w;
    char b[8];
    for (uint8_t v : got) {
        snprintf(b, sizeof(b), "%02X ", v);
        g += b;
    }
    for (int v : want) {
        if (v < 0) {
            w += "?? ";
        } else {
            snprintf(b, sizeof(b), "%02X ", v);
            w += b;
        }
    }
    return ::testing::AssertionFailure() << "got " << g << "\nwant " << w;
}

enum { BT_CLR_WR_PTR = 0x01, BT_CLR_RD_PTR = 0x02, BT_H2B_ATN = 0x04, BT_B2H_ATN = 0x08, BT_SMS_ATN = 0x10, BT_B_BUSY = 0x80 };

// Port access, and requests through a BT window at bt_base (control,
// data, mask) or a KCS window at kcs_base (data, then status/command).
class IpmiYtestFixture : public YtestEngineFixture {
protected:
    uint8_t inb(unsigned port) { return (uint8_t)in("inb", port); }
    void outb(unsigned port, uint8_t v) { out("outb", port, v); }
    // One BT message written whole; the whole BT response read back.
    std::vector<uint8_t> bt_raw(const std::vector<uint8_t> &msg)
    {
        outb(bt_base, BT_CLR_WR_PTR);
        for (uint8_t b : msg) {
            outb(bt_base + 1, b);
        }
        outb(bt_base, BT_H2B_ATN);
        std::vector<uint8_t> rsp;
        uint8_t ctrl = inb(bt_base);
        if (!(ctrl & BT_B2H_ATN)) {
            return rsp;
        }
        outb(bt_base, BT_B2H_ATN);
        uint8_t len = inb(bt_base + 1);
        rsp.push_back(len);
        for (unsigned i = 0; i < len; i++) {
            rsp.push_back(inb(bt_base + 1));
        }
        return rsp;
    }

    // A request as NetFn/LUN, command, data; the answer as NetFn/LUN,
    // command, completion code, data (the sequence number checked here).
    std::vector<uint8_t> transact(const std::vector<uint8_t> &req)
    {
        std::vector<uint8_t> msg = {(uint8_t)(req.size() + 1), req[0], seq_};
        msg.insert(msg.end(), req.begin() + 1, req.end());
        std::vector<uint8_t> raw = bt_raw(msg);
        std::vector<uint8_t> rsp;
        if (raw.size() < 4) {
            ADD_FAILURE() << "no answer";
            return rsp;
        }
        EXPECT_EQ(raw[2], seq_);
        seq_++;
        rsp.push_back(raw[1]);
        rsp.insert(rsp.end(), raw.begin() + 3, raw.end());
        return rsp;
    }

    struct Case {
        const char *name;
        std::vector<uint8_t> req;
        IpmiPattern rsp;
    };
    void run(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(ipmi_matches(transact(c.req), c.rsp));
        }
    }
    uint8_t seq_ = 0x10;
    unsigned bt_base = 0xE4;
    uint8_t kcs_state() { return inb(kcs_base + 1) & 0xC0; }
    // One request as a driver sends it; the response bytes.
    std::vector<uint8_t> kcs_transact(const std::vector<uint8_t> &req)
    {
        outb(kcs_base + 1, 0x61);
        EXPECT_EQ(kcs_state(), 0x80);
        inb(kcs_base);  // clears OBF
        for (size_t i = 0; i + 1 < req.size(); i++) {
            outb(kcs_base, req[i]);
            inb(kcs_base);
        }
        outb(kcs_base + 1, 0x62);
        inb(kcs_base);
        outb(kcs_base, req.back());
        std::vector<uint8_t> rsp;
        for (int guard = 0; guard < 400 && kcs_state() == 0x40; guard++) {
            EXPECT_TRUE(inb(kcs_base + 1) & 1);
            rsp.push_back(inb(kcs_base));
            outb(kcs_base, 0x68);
        }
        uint8_t st = inb(kcs_base + 1);
        EXPECT_EQ(st & 0xC0, 0);  // IDLE
        EXPECT_TRUE(st & 1);      // OBF
        EXPECT_FALSE(st & 2);     // IBF
        inb(kcs_base);
        return rsp;
    }
    unsigned kcs_base = 0xCA2;
};
