// 93Cxx serial EEPROM: start bit, two opcode bits, 6 or 8 address bits
// (the top two carry the extended commands of opcode 0), then 16 data
// bits; writes need the write-enable latch and only clear bits, erases
// set the word to 0xFFFF.
#include "hw/nvram/eeprom93xx.h"

#include <assert.h>
#include <glib.h>

#include "hw/core/ydev.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"

// Models the chip as a state machine driven by line changes. The owner passes the levels of the
// three input lines to eeprom93xx_write, which compares select and clock with their stored levels
// and acts on edges. A select rise starts a frame, rising clocks while selected feed in bits
// counted by tick, and the select fall carries out a pending erase or write. Data-out waits in
// eedo for eeprom93xx_read. The words and the write-enable latch outlive a frame, and the saved
// state can hold a frame half way through.
struct Eeprom93xx {
    uint8_t tick, address, command, writable;
    uint8_t eecs, eesk, eedo;
    uint8_t addrbits;
    uint16_t size;
    uint16_t data;
    uint16_t contents[256];
};

namespace {

bool is_old(void *, int version_id) { return version_id == 20061112; }
bool is_new(void *, int version_id) { return version_id >= 20061113; }

int eeprom_post_load(void *opaque, int)
{
    Eeprom93xx *e = (Eeprom93xx *)opaque;
    e->address %= e->size;
    return 0;
}

#define EF(name, type) vmstate_field(#name, offsetof(Eeprom93xx, name), sizeof(((Eeprom93xx *)0)->name), &vmstate_info_##type)

constexpr SavedStateField when(SavedStateField f, bool (*exists)(void *, int))
{
    f.field_exists = exists;
    return f;
}

constexpr SavedStateField contents_field()
{
    // The element count comes from size, so a 64-word part puts 64 words in the stream and not the
    // whole array.
    SavedStateField f = vmstate_field("contents", offsetof(Eeprom93xx, contents), 2, &vmstate_info_uint16,
                                      VMS_VARRAY_UINT16);
    f.count_offset = offsetof(Eeprom93xx, size);
    return f;
}

// Version 20061112 holds the size as one byte plus an unused byte, the later one as 16 bits; both
// take two bytes, so data starts at the same stream position.
const SavedStateField eeprom_fields[] = {
    EF(tick, uint8), EF(address, uint8), EF(command, uint8), EF(writable, uint8),
    EF(eecs, uint8), EF(eesk, uint8), EF(eedo, uint8), EF(addrbits, uint8),
    when(vmstate_field("size", offsetof(Eeprom93xx, size), 1, &vmstate_info_uint8_equal), is_old),
    when(vmstate_field("unused", 0, 1, &vmstate_info_unused_buffer, VMS_BYTES), is_old),
    when(vmstate_field("size", offsetof(Eeprom93xx, size), 2, &vmstate_info_uint16_equal), is_new),
    EF(data, uint16),
    contents_field(),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_eeprom = {
    .name = "eeprom",
    .version_id = 20061113,
    .minimum_version_id = 20061112,
    .post_load = eeprom_post_load,
    .fields = eeprom_fields,
};

}  // namespace

Eeprom93xx *eeprom93xx_new(DeviceState *owner, uint16_t words)
{
    uint8_t addrbits;
    // The smaller part of each pair gets more address bits than its words need; the surplus is
    // removed by taking the address modulo the size.
    switch (words) {
    case 16:
    case 64: addrbits = 6; break;
    case 128:
    case 256: addrbits = 8; break;
    default: assert(!"Unsupported EEPROM size, fallback to 64 words!"); return nullptr;
    }
    Eeprom93xx *e = g_new0(Eeprom93xx, 1);
    e->size = words;
    e->addrbits = addrbits;
    e->eedo = 1;
    vmstate_register(OBJECT(owner), -1, &vmstate_eeprom, e);
    return e;
}

void eeprom93xx_free(DeviceState *owner, Eeprom93xx *e)
{
    vmstate_unregister(OBJECT(owner), &vmstate_eeprom, e);
    g_free(e);
}

// Hands out the live array, so the owner can fill it without the latch; the pointer dies with
// eeprom93xx_free.
uint16_t *eeprom93xx_data(Eeprom93xx *e) { return e->contents; }
uint16_t eeprom93xx_read(Eeprom93xx *e) { return e->eedo; }

void eeprom93xx_write(Eeprom93xx *e, int eecs, int eesk, int eedi)
{
    uint8_t tick = e->tick, address = e->address, command = e->command;
    eecs = eecs != 0;
    eesk = eesk != 0;
    eedi = eedi != 0;
    if (!e->eecs && eecs) {
        tick = address = command = 0;
    } else if (e->eecs && !eecs) {
        if (e->writable) {
            // The top two address bits: with 6 address bits, 100000 gives 2 (erase all) and 010000
            // gives 1 (write all).
            uint8_t ext = address >> (e->addrbits - 2);
            if (command == 0 && ext == 2) {
                for (int i = 0; i < e->size; i++) e->contents[i] = 0xffff;
            } else if (command == 3) {
                e->contents[address % e->size] = 0xffff;
            } else if (tick >= e->addrbits + 20) {
                // tick gets here after start, opcode, address and all 16 data bits, 26 for a 6-bit
                // part; a shorter write frame changes no word.
                if (command == 1) {
                    e->contents[address % e->size] &= e->data;
                } else if (command == 0 && ext == 1) {
                    for (int i = 0; i < e->size; i++) e->contents[i] &= e->data;
                }
            }
        }
        e->eedo = 1;
    } else if (eecs && !e->eesk && eesk) {
        if (tick == 0) {
            // Tick 1 waits for the start bit: leading zeros stay there, and the first one moves on
            // to tick 2, where the opcode begins.
            tick = eedi ? 2 : 1;
        } else if (tick == 1) {
            if (eedi) tick++;
        } else if (tick < 4) {
            command = (uint8_t)(command << 1 | eedi);
            tick++;
        } else if (tick < 4 + e->addrbits) {
            address = (uint8_t)(address << 1 | eedi);
            tick++;
            if (tick == 4 + e->addrbits) {
                uint8_t ext = address >> (e->addrbits - 2);
                // The extended-command bits stay in the address for the
                // chip-select fall; word accesses reduce it.
                if (command != 0) address = (uint8_t)(address % e->size);
                if (command == 2) {
                    // This zero goes out with the last address bit, ahead of the data; bit 15
                    // follows on the next clock.
                    e->eedo = 0;
                    e->data = e->contents[address];
                } else if (command == 1 || command == 3) {
                    e->data = e->contents[address];
                } else if (ext == 0) {
                    e->writable = 0;
                } else if (ext == 3) {
                    e->writable = 1;
                }
            }
        } else if (tick < 20 + e->addrbits) {
            if (command == 2) e->eedo = (e->data & 0x8000) != 0;
            // One register serves both directions: a read has just put out the top bit, while
            // data-in enters at the bottom, so 16 clocks replace the loaded word.
            e->data = (uint16_t)(e->data << 1 | eedi);
            tick++;
        }
    }
    e->tick = tick;
    e->address = address;
    e->command = command;
    e->eecs = (uint8_t)eecs;
    e->eesk = (uint8_t)eesk;
}
