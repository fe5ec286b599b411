/*
 * Streaming JSON writer with compact (one line) and pretty (four spaces
 * per level) layouts. Output is pure ASCII: non-ASCII characters are
 * written as \u escapes.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct _GString GString;
typedef struct JsonWriter JsonWriter;

JsonWriter *json_writer_new(bool pretty);
const char *json_writer_get(JsonWriter *writer);
GString *json_writer_get_and_free(JsonWriter *writer);
void json_writer_free(JsonWriter *writer);

void json_writer_start_object(JsonWriter *writer, const char *name);
void json_writer_end_object(JsonWriter *writer);
void json_writer_start_array(JsonWriter *writer, const char *name);
void json_writer_end_array(JsonWriter *writer);
void json_writer_bool(JsonWriter *writer, const char *name, bool val);
void json_writer_null(JsonWriter *writer, const char *name);
void json_writer_int64(JsonWriter *writer, const char *name, int64_t val);
void json_writer_uint64(JsonWriter *writer, const char *name, uint64_t val);
void json_writer_double(JsonWriter *writer, const char *name, double val);
void json_writer_str(JsonWriter *writer, const char *name, const char *str);
