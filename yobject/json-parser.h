/*
 * Streaming JSON reader: a table-driven lexer cuts bytes into tokens, the
 * message streamer tracks nesting and the per-message limits, and the
 * parser builds value trees token by token. Complete top-level values and
 * errors are handed to the emit callback as they arise.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "yobject/yobject.h"

typedef struct Error Error;
typedef struct _GString GString;
typedef struct _GQueue GQueue;

typedef enum JsonTokenType {
    JSON_TOK_ERROR = 0,
    JSON_TOK_LCURLY = 100,
    JSON_TOK_RCURLY,
    JSON_TOK_LSQUARE,
    JSON_TOK_RSQUARE,
    JSON_TOK_COLON,
    JSON_TOK_COMMA,
    JSON_TOK_INTEGER,
    JSON_TOK_FLOAT,
    JSON_TOK_KEYWORD,
    JSON_TOK_STRING,
    JSON_TOK_INTERP,
    JSON_TOK_END_OF_INPUT,
} JsonTokenType;

typedef struct JsonToken {
    JsonTokenType type;
    int x;      /* column */
    int y;      /* line */
    const char *str;
} JsonToken;

typedef struct JsonLexer {
    int start_state;
    int state;
    GString *token;
    int x, y;           /* running column and line */
    int token_x, token_y; /* where the current token began */
} JsonLexer;

typedef struct JsonParser {
    Error *err;
    GQueue *stack;
    va_list *ap;
} JsonParser;

typedef void JsonEmitFn(void *opaque, YObject *value, Error *err);

typedef struct JsonMessageParser {
    JsonEmitFn *emit;
    void *opaque;
    JsonLexer lexer;
    JsonParser parser;
    int brace_count;
    int bracket_count;
    uint32_t token_count;
    uint64_t token_size;
    bool skipping;
} JsonMessageParser;

/* Limits of one message. */
#define JSON_MAX_TOKEN_SIZE (64ULL << 20)
#define JSON_MAX_TOKEN_COUNT (2u << 20)
#define JSON_MAX_NESTING 1024

void json_message_parser_init(JsonMessageParser *parser, JsonEmitFn *emit,
                              void *opaque, va_list *ap);
void json_message_parser_feed(JsonMessageParser *parser, const char *buffer, size_t size);
void json_message_parser_flush(JsonMessageParser *parser);
void json_message_parser_destroy(JsonMessageParser *parser);

/* Lower layers, used by the streamer. */
void json_lexer_init(JsonLexer *lexer, bool enable_interpolation);
void json_lexer_feed(JsonLexer *lexer, const char *buffer, size_t size);
void json_lexer_flush(JsonLexer *lexer);
void json_lexer_destroy(JsonLexer *lexer);
void json_message_process_token(JsonLexer *lexer, GString *input,
                                JsonTokenType type, int x, int y);

void json_parser_init(JsonParser *parser, va_list *ap);
YObject *json_parser_feed(JsonParser *parser, const JsonToken *token, Error **errp);
void json_parser_reset(JsonParser *parser);
void json_parser_destroy(JsonParser *parser);
