// "vmport": the backdoor port 0x5658 with its table of command handlers and
// the built-in commands (version, BIOS UUID, RAM size, frequencies, vCPU
// information).
#include "hw/i386/vmport.h"

#include <assert.h>

#include "hw/core/cpu.h"
#include "hw/core/machine.h"
#include "hw/core/ydev-properties.h"
#include "hw/isa/isa.h"
#include "system/cpus.h"
#include "system/memory.h"
#include "system/ytest.h"
#include "target/i386/cpu.h"
#include "target/i386/cpuid.h"
#include "target/i386/x86-cpu.h"
#include "util/log.h"
#include "util/uuid.h"
#include "util/module.h"

namespace {

// Answers accesses to one I/O port according to the calling vCPU's registers: EAX must hold the
// magic value and the low byte of ECX selects a handler from a table. Realizing the device sets
// port_state, through which vmport_register fills that table, so other devices can add commands
// only afterwards. A handler returns the value meant for EAX and changes other registers itself.
// The compat bits decide how answers and unsupported calls are delivered and which built-in
// commands exist. The values here are bit positions, which VMPORT_COMPAT turns into masks.
enum {
    VMPORT_COMPAT_READ_SET_EAX_BIT = 0,
    VMPORT_COMPAT_SIGNAL_UNSUPPORTED_CMD_BIT = 1,
    VMPORT_COMPAT_REPORT_VMX_TYPE_BIT = 2,
    VMPORT_COMPAT_CMDS_V2_BIT = 3,
};

#define VMPORT_COMPAT(bit) (1u << (bit))

typedef struct Vmport {
    IsaDevice parent_obj;
    MemoryRegion port;
    // Indexed by command, in step with handler_opaques; a null entry is an unknown command.
    VmportHandler handlers[VMPORT_ENTRIES];
    void *handler_opaques[VMPORT_ENTRIES];
    uint32_t vmx_version;
    uint8_t vmx_type;
    uint32_t compat_bits;
} Vmport;

#define VMPORT(obj) OBJECT_CHECK(Vmport, (obj), TYPE_VMPORT)

// The one realized port (the last one).
Vmport *port_state;

// The registers of the vCPU whose access is being served; null outside an
// access from a vCPU.
X86CpuArchState *caller_env()
{
    return current_cpu ? &X86_CPU(current_cpu)->env : nullptr;
}

// Yields all ones when there is no vCPU to serve. Otherwise a call with the wrong magic or an
// unknown command gets all ones or its own EAX back, depending on the signal compat bit.
uint32_t vmport_ioport_read(void *opaque, hwaddr addr, unsigned)
{
    Vmport *s = VMPORT(opaque);
    if (ytest_allowed) {
        return UINT32_MAX;
    }
    X86CpuArchState *env = caller_env();
    if (!env) {
        return UINT32_MAX;
    }
    // Has to come before the first use of env->regs, which may be out of date while the
    // accelerator holds the registers.
    cpu_synchronize_state(current_cpu);

    uint32_t eax = (uint32_t)env->regs[R_EAX];
    uint32_t answer;
    bool signal = s->compat_bits & VMPORT_COMPAT(VMPORT_COMPAT_SIGNAL_UNSUPPORTED_CMD_BIT);
    if (eax != VMPORT_MAGIC) {
        answer = signal ? UINT32_MAX : eax;
    } else {
        // Only the low byte selects the handler. A handler can look at more of ECX itself, as the
        // vmmouse does with the low 16 bits.
        uint32_t command = (uint32_t)env->regs[R_ECX] & 0xff;
        // The range test comes first so that the table is never indexed past its end.
        if (command >= VMPORT_ENTRIES || !s->handlers[command]) {
            yavo_log_mask(LOG_UNIMP, "vmport: unknown command %x\n", command);
            answer = signal ? UINT32_MAX : eax;
        } else {
            answer = s->handlers[command](s->handler_opaques[command], (uint32_t)addr);
        }
    }
    // Stores the full 32-bit answer, even if the guest's access was narrower.
    if (s->compat_bits & VMPORT_COMPAT(VMPORT_COMPAT_READ_SET_EAX_BIT)) {
        env->regs[R_EAX] = answer;
    }
    return answer;
}

uint64_t vmport_read(void *opaque, hwaddr addr, unsigned size)
{
    return vmport_ioport_read(opaque, addr, size);
}

// A write runs the command just as a read does and ignores the value written. An output
// instruction returns nothing, so EAX is set here whatever the read-set-eax bit says.
void vmport_write(void *opaque, hwaddr addr, uint64_t, unsigned size)
{
    if (ytest_allowed) {
        return;
    }
    X86CpuArchState *env = caller_env();
    uint32_t answer = vmport_ioport_read(opaque, addr, size);
    if (env) {
        env->regs[R_EAX] = answer;
    }
}

// The guest may access 1 to 4 bytes, while the callbacks work with 4.
const MemoryRegionAccessOps vmport_ops = {
    .read = vmport_read,
    .write = vmport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {4, 4, false},
};

uint32_t vmport_cmd_get_version(void *, uint32_t)
{
    if (ytest_allowed) {
        return UINT32_MAX;
    }
    X86CpuArchState *env = caller_env();
    env->regs[R_EBX] = VMPORT_MAGIC;
    // Without this bit ECX keeps the guest's value.
    if (port_state->compat_bits & VMPORT_COMPAT(VMPORT_COMPAT_REPORT_VMX_TYPE_BIT)) {
        env->regs[R_ECX] = port_state->vmx_type;
    }
    return port_state->vmx_version;
}

uint32_t vmport_cmd_get_bios_uuid(void *, uint32_t)
{
    X86CpuArchState *env = caller_env();
    uint32_t words[4];
    for (int i = 0; i < 4; i++) {
        const unsigned char *b = &yavo_uuid.data[4 * i];
        // Packs the bytes with the lowest first: 11 22 33 44 becomes 0x44332211. The cast keeps
        // the top byte from being shifted into the sign bit of an int.
        words[i] = b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
    }
    env->regs[R_EBX] = words[1];
    env->regs[R_ECX] = words[2];
    env->regs[R_EDX] = words[3];
    return words[0];
}

uint32_t vmport_cmd_ram_size(void *, uint32_t)
{
    if (ytest_allowed) {
        return UINT32_MAX;
    }
    X86CpuArchState *env = caller_env();
    env->regs[R_EBX] = 0x1177;
    // Only the low 32 bits of the size are returned: 3 GiB gives 0xC0000000.
    return (uint32_t)current_machine->ram_size;
}

uint32_t vmport_cmd_get_hz(void *, uint32_t)
{
    X86Vcpu *cpu = X86_CPU(current_cpu);
    X86CpuArchState *env = &cpu->env;
    // Both frequencies must be known, otherwise the command reports failure below.
    if (cpu->tsc_khz > 0 && cpu->apic_bus_hz) {
        // The product needs 64 bits and is split over two registers: 5000000 kHz is 0x12A05F200
        // Hz, so EBX gets 1 and EAX 0x2A05F200.
        uint64_t tsc_hz = (uint64_t)cpu->tsc_khz * 1000;
        env->regs[R_EBX] = tsc_hz >> 32;
        env->regs[R_ECX] = (uint32_t)cpu->apic_bus_hz;
        return (uint32_t)tsc_hz;
    }
    // Failure is all ones in EBX with EAX unchanged, which is still the magic value that the
    // dispatcher checked.
    env->regs[R_EBX] = UINT32_MAX;
    return (uint32_t)env->regs[R_EAX];
}

uint32_t vmport_cmd_get_vcpu_info(void *, uint32_t)
{
    uint32_t out[4];
    cpu_x86_cpuid(X86_CPU(current_cpu), 1, 0, out);
    // Bit 21 of ECX in CPUID leaf 1 is x2APIC; it is reported as bit 3, so the answer is 8 or 0.
    return (out[2] & (1u << 21)) ? 1u << 3 : 0;
}

void vmport_realizefn(DeviceState *dev, Error **)
{
    Vmport *s = VMPORT(dev);
    memory_region_init_io(&s->port, OBJECT(s), &vmport_ops, s, "vmport", 1);
    isa_register_ioport(ISA_DEVICE(dev), &s->port, 0x5658);
    // Must precede the registrations below, which assert that port_state is set and write through
    // it.
    port_state = s;
    vmport_register(VMPORT_CMD_GETVERSION, vmport_cmd_get_version, nullptr);
    vmport_register(VMPORT_CMD_GETRAMSIZE, vmport_cmd_ram_size, nullptr);
    // With the bit off these entries stay null, and the guest sees the commands as unknown.
    if (s->compat_bits & VMPORT_COMPAT(VMPORT_COMPAT_CMDS_V2_BIT)) {
        vmport_register(VMPORT_CMD_GETBIOSUUID, vmport_cmd_get_bios_uuid, nullptr);
        vmport_register(VMPORT_CMD_GETHZ, vmport_cmd_get_hz, nullptr);
        vmport_register(VMPORT_CMD_GET_VCPU_INFO, vmport_cmd_get_vcpu_info, nullptr);
    }
}

// All four compat bits default to on, so compat_bits starts as 0xF.
const DeviceProperty vmport_properties[] = {
    DEFINE_PROP_BIT("x-read-set-eax", Vmport, compat_bits, VMPORT_COMPAT_READ_SET_EAX_BIT, true),
    DEFINE_PROP_BIT("x-signal-unsupported-cmd", Vmport, compat_bits, VMPORT_COMPAT_SIGNAL_UNSUPPORTED_CMD_BIT,
                    true),
    DEFINE_PROP_BIT("x-report-vmx-type", Vmport, compat_bits, VMPORT_COMPAT_REPORT_VMX_TYPE_BIT, true),
    DEFINE_PROP_BIT("x-cmds-v2", Vmport, compat_bits, VMPORT_COMPAT_CMDS_V2_BIT, true),
    DEFINE_PROP_UINT32("vmware-vmx-version", Vmport, vmx_version, 6),
    DEFINE_PROP_UINT8("vmware-vmx-type", Vmport, vmx_type, 2),
};

void vmport_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = vmport_realizefn;
    // The board creates it.
    dc->user_creatable = false;
    device_class_set_props(dc, vmport_properties);
}

const TypeDescriptor vmport_info = {
    .name = TYPE_VMPORT,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(Vmport),
    .class_init = vmport_class_initfn,
};

void vmport_register_types(void)
{
    type_register_static(&vmport_info);
}

}  // namespace

type_init(vmport_register_types)

void vmport_register(uint8_t command, VmportHandler handler, void *opaque)
{
    // The port must already be realized. Registering a command again replaces its earlier handler
    // and opaque pointer.
    assert(command < VMPORT_ENTRIES);
    assert(port_state);
    port_state->handlers[command] = handler;
    port_state->handler_opaques[command] = opaque;
}

// Lets a device test for the port before calling vmport_register, which would abort without one.
bool vmport_exists(void)
{
    return port_state != nullptr;
}
