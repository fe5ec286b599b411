// A 93Cxx Microwire serial EEPROM of 16-bit words, owned by a device that
// drives its chip-select, clock and data-in lines and reads data-out back.
// Its saved state "eeprom" is registered under the owner.
#pragma once

#include <stdint.h>

typedef struct DeviceState DeviceState;
typedef struct Eeprom93xx Eeprom93xx;

// words: 16, 64, 128 or 256.
Eeprom93xx *eeprom93xx_new(DeviceState *owner, uint16_t words);
void eeprom93xx_free(DeviceState *owner, Eeprom93xx *eeprom);
uint16_t *eeprom93xx_data(Eeprom93xx *eeprom);
uint16_t eeprom93xx_read(Eeprom93xx *eeprom);
void eeprom93xx_write(Eeprom93xx *eeprom, int eecs, int eesk, int eedi);
