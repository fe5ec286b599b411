// 16-byte UUIDs in RFC 4122 byte order.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct YavoUUID {
    union {
        unsigned char data[16];
        struct {
            uint32_t time_low;
            uint16_t time_mid;
            uint16_t time_high_and_version;
            uint8_t clock_seq_and_reserved;
            uint8_t clock_seq_low;
            uint8_t node[6];
        } fields;
    };
} YavoUUID;

#define UUID_STR_LEN (36 + 1)
#define UUID_FMT                                                               \
    "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"         \
    "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx"

void yavo_uuid_generate(YavoUUID *out);
bool yavo_uuid_is_null(const YavoUUID *uu);
bool yavo_uuid_is_equal(const YavoUUID *lhv, const YavoUUID *rhv);
void yavo_uuid_unparse(const YavoUUID *uuid, char *out);
char *yavo_uuid_unparse_strdup(const YavoUUID *uuid);
int yavo_uuid_parse(const char *str, YavoUUID *uuid);
YavoUUID yavo_uuid_bswap(YavoUUID uuid);
uint32_t yavo_uuid_hash(const void *uuid);
