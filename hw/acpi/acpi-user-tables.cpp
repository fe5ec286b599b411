// User ACPI tables from `-acpitable`.
#include "hw/acpi/acpi-user-tables.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "hw/acpi/acpi-table.h"
#include "util/error.h"
#include "util/option.h"
#include "yapi/opts-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-acpi.h"

enum { ACPI_TABLE_MAX_LEN = 0xFFFF };

// The blob: 16-bit count, then [16-bit length][table] per table.
static GByteArray *acpi_tables;

// Offsets in the 36-byte header.
enum {
    HDR_SIG = 0,
    HDR_LENGTH = 4,
    HDR_REVISION = 8,
    HDR_CHECKSUM = 9,
    HDR_OEM_ID = 10,
    HDR_OEM_TABLE_ID = 16,
    HDR_OEM_REVISION = 24,
    HDR_ASL_COMPILER_ID = 28,
    HDR_ASL_COMPILER_REVISION = 32,
};

static const uint8_t kDefaultHeader[ACPI_TABLE_HEADER_SIZE] = {
    'Y', 'A', 'V', 'O', 0, 0, 0, 0, 1, 0, 'Y', 'A', 'V', 'O', 'Y', 'A', 'Y', 'A',
    'V', 'O', 'Y', 'A', 'V', 'O', 1, 0, 0, 0, 'Y', 'A', 'V', 'O', 1, 0, 0, 0,
};

static void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

static uint32_t get_le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// N bytes of TEXT, cut or padded with zeros, without a terminator.
static void put_text(uint8_t *p, const char *text, size_t n)
{
    size_t len = strlen(text);
    memset(p, 0, n);
    memcpy(p, text, len < n ? len : n);
}

// Reads the files named in PATHS (":"-separated) one after the other.
static bool read_files(const char *paths, GByteArray *out, Error **errp)
{
    gchar **names = g_strsplit(paths, ":", 0);
    bool ok = true;
    if (!names[0]) {
        error_setg(errp, "'-acpitable' requires at least one pathname");
        ok = false;
    }
    for (gchar **name = names; ok && *name; name++) {
        int fd = open(*name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error_setg_file_open(errp, errno, *name);
            ok = false;
            break;
        }
        uint8_t buf[8192];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n > 0) {
                // A file longer than any table stops being read early; the
                // size check below refuses it.
                if (out->len + (size_t)n > ACPI_TABLE_MAX_LEN + ACPI_TABLE_HEADER_SIZE) {
                    g_byte_array_append(out, buf, (guint)n);
                    break;
                }
                g_byte_array_append(out, buf, (guint)n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                error_setg_errno(errp, errno, "can't read file %s", *name);
                ok = false;
                break;
            }
        }
        close(fd);
    }
    g_strfreev(names);
    return ok;
}

bool acpi_table_add_options(const AcpiTableOptions *hdrs, Error **errp)
{
    bool has_header;
    const char *paths;
    if (hdrs->file && !hdrs->data) {
        has_header = true;
        paths = hdrs->file;
    } else if (hdrs->data && !hdrs->file) {
        has_header = false;
        paths = hdrs->data;
    } else {
        error_setg(errp, "'-acpitable' requires one of 'data' or 'file'");
        return false;
    }
    GByteArray *data = g_byte_array_new();
    if (!read_files(paths, data, errp)) {
        g_byte_array_free(data, true);
        return false;
    }
    size_t body_len;
    if (has_header) {
        if (data->len < ACPI_TABLE_HEADER_SIZE) {
            error_setg(errp, "ACPI table claiming to have header is too short, available: %zu, expected: %zu",
                       (size_t)data->len, (size_t)ACPI_TABLE_HEADER_SIZE);
            g_byte_array_free(data, true);
            return false;
        }
        body_len = data->len - ACPI_TABLE_HEADER_SIZE;
    } else {
        body_len = data->len;
    }
    size_t acpi_payload_size = ACPI_TABLE_HEADER_SIZE + body_len;
    if (acpi_payload_size > ACPI_TABLE_MAX_LEN) {
        error_setg(errp, "ACPI table too big, requested: %zu, max: %u", acpi_payload_size, ACPI_TABLE_MAX_LEN);
        g_byte_array_free(data, true);
        return false;
    }

    if (!acpi_tables) {
        acpi_tables = g_byte_array_new();
        static const uint8_t zero_count[2] = {0, 0};
        g_byte_array_append(acpi_tables, zero_count, 2);
    }
    uint8_t prefix[2] = {(uint8_t)acpi_payload_size, (uint8_t)(acpi_payload_size >> 8)};
    g_byte_array_append(acpi_tables, prefix, 2);
    size_t at = acpi_tables->len;
    if (has_header) {
        g_byte_array_append(acpi_tables, data->data, data->len);
    } else {
        g_byte_array_append(acpi_tables, kDefaultHeader, ACPI_TABLE_HEADER_SIZE);
        g_byte_array_append(acpi_tables, data->data, data->len);
    }
    g_byte_array_free(data, true);
    uint16_t count = (uint16_t)(acpi_tables->data[0] | acpi_tables->data[1] << 8);
    count++;
    acpi_tables->data[0] = (uint8_t)count;
    acpi_tables->data[1] = (uint8_t)(count >> 8);

    uint8_t *h = acpi_tables->data + at;
    if (hdrs->sig) {
        put_text(h + HDR_SIG, hdrs->sig, 4);
    }
    if (has_header && get_le32(h + HDR_LENGTH) != acpi_payload_size) {
        warn_report("ACPI table has wrong length, header says %u, actual size %zu bytes",
                    get_le32(h + HDR_LENGTH), acpi_payload_size);
    }
    put_le32(h + HDR_LENGTH, (uint32_t)acpi_payload_size);
    if (hdrs->has_rev) {
        h[HDR_REVISION] = hdrs->rev;
    }
    h[HDR_CHECKSUM] = 0;
    if (hdrs->oem_id) {
        put_text(h + HDR_OEM_ID, hdrs->oem_id, 6);
    }
    if (hdrs->oem_table_id) {
        put_text(h + HDR_OEM_TABLE_ID, hdrs->oem_table_id, 8);
    }
    if (hdrs->has_oem_rev) {
        put_le32(h + HDR_OEM_REVISION, hdrs->oem_rev);
    }
    if (hdrs->asl_compiler_id) {
        put_text(h + HDR_ASL_COMPILER_ID, hdrs->asl_compiler_id, 4);
    }
    if (hdrs->has_asl_compiler_rev) {
        put_le32(h + HDR_ASL_COMPILER_REVISION, hdrs->asl_compiler_rev);
    }
    if (!has_header && !hdrs->sig && !hdrs->has_rev && !hdrs->oem_id && !hdrs->oem_table_id &&
        !hdrs->has_oem_rev && !hdrs->asl_compiler_id && !hdrs->has_asl_compiler_rev) {
        warn_report("ACPI table: no headers are specified");
    }
    h[HDR_CHECKSUM] = acpi_checksum(h, acpi_payload_size);
    return true;
}

bool acpi_table_add(const YavoOpts *opts, Error **errp)
{
    AcpiTableOptions *hdrs = nullptr;
    Visitor *v = opts_visitor_new(opts);
    bool ok = visit_type_AcpiTableOptions(v, nullptr, &hdrs, errp);
    visit_free(v);
    if (ok) {
        ok = acpi_table_add_options(hdrs, errp);
    }
    yapi_free_AcpiTableOptions(hdrs);
    return ok;
}

const uint8_t *acpi_table_first(void)
{
    if (!acpi_tables || acpi_tables->len < 2 || !(acpi_tables->data[0] | acpi_tables->data[1])) {
        return nullptr;
    }
    return acpi_tables->data + 2 + 2;
}

size_t acpi_table_len(const uint8_t *current)
{
    return (size_t)(current[-2] | current[-1] << 8);
}

const uint8_t *acpi_table_next(const uint8_t *current)
{
    const uint8_t *next = current + acpi_table_len(current) + 2;
    return next >= acpi_tables->data + acpi_tables->len ? nullptr : next;
}

const uint8_t *acpi_tables_blob(size_t *len)
{
    *len = acpi_tables ? acpi_tables->len : 0;
    return acpi_tables ? acpi_tables->data : nullptr;
}

bool acpi_builtin(void)
{
    return true;
}
