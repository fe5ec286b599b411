// Cache descriptors of the CPU models and their CPUID encodings.
#pragma once

#include <stdint.h>

typedef enum CacheType { DATA_CACHE = 0, INSTRUCTION_CACHE = 1, UNIFIED_CACHE = 2 } CacheType;

// Topology levels a cache is shared at.
typedef enum CpuTopologyLevel {
    CPU_TOPOLOGY_LEVEL_THREAD = 0,
    CPU_TOPOLOGY_LEVEL_CORE = 1,
    CPU_TOPOLOGY_LEVEL_MODULE = 2,
    CPU_TOPOLOGY_LEVEL_CLUSTER = 3,
    CPU_TOPOLOGY_LEVEL_DIE = 4,
    CPU_TOPOLOGY_LEVEL_SOCKET = 5,
} CpuTopologyLevel;

typedef struct CacheDescriptor {
    CacheType type;
    uint8_t level;
    uint32_t size;
    uint16_t line_size;
    uint8_t associativity;
    uint8_t partitions;
    uint32_t sets;
    uint8_t lines_per_tag;
    bool self_init;
    bool no_invd_sharing;
    bool inclusive;
    bool complex_indexing;
    CpuTopologyLevel share_level;
} CacheDescriptor;

// L1 data, L1 instruction, L2, L3.
typedef struct CacheTable {
    const CacheDescriptor *l1d, *l1i, *l2, *l3;
} CacheTable;

extern const CacheTable legacy_intel_cache_info;
extern const CacheTable legacy_amd_cache_info;
extern const CacheTable legacy_intel_cpuid2_cache_info;

// A model's table by its catalogue name ("epyc_cache_info"), or null.
const CacheTable *x86_cache_table_by_name(const char *name);

// The topology a cache encoding needs: threads per core, cores per
// module, modules per die, dies per package.
typedef struct CacheTopology {
    uint32_t threads, cores, modules, dies;
} CacheTopology;

// The leaf 2 descriptor code of a cache, or 0xFF when none matches.
uint8_t cpuid2_cache_descriptor(const CacheDescriptor *cache, bool *unmatched);

// Leaf 4 (and, without bits 26-31, leaf 0x8000001D) registers of a cache.
void encode_cache_cpuid4(const CacheDescriptor *cache, const CacheTopology *topo,
                         uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
void encode_cache_cpuid8000001d(const CacheDescriptor *cache, const CacheTopology *topo,
                                uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
// Leaf 0x80000005 register of an L1 cache.
uint32_t encode_cache_cpuid80000005(const CacheDescriptor *cache);
// Leaf 0x80000006 ECX (L2) and EDX (L3, or 0 when `l3` is null).
void encode_cache_cpuid80000006(const CacheDescriptor *l2, const CacheDescriptor *l3,
                                uint32_t *ecx, uint32_t *edx);
// AMD's associativity code.
uint32_t amd_associativity_code(uint32_t ways);
// The APIC-id shift of a topology level.
uint32_t apicid_offset_by_topo_level(const CacheTopology *topo, CpuTopologyLevel level);
