/*
 * Streaming JSON writer.
 */
#include <assert.h>
#include <inttypes.h>

#include <glib.h>

#include "util/cutils.h"
#include "yobject/json-writer.h"

// Builds JSON text in one growing buffer as the caller announces values and containers in document
// order. Each value first passes through maybe_comma_name, which writes the separator, the line
// break and, inside an object, the member name. The stack of open containers decides whether a
// name is needed and how deep to indent; enter and leave keep it matched with the brackets. Text
// is taken with json_writer_get, or with json_writer_get_and_free, which also ends the writer.
enum { CONTAINER_OBJECT = 0, CONTAINER_ARRAY = 1 };

// The stack holds one byte per open container, innermost last. need_comma is true when a value has
// already been written at the current level.
struct JsonWriter {
    bool pretty;
    bool need_comma;
    GString *contents;
    GByteArray *container_stack;
};

JsonWriter *json_writer_new(bool pretty)
{
    JsonWriter *writer = g_new(JsonWriter, 1);
    writer->pretty = pretty;
    writer->need_comma = false;
    writer->contents = g_string_sized_new(4096);
    writer->container_stack = g_byte_array_new();
    return writer;
}

// All containers must be closed. The text remains owned by the writer, and further writing may
// move it.
const char *json_writer_get(JsonWriter *writer)
{
    assert(writer->container_stack->len == 0);
    return writer->contents->str;
}

// The caller receives the buffer and must free it; the writer is gone afterwards.
GString *json_writer_get_and_free(JsonWriter *writer)
{
    GString *contents = writer->contents;
    writer->contents = nullptr;
    g_byte_array_free(writer->container_stack, true);
    g_free(writer);
    return contents;
}

void json_writer_free(JsonWriter *writer)
{
    if (writer) {
        g_string_free(json_writer_get_and_free(writer), true);
    }
}

static void indent(JsonWriter *writer)
{
    g_string_append_c(writer->contents, '\n');
    for (unsigned i = 0; i < writer->container_stack->len; i++) {
        g_string_append(writer->contents, "    ");
    }
}

static void quoted_str(JsonWriter *writer, const char *str)
{
    GString *out = writer->contents;
    const char *ptr = str;

    g_string_append_c(out, '"');
    while (*ptr) {
        char *end;
        int cp = mod_utf8_codepoint(ptr, 6, &end);
        switch (cp) {
        case '\"':
            g_string_append(out, "\\\"");
            break;
        case '\\':
            g_string_append(out, "\\\\");
            break;
        case '\b':
            g_string_append(out, "\\b");
            break;
        case '\f':
            g_string_append(out, "\\f");
            break;
        case '\n':
            g_string_append(out, "\\n");
            break;
        case '\r':
            g_string_append(out, "\\r");
            break;
        case '\t':
            g_string_append(out, "\\t");
            break;
        default:
            if (cp < 0) {
                // An invalid sequence is replaced rather than reported, so writing a string cannot
                // fail.
                cp = 0xFFFD; /* replacement character */
            }
            if (cp > 0xFFFF) {
                // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset after the shift.
                // For 0x1F600 the shift gives 0x7D, so the pair is D83D and DE00.
                g_string_append_printf(out, "\\u%04X\\u%04X",
                                       0xD7C0 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
            } else if (cp < 0x20 || cp >= 0x7F) {
                g_string_append_printf(out, "\\u%04X", cp);
            } else {
                g_string_append_c(out, (char)cp);
            }
        }
        // Moves on by at least one byte, so the loop ends even if decoding made no progress.
        ptr = end > ptr ? end : ptr + 1;
    }
    g_string_append_c(out, '"');
}

static bool in_object(JsonWriter *writer)
{
    GByteArray *s = writer->container_stack;
    return s->len && s->data[s->len - 1] == CONTAINER_OBJECT;
}

static void maybe_comma_name(JsonWriter *writer, const char *name)
{
    if (writer->need_comma) {
        g_string_append_c(writer->contents, ',');
        if (writer->pretty) {
            indent(writer);
        } else {
            g_string_append_c(writer->contents, ' ');
        }
    } else if (writer->pretty && writer->contents->len) {
        indent(writer);
    }
    writer->need_comma = true;
    // Members of an object need a name; in an array or at the top level the name is ignored.
    if (in_object(writer)) {
        assert(name);
        quoted_str(writer, name);
        g_string_append(writer->contents, ": ");
    }
}

// The separator and name depend on the parent container, so they are written before the new one is
// pushed. The flag is cleared last because maybe_comma_name has just set it, and the first member
// must have no comma.
static void enter(JsonWriter *writer, const char *name, uint8_t kind, char open)
{
    maybe_comma_name(writer, name);
    g_string_append_c(writer->contents, open);
    g_byte_array_append(writer->container_stack, &kind, 1);
    writer->need_comma = false;
}

// The assertions catch an end call that does not match the innermost open container. Popping
// before the indent lines the closing bracket up with the line that opened it, and the finished
// container then counts as a value of its parent.
static void leave(JsonWriter *writer, uint8_t kind, char close)
{
    GByteArray *s = writer->container_stack;
    assert(s->len > 0);
    assert(s->data[s->len - 1] == kind);
    g_byte_array_set_size(s, s->len - 1);
    writer->need_comma = true;
    if (writer->pretty) {
        indent(writer);
    }
    g_string_append_c(writer->contents, close);
}

void json_writer_start_object(JsonWriter *writer, const char *name)
{
    enter(writer, name, CONTAINER_OBJECT, '{');
}

void json_writer_end_object(JsonWriter *writer)
{
    leave(writer, CONTAINER_OBJECT, '}');
}

void json_writer_start_array(JsonWriter *writer, const char *name)
{
    enter(writer, name, CONTAINER_ARRAY, '[');
}

void json_writer_end_array(JsonWriter *writer)
{
    leave(writer, CONTAINER_ARRAY, ']');
}

void json_writer_bool(JsonWriter *writer, const char *name, bool val)
{
    maybe_comma_name(writer, name);
    g_string_append(writer->contents, val ? "true" : "false");
}

void json_writer_null(JsonWriter *writer, const char *name)
{
    maybe_comma_name(writer, name);
    g_string_append(writer->contents, "null");
}

void json_writer_int64(JsonWriter *writer, const char *name, int64_t val)
{
    maybe_comma_name(writer, name);
    g_string_append_printf(writer->contents, "%" PRId64, val);
}

void json_writer_uint64(JsonWriter *writer, const char *name, uint64_t val)
{
    maybe_comma_name(writer, name);
    g_string_append_printf(writer->contents, "%" PRIu64, val);
}

void json_writer_double(JsonWriter *writer, const char *name, double val)
{
    maybe_comma_name(writer, name);
    // Seventeen significant digits are enough to read any finite double back unchanged; 0.1
    // appears as 0.10000000000000001.
    g_string_append_printf(writer->contents, "%.17g", val);
}

void json_writer_str(JsonWriter *writer, const char *name, const char *str)
{
    // A missing string has to be written with json_writer_null instead.
    assert(str);
    maybe_comma_name(writer, name);
    quoted_str(writer, str);
}
