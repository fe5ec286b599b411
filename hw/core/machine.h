// The machine base type: the class tells what a board can do, the
// instance holds the user's machine options as properties. One machine
// exists per process (current_machine).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/ydev.h"
#include "yom/object.h"

#define TYPE_MACHINE "machine"
// Meant for literal concatenation: "foo" TYPE_MACHINE_SUFFIX becomes "foo-machine" at compile
// time, so it works only next to another string literal and not with a runtime name.
#define TYPE_MACHINE_SUFFIX "-machine"
#define TYPE_MEMORY_BACKEND "memory-backend"
#define TYPE_CONFIDENTIAL_GUEST_SUPPORT "confidential-guest-support"

typedef struct MachineState MachineState;
typedef struct MachineClass MachineClass;
typedef struct SMPConfiguration SMPConfiguration;
typedef struct SmpCachePropertiesList SmpCachePropertiesList;
typedef struct BootConfiguration BootConfiguration;
typedef struct CpuInstanceProperties CpuInstanceProperties;
typedef struct NumaState NumaState;
typedef struct Notifier Notifier;
typedef struct MemoryRegion MemoryRegion;
typedef struct HostMemoryBackend HostMemoryBackend;
typedef struct DeviceMemoryArea DeviceMemoryArea;
typedef struct CPUState CPUState;
// Repeats GLib's own typedef with the same struct tag. C11 accepts the repetition only while both
// name the same type, so the leading underscore has to stay.
typedef struct _GArray GArray;

YOM_DECLARE_CHECKERS(MachineState, MachineClass, MACHINE, TYPE_MACHINE)

typedef struct SMPCompatProps {
    bool prefer_sockets;
    bool dies_supported;
    bool clusters_supported;
    bool has_clusters;
    bool books_supported;
    bool drawers_supported;
    bool modules_supported;
    // Four entries, the same count as SmpCache.props, so an index must be 0 to 3. A new kind of
    // cache means growing both arrays together.
    bool cache_supported[4];
    bool has_caches;
} SMPCompatProps;

typedef struct CPUArchId {
    uint64_t arch_id;
    int64_t vcpus_count;
    CpuInstanceProperties *props;
    CPUState *cpu;
    const char *type;
} CPUArchId;

// The entries follow the header in the same allocation, which must therefore hold
// sizeof(CPUArchIdList) + len * sizeof(CPUArchId) bytes. With 64-bit pointers that is 8 + 4 * 40 =
// 168 bytes for four entries. Assigning the struct by value copies len but not the entries.
typedef struct CPUArchIdList {
    int len;
    CPUArchId cpus[];
} CPUArchIdList;

struct MachineClass {
    // Has to stay the first member: C lets a pointer to a struct be converted to one to its first
    // member and back, which is how a class pointer moves between base and derived type.
    ObjectClass parent_class;
    char *name;
    const char *alias;
    const char *desc;
    const char *deprecation_reason;
    void (*init)(MachineState *state);
    // Signed here but unsigned in CpuTopology. In a mixed comparison C converts this side to
    // unsigned, so -1 would count as 4294967295.
    int max_cpus;
    int min_cpus;
    int default_cpus;
    // Default devices the board does without (bits of no_defaults).
    unsigned int no_defaults;
    // The -vga model used when none is given ("std", ...); null: the
    // engine's own default.
    const char *default_display;
    bool is_default;
    const char *default_boot_order;
    // A GPtrArray stores pointers and does not copy what they point to, so whatever is added has
    // to live as long as the array is in use.
    GPtrArray *compat_props;
    uint64_t default_ram_size;
    const char *default_cpu_type;
    bool option_rom_has_region;
    bool rom_file_has_region;
    bool hotpluggable_cpus;
    bool ignore_bus_errors;
    // A PCI BAR may decode at bus address 0.
    bool pci_allow_0_address;
    int numa_mem_align_shift;
    // The class keeps no count beside this pointer, so the array itself has to mark where it ends.
    // The callback below returns a GPtrArray, which carries its own length.
    const char *const *valid_cpu_types;
    GPtrArray *(*get_valid_cpu_types)(const MachineState *ms);
    const char *(*instance_default_cpu_type)(const MachineState *ms);
    // An empty GSList is a null pointer, so no creation step is needed. Adding at the front yields
    // a new head, which must be stored back here or the entry is lost.
    GSList *dynamic_sysbus_allow_list;
    bool numa_auto_with_memhp;
    bool numa_auto_with_memdev;
    bool nvdimm_supported;
    bool numa_mem_supported;
    bool numa_auto;
    bool numa_boundary_at_cluster;
    SMPCompatProps topology_caps;
    const char *default_ram_id;
    HotplugHandler *(*hotplug_handler_for)(MachineState *machine, DeviceState *dev);
    bool (*hotplug_allowed)(MachineState *state, DeviceState *dev, Error **errp);
    // Returns the struct by value although its type is only forward-declared here. Declaring the
    // pointer is fine, but a file that calls or implements it needs the full definition.
    CpuInstanceProperties (*cpu_index_to_props)(MachineState *machine, unsigned cpu_index);
    // The result is const, so callers read the list and leave it unchanged. The machine argument
    // is not const, which lets an implementation build the list on demand and keep it in
    // possible_cpus.
    const CPUArchIdList *(*possible_cpu_arch_ids)(MachineState *machine);
    int64_t (*default_cpu_node_id)(const MachineState *ms, int idx);
    uint64_t smbios_memory_device_size;
    bool (*create_default_memdev)(MachineState *ms, const char *path, Error **errp);
};

// Each flag is a separate bit, so they combine with |. For example, serial and floppy give 1 | 4 =
// 5, and testing 5 & 2 gives 0, so the parallel port is kept. A further flag has to take the next
// free bit, 16.
#define MACHINE_NO_DEFAULT_SERIAL 1u
#define MACHINE_NO_DEFAULT_PARALLEL 2u
#define MACHINE_NO_DEFAULT_FLOPPY 4u
#define MACHINE_NO_DEFAULT_CDROM 8u

// The counts are unsigned int, so a product of levels wraps without notice: with 32 bits, 65536 *
// 65536 gives 0. Widen to 64 bits before multiplying values that come from the user.
typedef struct CpuTopology {
    unsigned int cpus;
    unsigned int drawers;
    unsigned int books;
    unsigned int sockets;
    unsigned int dies;
    unsigned int clusters;
    unsigned int modules;
    unsigned int cores;
    unsigned int threads;
    unsigned int max_cpus;
} CpuTopology;

// Sizes nodes[], each node's distance[] and hmat_cache[]. The distances grow with its square: 128
// nodes take 16384 bytes, 256 would take 65536.
#define MAX_NODES 128
// One past the last valid index, 127, so it can never name a real node. Compare against it before
// indexing nodes[], since nodes[128] lies outside the array.
#define NUMA_NODE_UNASSIGNED MAX_NODES
#define NUMA_DISTANCE_MIN 10
#define HMAT_LB_LEVELS 4
#define HMAT_LB_TYPES 6

typedef struct NodeInfo {
    uint64_t node_mem;
    HostMemoryBackend *node_memdev;
    bool present;
    bool has_cpu;
    bool generic_initiator;
    uint8_t lb_info_provided;
    uint16_t initiator;
    // One row of a matrix: nodes[a].distance[b] and nodes[b].distance[a] are separate entries, so
    // the two directions can differ. An entry holds at most 255; range-check before storing,
    // because 266 would be cut to 10 and look like NUMA_DISTANCE_MIN.
    uint8_t distance[MAX_NODES];
} NodeInfo;

typedef struct HmatLbData {
    uint16_t initiator;
    uint16_t target;
    uint64_t data;
} HmatLbData;

typedef struct HmatLbTable {
    uint8_t hierarchy;
    uint8_t data_type;
    uint64_t range_bitmap;
    uint64_t base;
    // A GArray holds its elements by value and does not record their type, so readers must name
    // HmatLbData themselves. Appending may move the storage, so keep an index rather than a
    // pointer to an element.
    GArray *list;  // HmatLbData
} HmatLbTable;

typedef struct NumaHmatCacheOptions NumaHmatCacheOptions;

struct NumaState {
    // Must not exceed MAX_NODES, as nodes[] is a fixed array inside this struct.
    int num_nodes;
    bool have_numa_distance;
    bool hmat_enabled;
    NodeInfo nodes[MAX_NODES];
    // The level comes first, then the type, giving 4 * 6 = 24 pointers. The order matters: type 5
    // used as the first index would run past the four rows.
    HmatLbTable *hmat_lb[HMAT_LB_LEVELS][HMAT_LB_TYPES];
    NumaHmatCacheOptions *hmat_cache[MAX_NODES][4];
};

typedef struct NumaOptions NumaOptions;
typedef struct YavoOpts YavoOpts;
int parse_numa(MachineState *ms, YavoOpts *opts, Error **errp);
void parse_numa_opts(MachineState *ms);
void set_numa_options(MachineState *ms, NumaOptions *object, Error **errp);
void numa_complete_configuration(MachineState *ms);
// Memory of each node (its own plus what memory devices plugged there) and
// the plugged part alone; one entry per node of the machine.
typedef struct NodeMemSummary {
    // Already includes plugged_mem, so don't add the two. A node with 4 GiB of its own and 1 GiB
    // plugged has 5 GiB here and 1 GiB there; the difference is its own memory.
    uint64_t node_mem;
    uint64_t plugged_mem;
} NodeMemSummary;
// The array parameter is a bare pointer, so the callee can't check its length. The caller must
// size it from the node count beforehand.
void query_numa_node_mem(NodeMemSummary node_mem[], MachineState *ms);
void numa_assign_cpus(MachineState *ms);
bool numa_uses_legacy_mem(void);
void machine_set_cpu_numa_node(MachineState *machine, const CpuInstanceProperties *props,
                               Error **errp);
typedef struct HotpluggableCPUList HotpluggableCPUList;
HotpluggableCPUList *machine_query_hotpluggable_cpus(MachineState *machine);

void numa_cpu_pre_plug(const CPUArchId *slot, DeviceState *dev, Error **errp);

// RAM-block notifiers: told of every RAM block added, removed or resized.
typedef struct RAMBlockNotifier RAMBlockNotifier;
// The link sits inside the notifier, so one object can be in only one list at a time. Callbacks
// receive the notifier itself, from which an enclosing struct can be reached.
struct RAMBlockNotifier {
    void (*ram_block_added)(RAMBlockNotifier *n, void *host, size_t size, size_t max_size);
    void (*ram_block_removed)(RAMBlockNotifier *n, void *host, size_t size, size_t max_size);
    // Has the same parameter types as the two callbacks above, so the compiler won't notice a
    // mix-up. The last argument is the new size here, not the maximum: growth from 4096 to 8192
    // arrives as 4096, 8192.
    void (*ram_block_resized)(RAMBlockNotifier *n, void *host, size_t old_size, size_t new_size);
    RAMBlockNotifier *next;
};
void ram_block_notifier_add(RAMBlockNotifier *n);
void ram_block_notifier_remove(RAMBlockNotifier *n);
void ram_block_notify_add(void *host, size_t size, size_t max_size);
void ram_block_notify_remove(void *host, size_t size, size_t max_size);
void ram_block_notify_resize(void *host, size_t old_size, size_t new_size);

// Forgets the module's NUMA bookkeeping (tests only).
void numa_reset_for_test(void);

typedef struct SmpCacheEntry {
    int cache;     // CacheLevelAndType
    int topology;  // CpuTopologyLevel
} SmpCacheEntry;

typedef struct SmpCache {
    SmpCacheEntry props[4];
} SmpCache;

typedef struct NVDIMMState {
    bool is_enabled;
    int persistence;
    char *persistence_string;
    struct NvdimmAcpiState *acpi;  // the _DSM interface, made by the PC boards
} NVDIMMState;

struct MachineState {
    Object parent_obj;
    void *fdt;
    char *dtb;
    char *dumpdtb;
    int phandle_start;
    char *dt_compatible;
    bool dump_guest_core;
    bool mem_merge;
    bool usb;
    bool usb_disabled;
    char *firmware;
    bool suppress_vmdesc;
    bool graphics;
    Object *cgs;  // confidential-guest-support
    HostMemoryBackend *memdev;
    MemoryRegion *ram;
    char *audiodev;
    uint64_t ram_size;
    uint64_t max_ram_size;
    uint64_t ram_slots;
    BootConfiguration *boot_config;
    char *kernel_filename;
    char *kernel_cmdline;
    char *shim_file;
    char *initrd_file;
    // Const, unlike the char * options around it: code that holds it should neither write through
    // it nor free it.
    const char *cpu_type;
    Object *accelerator;
    CPUArchIdList *possible_cpus;
    CpuTopology smp;
    SmpCache smp_cache;
    NVDIMMState *nvdimm_state;
    NumaState *numa_state;
    DeviceMemoryArea *device_memory;  // the window of memory devices, or none
    bool spcr_enabled;
    bool new_accel_vmfd_on_reset;
};

extern MachineState *current_machine;
// The machine UUID given with -uuid (all zero without it), as query-uuid
// reports it; start-up stores the parsed value here.
extern struct YavoUUID yavo_uuid;
// Whether a UUID was given (-uuid, or -smbios type=1,uuid=...).
extern bool yavo_uuid_set;

// Hooks of the layers the machine sits on; left null they do nothing.
typedef struct MachineHooks {
    // Boot-device order validation of the start-up layer.
    bool (*validate_bootdevices)(const char *devices, Error **errp);
    void (*apply_boot_order)(const char *order, Error **errp);
    void (*cpu_synchronize_all_post_init)(void);
    void (*system_reset)(int reason);
    void (*replay_checkpoint)(int checkpoint);
    bool (*dump_dtb)(MachineState *ms, const char *path, Error **errp);
    // The memory backends' side of machine_consume_memdev.
    MemoryRegion *(*consume_memdev)(MachineState *ms, HostMemoryBackend *backend);
    // Gives a CPU type's model name back for messages.
    char *(*cpu_model_from_type)(const char *type);
} MachineHooks;
// A single set for the whole process: assigning a hook replaces the previous one instead of
// chaining to it. Callers test the pointer first, and where a hook returns a value they need their
// own result for the null case.
extern MachineHooks machine_hooks;

bool machine_parse_smp_config(MachineState *ms, const SMPConfiguration *config, Error **errp);
bool machine_parse_smp_cache(MachineState *ms, const SmpCachePropertiesList *caches,
                             Error **errp);
char *cpu_hierarchy_to_string(MachineState *ms);
unsigned int machine_topo_get_cores_per_socket(const MachineState *ms);
unsigned int machine_topo_get_threads_per_socket(const MachineState *ms);
int machine_get_cache_topo_level(const MachineState *ms, int cache);
// Both integers come from different enumerations, cache kind first and topology level second, as
// in SmpCacheEntry. Swapped arguments still compile.
void machine_set_cache_topo_level(MachineState *ms, int cache, int level);
bool machine_check_smp_cache(const MachineState *ms, Error **errp);
// The return value tells whether a cache was found, and level carries the answer out. Read level
// only after a true result.
bool machine_find_lowest_level_cache_at_topo_level(const MachineState *ms, int *level,
                                                   int topo_level);
bool machine_defines_cache_at_topo_level(const MachineState *ms, int topo_level);

// With no return value, errp is the only failure report in the signature. A caller that must react
// passes its own Error pointer and tests it afterwards.
void machine_run_board_init(MachineState *machine, const char *mem_path, Error **errp);
void ydev_machine_creation_done(void);
void yavo_add_machine_init_done_notifier(Notifier *notify);
void yavo_remove_machine_init_done_notifier(Notifier *notify);
MemoryRegion *machine_consume_memdev(MachineState *machine, HostMemoryBackend *backend);
const char *machine_default_cpu_type(MachineState *ms);
// Receives only the class, so it can't call instance_default_cpu_type, which needs a MachineState.
// Once an instance exists, machine_default_cpu_type can take its options into account.
const char *machine_class_default_cpu_type(MachineClass *mc);
// Changes the class, not one machine, so the permission holds for every instance of that class.
void machine_class_allow_dynamic_sysbus_dev(MachineClass *mc, const char *type);
bool device_type_is_dynamic_sysbus(MachineClass *mc, const char *type);
bool device_is_dynamic_sysbus(MachineClass *mc, DeviceState *dev);
bool machine_usb(MachineState *machine);
int machine_phandle_start(MachineState *machine);
bool machine_dump_guest_core(MachineState *machine);
bool machine_mem_merge(MachineState *machine);
bool machine_require_guest_memfd(MachineState *machine);

// The compatibility tables of the versioned boards.
extern GlobalProperty hw_compat_11_0[];
// The tables are declared without a size, so sizeof can't be applied to them from this header.
// Each one travels with its own length, and pairing a table with another's length could read past
// its end.
extern const size_t hw_compat_11_0_len;
extern GlobalProperty hw_compat_10_2[];
extern const size_t hw_compat_10_2_len;
extern GlobalProperty hw_compat_10_1[];
extern const size_t hw_compat_10_1_len;
extern GlobalProperty hw_compat_10_0[];
extern const size_t hw_compat_10_0_len;
extern GlobalProperty hw_compat_9_2[];
extern const size_t hw_compat_9_2_len;
extern GlobalProperty hw_compat_9_1[];
extern const size_t hw_compat_9_1_len;
extern GlobalProperty hw_compat_9_0[];
extern const size_t hw_compat_9_0_len;
extern GlobalProperty hw_compat_8_2[];
extern const size_t hw_compat_8_2_len;
extern GlobalProperty hw_compat_8_1[];
extern const size_t hw_compat_8_1_len;
extern GlobalProperty hw_compat_8_0[];
extern const size_t hw_compat_8_0_len;
extern GlobalProperty hw_compat_7_2[];
extern const size_t hw_compat_7_2_len;
extern GlobalProperty hw_compat_7_1[];
extern const size_t hw_compat_7_1_len;
extern GlobalProperty hw_compat_7_0[];
extern const size_t hw_compat_7_0_len;
extern GlobalProperty hw_compat_6_2[];
extern const size_t hw_compat_6_2_len;
extern GlobalProperty hw_compat_6_1[];
extern const size_t hw_compat_6_1_len;
extern GlobalProperty hw_compat_6_0[];
extern const size_t hw_compat_6_0_len;
extern GlobalProperty hw_compat_5_2[];
extern const size_t hw_compat_5_2_len;
extern GlobalProperty hw_compat_5_1[];
extern const size_t hw_compat_5_1_len;
extern GlobalProperty hw_compat_5_0[];
extern const size_t hw_compat_5_0_len;
extern GlobalProperty hw_compat_4_2[];
extern const size_t hw_compat_4_2_len;
// The tables are not const, though their lengths are. Treat them as shared data: a change made
// through one user is seen by all the others.
extern GlobalProperty hw_compat_4_1[];
extern const size_t hw_compat_4_1_len;
