// The process-wide "etc/hardware-info" blob, republished whole at every
// registration.
#include "hw/uefi/hardware-info.h"

#include <glib.h>

#include "hw/nvram/fw_cfg.h"

namespace {

GByteArray *hardware_info;

void put_le64(uint64_t v)
{
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(v >> (8 * i));
    g_byte_array_append(hardware_info, b, 8);
}

}  // namespace

void hardware_info_register(uint64_t type, const void *data, size_t size)
{
    if (!hardware_info) {
        hardware_info = g_byte_array_new();
    }
    put_le64(type);
    put_le64(size);
    g_byte_array_append(hardware_info, (const uint8_t *)data, (guint)size);
    FWCfgDevice *fw_cfg = fw_cfg_find();
    if (!fw_cfg) {
        return;
    }
    // fw_cfg keeps the pointer it is given: hand it a copy of its own.
    void *copy = g_memdup2(hardware_info->data, hardware_info->len);
    g_free(fw_cfg_modify_file(fw_cfg, "etc/hardware-info", copy, hardware_info->len));
}
