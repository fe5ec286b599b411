/*
 * JSON message streamer: counts nesting, enforces the per-message limits,
 * feeds tokens to the parser and resynchronises after errors.
 */
#include <assert.h>
#include <stddef.h>

#include <glib.h>

#include "util/error.h"
#include "yobject/json-parser.h"

// Frames a token stream into messages: json_message_parser_feed drives the lexer, which calls back
// into json_message_process_token, and that feeds the parser and emits values or errors. A message
// ends when no brace or bracket is open, or at the end of input; json_message_reset then drops
// partial values and clears the counters, so the limits apply to each message separately. After an
// error inside open brackets, tokens are counted but not parsed until the nesting closes. Lexer
// state is left alone, since the reset happens during a lexer callback.
static void json_message_reset(JsonMessageParser *parser)
{
    json_parser_reset(&parser->parser);
    parser->skipping = false;
    parser->brace_count = 0;
    parser->bracket_count = 0;
    parser->token_count = 0;
    parser->token_size = 0;
}

void json_message_process_token(JsonLexer *lexer, GString *input,
                                JsonTokenType type, int x, int y)
{
    // Works only for a lexer embedded in a JsonMessageParser, as the enclosing object is computed
    // from the member's address.
    JsonMessageParser *parser = (JsonMessageParser *)
        ((char *)lexer - offsetof(JsonMessageParser, lexer));
    Error *err = nullptr;

    parser->token_size += input->len;
    parser->token_count++;

    switch (type) {
    case JSON_TOK_LCURLY:
        parser->brace_count++;
        break;
    case JSON_TOK_RCURLY:
        // An unmatched closer zeroes both counts, so the error it causes in the parser also ends
        // the message: "[}" resynchronises at once.
        if (parser->brace_count == 0) {
            parser->brace_count = parser->bracket_count = 0;
        } else {
            parser->brace_count--;
        }
        break;
    case JSON_TOK_LSQUARE:
        parser->bracket_count++;
        break;
    case JSON_TOK_RSQUARE:
        if (parser->bracket_count == 0) {
            parser->brace_count = parser->bracket_count = 0;
        } else {
            parser->bracket_count--;
        }
        break;
    case JSON_TOK_ERROR:
        parser->brace_count = parser->bracket_count = 0;
        break;
    default:
        break;
    }

    // The counts were updated above, so skipping stops with the token that closes the broken
    // message; that token is dropped too.
    if (parser->skipping) {
        if ((parser->brace_count == 0 && parser->bracket_count == 0)
            || type == JSON_TOK_END_OF_INPUT) {
            json_message_reset(parser);
        }
        return;
    }

    // Limits are checked before parsing, so an excess token never reaches the parser. A total of
    // exactly 64 MiB is already refused, while the 1024th nesting level still passes.
    if (parser->token_size > JSON_MAX_TOKEN_SIZE - 1) {
        error_setg(&err, "JSON token size limit exceeded");
    } else if (parser->token_count > JSON_MAX_TOKEN_COUNT) {
        error_setg(&err, "JSON token count limit exceeded");
    } else if (parser->brace_count + parser->bracket_count > JSON_MAX_NESTING) {
        error_setg(&err, "JSON nesting depth limit exceeded");
    } else {
        JsonToken token = { type, x, y, input->str };
        YObject *value = json_parser_feed(&parser->parser, &token, &err);
        if (value) {
            assert(!err);
            parser->emit(parser->opaque, value, nullptr);
        }
    }

    if (err) {
        parser->emit(parser->opaque, nullptr, err);
        // Set before the check below, whose reset clears it again if the error came with nothing
        // left open.
        parser->skipping = true;
    }

    if ((parser->brace_count == 0 && parser->bracket_count == 0)
        || type == JSON_TOK_END_OF_INPUT) {
        json_message_reset(parser);
    }
}

void json_message_parser_init(JsonMessageParser *parser, JsonEmitFn *emit,
                              void *opaque, va_list *ap)
{
    parser->emit = emit;
    parser->opaque = opaque;
    parser->brace_count = 0;
    parser->bracket_count = 0;
    parser->token_count = 0;
    parser->token_size = 0;
    parser->skipping = false;
    json_parser_init(&parser->parser, ap);
    // An argument list enables both the '%' tokens in the lexer and the doubled percent sign in
    // parser strings; the two must agree.
    json_lexer_init(&parser->lexer, ap != nullptr);
}

void json_message_parser_feed(JsonMessageParser *parser, const char *buffer, size_t size)
{
    json_lexer_feed(&parser->lexer, buffer, size);
}

void json_message_parser_flush(JsonMessageParser *parser)
{
    json_lexer_flush(&parser->lexer);
}

void json_message_parser_destroy(JsonMessageParser *parser)
{
    json_lexer_destroy(&parser->lexer);
    json_parser_destroy(&parser->parser);
}
