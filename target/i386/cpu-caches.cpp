// Cache descriptors of the CPU models and their CPUID encodings.
#include "target/i386/cpu-caches.h"

#include <assert.h>
#include <string.h>

#include "target/i386/cpuid.h"

namespace {

constexpr uint32_t KiB = 1024, MiB = 1024 * 1024;

// size = line × ways × partitions × sets with 64-byte lines, one partition.
constexpr CacheDescriptor desc(CacheType type, int level, uint32_t size, int ways, uint32_t sets,
                               int lines_per_tag, CpuTopologyLevel share, bool si, bool nis,
                               bool incl, bool cplx)
{
    return CacheDescriptor {type, (uint8_t)level, size, 64, (uint8_t)ways, 1, sets,
                            (uint8_t)lines_per_tag, si, nis, incl, cplx, share};
}

constexpr CpuTopologyLevel CORE = CPU_TOPOLOGY_LEVEL_CORE, MODULE = CPU_TOPOLOGY_LEVEL_MODULE,
                           DIE = CPU_TOPOLOGY_LEVEL_DIE, SOCKET = CPU_TOPOLOGY_LEVEL_SOCKET;
constexpr CacheType D = DATA_CACHE, I = INSTRUCTION_CACHE, U = UNIFIED_CACHE;

// Legacy tables.
const CacheDescriptor legacy_l1d = desc(D, 1, 32 * KiB, 8, 64, 0, CORE, 1, 1, 0, 0);
const CacheDescriptor legacy_l1i = desc(I, 1, 32 * KiB, 8, 64, 0, CORE, 1, 1, 0, 0);
const CacheDescriptor legacy_l2 = desc(U, 2, 4 * MiB, 16, 4096, 0, CORE, 1, 1, 0, 0);
const CacheDescriptor legacy_l3 = desc(U, 3, 16 * MiB, 16, 16384, 1, DIE, 1, 0, 1, 1);
const CacheDescriptor legacy_amd_l1d = desc(D, 1, 64 * KiB, 2, 512, 1, CORE, 1, 1, 0, 0);
const CacheDescriptor legacy_amd_l1i = desc(I, 1, 64 * KiB, 2, 512, 1, CORE, 1, 1, 0, 0);
const CacheDescriptor legacy_amd_l2 = desc(U, 2, 512 * KiB, 16, 512, 1, CORE, 0, 0, 0, 0);
const CacheDescriptor legacy_cpuid2_l2 = desc(U, 2, 2 * MiB, 8, 4096, 0, CORE, 1, 1, 0, 0);

struct NamedTable {
    const char *name;
    CacheDescriptor l1d, l1i, l2, l3;
    CacheTable table;
};

// Flags are self-init / no-INVD-sharing / inclusive / complex indexing.
NamedTable named[] = {
    {"xeon_spr_cache_info", desc(D, 1, 48 * KiB, 12, 64, 0, CORE, 1, 0, 0, 0),
     desc(I, 1, 32 * KiB, 8, 64, 0, CORE, 1, 0, 0, 0), desc(U, 2, 2 * MiB, 16, 2048, 0, CORE, 1, 0, 0, 0),
     desc(U, 3, 60 * MiB, 15, 65536, 0, SOCKET, 1, 0, 0, 1), {}},
    {"xeon_gnr_cache_info", desc(D, 1, 48 * KiB, 12, 64, 0, CORE, 1, 0, 0, 0),
     desc(I, 1, 64 * KiB, 16, 64, 0, CORE, 1, 0, 0, 0), desc(U, 2, 2 * MiB, 16, 2048, 0, CORE, 1, 0, 0, 0),
     desc(U, 3, 288 * MiB, 16, 294912, 0, SOCKET, 1, 0, 0, 1), {}},
    {"xeon_srf_cache_info", desc(D, 1, 32 * KiB, 8, 64, 0, CORE, 1, 0, 0, 0),
     desc(I, 1, 64 * KiB, 8, 128, 0, CORE, 1, 0, 0, 0), desc(U, 2, 4 * MiB, 16, 4096, 0, MODULE, 1, 0, 0, 0),
     desc(U, 3, 108 * MiB, 12, 147456, 0, SOCKET, 1, 0, 0, 1), {}},
    {"xeon_cwf_cache_info", desc(D, 1, 32 * KiB, 8, 64, 0, CORE, 1, 0, 0, 0),
     desc(I, 1, 64 * KiB, 8, 128, 0, CORE, 1, 0, 0, 0), desc(U, 2, 4 * MiB, 16, 4096, 0, MODULE, 1, 0, 0, 0),
     desc(U, 3, 528 * MiB, 16, 540672, 0, SOCKET, 1, 0, 0, 1), {}},
    {"epyc_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0),
     desc(I, 1, 64 * KiB, 4, 256, 1, CORE, 1, 1, 0, 0), desc(U, 2, 512 * KiB, 8, 1024, 1, CORE, 0, 0, 0, 0),
     desc(U, 3, 8 * MiB, 16, 8192, 1, DIE, 1, 0, 1, 1), {}},
    {"epyc_v4_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0),
     desc(I, 1, 64 * KiB, 4, 256, 1, CORE, 1, 1, 0, 0), desc(U, 2, 512 * KiB, 8, 1024, 1, CORE, 0, 0, 0, 0),
     desc(U, 3, 8 * MiB, 16, 8192, 1, DIE, 1, 0, 1, 0), {}},
    {"epyc_v5_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 0, 0, 0),
     desc(I, 1, 64 * KiB, 4, 256, 1, CORE, 1, 0, 0, 0), desc(U, 2, 512 * KiB, 8, 1024, 1, CORE, 1, 0, 1, 0),
     desc(U, 3, 8 * MiB, 16, 8192, 1, DIE, 1, 1, 0, 0), {}},
    {"epyc_rome_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0),
     desc(I, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0), desc(U, 2, 512 * KiB, 8, 1024, 1, CORE, 0, 0, 0, 0),
     desc(U, 3, 16 * MiB, 16, 16384, 1, DIE, 1, 0, 1, 1), {}},
    {"epyc_rome_v3_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0),
     desc(I, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0), desc(U, 2, 512 * KiB, 8, 1024, 1, CORE, 0, 0, 0, 0),
     desc(U, 3, 16 * MiB, 16, 16384, 1, DIE, 1, 0, 1, 0), {}},
    {"epyc_rome_v5_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 0, 0, 0),
     desc(I, 1, 32 * KiB, 8, 64, 1, CORE, 1, 0, 0, 0), desc(U, 2, 512 * KiB, 8, 1024, 1, CORE, 1, 0, 1, 0),
     desc(U, 3, 16 * MiB, 16, 16384, 1, DIE, 1, 1, 0, 0), {}},
    {"epyc_milan_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0),
     desc(I, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0), desc(U, 2, 512 * KiB, 8, 1024, 1, CORE, 0, 0, 0, 0),
     desc(U, 3, 32 * MiB, 16, 32768, 1, DIE, 1, 0, 1, 1), {}},
    {"epyc_milan_v2_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0),
     desc(I, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0), desc(U, 2, 512 * KiB, 8, 1024, 1, CORE, 0, 0, 0, 0),
     desc(U, 3, 32 * MiB, 16, 32768, 1, DIE, 1, 0, 1, 0), {}},
    {"epyc_milan_v3_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 0, 0, 0),
     desc(I, 1, 32 * KiB, 8, 64, 1, CORE, 1, 0, 0, 0), desc(U, 2, 512 * KiB, 8, 1024, 1, CORE, 1, 0, 1, 0),
     desc(U, 3, 32 * MiB, 16, 32768, 1, DIE, 1, 1, 0, 0), {}},
    {"epyc_genoa_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0),
     desc(I, 1, 32 * KiB, 8, 64, 1, CORE, 1, 1, 0, 0), desc(U, 2, 1 * MiB, 8, 2048, 1, CORE, 0, 0, 0, 0),
     desc(U, 3, 32 * MiB, 16, 32768, 1, DIE, 1, 0, 1, 0), {}},
    {"epyc_genoa_v2_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 0, 0, 0),
     desc(I, 1, 32 * KiB, 8, 64, 1, CORE, 1, 0, 0, 0), desc(U, 2, 1 * MiB, 8, 2048, 1, CORE, 1, 0, 1, 0),
     desc(U, 3, 32 * MiB, 16, 32768, 1, DIE, 1, 1, 0, 0), {}},
    {"yongfeng_cache_info", desc(D, 1, 32 * KiB, 8, 64, 1, CORE, 1, 0, 0, 0),
     desc(I, 1, 64 * KiB, 16, 64, 1, CORE, 1, 0, 0, 0), desc(U, 2, 256 * KiB, 8, 512, 0, CORE, 1, 0, 1, 0),
     desc(U, 3, 8 * MiB, 16, 8192, 0, DIE, 1, 1, 1, 0), {}},
    {"epyc_turin_cache_info", desc(D, 1, 48 * KiB, 12, 64, 1, CORE, 1, 0, 0, 0),
     desc(I, 1, 32 * KiB, 8, 64, 1, CORE, 1, 0, 0, 0), desc(U, 2, 1 * MiB, 16, 1024, 1, CORE, 1, 0, 1, 0),
     desc(U, 3, 32 * MiB, 16, 32768, 1, DIE, 1, 1, 0, 0), {}},
};

struct Leaf2Slot {
    uint8_t code;
    CacheType type;
    uint8_t level;
    uint32_t size;
    uint16_t line;
    uint8_t ways;
};

const Leaf2Slot leaf2_table[] = {
    {0x06, I, 1, 8 * KiB, 32, 4},    {0x08, I, 1, 16 * KiB, 32, 4},   {0x09, I, 1, 32 * KiB, 64, 4},
    {0x0A, D, 1, 8 * KiB, 32, 2},    {0x0C, D, 1, 16 * KiB, 32, 4},   {0x0D, D, 1, 16 * KiB, 64, 4},
    {0x0E, D, 1, 24 * KiB, 64, 6},   {0x1D, U, 2, 128 * KiB, 64, 2},  {0x21, U, 2, 256 * KiB, 64, 8},
    {0x24, U, 2, 1 * MiB, 64, 16},   {0x2C, D, 1, 32 * KiB, 64, 8},   {0x30, I, 1, 32 * KiB, 64, 8},
    {0x41, U, 2, 128 * KiB, 32, 4},  {0x42, U, 2, 256 * KiB, 32, 4},  {0x43, U, 2, 512 * KiB, 32, 4},
    {0x44, U, 2, 1 * MiB, 32, 4},    {0x45, U, 2, 2 * MiB, 32, 4},    {0x46, U, 3, 4 * MiB, 64, 4},
    {0x47, U, 3, 8 * MiB, 64, 8},    {0x48, U, 2, 3 * MiB, 64, 12},   {0x49, U, 2, 4 * MiB, 64, 16},
    {0x4A, U, 3, 6 * MiB, 64, 12},   {0x4B, U, 3, 8 * MiB, 64, 16},   {0x4C, U, 3, 12 * MiB, 64, 12},
    {0x4D, U, 3, 16 * MiB, 64, 16},  {0x4E, U, 2, 6 * MiB, 64, 24},   {0x60, D, 1, 16 * KiB, 64, 8},
    {0x66, D, 1, 8 * KiB, 64, 4},    {0x67, D, 1, 16 * KiB, 64, 4},   {0x68, D, 1, 32 * KiB, 64, 4},
    {0x78, U, 2, 1 * MiB, 64, 4},    {0x7D, U, 2, 2 * MiB, 64, 8},    {0x7F, U, 2, 512 * KiB, 64, 2},
    {0x80, U, 2, 512 * KiB, 64, 8},  {0x82, U, 2, 256 * KiB, 32, 8},  {0x83, U, 2, 512 * KiB, 32, 8},
    {0x84, U, 2, 1 * MiB, 32, 8},    {0x85, U, 2, 2 * MiB, 32, 8},    {0x86, U, 2, 512 * KiB, 64, 4},
    {0x87, U, 2, 1 * MiB, 64, 8},    {0xD0, U, 3, 512 * KiB, 64, 4},  {0xD1, U, 3, 1 * MiB, 64, 4},
    {0xD2, U, 3, 2 * MiB, 64, 4},    {0xD6, U, 3, 1 * MiB, 64, 8},    {0xD7, U, 3, 2 * MiB, 64, 8},
    {0xD8, U, 3, 4 * MiB, 64, 8},    {0xDC, U, 3, 1536 * KiB, 64, 12}, {0xDD, U, 3, 3 * MiB, 64, 12},
    {0xDE, U, 3, 6 * MiB, 64, 12},   {0xE2, U, 3, 2 * MiB, 64, 16},   {0xE3, U, 3, 4 * MiB, 64, 16},
    {0xE4, U, 3, 8 * MiB, 64, 16},   {0xEA, U, 3, 12 * MiB, 64, 24},  {0xEB, U, 3, 18 * MiB, 64, 24},
    {0xEC, U, 3, 24 * MiB, 64, 24},
};

void check_descriptor(const CacheDescriptor *c)
{
    assert(c->size == (uint32_t)c->line_size * c->associativity * c->partitions * c->sets);
    assert(c->line_size && c->associativity && c->partitions && c->sets);
}

}  // namespace

const CacheTable legacy_intel_cache_info = {&legacy_l1d, &legacy_l1i, &legacy_l2, &legacy_l3};
const CacheTable legacy_amd_cache_info = {&legacy_amd_l1d, &legacy_amd_l1i, &legacy_amd_l2,
                                          &legacy_l3};
const CacheTable legacy_intel_cpuid2_cache_info = {&legacy_l1d, &legacy_l1i, &legacy_cpuid2_l2,
                                                   &legacy_l3};

const CacheTable *x86_cache_table_by_name(const char *name)
{
    if (!name) return nullptr;
    if (!strcmp(name, "legacy_intel_cache_info")) return &legacy_intel_cpuid2_cache_info;
    for (NamedTable &t : named) {
        if (!strcmp(t.name, name)) {
            t.table = CacheTable {&t.l1d, &t.l1i, &t.l2, &t.l3};
            return &t.table;
        }
    }
    return nullptr;
}

uint8_t cpuid2_cache_descriptor(const CacheDescriptor *cache, bool *unmatched)
{
    for (const Leaf2Slot &s : leaf2_table) {
        if (s.level == cache->level && s.type == cache->type && s.size == cache->size &&
            s.line == cache->line_size && s.ways == cache->associativity) {
            return s.code;
        }
    }
    if (unmatched) *unmatched = true;
    return 0xFF;
}

uint32_t apicid_offset_by_topo_level(const CacheTopology *t, CpuTopologyLevel level)
{
    uint32_t bt = cpuid_bits_for(t->threads), bc = cpuid_bits_for(t->cores);
    uint32_t bm = cpuid_bits_for(t->modules), bd = cpuid_bits_for(t->dies);
    switch (level) {
    case CPU_TOPOLOGY_LEVEL_THREAD: return 0;
    case CPU_TOPOLOGY_LEVEL_CORE: return bt;
    case CPU_TOPOLOGY_LEVEL_MODULE: return bt + bc;
    case CPU_TOPOLOGY_LEVEL_DIE: return bt + bc + bm;
    case CPU_TOPOLOGY_LEVEL_SOCKET: return bt + bc + bm + bd;
    default: break;
    }
    assert(!"cache shared at an unsupported topology level");
    return 0;
}

static void encode_common(const CacheDescriptor *c, const CacheTopology *t, uint32_t *eax,
                          uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    check_descriptor(c);
    static const uint32_t type_code[] = {1, 2, 3};
    uint32_t sharing = 1u << apicid_offset_by_topo_level(t, c->share_level);
    if (sharing > 4096) sharing = 4096;
    *eax = type_code[c->type] | (uint32_t)c->level << 5 | (c->self_init ? 1u << 8 : 0) |
           (sharing - 1) << 14;
    *ebx = (uint32_t)(c->partitions - 1) << 12 | (uint32_t)(c->associativity - 1) << 22 |
           (c->line_size - 1);
    *ecx = c->sets - 1;
    *edx = (c->complex_indexing ? 4u : 0) | (c->inclusive ? 2u : 0) | (c->no_invd_sharing ? 1u : 0);
}

void encode_cache_cpuid4(const CacheDescriptor *c, const CacheTopology *t, uint32_t *eax,
                         uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    encode_common(c, t, eax, ebx, ecx, edx);
    uint32_t cores = 1u << (cpuid_bits_for(t->cores) + cpuid_bits_for(t->modules) +
                            cpuid_bits_for(t->dies));
    if (cores > 64) cores = 64;
    *eax |= (cores - 1) << 26;
}

void encode_cache_cpuid8000001d(const CacheDescriptor *c, const CacheTopology *t, uint32_t *eax,
                                uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    encode_common(c, t, eax, ebx, ecx, edx);
}

uint32_t amd_associativity_code(uint32_t ways)
{
    switch (ways) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 4;
    case 8: return 6;
    case 16: return 8;
    case 32: return 0xA;
    case 48: return 0xB;
    case 64: return 0xC;
    case 96: return 0xD;
    case 128: return 0xE;
    case 255: return 0xF;
    default: return 0;
    }
}

uint32_t encode_cache_cpuid80000005(const CacheDescriptor *c)
{
    assert(c->size % 1024 == 0);
    return (c->size / 1024) << 24 | (uint32_t)c->associativity << 16 |
           (uint32_t)c->lines_per_tag << 8 | c->line_size;
}

void encode_cache_cpuid80000006(const CacheDescriptor *l2, const CacheDescriptor *l3,
                                uint32_t *ecx, uint32_t *edx)
{
    assert(l2->size % 1024 == 0);
    *ecx = (l2->size / 1024) << 16 | amd_associativity_code(l2->associativity) << 12 |
           (uint32_t)l2->lines_per_tag << 8 | l2->line_size;
    if (!l3) {
        *edx = 0;
        return;
    }
    assert(l3->size % (512 * 1024) == 0);
    *edx = (l3->size / (512 * 1024)) << 18 | amd_associativity_code(l3->associativity) << 12 |
           (uint32_t)l3->lines_per_tag << 8 | l3->line_size;
}
