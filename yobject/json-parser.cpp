/*
 * JSON parser: builds value trees from tokens as they arrive, keeping one
 * frame per container (or member key waiting for its value) on a stack.
 */
#include <assert.h>
#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/error.h"
#include "yobject/json-parser.h"

// Turns tokens into value trees without recursion, so a message can be suspended between any two
// tokens. json_parser_feed runs json_parser_step, which picks its action from the state of the top
// frame; begin_value starts a value, add_value stores a finished one in its container, and
// close_frame completes a container. The first error is kept in JsonParser and ends the message:
// after it, json_parser_reset must run before the next token is fed. A key has its own frame above
// its dict, so one level of object nesting can take two frames.
enum JsonFrameState {
    FRAME_OBJECT_START = 0,
    FRAME_ARRAY_START = 1,
    FRAME_OBJECT_KEY = 2,
    FRAME_VALUE = 3,
    FRAME_COLON = 4,
    FRAME_AFTER_VALUE = 5,
};

// The partial value is a dict or list being filled, or a key string whose value is still awaited.
// The frame owns one reference to it, passed on by pop_frame or dropped by json_parser_reset. A
// key frame only goes from FRAME_COLON to FRAME_VALUE; the object, array and after-value states
// belong to containers.
typedef struct JsonFrame {
    int state;
    YObject *partial;
} JsonFrame;

static void YAVO_PRINTF(3, 4)
parse_error(JsonParser *parser, const JsonToken *token, const char *msg, ...)
{
    // The first error wins; a later one in the same step would be a consequence of it and must not
    // overwrite the stored pointer.
    if (parser->err) {
        return;
    }
    char message[1024];
    va_list ap;
    va_start(ap, msg);
    vsnprintf(message, sizeof(message), msg, ap);
    va_end(ap);
    error_setg(&parser->err, "%d:%d: JSON parse error, %s", token->y, token->x, message);
}

static void push_frame(JsonParser *parser, int state, YObject *partial)
{
    JsonFrame *frame = g_new(JsonFrame, 1);
    frame->state = state;
    frame->partial = partial;
    g_queue_push_tail(parser->stack, frame);
}

static JsonFrame *top_frame(JsonParser *parser)
{
    return (JsonFrame *)g_queue_peek_tail(parser->stack);
}

/* Pops the top frame and returns its partial value with the frame's reference. */
static YObject *pop_frame(JsonParser *parser)
{
    JsonFrame *frame = (JsonFrame *)g_queue_pop_tail(parser->stack);
    YObject *partial = frame->partial;
    g_free(frame);
    return partial;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/* Four hexadecimal digits after a backslash-u, or -1. */
static int cvt4hex(const char *s)
{
    int cp = 0;
    // The loop stops at the first character that is not a hexadecimal digit, the terminating NUL
    // included, so a short escape is not read past its end. For example, 00e9 gives 0xE9.
    for (int i = 0; i < 4; i++) {
        int d = hex_digit(s[i]);
        if (d < 0) {
            return -1;
        }
        cp = (cp << 4) | d;
    }
    return cp;
}

// Expects the token text with both quotes, as the lexer delivers it, and decodes what lies between
// them. The loop can rely on finding the closing quote because the lexer ends a string token only
// at an unescaped one of the same kind. On bad content it sets the parser's error and returns
// null.
static YString *parse_string(JsonParser *parser, const JsonToken *token)
{
    const char *ptr = token->str;
    char quote = *ptr++;
    assert(quote == '"' || quote == '\'');
    GString *str = g_string_new(nullptr);
    char buf[16];

    while (*ptr != quote) {
        assert(*ptr);
        const char *beg = ptr;
        if (*ptr == '\\') {
            ptr++;
            switch (*ptr++) {
            case '"':
                g_string_append_c(str, '"');
                break;
            case '\'':
                g_string_append_c(str, '\'');
                break;
            case '\\':
                g_string_append_c(str, '\\');
                break;
            case '/':
                g_string_append_c(str, '/');
                break;
            case 'b':
                g_string_append_c(str, '\b');
                break;
            case 'f':
                g_string_append_c(str, '\f');
                break;
            case 'n':
                g_string_append_c(str, '\n');
                break;
            case 'r':
                g_string_append_c(str, '\r');
                break;
            case 't':
                g_string_append_c(str, '\t');
                break;
            case 'u': {
                int cp = cvt4hex(ptr);
                // The digits are skipped only if all four are valid, which keeps the pointer
                // inside the text when the escape is cut short.
                if (cp >= 0) {
                    ptr += 4;
                }
                /* A high surrogate must be followed by a low one. */
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    int low = -1;
                    if (ptr[0] == '\\' && ptr[1] == 'u') {
                        low = cvt4hex(ptr + 2);
                    }
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        // Each surrogate carries ten bits. For D83D and DE00: 0x3D shifted left by
                        // ten is 0xF400, plus 0x10000 is 0x1F400, plus 0x200 is 0x1F600. The
                        // pointer then skips the second escape, six characters long.
                        cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
                        ptr += 6;
                    } else if (ptr[0] == '\\' && ptr[1] == 'u') {
                        cp = -1;
                    }
                }
                if (mod_utf8_encode(buf, sizeof(buf), cp) < 0) {
                    // The message quotes from the backslash on, at most six bytes, the length of
                    // one escape with four digits.
                    parse_error(parser, token, "%.*s is not a valid Unicode character",
                                (int)MIN((size_t)6, strlen(beg)), beg);
                    goto out;
                }
                g_string_append(str, buf);
                break;
            }
            default:
                parse_error(parser, token, "invalid escape sequence in string");
                goto out;
            }
        } else if (*ptr == '%' && parser->ap) {
            // With interpolation on, a percent sign in a string must be doubled: "5%%" yields 5%,
            // while "%d" inside quotes is refused. Without an argument list the sign is an
            // ordinary character.
            if (ptr[1] != '%') {
                parse_error(parser, token, "can't interpolate into string");
                goto out;
            }
            g_string_append_c(str, '%');
            ptr += 2;
        } else {
            char *end;
            // Characters are decoded and encoded again rather than copied, so that a malformed
            // sequence is detected here.
            int cp = mod_utf8_codepoint(ptr, 6, &end);
            if (cp < 0) {
                parse_error(parser, token, "invalid UTF-8 sequence in string");
                goto out;
            }
            ptr = end;
            mod_utf8_encode(buf, sizeof(buf), cp);
            g_string_append(str, buf);
        }
    }
    // On success the buffer goes to the new string and is not freed here; only the error path
    // below frees it.
    return ystring_from_gstring(str);

out:
    g_string_free(str, true);
    return nullptr;
}

// Takes the next caller argument for a token such as %d. The argument list is reached through a
// pointer, so each call continues where the previous one stopped, and the arguments must match the
// tokens in order and type. The lexer takes the longest run of letters and digits, so the whole
// specifier can be compared, and an unlisted one such as %x is an error.
static YObject *parse_interpolation(JsonParser *parser, const JsonToken *token)
{
    const char *d = token->str;
    va_list *ap = parser->ap;

    if (!strcmp(d, "%p")) {
        // No reference is taken here: the caller's own reference passes into the tree.
        return va_arg(*ap, YObject *);
    } else if (!strcmp(d, "%i")) {
        // Unlike in printf, %i stands for a boolean. It is read as int because a bool is promoted
        // to int in a variable argument list.
        return YOBJECT(ybool_from_bool(va_arg(*ap, int)));
    } else if (!strcmp(d, "%d")) {
        return YOBJECT(ynum_from_int(va_arg(*ap, int)));
    } else if (!strcmp(d, "%ld")) {
        /* Read with the caller's width; a long is 64 bits on this host. */
        return YOBJECT(ynum_from_int(va_arg(*ap, long)));
    } else if (!strcmp(d, "%lld")) {
        return YOBJECT(ynum_from_int(va_arg(*ap, long long)));
    } else if (!strcmp(d, "%u")) {
        return YOBJECT(ynum_from_uint(va_arg(*ap, unsigned int)));
    } else if (!strcmp(d, "%lu")) {
        return YOBJECT(ynum_from_uint(va_arg(*ap, unsigned long)));
    } else if (!strcmp(d, "%llu")) {
        return YOBJECT(ynum_from_uint(va_arg(*ap, unsigned long long)));
    } else if (!strcmp(d, "%s")) {
        return YOBJECT(ystring_from_str(va_arg(*ap, const char *)));
    } else if (!strcmp(d, "%f")) {
        return YOBJECT(ynum_from_double(va_arg(*ap, double)));
    }
    parse_error(parser, token, "invalid interpolation '%s'", d);
    return nullptr;
}

// Picks the narrowest fitting form in the order int64, uint64, double. 9223372036854775807 stays
// signed, 9223372036854775808 becomes unsigned, and 18446744073709551616 becomes a double and may
// lose precision. The lexer has already checked the digits, so out of range is the only failure
// expected.
static YObject *parse_integer(const JsonToken *token)
{
    int64_t i;
    int ret = yavo_strtoi64(token->str, nullptr, 10, &i);
    if (ret == 0) {
        return YOBJECT(ynum_from_int(i));
    }
    assert(ret == -ERANGE);
    // Negative numbers skip the unsigned attempt, because C's unsigned conversions accept a minus
    // sign and wrap the result. -9223372036854775809 therefore goes straight to double.
    if (token->str[0] != '-') {
        uint64_t u;
        ret = yavo_strtou64(token->str, nullptr, 10, &u);
        if (ret == 0) {
            return YOBJECT(ynum_from_uint(u));
        }
        assert(ret == -ERANGE);
    }
    return YOBJECT(ynum_from_double(strtod(token->str, nullptr)));
}

/*
 * Starts a value from a token: a scalar is returned at once, an opening
 * bracket pushes a frame and returns null, anything else is an error.
 */
static YObject *begin_value(JsonParser *parser, const JsonToken *token)
{
    switch (token->type) {
    case JSON_TOK_LCURLY:
        push_frame(parser, FRAME_OBJECT_START, YOBJECT(ydict_new()));
        return nullptr;
    case JSON_TOK_LSQUARE:
        push_frame(parser, FRAME_ARRAY_START, YOBJECT(ylist_new()));
        return nullptr;
    case JSON_TOK_INTEGER:
        return parse_integer(token);
    case JSON_TOK_FLOAT:
        return YOBJECT(ynum_from_double(strtod(token->str, nullptr)));
    case JSON_TOK_KEYWORD:
        if (!strcmp(token->str, "true")) {
            return YOBJECT(ybool_from_bool(true));
        } else if (!strcmp(token->str, "false")) {
            return YOBJECT(ybool_from_bool(false));
        } else if (!strcmp(token->str, "null")) {
            return YOBJECT(ynull());
        }
        parse_error(parser, token, "invalid keyword '%s'", token->str);
        return nullptr;
    case JSON_TOK_STRING:
        return YOBJECT(parse_string(parser, token));
    case JSON_TOK_INTERP:
        return parse_interpolation(parser, token);
    default:
        parse_error(parser, token, "expecting value");
        return nullptr;
    }
}

/*
 * Adds a finished value to the container on top of the stack. Returns
 * false (with the parser's error set) on a duplicate key.
 */
static void add_value(JsonParser *parser, const JsonToken *token, YObject *value)
{
    JsonFrame *top = top_frame(parser);
    // A string on top can only be a key waiting for its value, since finished strings are never
    // pushed as frames. Otherwise the top is the list that receives the value.
    YString *key = yobject_to_ystring(top->partial);

    if (key) {
        // The key frame has to go first to expose its dict. From here on this function holds the
        // key's reference and releases it on both paths below.
        pop_frame(parser);
        top = top_frame(parser);
        YDict *dict = yobject_to_ydict(top->partial);
        assert(dict);
        if (ydict_haskey(dict, ystring_get_str(key))) {
            parse_error(parser, token, "duplicate key");
            // The dict did not take the value, so its reference is dropped here. The caller learns
            // of the failure from the parser's error, as nothing is returned.
            yobject_unref(value);
        } else {
            ydict_put_obj(dict, ystring_get_str(key), value);
            top->state = FRAME_AFTER_VALUE;
        }
        ystring_unref(key);
        return;
    }

    YList *list = yobject_to_ylist(top->partial);
    assert(list);
    ylist_append_obj(list, value);
    top->state = FRAME_AFTER_VALUE;
}

/* Closes the top container; returns it when it was the top-level value. */
static YObject *close_frame(JsonParser *parser, const JsonToken *token)
{
    // The container is popped before it is added, so that add_value finds its parent, or the
    // parent's key, on top. The token serves only to give a position if the key is a duplicate.
    YObject *value = pop_frame(parser);
    if (g_queue_is_empty(parser->stack)) {
        return value;
    }
    add_value(parser, token, value);
    return nullptr;
}

// Advances the parse by one token. A non-null result is a complete top-level value; null means
// that more tokens are needed, that the input ended between values, or that the parser's error is
// set.
static YObject *json_parser_step(JsonParser *parser, const JsonToken *token)
{
    if (token->type == JSON_TOK_ERROR) {
        parse_error(parser, token, "stray '%s'", token->str);
        return nullptr;
    }
    if (token->type == JSON_TOK_END_OF_INPUT) {
        if (!g_queue_is_empty(parser->stack)) {
            parse_error(parser, token, "premature end of input");
        }
        return nullptr;
    }

    JsonFrame *top = top_frame(parser);
    // An empty stack means that a new top-level value begins; a scalar is complete with this one
    // token.
    if (!top) {
        return begin_value(parser, token);
    }

    switch (top->state) {
    case FRAME_OBJECT_START:
        if (token->type == JSON_TOK_RCURLY) {
            return close_frame(parser, token);
        }
        // A closing brace is accepted right after the opening one but not in the key state. After
        // a comma the frame returns to the key state, so {"a":1,} is refused.
        top->state = FRAME_OBJECT_KEY;
        /* fall through */
    case FRAME_OBJECT_KEY: {
        if (token->type != JSON_TOK_STRING && token->type != JSON_TOK_INTERP) {
            parse_error(parser, token, "expecting key");
            return nullptr;
        }
        YObject *key = begin_value(parser, token);
        if (!key) {
            return nullptr;
        }
        // An interpolated key may have any type, so it is checked before it is pushed; add_value
        // recognises a key frame by its string.
        if (!yobject_to_ystring(key)) {
            parse_error(parser, token, "key is not a string in object");
            yobject_unref(key);
            return nullptr;
        }
        // The dict frame below stays in the key state until add_value stores the pair and moves it
        // to FRAME_AFTER_VALUE.
        push_frame(parser, FRAME_COLON, key);
        return nullptr;
    }
    case FRAME_ARRAY_START:
        if (token->type == JSON_TOK_RSQUARE) {
            return close_frame(parser, token);
        }
        // As with objects, leaving the start state makes [] legal and [1,] an error. It must
        // happen before begin_value, which may push a nested frame on top of this one.
        top->state = FRAME_VALUE;
        /* fall through */
    case FRAME_VALUE: {
        YObject *value = begin_value(parser, token);
        // After an opening bracket there is no value yet; close_frame adds the nested container
        // when its closing bracket arrives.
        if (value) {
            add_value(parser, token, value);
        }
        return nullptr;
    }
    case FRAME_COLON:
        if (token->type != JSON_TOK_COLON) {
            parse_error(parser, token, "expecting ':'");
            return nullptr;
        }
        top->state = FRAME_VALUE;
        return nullptr;
    case FRAME_AFTER_VALUE:
        // Only container frames reach this state, so a partial value that is not a list is a dict.
        if (yobject_to_ylist(top->partial)) {
            if (token->type == JSON_TOK_RSQUARE) {
                return close_frame(parser, token);
            }
            if (token->type == JSON_TOK_COMMA) {
                top->state = FRAME_VALUE;
                return nullptr;
            }
            parse_error(parser, token, "expected ',' or ']'");
            return nullptr;
        }
        if (token->type == JSON_TOK_RCURLY) {
            return close_frame(parser, token);
        }
        if (token->type == JSON_TOK_COMMA) {
            top->state = FRAME_OBJECT_KEY;
            return nullptr;
        }
        parse_error(parser, token, "expected ',' or '}'");
        return nullptr;
    }
    assert(false);
    return nullptr;
}

YObject *json_parser_feed(JsonParser *parser, const JsonToken *token, Error **errp)
{
    // Feeding again after an error is a caller mistake; json_parser_reset has to clear the error
    // first.
    assert(!parser->err);
    YObject *result = json_parser_step(parser, token);
    if (parser->err) {
        /* Partial results are never returned together with an error. */
        yobject_unref(result);
        result = nullptr;
        // The error now belongs to the caller. The parser's pointer stays set as a mark of failure
        // and must not be used to free it.
        error_propagate(errp, parser->err);
    }
    return result;
}

// The pointer to the argument list is stored, not the list, so the list must stay valid while
// tokens are fed. Null turns interpolation off.
void json_parser_init(JsonParser *parser, va_list *ap)
{
    parser->err = nullptr;
    parser->stack = g_queue_new();
    parser->ap = ap;
}

void json_parser_reset(JsonParser *parser)
{
    JsonFrame *frame;
    while ((frame = (JsonFrame *)g_queue_pop_tail(parser->stack))) {
        yobject_unref(frame->partial);
        g_free(frame);
    }
    // The error is only forgotten, not freed, because json_parser_feed has already handed it to
    // its caller.
    parser->err = nullptr;
}

void json_parser_destroy(JsonParser *parser)
{
    json_parser_reset(parser);
    g_queue_free(parser->stack);
    parser->stack = nullptr;
}
