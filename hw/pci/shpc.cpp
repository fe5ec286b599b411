// The standard hot-plug controller: register file, slot commands, latched
// events and their interrupt, the plug and unplug handlers, saved state.
#include "hw/pci/shpc.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci-internal.h"
#include "hw/pci/trace-events.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/range.h"

// Keeps the registers of a PCI hot-plug controller in a byte array that guest writes, host plug
// requests and reset all change. Guest writes arrive through the memory region or the capability's
// data window; both end in shpc_write, which applies the write masks, runs a command if one was
// written and recomputes the interrupt. Host requests latch events in the same array, and a slot's
// devices are removed once it is both disabled and has its power indicator off. Set-up must
// allocate the arrays before resetting, and shpc_cleanup must run before shpc_free because the
// memory region lives inside the freed structure.
#define SHPC_CMD_TRGT_MIN 1
#define SHPC_CMD_TRGT_MAX 0x1f
#define SHPC_INT_COMMAND 0x1
#define SHPC_SLOT_EVENT_IRQ_MASK 0x1f
#define SHPC_PHYS_NUM_UP 0x2000
#define SHPC_PHYS_MRL 0x4000
#define SHPC_PHYS_BUTTON 0x8000
#define SHPC_SEC_BUS_MASK 0x7
#define SHPC_SEC_BUS_33 0x0
#define SHPC_PROG_IFC_1_0 0x1
// The register file takes 0x24 + 4 * 31 = 160 bytes; 256 is the next power of two, which a PCI BAR
// size has to be.
#define SHPC_BAR_SIZE 256

// Slot index i is logical slot i + 1 and device number i + 1.
#define SHPC_IDX_TO_LOGICAL(i) ((i) + 1)
// Commands number slots from 1 and the register arrays from 0, so target 3 uses index 2, while its
// device number on the secondary bus is 3 again.
#define SHPC_LOGICAL_TO_IDX(t) ((t) - 1)
#define SHPC_IDX_TO_PCI(i) ((i) + 1)
#define SHPC_PCI_TO_IDX(s) ((s) - 1)

// Returns the field shifted down to bit 0, so callers compare it with the plain enum values. With
// mask 0xc00 the shift is 10, and a stored 0xc00 reads back as 3, the empty code. The mask must
// not be zero, because __builtin_ctz is undefined there.
static uint16_t shpc_get_status(ShpcController *shpc, int slot, uint16_t mask)
{
    uint8_t *status = shpc->config + SHPC_SLOT_REG(slot) + SHPC_SLOT_STATUS;
    return (uint16_t)((pci_get_word(status) & mask) >> __builtin_ctz(mask));
}

// Takes the value unshifted and replaces just the masked field: LED value 3 with mask 0x0c is
// stored as 3 << 2 = 0x0c. Clearing first matters, since setting 1 over an old 2 would otherwise
// leave 3.
static void shpc_set_status(ShpcController *shpc, int slot, uint16_t value, uint16_t mask)
{
    uint8_t *status = shpc->config + SHPC_SLOT_REG(slot) + SHPC_SLOT_STATUS;
    pci_word_test_and_clear_mask(status, mask);
    pci_word_test_and_set_mask(status, (uint16_t)((value << __builtin_ctz(mask)) & mask));
}

// Events accumulate until the guest writes ones to clear them. This only sets the bits; the caller
// has to reach shpc_interrupt_update afterwards for the interrupt to follow.
static void shpc_latch(ShpcController *shpc, int slot, uint8_t events)
{
    shpc->config[SHPC_SLOT_REG(slot) + SHPC_SLOT_EVENT_LATCH] |= events;
}

static const char *shpc_led_name(int led)
{
    switch (led) {
    case SHPC_LED_ON: return "on";
    case SHPC_LED_BLINK: return "blink";
    case SHPC_LED_OFF: return "off";
    default: return "invalid";
    }
}

static const char *shpc_state_name(int state)
{
    switch (state) {
    case SHPC_STATE_PWRONLY: return "power-only";
    case SHPC_STATE_ENABLED: return "enabled";
    case SHPC_STATE_DISABLED: return "disabled";
    default: return "invalid";
    }
}

// Rebuilds the locator and the interrupt level from the registers alone, so it can be called after
// any change, including a load. It must run after the change, not before it.
static void shpc_interrupt_update(PCIDevice *d)
{
    ShpcController *shpc = d->shpc;
    uint32_t locator = 0;
    for (int slot = 0; slot < shpc->nslots; slot++) {
        uint8_t event = shpc->config[SHPC_SLOT_REG(slot) + SHPC_SLOT_EVENT_LATCH];
        uint8_t mask = shpc->config[SHPC_SLOT_REG(slot) + SHPC_SLOT_EVENT_SERR_INT_DIS];
        // A slot counts when at least one latched event is not masked. Latch 0x0d with mask 0x08
        // leaves 0x05, so slot index 2 sets locator bit 3. Bit 0 is kept for command completion,
        // and index 30 lands on bit 31.
        if (event & ~mask & SHPC_SLOT_EVENT_IRQ_MASK) {
            locator |= 1u << (slot + 1);
        }
    }
    uint32_t serr_int = pci_get_long(shpc->config + SHPC_SERR_INT);
    if ((serr_int & SHPC_SERR_INT_CMD_DETECTED) && !(serr_int & SHPC_SERR_INT_CMD_INT_DIS)) {
        locator |= SHPC_INT_COMMAND;
    }
    pci_set_long(shpc->config + SHPC_INT_LOCATOR, locator);
    // The global disable bit gates only the level; the locator still shows the pending sources to
    // a guest that polls.
    bool level = !(serr_int & SHPC_SERR_INT_INT_DIS) && locator;
    if (msi_enabled(d)) {
        // With MSI on, changes are messages and INTx stays quiet.
        if (level != shpc->msi_requested) {
            msi_notify(d, 0);
        }
        pci_set_irq(d, 0);
    } else {
        pci_set_irq(d, level);
    }
    // Remembered in both modes, so the next call can tell a change of level from a repeat and
    // sends no second message for an unchanged level.
    shpc->msi_requested = level;
}

// The bus supports one speed, code 0. Other codes set the invalid-mode status bit and leave the
// speed field as it was.
static void shpc_set_sec_bus_speed(ShpcController *shpc, uint8_t speed)
{
    if (speed != SHPC_SEC_BUS_33) {
        pci_word_test_and_set_mask(shpc->config + SHPC_CMD_STATUS, SHPC_CMD_STATUS_INVALID_MODE);
        return;
    }
    pci_word_test_and_clear_mask(shpc->config + SHPC_SEC_BUS, SHPC_SEC_BUS_MASK);
}

// Removes every function of the slot's device number from the secondary
// bus and shows the slot empty with its latch open.
static void shpc_free_devices_in_slot(ShpcController *shpc, int slot)
{
    // The walk covers all eight functions, because a multi-function card occupies one slot and
    // leaves as a whole.
    int pci_slot = SHPC_IDX_TO_PCI(slot);
    for (int f = 0; f < PCI_FUNC_MAX; f++) {
        PCIDevice *affected = shpc->sec_bus->devices[PCI_DEVFN(pci_slot, f)];
        if (!affected) {
            continue;
        }
        // The handler's unplug step runs before the object is unparented. If it reports an error,
        // the function stays attached and the loop goes on with the next one.
        DeviceState *ds = DEVICE(affected);
        HotplugHandler *hh = ydev_get_hotplug_handler(ds);
        Error *err = nullptr;
        if (hh) {
            hotplug_handler_unplug(hh, ds, &err);
        }
        if (err) {
            warn_report_err(err);
            continue;
        }
        object_unparent(OBJECT(ds));
    }
    shpc_set_status(shpc, slot, 1, SHPC_SLOT_STATUS_MRL_OPEN);
    shpc_set_status(shpc, slot, SHPC_SLOT_STATUS_PRSNT_EMPTY, SHPC_SLOT_STATUS_PRSNT_MASK);
    // Only latches the events; the interrupt is raised later by the caller, shpc_write by way of
    // the command path or the unplug request handler.
    shpc_latch(shpc, slot, SHPC_SLOT_EVENT_MRL | SHPC_SLOT_EVENT_PRESENCE);
}

// Both conditions are needed: a disabled slot whose power indicator is still lit or blinking is
// not yet released by the guest.
static bool shpc_slot_is_off(uint8_t state, uint8_t power)
{
    return state == SHPC_STATE_DISABLED && power == SHPC_LED_OFF;
}

// Applies one command to one slot, with target counted from 1. A zero in state, power or attn
// means that field keeps its current value. Also called for each slot by the whole-bus commands in
// shpc_command.
static void shpc_slot_command(PCIDevice *d, uint8_t target, uint8_t state, uint8_t power,
                              uint8_t attn)
{
    ShpcController *shpc = d->shpc;
    // Target 0 and targets above the slot count are refused before the index is formed, since
    // target 0 would give index -1 and address registers in front of the slot area.
    if (target < SHPC_CMD_TRGT_MIN || target > shpc->nslots) {
        pci_word_test_and_set_mask(shpc->config + SHPC_CMD_STATUS, SHPC_CMD_STATUS_INVALID_CMD);
        return;
    }
    int slot = SHPC_LOGICAL_TO_IDX(target);
    uint8_t old_state = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK);
    uint8_t old_power = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_PWR_LED_MASK);
    uint8_t old_attn = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_ATTN_LED_MASK);
    // An enabled slot cannot drop back to power-only. The check comes before the writes, so a
    // refused command changes neither the indicators nor the state.
    if (old_state == SHPC_STATE_ENABLED && state == SHPC_STATE_PWRONLY) {
        pci_word_test_and_set_mask(shpc->config + SHPC_CMD_STATUS, SHPC_CMD_STATUS_INVALID_CMD);
        return;
    }
    if (power) {
        shpc_set_status(shpc, slot, power, SHPC_SLOT_PWR_LED_MASK);
    }
    if (attn) {
        shpc_set_status(shpc, slot, attn, SHPC_SLOT_ATTN_LED_MASK);
    }
    if (state) {
        shpc_set_status(shpc, slot, state, SHPC_SLOT_STATE_MASK);
    }
    // Read back rather than taken from the arguments, because a zero argument left the old value
    // in place.
    uint8_t new_state = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK);
    uint8_t new_power = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_PWR_LED_MASK);
    uint8_t new_attn = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_ATTN_LED_MASK);

    // The paths are allocated strings, so they are built only when the event is wanted. This runs
    // before the removal below, while the child device is still there to be named.
    if (trace_event_should_emit(&_TRACE_shpc_slot_command_DSTATE)) {
        PCIDevice *child = shpc->sec_bus->devices[PCI_DEVFN(SHPC_IDX_TO_PCI(slot), 0)];
        char *path = ydev_get_dev_path(DEVICE(d));
        char *child_path = child ? ydev_get_dev_path(DEVICE(child)) : nullptr;
        trace_shpc_slot_command(path ? path : "", target, child_path ? child_path : "no-child",
                                shpc_led_name(old_power), shpc_led_name(new_power),
                                shpc_led_name(old_attn), shpc_led_name(new_attn),
                                shpc_state_name(old_state), shpc_state_name(new_state));
        g_free(path);
        g_free(child_path);
    }

    // Removal happens on the transition to off, not on the off state itself, so repeating the
    // command does nothing more. The guest may get there in two steps: disabling the slot with the
    // indicator still on removes nothing, and turning the indicator off afterwards does.
    if (!shpc_slot_is_off(old_state, old_power) && shpc_slot_is_off(new_state, new_power)) {
        shpc_free_devices_in_slot(shpc, slot);
    }
}

// Runs the command held in the code and target registers. Codes up to 0x3f act on one slot, 0x40
// to 0x47 set the bus speed, 0x48 and 0x49 act on all slots, and the rest are invalid.
static void shpc_command(PCIDevice *d)
{
    ShpcController *shpc = d->shpc;
    uint8_t code = shpc->config[SHPC_CMD_CODE];
    // The low four status bits describe the latest command, so errors of the previous one are
    // cleared before anything can set them again.
    pci_word_test_and_clear_mask(shpc->config + SHPC_CMD_STATUS, 0xf);

    if (code <= 0x3f) {
        uint8_t target = shpc->config[SHPC_CMD_TRGT] & SHPC_CMD_TRGT_MAX;
        // The code packs three two-bit fields. Code 0x26 gives state 2 (enabled), power indicator
        // 1 (on) and attention indicator 2 (blink).
        shpc_slot_command(d, target, code & 0x3, (code >> 2) & 0x3, (code >> 4) & 0x3);
    } else if (code <= 0x47) {
        shpc_set_sec_bus_speed(shpc, code & 0x7);
    } else if (code == 0x48 || code == 0x49) {
        bool any_enabled = false;
        for (int i = 0; i < shpc->nslots; i++) {
            if (shpc_get_status(shpc, i, SHPC_SLOT_STATE_MASK) == SHPC_STATE_ENABLED) {
                any_enabled = true;
            }
        }
        // The whole-bus commands are refused as a unit if even one slot is enabled, so no slot is
        // changed halfway.
        if (any_enabled) {
            pci_word_test_and_set_mask(shpc->config + SHPC_CMD_STATUS,
                                       SHPC_CMD_STATUS_INVALID_CMD);
        } else {
            uint8_t state = code == 0x48 ? SHPC_STATE_PWRONLY : SHPC_STATE_ENABLED;
            for (int i = 0; i < shpc->nslots; i++) {
                // Slots with a closed latch get the new state and a lit power indicator. Open
                // slots keep their state and just have the indicator turned off. The attention
                // indicator is left alone in both cases.
                if (!shpc_get_status(shpc, i, SHPC_SLOT_STATUS_MRL_OPEN)) {
                    shpc_slot_command(d, SHPC_IDX_TO_LOGICAL(i), state, SHPC_LED_ON, 0);
                } else {
                    shpc_slot_command(d, SHPC_IDX_TO_LOGICAL(i), 0, SHPC_LED_OFF, 0);
                }
            }
        }
    } else {
        pci_word_test_and_set_mask(shpc->config + SHPC_CMD_STATUS, SHPC_CMD_STATUS_INVALID_CMD);
    }
    // Set for refused commands too, so a waiting guest learns that the command ended and can then
    // read the status bits.
    pci_set_long(shpc->config + SHPC_SERR_INT,
                 pci_get_long(shpc->config + SHPC_SERR_INT) | SHPC_SERR_INT_CMD_DETECTED);
}

// Common write path for the memory region and the capability window. Bytes are taken little-endian
// from val; accesses beyond the register file are dropped, and one that straddles its end is cut
// short.
static void shpc_write(PCIDevice *d, unsigned addr, uint64_t val, int len)
{
    ShpcController *shpc = d->shpc;
    if (addr >= SHPC_SIZEOF) {
        return;
    }
    len = MIN(len, (int)(SHPC_SIZEOF - addr));
    for (int i = 0; i < len; i++) {
        unsigned a = addr + i;
        uint8_t value = (uint8_t)(val >> (i * 8));
        uint8_t wmask = shpc->wmask[a];
        uint8_t w1cmask = shpc->w1cmask[a];
        // A bit is either plainly writable or cleared by writing one. If it were in both masks,
        // the store would set it and the next line would clear it again.
        assert(!(wmask & w1cmask));
        shpc->config[a] = (uint8_t)((shpc->config[a] & ~wmask) | (value & wmask));
        // Ones in the written value clear the latch, zeros keep it: latch 0x0d written with 0x04
        // becomes 0x09.
        shpc->config[a] &= (uint8_t)~(value & w1cmask);
    }
    // Tested after the whole loop, so a two-byte write of 0x0326 at 0x14 has stored code 0x26 and
    // target 3 before the command runs once. A write touching either byte starts it.
    if (ranges_overlap(addr, len, SHPC_CMD_CODE, 2)) {
        shpc_command(d);
    }
    // Needed after every write, since masks, latches and the command result all feed the
    // interrupt.
    shpc_interrupt_update(d);
}

// Bytes past the end of the register file read as zero. Reading has no side effects; latches are
// cleared by writes only.
static uint64_t shpc_read(PCIDevice *d, unsigned addr, int len)
{
    uint64_t val = 0;
    for (int i = 0; i < len && addr + i < SHPC_SIZEOF; i++) {
        val |= (uint64_t)d->shpc->config[addr + i] << (i * 8);
    }
    return val;
}

static uint64_t shpc_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    return shpc_read((PCIDevice *)opaque, (unsigned)addr, (int)size);
}

static void shpc_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    shpc_write((PCIDevice *)opaque, (unsigned)addr, val, (int)size);
}

static const MemoryRegionAccessOps shpc_mmio_ops = {
    .read = shpc_mmio_read,
    .write = shpc_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 4},
    .impl = {.min_size = 1, .max_size = 4},
};

// ---------------------------------------------------------------------------
// Capability window

static void shpc_cap_update_dword(PCIDevice *d)
{
    ShpcController *shpc = d->shpc;
    unsigned sel = d->config[shpc->cap + SHPC_CAP_DWORD_SELECT];
    uint32_t val = 0;
    if (sel * 4 + 4 <= SHPC_SIZEOF) {
        val = pci_get_long(shpc->config + sel * 4);
    }
    pci_set_long(d->config + shpc->cap + SHPC_CAP_DWORD_DATA, val);
}

// Expects the config write to be stored already, because it takes the select byte and the data
// from d->config and not from val. Does nothing without a controller or when the write misses the
// capability.
void shpc_cap_write_config(PCIDevice *d, uint32_t addr, uint32_t val, int len)
{
    ShpcController *shpc = d->shpc;
    if (!shpc || !ranges_overlap(addr, len, shpc->cap, SHPC_CAP_LENGTH)) {
        return;
    }
    if (ranges_overlap(addr, len, shpc->cap + SHPC_CAP_DWORD_DATA, 4)) {
        unsigned sel = d->config[shpc->cap + SHPC_CAP_DWORD_SELECT];
        uint32_t v = pci_get_long(d->config + shpc->cap + SHPC_CAP_DWORD_DATA);
        shpc_write(d, sel * 4, v, 4);
    }
    // Refreshes the window after a change of the select byte, and after a data write too, since
    // masks may have kept bits from changing and a command may have altered registers.
    shpc_cap_update_dword(d);
}

// Needs d->shpc to be set, as the capability's offset is stored there. Returns 0 or the negative
// result of the failed addition.
static int shpc_cap_add_config(PCIDevice *d, Error **errp)
{
    int cap = pci_add_capability(d, PCI_CAP_ID_SHPC, 0, SHPC_CAP_LENGTH, errp);
    if (cap < 0) {
        return cap;
    }
    d->shpc->cap = cap;
    d->config[cap + SHPC_CAP_DWORD_SELECT] = 0;
    d->config[cap + SHPC_CAP_CSP] = 0;
    pci_set_long(d->config + cap + SHPC_CAP_DWORD_DATA, 0);
    d->wmask[cap + SHPC_CAP_DWORD_SELECT] = 0xff;
    pci_set_long(d->wmask + cap + SHPC_CAP_DWORD_DATA, 0xffffffff);
    return 0;
}

// ---------------------------------------------------------------------------
// Reset, set-up and teardown

void shpc_reset(PCIDevice *d)
{
    ShpcController *shpc = d->shpc;
    if (!shpc) {
        return;
    }
    int nslots = shpc->nslots;
    memset(shpc->config, 0, SHPC_SIZEOF);
    pci_set_long(shpc->config + SHPC_SLOTS_33, nslots);
    pci_set_long(shpc->config + SHPC_SLOTS_66, 0);
    shpc->config[SHPC_NSLOTS_REG] = (uint8_t)nslots;
    shpc->config[SHPC_FIRST_DEV] = SHPC_IDX_TO_PCI(0);
    pci_set_word(shpc->config + SHPC_PHYS_SLOT,
                 SHPC_IDX_TO_LOGICAL(0) | SHPC_PHYS_NUM_UP | SHPC_PHYS_MRL | SHPC_PHYS_BUTTON);
    pci_set_long(shpc->config + SHPC_SERR_INT, SHPC_SERR_INT_INT_DIS | SHPC_SERR_INT_SERR_DIS |
                                                   SHPC_SERR_INT_CMD_INT_DIS |
                                                   SHPC_SERR_INT_ARB_SERR_DIS);
    shpc->config[SHPC_PROG_IFC] = SHPC_PROG_IFC_1_0;
    for (int i = 0; i < nslots; i++) {
        // All slot events start masked, so nothing interrupts until the guest unmasks it.
        shpc->config[SHPC_SLOT_REG(i) + SHPC_SLOT_EVENT_SERR_INT_DIS] =
            SHPC_SLOT_EVENT_IRQ_MASK | SHPC_SLOT_EVENT_MRL_SERR_DIS |
            SHPC_SLOT_EVENT_CONN_FAULT_SERR_DIS;
        // Function 0 decides whether the slot is occupied. An occupied slot comes up enabled and
        // lit with its latch closed, as if the guest had already turned it on; an empty one comes
        // up off, with its latch open.
        if (shpc->sec_bus->devices[PCI_DEVFN(SHPC_IDX_TO_PCI(i), 0)]) {
            shpc_set_status(shpc, i, SHPC_STATE_ENABLED, SHPC_SLOT_STATE_MASK);
            shpc_set_status(shpc, i, 0, SHPC_SLOT_STATUS_MRL_OPEN);
            shpc_set_status(shpc, i, SHPC_SLOT_STATUS_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
            shpc_set_status(shpc, i, SHPC_LED_ON, SHPC_SLOT_PWR_LED_MASK);
        } else {
            shpc_set_status(shpc, i, SHPC_STATE_DISABLED, SHPC_SLOT_STATE_MASK);
            shpc_set_status(shpc, i, 1, SHPC_SLOT_STATUS_MRL_OPEN);
            shpc_set_status(shpc, i, SHPC_SLOT_STATUS_PRSNT_EMPTY, SHPC_SLOT_STATUS_PRSNT_MASK);
            shpc_set_status(shpc, i, SHPC_LED_OFF, SHPC_SLOT_PWR_LED_MASK);
        }
        shpc_set_status(shpc, i, SHPC_LED_OFF, SHPC_SLOT_ATTN_LED_MASK);
        shpc_set_status(shpc, i, 0, SHPC_SLOT_STATUS_66);
    }
    shpc_set_sec_bus_speed(shpc, SHPC_SEC_BUS_33);
    // Cleared before the update below. All sources are masked at this point, so the level is false
    // too, and the update sees no change and sends no message.
    shpc->msi_requested = false;
    shpc_interrupt_update(d);
    shpc_cap_update_dword(d);
}

int shpc_bar_size(PCIDevice *d)
{
    return SHPC_BAR_SIZE;
}

// On failure the structure is freed and d->shpc is null again, so the caller has nothing to undo
// here. On success the bar must be large enough to hold the registers at the given offset.
int shpc_init(PCIDevice *d, PCIBus *sec_bus, MemoryRegion *bar, unsigned offset, Error **errp)
{
    ShpcController *shpc = g_new0(ShpcController, 1);
    // Published before the capability is added, because shpc_cap_add_config writes through this
    // pointer.
    d->shpc = shpc;
    int ret = shpc_cap_add_config(d, errp);
    if (ret) {
        g_free(d->shpc);
        d->shpc = nullptr;
        return ret;
    }
    shpc->sec_bus = sec_bus;
    shpc->nslots = SHPC_NSLOTS;
    shpc->config = g_new0(uint8_t, SHPC_SIZEOF);
    shpc->cmask = g_new0(uint8_t, SHPC_SIZEOF);
    shpc->wmask = g_new0(uint8_t, SHPC_SIZEOF);
    shpc->w1cmask = g_new0(uint8_t, SHPC_SIZEOF);

    // Comes after the bus, slot count and register array are set, all of which the reset reads.
    shpc_reset(d);
    // Written after the reset, which zeroes the whole register array.
    pci_set_long(shpc->config + SHPC_BASE_OFFSET, offset);

    // Bits absent from both masks are read-only to the guest, which covers the slot status words:
    // they change only through commands and plug events.
    shpc->wmask[SHPC_CMD_CODE] = 0xff;
    shpc->wmask[SHPC_CMD_TRGT] = SHPC_CMD_TRGT_MAX;
    pci_set_long(shpc->wmask + SHPC_SERR_INT, SHPC_SERR_INT_INT_DIS | SHPC_SERR_INT_SERR_DIS |
                                                  SHPC_SERR_INT_CMD_INT_DIS |
                                                  SHPC_SERR_INT_ARB_SERR_DIS);
    pci_set_long(shpc->w1cmask + SHPC_SERR_INT,
                 SHPC_SERR_INT_CMD_DETECTED | SHPC_SERR_INT_ARB_DETECTED);
    for (int i = 0; i < shpc->nslots; i++) {
        shpc->wmask[SHPC_SLOT_REG(i) + SHPC_SLOT_EVENT_SERR_INT_DIS] =
            SHPC_SLOT_EVENT_IRQ_MASK | SHPC_SLOT_EVENT_MRL_SERR_DIS |
            SHPC_SLOT_EVENT_CONN_FAULT_SERR_DIS;
        shpc->w1cmask[SHPC_SLOT_REG(i) + SHPC_SLOT_EVENT_LATCH] = SHPC_SLOT_EVENT_IRQ_MASK;
    }

    memory_region_init_io(&shpc->mmio, OBJECT(d), &shpc_mmio_ops, d, "shpc-mmio", SHPC_SIZEOF);
    shpc_cap_update_dword(d);
    memory_region_add_subregion(bar, offset, &shpc->mmio);
    // Makes this device the handler for plugging on the secondary bus, once the registers it will
    // update exist.
    ybus_set_hotplug_handler(&sec_bus->yavo_bus, OBJECT(d));
    d->cap_present |= YAVO_PCI_SHPC;
    return 0;
}

// Unmaps the registers but keeps the arrays and the structure, which shpc_free releases later.
void shpc_cleanup(PCIDevice *d, MemoryRegion *bar)
{
    ShpcController *shpc = d->shpc;
    d->cap_present &= ~YAVO_PCI_SHPC;
    if (shpc) {
        memory_region_del_subregion(bar, &shpc->mmio);
        object_unparent(OBJECT(&shpc->mmio));
    }
}

// Can be called twice or without a controller, since the pointer is checked first and cleared at
// the end.
void shpc_free(PCIDevice *d)
{
    ShpcController *shpc = d->shpc;
    if (!shpc) {
        return;
    }
    g_free(shpc->config);
    g_free(shpc->cmask);
    g_free(shpc->wmask);
    g_free(shpc->w1cmask);
    g_free(shpc);
    d->shpc = nullptr;
}

// ---------------------------------------------------------------------------
// Hot-plug

static bool shpc_device_get_slot(PCIDevice *affected, int *slot, ShpcController *shpc,
                                 Error **errp)
{
    // Device number 0 has no slot and is refused; with 31 slots, 1 to 31 are accepted. The output
    // index is written even on refusal, so callers must test the result before using it.
    int pci_slot = PCI_SLOT(affected->devfn);
    *slot = SHPC_PCI_TO_IDX(pci_slot);
    if (pci_slot < SHPC_IDX_TO_PCI(0) || *slot >= shpc->nslots) {
        error_setg(errp,
                   "Unsupported PCI slot %d for standard hotplug controller. Valid slots are "
                   "between %d and %d.",
                   pci_slot, SHPC_IDX_TO_PCI(0), SHPC_IDX_TO_PCI(shpc->nslots) - 1);
        return false;
    }
    return true;
}

// Reports a newly attached device to the guest through the slot's status and events. The guest
// then powers the slot with a command; this handler does not touch the slot state itself.
void shpc_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PCIDevice *pci_hotplug_dev = PCI_DEVICE(hotplug_dev);
    ShpcController *shpc = pci_hotplug_dev->shpc;
    int slot;
    if (!shpc_device_get_slot(PCI_DEVICE(dev), &slot, shpc, errp)) {
        return;
    }
    if (!dev->hotplugged) {
        // Present from the start: the slot shows it without an event.
        shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_MRL_OPEN);
        shpc_set_status(shpc, slot, SHPC_SLOT_STATUS_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
    } else if (shpc_get_status(shpc, slot, SHPC_SLOT_STATUS_MRL_OPEN)) {
        // A new card: latch closed, present, and the button pressed.
        shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_MRL_OPEN);
        shpc_set_status(shpc, slot, SHPC_SLOT_STATUS_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
        shpc_latch(shpc, slot,
                   SHPC_SLOT_EVENT_BUTTON | SHPC_SLOT_EVENT_MRL | SHPC_SLOT_EVENT_PRESENCE);
    } else {
        // The slot still holds a card on its way out: pressing the button
        // again cancels the removal for the guest.
        shpc_latch(shpc, slot, SHPC_SLOT_EVENT_BUTTON);
    }
    shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_66);
    shpc_interrupt_update(pci_hotplug_dev);
}

// The final step, which takes the device out of service. Slot status and events are handled by
// shpc_free_devices_in_slot, not here.
void shpc_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    ydev_unrealize(dev);
}

// Asks for removal. If the slot is already off, the devices go at once; otherwise only a button
// press is latched, and they go later when the guest's command turns the slot off.
void shpc_device_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PCIDevice *pci_hotplug_dev = PCI_DEVICE(hotplug_dev);
    ShpcController *shpc = pci_hotplug_dev->shpc;
    int slot;
    if (!shpc_device_get_slot(PCI_DEVICE(dev), &slot, shpc, errp)) {
        return;
    }
    uint8_t state = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK);
    uint8_t led = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_PWR_LED_MASK);
    // A blinking indicator means the guest is in the middle of an operation, so the request fails
    // without latching another press.
    if (led == SHPC_LED_BLINK) {
        error_setg(errp, "Hot-unplug failed: guest is busy (power indicator blinking)");
        return;
    }
    if (shpc_slot_is_off(state, led)) {
        shpc_free_devices_in_slot(shpc, slot);
    } else {
        shpc_latch(shpc, slot, SHPC_SLOT_EVENT_BUTTON);
    }
    shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_66);
    shpc_interrupt_update(pci_hotplug_dev);
}

// ---------------------------------------------------------------------------
// Saved state

bool pci_device_shpc_present(void *opaque, int version_id)
{
    PCIDevice *d = (PCIDevice *)opaque;
    // The pointer alone is not enough: after shpc_cleanup the structure may still exist while the
    // capability flag is gone.
    return d->shpc && (d->cap_present & YAVO_PCI_SHPC);
}

// The saved-state code receives the address of the shpc field, not the pointer in it, so
// subtracting the field's offset gives the enclosing device.
#define PCI_DEVICE_OF_SHPC(pv) ((PCIDevice *)((char *)(pv) - offsetof(PCIDevice, shpc)))

static bool shpc_load(YAVOFile *f, void *pv, size_t size, const SavedStateField *field,
                      Error **errp)
{
    PCIDevice *d = PCI_DEVICE_OF_SHPC(pv);
    uint8_t buf[SHPC_SIZEOF];
    // Read into a local buffer first, so a short stream fails with the live registers untouched.
    if (yavo_get_buffer(f, buf, SHPC_SIZEOF) != SHPC_SIZEOF) {
        error_setg_errno(errp, EINVAL, "shpc: short register file");
        return false;
    }
    memcpy(d->shpc->config, buf, SHPC_SIZEOF);
    // Forgets the earlier level, so an interrupt pending in the loaded registers counts as a
    // change and is signalled again instead of being lost.
    d->shpc->msi_requested = false;
    shpc_interrupt_update(d);
    return true;
}

static bool shpc_save(YAVOFile *f, void *pv, size_t size, const SavedStateField *field,
                      JsonWriter *vmdesc, Error **errp)
{
    PCIDevice *d = PCI_DEVICE_OF_SHPC(pv);
    yavo_put_buffer(f, d->shpc->config, SHPC_SIZEOF);
    return true;
}

const SavedStateFieldType shpc_vmstate_info = {
    .name = "shpc",
    .load = shpc_load,
    .save = shpc_save,
};

// ---------------------------------------------------------------------------
// Slot identification

#define SLOTID_CAP_LENGTH 4
#define PCI_SID_ESR 2
#define PCI_SID_ESR_NSLOTS 0x1f
#define PCI_SID_ESR_FIC 0x20
#define PCI_SID_CHASSIS_NR 3

// Rejects chassis 0 and slot counts outside 0 to 31 before adding anything to config space.
// Returns 0 or a negative error.
int slotid_cap_init(PCIDevice *d, int nslots, uint8_t chassis, unsigned offset, Error **errp)
{
    if (!chassis) {
        error_setg(errp, "Bridge chassis not specified. Each bridge is required to be assigned a "
                         "unique chassis id > 0.");
        return -EINVAL;
    }
    if (nslots < 0 || nslots > SHPC_NSLOTS) {
        error_setg(errp, "invalid number of slots %d", nslots);
        return -EINVAL;
    }
    int cap = pci_add_capability(d, PCI_CAP_ID_SLOTID, (uint8_t)offset, SLOTID_CAP_LENGTH, errp);
    if (cap < 0) {
        return cap;
    }
    // The limit of 31 keeps the count in the low five bits, clear of the flag at 0x20: 31 slots
    // give 0x3f.
    d->config[cap + PCI_SID_ESR] = (uint8_t)(nslots | PCI_SID_ESR_FIC);
    d->cmask[cap + PCI_SID_ESR] = 0xff;
    d->config[cap + PCI_SID_CHASSIS_NR] = chassis;
    // The chassis number is set here but stays writable by the guest.
    d->wmask[cap + PCI_SID_CHASSIS_NR] = 0xff;
    d->cap_present |= YAVO_PCI_SLOTID;
    return 0;
}

// Drops only the presence flag; the capability bytes remain in config space.
void slotid_cap_cleanup(PCIDevice *d)
{
    d->cap_present &= ~YAVO_PCI_SLOTID;
}
