// libFuzzer target: the input becomes a small kernel file (bzImage,
// Multiboot or ELF headers at random) loaded with a command line, an
// initrd and a Multiboot module list; every outcome must be a clean
// success or a reported error.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "hw/core/loader.h"
#include "hw/i386/x86-linux.h"

static void add_i32(void *, uint16_t, uint32_t) {}
static void add_bytes(void *, uint16_t, void *data, size_t len)
{
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < len; i += 4096) {
        sink ^= ((const uint8_t *)data)[i];
    }
    (void)sink;
}
static void add_file(void *o, const char *, void *data, size_t len) { add_bytes(o, 0, data, len); }
static void add_file_from_path(void *, const char *, const char *) {}
static const X86BootSinkOps ops = {add_i32, add_bytes, add_file, add_file_from_path};

static std::string scratch(const char *tag)
{
    return std::string("/tmp/yavo-kernel-fuzz-") + std::to_string(getpid()) + "-" + tag;
}

static void put(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(data, 1, size, f);
        fclose(f);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string kernel = scratch("kernel"), initrd = scratch("initrd");
    static bool once = [] {
        static const uint8_t mod[100] = {1};
        put(initrd, mod, sizeof(mod));
        return true;
    }();
    (void)once;
    if (size < 1) {
        return 0;
    }
    // The first byte picks the extras.
    uint8_t mode = data[0];
    put(kernel, data + 1, size - 1);
    std::string modules = initrd + " x," + initrd;
    X86KernelParams p = {};
    p.kernel_filename = kernel.c_str();
    p.initrd_filename = (mode & 1) ? ((mode & 2) ? modules.c_str() : initrd.c_str()) : nullptr;
    p.cmdline = (mode & 4) ? "console=ttyS0 vga=0x317" : nullptr;
    p.below_4g_mem_size = (mode & 8) ? (64u << 20) : (3ull << 30);
    p.acpi_data_size = 0x28000;
    p.fw_cfg_dma = true;
    X86KernelLoad load;
    Error *err = nullptr;
    if (!x86_load_kernel(&p, &ops, nullptr, &load, &err)) {
        error_free(err);
    }
    x86_kernel_load_release(&load);
    rom_registry_reset_for_test();
    return 0;
}
