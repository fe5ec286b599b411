// UUID generation, parsing and formatting.
#include "util/uuid.h"

#include <stdio.h>
#include <string.h>

#include <glib.h>

void yavo_uuid_generate(YavoUUID *uuid)
{
    for (int i = 0; i < 4; i++) {
        uint32_t v = g_random_int();
        memcpy(uuid->data + i * 4, &v, 4);
    }
    // Version 4, RFC 4122 variant.
    uuid->data[6] = (uuid->data[6] & 0x0F) | 0x40;
    uuid->data[8] = (uuid->data[8] & 0x3F) | 0x80;
}

bool yavo_uuid_is_null(const YavoUUID *uu)
{
    static const YavoUUID null_uuid = {};
    return memcmp(uu, &null_uuid, sizeof(YavoUUID)) == 0;
}

bool yavo_uuid_is_equal(const YavoUUID *lhv, const YavoUUID *rhv)
{
    return memcmp(lhv, rhv, sizeof(YavoUUID)) == 0;
}

void yavo_uuid_unparse(const YavoUUID *uuid, char *out)
{
    const unsigned char *uu = uuid->data;
    snprintf(out, UUID_STR_LEN, UUID_FMT, uu[0], uu[1], uu[2], uu[3], uu[4], uu[5], uu[6],
             uu[7], uu[8], uu[9], uu[10], uu[11], uu[12], uu[13], uu[14], uu[15]);
}

char *yavo_uuid_unparse_strdup(const YavoUUID *uuid)
{
    char *buf = (char *)g_malloc(UUID_STR_LEN);
    yavo_uuid_unparse(uuid, buf);
    return buf;
}

static bool yavo_uuid_is_valid(const char *str)
{
    if (strlen(str) != 36) {
        return false;
    }
    for (int i = 0; i < 36; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (str[i] != '-') {
                return false;
            }
        } else if (!g_ascii_isxdigit(str[i])) {
            return false;
        }
    }
    return true;
}

int yavo_uuid_parse(const char *str, YavoUUID *uuid)
{
    if (!yavo_uuid_is_valid(str)) {
        return -1;
    }
    unsigned char *uu = uuid->data;
    int pos = 0;
    for (int i = 0; i < 16; i++) {
        if (str[pos] == '-') {
            pos++;
        }
        uu[i] = (unsigned char)((g_ascii_xdigit_value(str[pos]) << 4) |
                                g_ascii_xdigit_value(str[pos + 1]));
        pos += 2;
    }
    return 0;
}

YavoUUID yavo_uuid_bswap(YavoUUID uuid)
{
    uuid.fields.time_low = GUINT32_SWAP_LE_BE(uuid.fields.time_low);
    uuid.fields.time_mid = GUINT16_SWAP_LE_BE(uuid.fields.time_mid);
    uuid.fields.time_high_and_version = GUINT16_SWAP_LE_BE(uuid.fields.time_high_and_version);
    return uuid;
}

uint32_t yavo_uuid_hash(const void *uuid)
{
    const unsigned char *p = ((const YavoUUID *)uuid)->data;
    uint32_t h = 5381;
    for (int i = 0; i < 16; i++) {
        h = h * 33 + p[i];
    }
    return h;
}
