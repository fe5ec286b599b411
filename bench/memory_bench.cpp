// Guest memory access through the memory API: address_space_rw and the
// range cache on RAM against memcpy of the same bytes, MMIO dispatch cost
// per access, and the commit of a flat-view change with 1,000 regions: a
// new map, a ROM device's mode switch and a transaction that changes nothing.

#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"

namespace {

struct Guest {
    MemoryRegion root;
    MemoryRegion ram;
    MemoryRegion regs;
    GuestAddressSpace as;
    uint32_t reg = 0;
};

uint64_t reg_read(void *opaque, hwaddr, unsigned)
{
    return ((Guest *)opaque)->reg;
}

void reg_write(void *opaque, hwaddr, uint64_t v, unsigned)
{
    ((Guest *)opaque)->reg = (uint32_t)v;
}

const MemoryRegionAccessOps reg_ops = {
    .read = reg_read,
    .write = reg_write,
    .read_with_attrs = nullptr,
    .write_with_attrs = nullptr,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {4, 4, false},
};

constexpr hwaddr kRamBase = 0x100000;
constexpr uint64_t kRamSize = 64 << 20;
constexpr hwaddr kRegsBase = 0xfe000000;

Guest *guest()
{
    static Guest *g;
    if (!g) {
        g = new Guest();
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        memory_region_init(&g->root, nullptr, "root", UINT64_MAX);
        memory_region_init_ram(&g->ram, nullptr, "ram", kRamSize, &error_abort);
        memory_region_init_io(&g->regs, nullptr, &reg_ops, g, "regs", 0x1000);
        memory_region_add_subregion(&g->root, kRamBase, &g->ram);
        memory_region_add_subregion(&g->root, kRegsBase, &g->regs);
        address_space_init(&g->as, &g->root, "bench");
        bql_unlock();
    }
    return g;
}

void BM_Memcpy(benchmark::State &state)
{
    Guest *g = guest();
    size_t len = (size_t)state.range(0);
    uint8_t *ram = (uint8_t *)memory_region_get_ram_ptr(&g->ram);
    std::vector<uint8_t> buf(len, 1);
    for (auto _ : state) {
        memcpy(ram + 0x10000, buf.data(), len);
        benchmark::ClobberMemory();
        memcpy(buf.data(), ram + 0x10000, len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len) * 2);
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096)->Arg(65536);

// address_space_rw: one write and one read of the same bytes.
void BM_AddressSpaceRw(benchmark::State &state)
{
    Guest *g = guest();
    size_t len = (size_t)state.range(0);
    std::vector<uint8_t> buf(len, 1);
    for (auto _ : state) {
        address_space_rw(&g->as, kRamBase + 0x10000, MEMTXATTRS_UNSPECIFIED, buf.data(), len, true);
        address_space_rw(&g->as, kRamBase + 0x10000, MEMTXATTRS_UNSPECIFIED, buf.data(), len,
                         false);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len) * 2);
}
BENCHMARK(BM_AddressSpaceRw)->Arg(64)->Arg(4096)->Arg(65536);

// The range cache: the path virtio rings use.
void BM_CachedRw(benchmark::State &state)
{
    Guest *g = guest();
    size_t len = (size_t)state.range(0);
    std::vector<uint8_t> buf(len, 1);
    AddressRangeCache cache{};
    address_space_cache_init(&cache, &g->as, kRamBase + 0x10000, len, true);
    for (auto _ : state) {
        address_space_write_cached(&cache, 0, buf.data(), len);
        benchmark::ClobberMemory();
        address_space_read_cached(&cache, 0, buf.data(), len);
        benchmark::ClobberMemory();
    }
    address_space_cache_destroy(&cache);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len) * 2);
}
BENCHMARK(BM_CachedRw)->Arg(64)->Arg(4096)->Arg(65536);

// One 32-bit register read through the address space (translation, size
// rules and the device callback), with the big lock held as on a vCPU.
void BM_MmioRead(benchmark::State &state)
{
    Guest *g = guest();
    bql_lock();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            address_space_ldl_le(&g->as, kRegsBase + 4, MEMTXATTRS_UNSPECIFIED, nullptr));
    }
    bql_unlock();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MmioRead);

// The same without the address space: dispatch alone.
void BM_MmioDispatchWrite(benchmark::State &state)
{
    Guest *g = guest();
    uint64_t v = 0;
    for (auto _ : state) {
        memory_region_dispatch_write(&g->regs, 8, v++, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MmioDispatchWrite);

// A transaction that moves one region among 1,000: one commit renders the
// view, builds its dispatch tables and replaces the old one.
void BM_FlatViewCommit1000(benchmark::State &state)
{
    static std::vector<MemoryRegion> *regions;
    static MemoryRegion root, ram;
    static GuestAddressSpace as;
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    if (!regions) {
        memory_region_init(&root, nullptr, "root", UINT64_MAX);
        memory_region_init_ram(&ram, nullptr, "backing", 1000 * 0x2000, &error_abort);
        regions = new std::vector<MemoryRegion>(1000);
        for (int i = 0; i < 1000; i++) {
            memory_region_init_alias(&(*regions)[i], nullptr, "window", &ram, (hwaddr)i * 0x2000,
                                     0x1000);
            memory_region_add_subregion(&root, (hwaddr)i * 0x10000, &(*regions)[i]);
        }
        address_space_init(&as, &root, "commit");
    }
    bool flip = false;
    for (auto _ : state) {
        memory_region_set_enabled(&(*regions)[500], flip);
        flip = !flip;
    }
    memory_region_set_enabled(&(*regions)[500], true);
    bql_unlock();
}
BENCHMARK(BM_FlatViewCommit1000)->Unit(benchmark::kMicrosecond);

// A map like a PC's while its firmware runs: 2 GiB of RAM in two windows,
// 13 small ROM-shadow windows below 1 MiB, the VGA window, 40 device
// register blocks (ten of them smaller than a page, so sharing pages),
// a flash chip at the top, and two more spaces (each vCPU's SMM view)
// that show the whole map through an alias with SMRAM over the VGA
// window. The flash chip switches between its array and command modes
// around every variable write; a transaction can also end with the map as
// it was (a BAR sized with decoding off, a window closed and opened again).
struct PcLikeMap {
    MemoryRegion root, ram, low, high, shadow[13], vga, regs[40], flash;
    MemoryRegion smm[2], smm_alias[2], smram[2];
    GuestAddressSpace as, smm_as[2];
};

uint64_t flash_read(void *, hwaddr, unsigned)
{
    return 0;
}

void flash_write(void *, hwaddr, uint64_t, unsigned)
{
}

const MemoryRegionAccessOps flash_ops = {
    .read = flash_read,
    .write = flash_write,
    .read_with_attrs = nullptr,
    .write_with_attrs = nullptr,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 4, false},
};

PcLikeMap *pc_like_map()
{
    static PcLikeMap *m;
    if (!m) {
        m = new PcLikeMap();
        memory_region_init(&m->root, nullptr, "root", UINT64_MAX);
        memory_region_init_ram(&m->ram, nullptr, "pc.ram", 2ull << 30, &error_abort);
        memory_region_init_alias(&m->low, nullptr, "ram-below-vga", &m->ram, 0, 0xa0000);
        memory_region_add_subregion(&m->root, 0, &m->low);
        memory_region_init_alias(&m->high, nullptr, "ram-above-1m", &m->ram, 0x100000,
                                 (2ull << 30) - 0x100000);
        memory_region_add_subregion(&m->root, 0x100000, &m->high);
        for (int i = 0; i < 13; i++) {
            hwaddr at = i ? 0xc0000 + (hwaddr)(i - 1) * 0x4000 : 0xf0000;
            memory_region_init_alias(&m->shadow[i], nullptr, "shadow", &m->ram, at,
                                     i ? 0x4000 : 0x10000);
            memory_region_add_subregion(&m->root, at, &m->shadow[i]);
        }
        memory_region_init_io(&m->vga, nullptr, &flash_ops, nullptr, "vga", 0x20000);
        memory_region_add_subregion_overlap(&m->root, 0xa0000, &m->vga, 1);
        for (int i = 0; i < 40; i++) {
            hwaddr at;
            uint64_t size;
            if (i < 10) {
                at = 0xc0000000 + (hwaddr)i * (16 << 20);
                size = 16 << 20;
            } else if (i < 30) {
                at = 0xfe000000 + (hwaddr)(i - 10) * 0x1000;
                size = 0x1000;
            } else {
                at = 0xfed00000 + (hwaddr)(i - 30) * 0x200;
                size = 0x100;
            }
            memory_region_init_io(&m->regs[i], nullptr, &flash_ops, nullptr, "regs", size);
            memory_region_add_subregion(&m->root, at, &m->regs[i]);
        }
        memory_region_init_rom_device(&m->flash, nullptr, &flash_ops, nullptr, "flash", 4 << 20,
                                      &error_abort);
        memory_region_add_subregion(&m->root, 0xffc00000, &m->flash);
        address_space_init(&m->as, &m->root, "system");
        for (int i = 0; i < 2; i++) {
            memory_region_init(&m->smm[i], nullptr, "smm", UINT64_MAX);
            memory_region_init_alias(&m->smm_alias[i], nullptr, "smm-system", &m->root, 0,
                                     UINT64_MAX);
            memory_region_add_subregion(&m->smm[i], 0, &m->smm_alias[i]);
            memory_region_init_alias(&m->smram[i], nullptr, "smram", &m->ram, 0xa0000, 0x20000);
            memory_region_add_subregion_overlap(&m->smm[i], 0xa0000, &m->smram[i], 1);
            address_space_init(&m->smm_as[i], &m->smm[i], "smm");
        }
    }
    return m;
}

// Arg 0: a shadow window closes or opens (a new map each time); 1: the
// flash chip changes mode; 2: a register block is unmapped and mapped
// again in one transaction.
void BM_PcLikeMapCommit(benchmark::State &state)
{
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    PcLikeMap *m = pc_like_map();
    bool flip = false;
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0:
            memory_region_set_enabled(&m->shadow[5], flip);
            break;
        case 1:
            memory_region_rom_device_set_romd(&m->flash, flip);
            break;
        default:
            memory_region_transaction_begin();
            memory_region_set_enabled(&m->regs[3], false);
            memory_region_set_enabled(&m->regs[3], true);
            memory_region_transaction_commit();
            break;
        }
        flip = !flip;
    }
    memory_region_set_enabled(&m->shadow[5], true);
    memory_region_rom_device_set_romd(&m->flash, true);
    bql_unlock();
}
BENCHMARK(BM_PcLikeMapCommit)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
