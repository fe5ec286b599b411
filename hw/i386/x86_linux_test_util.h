// Test support for the kernel loaders: a sink that records the items, and
// scratch files holding built kernel images.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "hw/i386/x86-linux.h"

// Captures what the kernel loader produces so that a test can inspect it. run_loader passes the
// static callbacks in ops, with a BootItems as their opaque pointer, and each callback copies its
// data into a map the test reads afterwards. The maps are keyed by item number or file name, so a
// second add under one key replaces the first. ScratchFile puts an image, which put16 and put32
// can patch beforehand, on disk under a path that lasts as long as the object.
struct BootItems {
    std::map<uint16_t, uint32_t> i32;
    std::map<uint16_t, std::vector<uint8_t>> bytes;
    std::map<std::string, std::vector<uint8_t>> files;

    static void add_i32(void *o, uint16_t key, uint32_t v) { ((BootItems *)o)->i32[key] = v; }
    static void add_bytes(void *o, uint16_t key, void *d, size_t len)
    {
        const uint8_t *p = (const uint8_t *)d;
        ((BootItems *)o)->bytes[key] = std::vector<uint8_t>(p, p + len);
    }
    static void add_file(void *o, const char *name, void *d, size_t len)
    {
        const uint8_t *p = (const uint8_t *)d;
        ((BootItems *)o)->files[name] = std::vector<uint8_t>(p, p + len);
    }
    // Keeps the path text itself as the item's content and never opens the file, so a test can
    // check which path was handed over.
    static void add_file_from_path(void *o, const char *name, const char *path)
    {
        ((BootItems *)o)->files[name] = std::vector<uint8_t>(path, path + strlen(path));
    }
    static constexpr X86BootSinkOps ops = {add_i32, add_bytes, add_file, add_file_from_path};
};

// A scratch file removed at the end of the test.
struct ScratchFile {
    std::string path;
    explicit ScratchFile(const std::vector<uint8_t> &data)
    {
        char tmpl[] = "/tmp/yavo-kernel-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        // An empty vector may hand out a null data pointer, so nothing is written and the file
        // stays zero bytes long.
        if (!data.empty()) {
            EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        }
        close(fd);
        path = tmpl;
    }
    ~ScratchFile() { unlink(path.c_str()); }
};

// Little-endian at any alignment: put32(b, 0, 0x12345678) leaves the bytes 78 56 34 12. The vector
// must already reach past the last byte, as operator[] does not grow it.
static inline void put16(std::vector<uint8_t> &b, size_t off, uint16_t v)
{
    b[off] = (uint8_t)v;
    b[off + 1] = (uint8_t)(v >> 8);
}
static inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    put16(b, off, (uint16_t)v);
    put16(b, off + 2, (uint16_t)(v >> 16));
}
static inline uint16_t get16(const std::vector<uint8_t> &b, size_t off)
{
    return (uint16_t)(b[off] | b[off + 1] << 8);
}
static inline uint32_t get32(const std::vector<uint8_t> &b, size_t off)
{
    return get16(b, off) | (uint32_t)get16(b, off + 2) << 16;
}

// Runs the loader over PARAMS; *ERR gets the message on failure.
static inline bool run_loader(X86KernelParams p, BootItems *items, std::string *err,
                              const char **rom = nullptr)
{
    X86KernelLoad load;
    Error *e = nullptr;
    bool ok = x86_load_kernel(&p, &BootItems::ops, items, &load, &e);
    if (!ok) {
        *err = error_get_pretty(e);
        error_free(e);
    }
    // Taken out of load before the release below, on failure as well as on success.
    if (rom) {
        *rom = load.option_rom;
    }
    x86_kernel_load_release(&load);
    return ok;
}
