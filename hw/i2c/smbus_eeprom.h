// "smbus-eeprom": a 256-byte serial-presence-detect EEPROM behind an SMBus
// address, and the SPD contents generator for SDR, DDR and DDR2 modules.
#pragma once

#include <stdint.h>

#include "hw/i2c/i2c.h"

#define TYPE_SMBUS_EEPROM "smbus-eeprom"
#define SMBUS_EEPROM_SIZE 256

enum SdramType { SDR = 0x4, DDR = 0x7, DDR2 = 0x8 };

// Creates one EEPROM at ADDRESS with a copy of the 256 bytes of EEPROM_BUF.
void smbus_eeprom_init_one(I2cBus *bus, uint8_t address, uint8_t *eeprom_buf);
// Creates NB_EEPROM (at most 8) EEPROMs at 0x50 upwards; EEPROM i starts
// with bytes i * 256 .. of the first EEPROM_SPD_SIZE bytes of EEPROM_SPD,
// zeros elsewhere.
void smbus_eeprom_init(I2cBus *bus, int nb_eeprom, const uint8_t *eeprom_spd, int eeprom_spd_size);
// Newly allocated (g_free) SPD contents for a module of RAM_SIZE bytes.
uint8_t *spd_data_generate(enum SdramType type, uint64_t ram_size);
