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

class IpmiYtestFixture : public YtestEngineFixture {
protected:
    uint8_t inb(unsigned port)
    {
        std::string r = cmd("inb " + std::to_string(port));
        EXPECT_EQ(r.rfind("OK ", 0), 0u) << r;
        return (uint8_t)strtoul(r.c_str() + 3, nullptr, 0);
    }
    void outb(unsigned port, uint8_t v)
    {
        EXPECT_EQ(cmd("outb " + std::to_string(port) + " " + std::to_string(v)), "OK");
    }
    void clock_step(int64_t ns)
    {
        std::string r = cmd("clock_step " + std::to_string(ns));
        EXPECT_EQ(r.rfind("OK ", 0), 0u) << r;
    }
};
