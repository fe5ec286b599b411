// Test support (input and other legacy devices): one engine on a PC board
// under the test accelerator, with YMP on its standard streams and the test
// protocol on our socket (a YtestBoard); test-protocol replies come with
// the interrupt reports that preceded them.
#pragma once

#include <string>
#include <vector>

#include "system/ytest_board_util.h"

class InputEngine : public YtestBoard {
public:
    explicit InputEngine(std::vector<std::string> args) : YtestBoard(with_ytest(std::move(args)), "orvik-input") {}


    // A port read whose interrupt reports on the way are kept in IRQS.
    unsigned inb(unsigned port, std::vector<std::string> *irqs = nullptr)
    {
        std::string r = cmd("inb " + hex(port), irqs);
        EXPECT_EQ(r.rfind("OK 0x", 0), 0u) << r;
        return r.size() > 5 ? (unsigned)strtoul(r.c_str() + 5, nullptr, 16) : ~0u;
    }
    void outb(unsigned port, unsigned v) { YtestAccess::out("outb", port, v); }
    // Port accesses of WIDTH "b", "w" or "l".
    void out(const char *width, unsigned port, unsigned v) { YtestAccess::out(op("out", width).c_str(), port, v); }
    unsigned in(const char *width, unsigned port) { return (unsigned)YtestAccess::in(op("in", width).c_str(), port); }
    // A configuration register of bus 0 through ports 0xCF8/0xCFC.
    unsigned cfg_read(unsigned dev, unsigned reg, const char *width = "l", unsigned fn = 0)
    {
        out("l", 0xcf8, 0x80000000u | dev << 11 | fn << 8 | (reg & ~3u));
        return in(width, 0xcfc + (reg & 3));
    }
    void cfg_write(unsigned dev, unsigned reg, unsigned v, const char *width = "l", unsigned fn = 0)
    {
        out("l", 0xcf8, 0x80000000u | dev << 11 | fn << 8 | (reg & ~3u));
        out(width, 0xcfc + (reg & 3), v);
    }
    // The path of the first device of TYPE under /machine/unattached.
    std::string find_device(const std::string &type)
    {
        std::string r = ymp().request(R"({"execute": "yom-list", "arguments": {"path": "/machine/unattached"}})");
        std::string key = "\"type\": \"child<" + type + ">\"";
        size_t at = r.find(key);
        if (at == std::string::npos) return "";
        size_t name = r.rfind("\"name\": \"", at);
        if (name == std::string::npos) return "";
        name += 9;
        return "/machine/unattached/" + r.substr(name, r.find('"', name) - name);
    }

private:
    static std::vector<std::string> with_ytest(std::vector<std::string> args)
    {
        args.insert(args.end(), {"-accel", "ytest"});
        return args;
    }
    static std::string op(const char *kind, const char *width) { return std::string(kind) + width; }
};
