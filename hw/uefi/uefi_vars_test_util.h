// Test support: the UEFI variable service of a q35 engine under the test
// protocol. Requests are MM communication buffers placed in guest RAM and
// run through the DMA command; helpers build the MM variable protocol and
// policy messages.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace uefi_test {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t BASE = 0xFEF10000;
constexpr uint64_t BUF = 0x100000;  // guest RAM
constexpr uint32_t BUF_SIZE = 4096;

constexpr uint64_t EFI_ERR = 0x8000000000000000ull;
constexpr uint64_t SUCCESS = 0, INVALID_PARAMETER = EFI_ERR | 2, UNSUPPORTED = EFI_ERR | 3,
                   BAD_BUFFER_SIZE = EFI_ERR | 4, BUFFER_TOO_SMALL = EFI_ERR | 5, WRITE_PROTECTED = EFI_ERR | 8,
                   OUT_OF_RESOURCES = EFI_ERR | 9, NOT_FOUND = EFI_ERR | 14, ACCESS_DENIED = EFI_ERR | 15,
                   ALREADY_STARTED = EFI_ERR | 20, SECURITY_VIOLATION = EFI_ERR | 26;

// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C" in UEFI byte order.
inline Bytes guid(const char *s)
{
    unsigned a, b, c, d[8];
    EXPECT_EQ(sscanf(s, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3], &d[4],
                     &d[5], &d[6], &d[7]),
              11);
    Bytes g = {(uint8_t)a, (uint8_t)(a >> 8), (uint8_t)(a >> 16), (uint8_t)(a >> 24), (uint8_t)b, (uint8_t)(b >> 8),
               (uint8_t)c, (uint8_t)(c >> 8)};
    for (unsigned x : d) g.push_back((uint8_t)x);
    return g;
}

inline const char *VARS_PROTO = "ED32D533-99E6-4209-9CC0-2D72CDD998A7";
inline const char *POLICY_PROTO = "DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB";
inline const char *END_OF_DXE = "02CE967A-DD7E-4FFC-9EE7-810CF0470880";
inline const char *GLOBAL = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
inline const char *IMAGE_DB = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F";
inline const char *SB_ENABLE = "F0A30BC7-AF08-4556-99C4-001009C93A44";
inline const char *CUSTOM_MODE = "C076EC0C-7028-4399-A072-71EE5C448B9F";
inline const char *VENDOR = "11111111-2222-3333-4444-555555555555";
inline const char *PKCS7 = "4AAFD29D-68DF-49EE-8AA9-347D375665A7";
inline const char *SHA256 = "C1C41626-504C-4092-ACA9-41F936934328";

inline void put(Bytes &b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
inline void put(Bytes &b, const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); }
inline uint64_t get(const Bytes &b, size_t off, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= (uint64_t)b.at(off + i) << (8 * i);
    return v;
}

inline Bytes ucs2(const std::string &s)
{
    Bytes b;
    for (char c : s) put(b, (uint8_t)c, 2);
    put(b, 0, 2);
    return b;
}

// MM buffer: header GUID, message length, message.
inline Bytes mm(const char *proto, const Bytes &msg)
{
    Bytes b = guid(proto);
    put(b, msg.size(), 8);
    put(b, msg);
    return b;
}

// Access payload of get-variable (1) and set-variable (3).
inline Bytes access(uint64_t fn, const char *ns, const Bytes &name, uint32_t attr, uint64_t data_size,
                    const Bytes &data = {}, size_t pad = 0)
{
    Bytes m;
    put(m, fn, 8);
    put(m, 0, 8);
    put(m, guid(ns));
    put(m, data_size, 8);
    put(m, name.size(), 8);
    put(m, attr, 4);
    put(m, name);
    put(m, data);
    m.resize(m.size() + pad);
    return m;
}

// Name payload of get-next-variable-name (2) and lock-variable (8).
inline Bytes name_msg(uint64_t fn, const char *ns, const Bytes &name, size_t pad = 0)
{
    Bytes m;
    put(m, fn, 8);
    put(m, 0, 8);
    put(m, guid(ns));
    put(m, name.size(), 8);
    put(m, name);
    m.resize(m.size() + pad);
    return m;
}

inline Bytes fn_msg(uint64_t fn, size_t payload)
{
    Bytes m;
    put(m, fn, 8);
    put(m, 0, 8);
    m.resize(m.size() + payload);
    return m;
}

// EFI_VARIABLE_AUTHENTICATION_2 header with a timestamp (year) and sig bytes.
inline Bytes auth2(uint16_t year, size_t sig_len, const Bytes &data)
{
    Bytes b;
    put(b, year, 2);
    put(b, 1, 1);  // month
    put(b, 1, 1);  // day
    b.resize(16);
    put(b, 24 + sig_len, 4);
    put(b, 0x0200, 2);
    put(b, 0x0EF1, 2);
    put(b, guid(PKCS7));
    b.resize(b.size() + sig_len, 0x30);
    put(b, data);
    return b;
}

// An EFI_SIGNATURE_LIST of SHA-256 hashes, each filled with one byte value.
inline Bytes sha_list(std::initializer_list<uint8_t> fills)
{
    Bytes b = guid(SHA256);
    put(b, 28 + 48 * fills.size(), 4);
    put(b, 0, 4);
    put(b, 48, 4);
    for (uint8_t f : fills) {
        put(b, guid(VENDOR));
        b.resize(b.size() + 32, f);
    }
    return b;
}

class UefiVarsFixture : public YtestEngineFixture {
protected:
    bool boot(const std::string &props = "")
    {
        json_ = dir_ + "/vars.json";
        return start({"-machine", "q35", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "64", "-device",
                      "uefi-vars-x64,jsonfile=" + json_ + props, "-ymp", "stdio"},
                     "{\"execute\": \"ymp_capabilities\"}\n");
    }
    // Ends the engine (its store is already on disk) so that it can be
    // started again over the same file.
    void stop() { stop_engine(); }
    // After a start whose realize failed: the engine ends with an error.
    bool ended_with_error()
    {
        close(conn_);
        conn_ = -1;
        char buf[4096];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof(buf))) > 0) errors_.append(buf, n);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        close(err_fd_);
        err_fd_ = -1;
        return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    uint64_t rd(const char *op, uint64_t addr)
    {
        std::string r = cmd(std::string(op) + " " + std::to_string(addr));
        EXPECT_EQ(r.rfind("OK ", 0), 0u) << r;
        return strtoull(r.c_str() + 3, nullptr, 0);
    }
    void wr(const char *op, uint64_t addr, uint64_t v)
    {
        EXPECT_EQ(cmd(std::string(op) + " " + std::to_string(addr) + " " + std::to_string(v)), "OK");
    }
    void mem_write(uint64_t addr, const Bytes &b)
    {
        std::string hex = "0x";
        char t[3];
        for (uint8_t x : b) {
            snprintf(t, sizeof(t), "%02x", x);
            hex += t;
        }
        EXPECT_EQ(cmd("write " + std::to_string(addr) + " " + std::to_string(b.size()) + " " + hex), "OK");
    }
    Bytes mem_read(uint64_t addr, size_t len)
    {
        std::string r = cmd("read " + std::to_string(addr) + " " + std::to_string(len));
        EXPECT_EQ(r.rfind("OK 0x", 0), 0u) << r;
        Bytes b;
        for (size_t i = 5; i + 1 < r.size(); i += 2) b.push_back((uint8_t)strtoul(r.substr(i, 2).c_str(), nullptr, 16));
        return b;
    }
    // Runs one request by DMA; returns the device status, the buffer in reply.
    uint16_t request(const Bytes &buf, Bytes *reply = nullptr, uint32_t size = BUF_SIZE)
    {
        wr("writel", BASE + 4, size);
        wr("writel", BASE + 8, BUF);
        wr("writel", BASE + 12, 0);
        mem_write(BUF, buf);
        wr("writew", BASE + 2, 2);
        if (reply) *reply = mem_read(BUF, buf.size());
        return (uint16_t)rd("readw", BASE + 2);
    }
    // A MM variable protocol message; returns the EFI status.
    uint64_t vars(const Bytes &msg, Bytes *reply = nullptr)
    {
        Bytes r;
        EXPECT_EQ(request(mm(VARS_PROTO, msg), &r), 0);
        if (reply) *reply = Bytes(r.begin() + 24, r.end());
        return get(r, 24 + 8, 8);
    }
    uint64_t set_var(const char *ns, const std::string &name, uint32_t attr, const Bytes &data)
    {
        return vars(access(3, ns, ucs2(name), attr, data.size(), data));
    }
    // get-variable with room for `room` data bytes; the data on success.
    uint64_t get_var(const char *ns, const std::string &name, Bytes *data = nullptr, size_t room = 256,
                     uint32_t *attr = nullptr)
    {
        Bytes n = ucs2(name), r;
        uint64_t st = vars(access(1, ns, n, 0, room, {}, room), &r);
        if (attr) *attr = (uint32_t)get(r, 48, 4);
        if (data && st == SUCCESS) {
            uint64_t len = get(r, 32, 8);
            *data = Bytes(r.begin() + 52 + n.size(), r.begin() + 52 + n.size() + len);
        }
        return st;
    }
    uint8_t byte_of(const char *ns, const char *name)
    {
        Bytes d;
        EXPECT_EQ(get_var(ns, name, &d), SUCCESS) << name;
        return d.empty() ? 0xFF : d[0];
    }
    // A machine reset through the reset control register; the reset is done
    // once the buffer size set before it reads 0.
    void machine_reset()
    {
        wr("writel", BASE + 4, 64);
        wr("outb", 0xCF9, 0x06);
        int guard = 0;
        while (rd("readl", BASE + 4) != 0 && guard++ < 100000) {
        }
        EXPECT_LT(guard, 100000);
    }
    std::string json_;
};

}  // namespace uefi_test
