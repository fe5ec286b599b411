// SD cards, the SD bus that joins a card to its host controller, and the
// SD host controller (SDHCI) with its PCI function.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "hw/core/ydev.h"
#include "hw/pci/pci.h"
#include "util/timer.h"

typedef struct BlockBackend BlockBackend;

#define TYPE_SD_BUS "sd-bus"
#define TYPE_SDHCI_BUS "sdhci-bus"
#define TYPE_SDMMC_COMMON "sdmmc-common"
#define TYPE_SD_CARD "sd-card"
#define TYPE_SD_CARD_SPI "sd-card-spi"
#define TYPE_EMMC "emmc"
#define TYPE_SDHCI_PCI "sdhci-pci"
#define TYPE_SYSBUS_SDHCI "generic-sdhci"
#define TYPE_S3C_SDHCI "s3c-sdhci"
#define TYPE_IMX_USDHC "imx-usdhc"
#define TYPE_FSL_ESDHC_LE "fsl-esdhc-le"
#define TYPE_FSL_ESDHC_BE "fsl-esdhc-be"

struct SDCommand {
    uint8_t cmd;
    uint32_t arg;
    uint8_t crc;
};

// The card operations the bus forwards.
struct SDCardOps {
    size_t (*do_command)(DeviceState *card, SDCommand *req, uint8_t *resp, size_t respsz);
    size_t (*write_data)(DeviceState *card, const uint8_t *buf, size_t len);
    size_t (*read_data)(DeviceState *card, uint8_t *buf, size_t len);
    bool (*receive_ready)(DeviceState *card);
    bool (*data_ready)(DeviceState *card);
    void (*set_voltage)(DeviceState *card, uint16_t millivolts);
    uint8_t (*get_dat_lines)(DeviceState *card);
    bool (*get_cmd_line)(DeviceState *card);
    bool (*get_inserted)(DeviceState *card);
    bool (*get_readonly)(DeviceState *card);
    // A data block written is still on its way to the medium.
    bool (*write_busy)(DeviceState *card);
};

// The hooks of a controller's bus subtype.
struct SDBusHooks {
    void (*set_inserted)(DeviceState *host, bool level);
    void (*set_readonly)(DeviceState *host, bool level);
    // The card's data block write in flight has ended.
    void (*write_done)(DeviceState *host);
};

// An SD bus: the bus base, the hooks of the controller that owns it.
struct SDBus {
    BusState *bus;
    const SDBusHooks *hooks;
};

BusState *sdbus_create(DeviceState *host, const char *name, const SDBusHooks *hooks);
DeviceState *sdbus_card(BusState *bus);
size_t sdbus_do_command(BusState *bus, SDCommand *req, uint8_t *resp, size_t respsz);
void sdbus_write_data(BusState *bus, const uint8_t *buf, size_t len);
void sdbus_read_data(BusState *bus, uint8_t *buf, size_t len);
bool sdbus_receive_ready(BusState *bus);
bool sdbus_data_ready(BusState *bus);
bool sdbus_get_inserted(BusState *bus);
bool sdbus_get_readonly(BusState *bus);
uint8_t sdbus_get_dat_lines(BusState *bus);
bool sdbus_get_cmd_line(BusState *bus);
void sdbus_set_voltage(BusState *bus, uint16_t millivolts);
void sdbus_set_inserted(BusState *bus, bool level);
void sdbus_set_readonly(BusState *bus, bool level);
bool sdbus_write_busy(BusState *bus);
void sdbus_write_done(BusState *bus);

// The card ops of a card device (null for other devices).
const SDCardOps *sd_card_ops(DeviceState *dev);

// The card's status bits.
enum {
    SD_STATUS_ERROR = 1u << 19,
    SD_STATUS_ILLEGAL_COMMAND = 1u << 22,
    SD_STATUS_ADDRESS_ERROR = 1u << 30,
    SD_STATUS_OUT_OF_RANGE = 1u << 31,
    SD_STATUS_APP_CMD = 1u << 5,
    SD_STATUS_READY_FOR_DATA = 1u << 8,
};

// Reads the card status of the card on BUS (for tests of the data path).
uint32_t sd_card_status(DeviceState *card);
