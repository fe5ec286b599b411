// The CPU base type, CPU model lookup, -cpu parsing, "cpu-core" and the
// target description.
#include "hw/core/cpu.h"

#include <assert.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "hw/core/machine.h"
#include "hw/core/trace-events.h"
#include "hw/core/ydev-properties.h"
#include "system/memory.h"
#include "system/target-info.h"
#include "util/log.h"
#include "util/module.h"
#include "yapi/visitor.h"

// Holds the common part of all vCPUs: the list that links them, the choice of a model from the
// -cpu option, and the abstract base types that models build on. parse_cpu_option turns the option
// into a type name and global properties; cpu_create then makes and realizes an object of such a
// type, and realize puts it on the list. Accelerator, debugger and migration code is reached
// through cpu_hooks, whose entries are tested for NULL before use. Behaviour that differs by model
// goes through the class and its sysemu_ops, with defaults for the optional entries.
CpuHooks cpu_hooks;
// Head of the list. Changes are made under yavo_cpu_list_lock, while the lookups here walk it
// without the lock, hence the release stores on links.
CPUState *first_cpu;

// ---------------------------------------------------------------------------
// The CPU list

YavoMutex yavo_cpu_list_lock = {PTHREAD_MUTEX_INITIALIZER, true};
// Set by the first automatic index and never cleared; from then on cpu_list_add refuses CPUs that
// bring their own index.
static bool cpu_index_auto_assigned;
// Bumped on each add and each real removal, so a reader can compare two values to see whether the
// list changed.
static uint32_t cpu_list_generation_id;

void cpu_list_lock(void)
{
    yavo_mutex_lock(&yavo_cpu_list_lock);
}

void cpu_list_unlock(void)
{
    yavo_mutex_unlock(&yavo_cpu_list_lock);
}

// One more than the highest index in use, not the first gap: with 0 and 3 listed the result is 4.
// An empty list gives 0.
int cpu_get_free_index(void)
{
    int next = 0;
    for (CPUState *c = first_cpu; c; c = c->next_cpu) {
        if (c->cpu_index >= next) {
            next = c->cpu_index + 1;
        }
    }
    return next;
}

// Explicit indexes may come first and automatic ones after, but not the reverse, since a later
// explicit index could clash with one already handed out.
void cpu_list_add(CPUState *cpu)
{
    cpu_list_lock();
    if (cpu->cpu_index == -1) {
        cpu_index_auto_assigned = true;
        cpu->cpu_index = cpu_get_free_index();
        assert(cpu->cpu_index != -1 && "cpu->cpu_index != -1");
    } else {
        assert(!cpu_index_auto_assigned && "!cpu_index_auto_assigned");
    }
    // The link must be cleared before the release store below publishes the CPU, or a concurrent
    // reader could run past the end.
    cpu->next_cpu = NULL;
    CPUState **pp = &first_cpu;
    while (*pp) {
        pp = &(*pp)->next_cpu;
    }
    __atomic_store_n(pp, cpu, __ATOMIC_RELEASE);
    cpu->listed = true;
    cpu_list_generation_id++;
    cpu_list_unlock();
}

// Changes nothing for a CPU that is not listed, so a second call is harmless.
void cpu_list_remove(CPUState *cpu)
{
    cpu_list_lock();
    if (cpu->listed) {
        for (CPUState **pp = &first_cpu; *pp; pp = &(*pp)->next_cpu) {
            if (*pp == cpu) {
                // The forward link stays for readers walking the list now.
                __atomic_store_n(pp, cpu->next_cpu, __ATOMIC_RELEASE);
                break;
            }
        }
        cpu->listed = false;
        // Back to unassigned, so a later cpu_list_add picks a fresh index.
        cpu->cpu_index = -1;
        cpu_list_generation_id++;
    }
    cpu_list_unlock();
}

uint32_t cpu_list_generation_id_get(void)
{
    return __atomic_load_n(&cpu_list_generation_id, __ATOMIC_ACQUIRE);
}

CPUState *yavo_get_cpu(int index)
{
    for (CPUState *c = first_cpu; c; c = c->next_cpu) {
        if (c->cpu_index == index) {
            return c;
        }
    }
    return NULL;
}
static bool cpu_globals_initialized;

// ---------------------------------------------------------------------------
// Target description

static const char *const sys_emu_target_names[] = {
    "aarch64", "alpha",   "arm",     "avr",      "hexagon", "hppa",    "i386",
    "loongarch64", "m68k", "microblaze", "mips", "mips64",  "mips64el", "mipsel",
    "or1k",    "ppc",     "ppc64",   "riscv32",  "riscv64", "rx",      "s390x",
    "sh4",     "sh4eb",   "sparc",   "sparc64",  "tricore", "x86_64",  "xtensa",
    "xtensaeb"};

const char *target_name(void) { return target_info()->target_name; }
int target_arch(void) { return target_info()->target_arch; }
unsigned target_long_bits(void) { return target_info()->long_bits; }
const char *target_cpu_type(void) { return target_info()->cpu_type; }
const char *target_machine_typename(void) { return target_info()->machine_typename; }
int target_endian_mode(void) { return target_info()->endianness; }
bool target_big_endian(void) { return target_endian_mode() == 2; }

// The architecture number indexes sys_emu_target_names, so the order of that table must agree with
// the numbering in the target description.
static bool target_is(const char *name)
{
    return strcmp(sys_emu_target_names[target_arch()], name) == 0;
}

bool target_base_arm(void) { return target_is("aarch64") || target_is("arm"); }
bool target_arm(void) { return target_is("arm"); }
bool target_aarch64(void) { return target_is("aarch64"); }
bool target_base_ppc(void) { return target_is("ppc") || target_is("ppc64"); }
bool target_ppc(void) { return target_is("ppc"); }
bool target_ppc64(void) { return target_is("ppc64"); }
bool target_s390x(void) { return target_is("s390x"); }
bool target_riscv64(void) { return target_is("riscv64"); }

static int page_bits;
static bool page_bits_decided;
static uint64_t page_mask;
#define initial_page_bits ((int)target_info()->page_bits_init)
#define page_bits_vary (target_info()->page_bits_vary)

// The smallest request wins: after 14 and then 12 the size is 12, and a later 16 still returns
// true without raising it. Once the size is final, only a request for something smaller fails.
// Targets with a fixed page size ignore the request.
bool set_preferred_target_page_bits(int bits)
{
    assert(bits >= 9);
    if (!page_bits_vary) {
        return true;
    }
    if (page_bits == 0 || page_bits > bits) {
        if (page_bits_decided) {
            return false;
        }
        page_bits = bits;
    }
    return true;
}

// Fixes the page size, using the target's default if none was requested. With 12 bits the mask
// becomes 0xfffffffffffff000, which keeps the page address and clears the offset.
void finalize_target_page_bits(void)
{
    if (page_bits == 0) {
        page_bits = initial_page_bits;
    }
    assert(page_bits != 0);
    page_bits_decided = true;
    page_mask = ~(uint64_t)0 << page_bits;
}

int target_page_bits(void)
{
    return page_bits ? page_bits : initial_page_bits;
}

uint64_t target_page_mask(void)
{
    return page_bits_decided ? page_mask : ~(uint64_t)0 << initial_page_bits;
}

// ---------------------------------------------------------------------------
// Model names and -cpu

ObjectClass *cpu_class_by_name(const char *typename_, const char *cpu_model)
{
    ObjectClass *oc = object_class_by_name(typename_);
    CPUClass *cc = CPU_CLASS(oc);
    assert(cc->class_by_name);
    assert(cpu_model);
    oc = cc->class_by_name(cpu_model);
    // A model's lookup may return a class of another CPU family or an abstract one; both count as
    // not found.
    if (object_class_dynamic_cast(oc, typename_) && !object_class_is_abstract(oc)) {
        return oc;
    }
    return NULL;
}

// Strips the target's CPU suffix: if target_cpu_type() is "arm-cpu", then "foo-arm-cpu" becomes
// "foo". A name without the suffix is copied whole, and an unregistered type gives NULL. The
// caller frees the result.
char *cpu_model_from_type(const char *typename_)
{
    if (!object_class_by_name(typename_)) {
        return NULL;
    }
    char *suffix = g_strdup_printf("-%s", target_cpu_type());
    char *ret;
    if (g_str_has_suffix(typename_, suffix)) {
        ret = g_strndup(typename_, strlen(typename_) - strlen(suffix));
    } else {
        ret = g_strdup(typename_);
    }
    g_free(suffix);
    return ret;
}

void cpu_common_parse_features(const char *typename_, char *features, Error **errp)
{
    // Globals are registered once: every CPU created later picks them up.
    assert(!cpu_globals_initialized);
    // Set even when there are no features, so a second call trips the assertion in either case.
    cpu_globals_initialized = true;
    if (!features) {
        return;
    }
    char *saveptr = NULL;
    // strtok_r writes into features and skips empty items, so "a=1,,b=2" gives two properties.
    for (char *featurestr = strtok_r(features, ",", &saveptr); featurestr;
         featurestr = strtok_r(NULL, ",", &saveptr)) {
        // Only the first '=' splits the item, so a value may itself contain one: "a=b=c" sets a to
        // "b=c".
        char *val = strchr(featurestr, '=');
        if (!val) {
            error_setg(errp, "Expected key=value format, found %s.", featurestr);
            return;
        }
        *val = 0;
        val++;
        GlobalProperty *prop = g_new0(GlobalProperty, 1);
        prop->driver = g_strdup(typename_);
        prop->property = g_strdup(featurestr);
        prop->value = g_strdup(val);
        ydev_prop_register_global(prop);
    }
}

void cpu_reset_parsed_features_for_test(void)
{
    cpu_globals_initialized = false;
}

const char *parse_cpu_option(const char *cpu_option)
{
    // At most two pieces: "foo,a=1,b=2" gives "foo" and "a=1,b=2". g_strsplit returns no pieces
    // for an empty string, which is the case tested next.
    gchar **model_pieces = g_strsplit(cpu_option, ",", 2);
    if (!model_pieces[0]) {
        error_report("-cpu option cannot be empty");
        exit(1);
    }
    ObjectClass *oc = cpu_class_by_name(target_cpu_type(), model_pieces[0]);
    if (oc == NULL) {
        error_report("unable to find CPU model '%s'", model_pieces[0]);
        g_strfreev(model_pieces);
        exit(1);
    }
    const char *cpu_type = object_class_get_name(oc);
    CPUClass *cc = CPU_CLASS(oc);
    // Without a comma the second piece is the terminating NULL, which cpu_common_parse_features
    // takes as no features.
    cc->parse_features(cpu_type, model_pieces[1], &error_fatal);
    g_strfreev(model_pieces);
    return cpu_type;
}

// Ends the process if realize fails, so callers get a realized CPU or no return at all.
CPUState *cpu_create(const char *typename_)
{
    Error *err = NULL;
    CPUState *cpu = CPU(object_new(typename_));
    if (!ydev_realize(DEVICE(cpu), NULL, &err)) {
        error_report_err(err);
        object_unref(OBJECT(cpu));
        exit(1);
    }
    return cpu;
}

static gint cpu_list_compare(gconstpointer a, gconstpointer b)
{
    return strcmp(object_class_get_name((ObjectClass *)a), object_class_get_name((ObjectClass *)b));
}

// A class may supply its own listing; otherwise the types are sorted by full type name and shown
// with the target suffix removed.
void list_cpus(void)
{
    CPUClass *cc = CPU_CLASS(object_class_by_name(target_cpu_type()));
    if (cc->list_cpus) {
        cc->list_cpus();
        return;
    }
    yavo_printf("Available CPUs:\n");
    GSList *list = g_slist_sort(object_class_get_list(target_cpu_type(), false), cpu_list_compare);
    for (GSList *l = list; l; l = l->next) {
        CPUClass *k = CPU_CLASS(l->data);
        char *model = cpu_model_from_type(object_class_get_name(OBJECT_CLASS(k)));
        if (k->deprecation_text) {
            yavo_printf("  %s (deprecated)\n", model);
        } else {
            yavo_printf("  %s\n", model);
        }
        g_free(model);
    }
    g_slist_free(list);
}

// ---------------------------------------------------------------------------
// Lookup and control

CPUState *cpu_by_arch_id(int64_t id)
{
    // Compares the id each model reports, which for the base class is cpu_index.
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (CPU_GET_CLASS(cpu)->get_arch_id(cpu) == id) {
            return cpu;
        }
    }
    return NULL;
}

bool cpu_exists(int64_t id)
{
    return !!cpu_by_arch_id(id);
}

void cpu_reset(CPUState *cpu)
{
    device_cold_reset(DEVICE(cpu));
    trace_cpu_reset(cpu->cpu_index);
}

void cpu_dump_state(CPUState *cpu, FILE *f, int flags)
{
    CPUClass *cc = CPU_GET_CLASS(cpu);
    if (cc->dump_state) {
        // Gives the accelerator a chance to bring cpu up to date before the model prints it.
        if (cpu_hooks.synchronize_state) {
            cpu_hooks.synchronize_state(cpu);
        }
        cc->dump_state(cpu, f, flags);
    }
}

void cpu_exit(CPUState *cpu)
{
    // The flag is stored before the kick, so a vCPU that wakes up finds the request already there.
    __atomic_store_n(&cpu->exit_pending, true, __ATOMIC_SEQ_CST);
    if (cpu_hooks.kick) {
        cpu_hooks.kick(cpu);
    }
}

void cpu_reset_interrupt(CPUState *cpu, int mask)
{
    // Atomic, so bits changed by other threads at the same time are not lost; with mask 2, a
    // pending value of 3 becomes 1.
    __atomic_fetch_and(&cpu->pending_interrupts, ~(uint32_t)mask, __ATOMIC_SEQ_CST);
    // A request withdrawn (a controller lowering its line) is gone from the
    // accelerator's copy too, or the vCPU would still acknowledge it.
    if (cpu_hooks.accel_reset_interrupt) {
        cpu_hooks.accel_reset_interrupt(cpu, mask);
    }
}

bool cpu_get_start_powered_off(const CPUState *cpu)
{
    return cpu->start_powered_off;
}

void cpu_set_start_powered_off(CPUState *cpu, bool value)
{
    cpu->start_powered_off = value;
}

// The accelerator goes first, since a refusal there must leave the CPU off the list. Saved state
// is registered after listing, when cpu_index has its final value.
bool cpu_exec_realizefn(CPUState *cpu, Error **errp)
{
    if (cpu_hooks.accel_realize && !cpu_hooks.accel_realize(cpu, errp)) {
        return false;
    }
    if (cpu_hooks.gdb_register) {
        cpu_hooks.gdb_register(cpu);
    }
    cpu_list_add(cpu);
    if (cpu_hooks.vmstate_register) {
        cpu_hooks.vmstate_register(cpu);
    }
    return true;
}

// Undoes cpu_exec_realizefn with saved state first, because cpu_list_remove resets cpu_index to
// -1.
void cpu_exec_unrealizefn(CPUState *cpu)
{
    if (cpu_hooks.vmstate_unregister) {
        cpu_hooks.vmstate_unregister(cpu);
    }
    cpu_list_remove(cpu);
    if (cpu_hooks.accel_unrealize) {
        cpu_hooks.accel_unrealize(cpu);
    }
    if (cpu_hooks.destroy_address_spaces) {
        cpu_hooks.destroy_address_spaces(cpu);
    }
}

// ---------------------------------------------------------------------------
// System operation wrappers

bool cpu_has_work(CPUState *cpu)
{
    // No NULL check is needed: cpu_common_initfn asserts that has_work is present.
    return cpu->cc->sysemu_ops->has_work(cpu);
}

uint32_t cpu_halt_poll_ms(CPUState *cpu)
{
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    return ops->halt_poll_ms ? ops->halt_poll_ms(cpu) : 0;
}

bool cpu_paging_enabled(const CPUState *cpu)
{
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    return ops->get_paging_enabled ? ops->get_paging_enabled(cpu) : false;
}

bool cpu_get_memory_mapping(CPUState *cpu, GuestMemoryMappingList *list, Error **errp)
{
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    if (ops->get_memory_mapping) {
        return ops->get_memory_mapping(cpu, list, errp);
    }
    error_setg(errp, "Obtaining memory mappings is unsupported on this CPU.");
    return false;
}

#define MEMATTR_UNSPECIFIED_ (1ull << 32)
#define MEMATTR_DEBUG_ (1ull << 5)

// Prefers the model's full translation. The fallback knows only a physical address, so it fills in
// debug attributes and the target's page size itself; when it fails, lg_page_size is left
// untouched.
bool cpu_translate_for_debug(CPUState *cpu, vaddr addr, CPUTranslateResult *result)
{
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    if (ops->translate_for_debug) {
        return ops->translate_for_debug(cpu, addr, result);
    }
    // All ones means no mapping, both from the hook and when the hook is absent.
    hwaddr phys = ops->phys_page_debug ? ops->phys_page_debug(cpu, addr) : (hwaddr)-1;
    result->physical = phys;
    result->attrs = MEMATTR_UNSPECIFIED_;
    if (phys == (hwaddr)-1) {
        return false;
    }
    result->attrs = MEMATTR_DEBUG_;
    result->lg_page_size = target_page_bits();
    return true;
}

int cpu_asidx_from_attrs(CPUState *cpu, uint64_t attrs)
{
    int ret = 0;
    if (cpu->cc->sysemu_ops->asidx_from_attrs) {
        ret = cpu->cc->sysemu_ops->asidx_from_attrs(cpu, attrs);
        // The bound is inclusive: max_as is the highest valid index, so with max_as 1 the indexes
        // 0 and 1 pass.
        assert(ret <= cpu->cc->max_as && ret >= 0);
    }
    return ret;
}

GuestPanicInformation *cpu_get_crash_info(CPUState *cpu)
{
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    return ops->get_crash_info ? ops->get_crash_info(cpu) : NULL;
}

// A missing hook yields -1 here and in the 64-bit version, while the two yavonote wrappers yield
// 0, so lacking that extra note is not reported as an error.
int cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque)
{
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    return ops->write_elf32_note ? ops->write_elf32_note(f, cpu, cpuid, opaque) : -1;
}

int cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque)
{
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    return ops->write_elf64_note ? ops->write_elf64_note(f, cpu, cpuid, opaque) : -1;
}

int cpu_write_elf32_yavonote(WriteCoreDumpFunction f, CPUState *cpu, void *opaque)
{
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    return ops->write_elf32_yavonote ? ops->write_elf32_yavonote(f, cpu, opaque) : 0;
}

int cpu_write_elf64_yavonote(WriteCoreDumpFunction f, CPUState *cpu, void *opaque)
{
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    return ops->write_elf64_yavonote ? ops->write_elf64_yavonote(f, cpu, opaque) : 0;
}

// Falls back to the target's fixed byte order; the hook lets a model answer from the state of this
// particular CPU.
bool cpu_internal_is_big_endian(CPUState *cpu)
{
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    return ops->internal_is_big_endian ? ops->internal_is_big_endian(cpu) : target_big_endian();
}

// ---------------------------------------------------------------------------
// The "cpu" type

static int64_t cpu_common_get_arch_id(CPUState *cpu)
{
    return cpu->cpu_index;
}

// Zero bytes read: the base type exposes no registers to the debugger until a model overrides
// this.
static int cpu_common_gdb_read_register(CPUState *cpu, void *buf, int reg)
{
    return 0;
}

static int cpu_common_gdb_write_register(CPUState *cpu, uint8_t *buf, int reg)
{
    return 0;
}

// Returns the execution state to its starting point; start_powered_off decides whether the CPU
// comes out halted. The thread, index and list membership are left alone.
static void cpu_common_reset_hold(Object *obj, ResetType type)
{
    CPUState *cpu = CPU(obj);
    __atomic_store_n(&cpu->pending_interrupts, 0, __ATOMIC_SEQ_CST);
    cpu->halted = cpu->start_powered_off;
    cpu->io_return_address = 0;
    cpu->icount_extra = 0;
    cpu->icount_decr = 0;
    cpu->io_allowed = true;
    cpu->pending_exception = -1;
    cpu->crash_occurred = false;
    cpu->next_tb_flags = (uint32_t)-1;
    // Runs last so the accelerator sees the fields already reset.
    if (cpu_hooks.accel_reset_hold) {
        cpu_hooks.accel_reset_hold(cpu);
    }
}

// The dump happens in the exit phase, after the hold phase has reset the CPU, so it shows the new
// state.
static void cpu_common_reset_exit(Object *obj, ResetType type)
{
    CPUState *cpu = CPU(obj);
    if (yavo_loglevel_mask(CPU_LOG_RESET)) {
        yavo_log("CPU Reset (CPU %d)\n", cpu->cpu_index);
        cpu_dump_state(cpu, stderr, cpu->cc->reset_log_flags);
    }
}

static void cpu_common_realizefn(DeviceState *dev, Error **errp)
{
    CPUState *cpu = CPU(dev);
    Object *machine = object_resolve_path_component(object_get_root(), "machine");
    MachineState *ms = (MachineState *)object_dynamic_cast(machine, TYPE_MACHINE);
    if (ms) {
        cpu->ignore_bus_errors = MACHINE_GET_CLASS(ms)->ignore_bus_errors;
    }
    // Boards whose CPU model realises without joining the list get it here.
    if (!cpu->listed && !cpu_exec_realizefn(cpu, errp)) {
        return;
    }
    if (cpu_hooks.init_vcpu) {
        cpu_hooks.init_vcpu(cpu);
    }
    // A hotplugged CPU has to be set going from here: its state is synchronized first and only
    // then is it resumed.
    if (dev->hotplugged) {
        if (cpu_hooks.synchronize_post_init) {
            cpu_hooks.synchronize_post_init(cpu);
        }
        if (cpu_hooks.resume) {
            cpu_hooks.resume(cpu);
        }
    }
}

static void cpu_common_unrealizefn(DeviceState *dev)
{
    CPUState *cpu = CPU(dev);
    // A vCPU that was created must be removed before it is taken off the list and its accelerator
    // state released.
    if (cpu->created && cpu_hooks.remove_vcpu) {
        cpu_hooks.remove_vcpu(cpu);
    }
    cpu_exec_unrealizefn(cpu);
}

static void cpu_common_initfn(Object *obj)
{
    CPUState *cpu = CPU(obj);
    cpu->cc = CPU_GET_CLASS(obj);
    assert(cpu->cc->sysemu_ops && cpu->cc->sysemu_ops->has_work);
    // -1 asks cpu_list_add to choose an index.
    cpu->cpu_index = -1;
    cpu->cluster_index = -1;
    cpu->nr_threads = 1;
    cpu->pending_exception = -1;
    cpu->vcpu_thread = g_new0(YavoThread, 1);
    yavo_sem_init(&cpu->kick_sem, 0);
    yavo_cond_init(&cpu->halt_wakeup);
    yavo_mutex_init(&cpu->work_lock);
    cpu->memory = get_system_memory();
    if (cpu->memory) {
        // Balances the release by the strong "memory" link.
        object_ref(OBJECT(cpu->memory));
    }
}

static void cpu_common_finalize(Object *obj)
{
    CPUState *cpu = CPU(obj);
    g_free(cpu->vcpu_thread);
    yavo_sem_destroy(&cpu->kick_sem);
    yavo_cond_destroy(&cpu->halt_wakeup);
    yavo_mutex_destroy(&cpu->work_lock);
    // The reference on the memory region belongs to the strong "memory"
    // link, which released it with the properties before this runs.
}

static ObjectClass *cpu_common_class_by_name(const char *cpu_model)
{
    return NULL;
}

static bool cpu_get_start_powered_off_prop(Object *obj, Error **errp)
{
    return CPU(obj)->start_powered_off;
}

static void cpu_set_start_powered_off_prop(Object *obj, bool value, Error **errp)
{
    CPU(obj)->start_powered_off = value;
}

static void cpu_common_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    CPUClass *k = CPU_CLASS(klass);

    k->parse_features = cpu_common_parse_features;
    k->get_arch_id = cpu_common_get_arch_id;
    k->gdb_read_register = cpu_common_gdb_read_register;
    k->gdb_write_register = cpu_common_gdb_write_register;
    k->class_by_name = cpu_common_class_by_name;
    dc->categories |= 1ull << DEVICE_CATEGORY_CPU;
    dc->realize = cpu_common_realizefn;
    dc->unrealize = cpu_common_unrealizefn;
    rc->phases.hold = cpu_common_reset_hold;
    rc->phases.exit = cpu_common_reset_exit;
    dc->user_creatable = false;
    object_class_property_add_bool(klass, "start-powered-off", cpu_get_start_powered_off_prop,
                                   cpu_set_start_powered_off_prop);
    // The link may be changed only until the CPU is realized; being strong, it owns the reference
    // taken in cpu_common_initfn.
    object_class_property_add_link(klass, "memory", "memory-region", offsetof(CPUState, memory),
                                   ydev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_STRONG);
}

// ---------------------------------------------------------------------------
// "cpu-core"

static void core_prop_get_core_id(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    int64_t value = ((CPUCore *)obj)->core_id;
    visit_type_int(v, name, &value, errp);
}

static void core_prop_set_core_id(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    // Rejected before the store, so core_id keeps its previous value on any error.
    if (value < 0) {
        error_setg(errp, "Invalid core id %lld", (long long)value);
        return;
    }
    ((CPUCore *)obj)->core_id = (int)value;
}

static void core_prop_get_nr_threads(Object *obj, Visitor *v, const char *name, void *opaque,
                                     Error **errp)
{
    int64_t value = ((CPUCore *)obj)->nr_threads;
    visit_type_int(v, name, &value, errp);
}

static void core_prop_set_nr_threads(Object *obj, Visitor *v, const char *name, void *opaque,
                                     Error **errp)
{
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    ((CPUCore *)obj)->nr_threads = (int)value;
}

// Starts with the machine's thread count; the "nr-threads" property can replace it afterwards.
static void cpu_core_instance_init(Object *obj)
{
    Object *m = object_resolve_path_component(object_get_root(), "machine");
    MachineState *ms = (MachineState *)object_dynamic_cast(m, TYPE_MACHINE);
    if (ms) {
        ((CPUCore *)obj)->nr_threads = (int)ms->smp.threads;
    }
}

static void cpu_core_class_init(ObjectClass *oc, void *data)
{
    DEVICE_CLASS(oc)->categories |= 1ull << DEVICE_CATEGORY_CPU;
    object_class_property_add(oc, "core-id", "int", core_prop_get_core_id, core_prop_set_core_id,
                              NULL, NULL);
    object_class_property_add(oc, "nr-threads", "int", core_prop_get_nr_threads,
                              core_prop_set_nr_threads, NULL, NULL);
}

static const TypeDescriptor cpu_types[] = {
    {
        .name = TYPE_CPU,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(CPUState),
        .instance_init = cpu_common_initfn,
        .instance_finalize = cpu_common_finalize,
        .abstract = true,
        .class_size = sizeof(CPUClass),
        .class_init = cpu_common_class_init,
    },
    {
        .name = TYPE_CPU_CORE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(CPUCore),
        .instance_init = cpu_core_instance_init,
        .abstract = true,
        .class_init = cpu_core_class_init,
    },
};

static void cpu_register_types(void)
{
    // The count must match the number of entries in cpu_types.
    type_register_static_array(cpu_types, 2);
}

type_init(cpu_register_types)
