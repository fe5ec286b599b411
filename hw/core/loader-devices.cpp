// The "loader" and "guest-loader" devices: data and images put into guest
// memory from the command line.
#include <glib.h>
#include <string.h>

#include "hw/core/cpu.h"
#include "hw/core/loader-devices.h"
#include "system/device_tree.h"
#include "hw/core/loader.h"
#include "hw/core/machine.h"
#include "hw/core/reset.h"
#include "hw/core/ydev-properties.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/module.h"


// ---------------------------------------------------------------------------
// loader

static void generic_loader_reset(void *opaque)
{
    GenericLoaderState *s = GENERIC_LOADER(opaque);
    if (s->set_pc) {
        CPUClass *cc = CPU_GET_CLASS(s->cpu);
        cpu_reset(s->cpu);
        if (cc->set_pc) {
            cc->set_pc(s->cpu, s->addr);
        }
    }
    if (s->data_len) {
        g_assert(s->data_len <= sizeof(s->data));
        GuestAddressSpace *as = s->cpu && s->cpu->as ? s->cpu->as : &address_space_memory;
        address_space_write(as, s->addr, MEMTXATTRS_UNSPECIFIED, &s->data, s->data_len);
    }
}

static void generic_loader_realize(DeviceState *dev, Error **errp)
{
    GenericLoaderState *s = GENERIC_LOADER(dev);
    hwaddr entry;
    ssize_t size = 0;

    s->set_pc = false;
    if (s->data || s->data_len || s->data_be) {
        if (s->file) {
            error_setg(errp, "Specifying a file is not supported when loading memory values");
            return;
        } else if (s->force_raw) {
            error_setg(errp, "Specifying force-raw is not supported when loading memory values");
            return;
        } else if (!s->data_len) {
            error_setg(errp, "Both data and data-len must be specified");
            return;
        } else if (s->data_len > 8) {
            error_setg(errp, "data-len cannot be greater then 8 bytes");
            return;
        }
    } else if (s->file || s->force_raw) {
        if (s->cpu_num != CPU_NONE) {
            s->set_pc = true;
        }
    } else if (s->addr) {
        if (s->cpu_num == CPU_NONE) {
            error_setg(errp, "cpu_num must be specified when setting a program counter");
            return;
        }
        s->set_pc = true;
    } else {
        error_setg(errp, "please include valid arguments");
        return;
    }

    yavo_register_reset(generic_loader_reset, dev);

    if (s->cpu_num != CPU_NONE) {
        CPUState *cpu;
        s->cpu = NULL;
        CPU_FOREACH(cpu) {
            if (cpu->cpu_index == (int)s->cpu_num) {
                s->cpu = cpu;
                break;
            }
        }
        if (!s->cpu) {
            error_setg(errp, "Specified boot CPU#%d is nonexistent", s->cpu_num);
            // A failed realize runs no unrealize: drop the handler here.
            yavo_unregister_reset(generic_loader_reset, dev);
            return;
        }
    } else {
        s->cpu = first_cpu;
    }
    GuestAddressSpace *as = s->cpu ? s->cpu->as : NULL;

    if (s->file) {
        if (!s->force_raw) {
            uint64_t elf_entry;
            size = load_elf_as(s->file, NULL, NULL, NULL, &elf_entry, NULL, NULL, NULL, 0, 0, 0,
                               0, as);
            if (size >= 0) {
                entry = elf_entry;
            } else {
                size = load_uimage_as(s->file, &entry, NULL, NULL, NULL, NULL, as);
            }
            if (size < 0) {
                size = load_targphys_hex_as(s->file, &entry, as);
            }
        }
        if (size < 0 || s->force_raw) {
            uint64_t limit = current_machine ? current_machine->ram_size : UINT64_MAX;
            size = load_image_targphys_as(s->file, s->addr, limit, as, errp);
            if (size < 0) {
                error_prepend(errp, "Cannot load specified image %s: ", s->file);
                yavo_unregister_reset(generic_loader_reset, dev);
                return;
            }
        } else {
            s->addr = entry;
        }
    }
    if (s->data_be) {
        s->data = __builtin_bswap64(s->data);
    }
}

static void generic_loader_unrealize(DeviceState *dev)
{
    yavo_unregister_reset(generic_loader_reset, dev);
}

static const DeviceProperty generic_loader_props[] = {
    DEFINE_PROP_UINT64("addr", GenericLoaderState, addr, 0),
    DEFINE_PROP_UINT64("data", GenericLoaderState, data, 0),
    DEFINE_PROP_UINT8("data-len", GenericLoaderState, data_len, 0),
    DEFINE_PROP_BOOL("data-be", GenericLoaderState, data_be, false),
    DEFINE_PROP_UINT32("cpu-num", GenericLoaderState, cpu_num, CPU_NONE),
    DEFINE_PROP_BOOL("force-raw", GenericLoaderState, force_raw, false),
    DEFINE_PROP_STRING("file", GenericLoaderState, file),
};

static void generic_loader_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = generic_loader_realize;
    dc->unrealize = generic_loader_unrealize;
    device_class_set_props(dc, generic_loader_props);
    dc->desc = "Generic Loader";
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
}

// ---------------------------------------------------------------------------
// guest-loader

static void loader_insert_platform_data(GuestLoaderState *s, int size, Error **errp)
{
    MachineState *machine = current_machine;
    void *fdt = machine ? machine->fdt : NULL;
    if (!fdt) {
        error_setg(errp, "Cannot modify FDT fields if the machine has none");
        return;
    }
    char *node = g_strdup_printf("/chosen/module@0x%08llx", (unsigned long long)s->addr);
    uint64_t reg[2] = {__builtin_bswap64(s->addr), __builtin_bswap64((uint64_t)size)};
    yavo_fdt_add_subnode(fdt, node);
    yavo_fdt_setprop(fdt, node, "reg", reg, (int)sizeof(reg));

    if (s->kernel) {
        static const char compat[] = "multiboot,module\0multiboot,kernel";
        if (yavo_fdt_setprop(fdt, node, "compatible", compat, (int)sizeof(compat)) < 0) {
            error_setg(errp, "couldn't set %s/compatible", node);
        } else if (s->args &&
                   yavo_fdt_setprop(fdt, node, "bootargs", s->args, (int)strlen(s->args) + 1) < 0) {
            error_setg(errp, "couldn't set %s/bootargs", node);
        }
    } else if (s->initrd) {
        static const char compat[] = "multiboot,module\0multiboot,ramdisk";
        if (yavo_fdt_setprop(fdt, node, "compatible", compat, (int)sizeof(compat)) < 0) {
            error_setg(errp, "couldn't set %s/compatible", node);
        }
    }
    g_free(node);
}

static void guest_loader_realize(DeviceState *dev, Error **errp)
{
    GuestLoaderState *s = GUEST_LOADER(dev);
    char *file = s->kernel ? s->kernel : s->initrd;

    if (s->kernel && s->initrd) {
        error_setg(errp, "Cannot specify a kernel and initrd in same stanza");
        return;
    } else if (!s->kernel && !s->initrd) {
        error_setg(errp, "Need to specify a kernel or initrd image");
        return;
    } else if (!s->addr) {
        error_setg(errp, "Need to specify the address of guest blob");
        return;
    } else if (s->args && s->initrd) {
        error_setg(errp, "Boot args only relevant to kernel blobs");
        return;
    }
    uint64_t limit = current_machine ? current_machine->ram_size : UINT64_MAX;
    ssize_t size = load_image_targphys_as(file, s->addr, limit, NULL, errp);
    if (size < 0) {
        error_prepend(errp, "Cannot load specified image %s: ", file);
        return;
    }
    loader_insert_platform_data(s, (int)size, errp);
}

static const DeviceProperty guest_loader_props[] = {
    DEFINE_PROP_UINT64("addr", GuestLoaderState, addr, 0),
    DEFINE_PROP_STRING("kernel", GuestLoaderState, kernel),
    DEFINE_PROP_STRING("bootargs", GuestLoaderState, args),
    DEFINE_PROP_STRING("initrd", GuestLoaderState, initrd),
};

static void guest_loader_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = guest_loader_realize;
    device_class_set_props(dc, guest_loader_props);
    dc->desc = "Guest Loader";
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
}

static const TypeDescriptor loader_device_types[] = {
    {
        .name = TYPE_GENERIC_LOADER,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(GenericLoaderState),
        .class_init = generic_loader_class_init,
    },
    {
        .name = TYPE_GUEST_LOADER,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(GuestLoaderState),
        .class_init = guest_loader_class_init,
    },
};

DEFINE_TYPES(loader_device_types)
