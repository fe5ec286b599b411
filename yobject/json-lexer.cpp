/*
 * JSON lexer: a state machine driven by one table lookup per input byte.
 *
 * Each table entry holds the next state (1 to 17) or a token kind (0 for
 * an error, 100 to 110) in its low seven bits; bit 7 marks look-ahead: the
 * byte is not consumed and is examined again in the next state.
 */
#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include <glib.h>

#include "yobject/json-parser.h"

// Cuts a byte stream into JSON tokens; input may arrive in pieces of any size, even split inside a
// token. make_table builds the transitions at compile time, and json_lexer_feed passes each byte
// to json_lexer_feed_char, which follows them, gathers token text and hands finished tokens to
// json_message_process_token. Progress between calls lives in JsonLexer, so json_lexer_init must
// come first. json_lexer_flush is needed at the end of input to finish a trailing number or
// keyword, which has no closing byte of its own.
enum {
    IN_RECOVERY = 1,
    IN_DQ_ESCAPE,
    IN_DQ_STRING,
    IN_SQ_ESCAPE,
    IN_SQ_STRING,
    IN_ZERO,
    IN_EXP_DIGITS,
    IN_EXP_SIGN,
    IN_EXP_E,
    IN_MANTISSA,
    IN_MANTISSA_DIGITS,
    IN_DIGITS,
    IN_SIGN,
    IN_KEYWORD,
    IN_INTERP,
    IN_START,
    IN_START_INTERP,
    LEXER_STATES,
};

static_assert(LEXER_STATES == 18, "lexer table rows");
// JSON_TOK_INTERP is the largest kind stored in the table; a kind of 0x80 or more would be
// mistaken for the look-ahead bit. JSON_TOK_END_OF_INPUT is sent directly by json_lexer_flush and
// has no table entry.
static_assert(JSON_TOK_INTERP < 0x80, "token kinds fit in seven bits");

#define LOOKAHEAD 0x80

/* Longest token text kept before the lexer cuts it off. */
#define MAX_TOKEN_TEXT (64u << 20)

struct LexerTable {
    uint8_t t[LEXER_STATES][256];
};

static constexpr void set_range(uint8_t *row, int lo, int hi, uint8_t v)
{
    for (int c = lo; c <= hi; c++) {
        row[c] = v;
    }
}

// Shared by both start rows. Only lower-case letters begin a keyword, so True is already an error
// at its first byte.
static constexpr void fill_start(uint8_t *row)
{
    row['\t'] = IN_START;
    row['\n'] = IN_START;
    row['\r'] = IN_START;
    row[' '] = IN_START;
    row['"'] = IN_DQ_STRING;
    row['\''] = IN_SQ_STRING;
    row['{'] = JSON_TOK_LCURLY;
    row['}'] = JSON_TOK_RCURLY;
    row['['] = JSON_TOK_LSQUARE;
    row[']'] = JSON_TOK_RSQUARE;
    row[':'] = JSON_TOK_COLON;
    row[','] = JSON_TOK_COMMA;
    row['-'] = IN_SIGN;
    row['0'] = IN_ZERO;
    set_range(row, '1', '9', IN_DIGITS);
    set_range(row, 'a', 'z', IN_KEYWORD);
}

static constexpr LexerTable make_table()
{
    // Value initialisation leaves each entry 0, an error, so only legal bytes need to be listed
    // below. Later assignments override earlier ones, so a broad range must come before its
    // exceptions.
    LexerTable tab{};

    uint8_t *r = tab.t[IN_RECOVERY];
    r['\t'] = IN_RECOVERY;
    set_range(r, 0x20, 0xFD, IN_RECOVERY);
    // Recovery ends at punctuation, at a control byte other than tab, or at 0xFE and 0xFF, which
    // never occur in UTF-8. Look-ahead leaves that byte for the start row, so a bracket that ends
    // recovery still becomes a token.
    for (int c : { ',', ':', '[', ']', '{', '}' }) {
        r[c] = IN_START | LOOKAHEAD;
    }
    set_range(r, 0x00, 0x08, IN_START | LOOKAHEAD);
    set_range(r, 0x0A, 0x1F, IN_START | LOOKAHEAD);
    r[0xFE] = IN_START | LOOKAHEAD;
    r[0xFF] = IN_START | LOOKAHEAD;

    // An escape takes one byte and returns to the string, so an escaped quote does not end it.
    // Whether the escape is legal is decided later, in parse_string.
    set_range(tab.t[IN_DQ_ESCAPE], 0x20, 0xFD, IN_DQ_STRING);
    r = tab.t[IN_DQ_STRING];
    set_range(r, 0x20, 0xFD, IN_DQ_STRING);
    r['"'] = JSON_TOK_STRING;
    r['\\'] = IN_DQ_ESCAPE;

    set_range(tab.t[IN_SQ_ESCAPE], 0x20, 0xFD, IN_SQ_STRING);
    r = tab.t[IN_SQ_STRING];
    set_range(r, 0x20, 0xFD, IN_SQ_STRING);
    r['\''] = JSON_TOK_STRING;
    r['\\'] = IN_SQ_ESCAPE;

    r = tab.t[IN_ZERO];
    // The byte after a number ends it and is then examined again. A second digit after a leading
    // zero is an error: 0 and 0.5 pass, 01 does not.
    set_range(r, 0, 0xFF, JSON_TOK_INTEGER | LOOKAHEAD);
    set_range(r, '0', '9', 0);
    r['.'] = IN_MANTISSA;

    r = tab.t[IN_EXP_DIGITS];
    set_range(r, 0, 0xFF, JSON_TOK_FLOAT | LOOKAHEAD);
    set_range(r, '0', '9', IN_EXP_DIGITS);

    set_range(tab.t[IN_EXP_SIGN], '0', '9', IN_EXP_DIGITS);

    r = tab.t[IN_EXP_E];
    r['+'] = IN_EXP_SIGN;
    r['-'] = IN_EXP_SIGN;
    set_range(r, '0', '9', IN_EXP_DIGITS);

    // At least one digit must follow the point, so "1.," fails at the comma.
    set_range(tab.t[IN_MANTISSA], '0', '9', IN_MANTISSA_DIGITS);

    r = tab.t[IN_MANTISSA_DIGITS];
    set_range(r, 0, 0xFF, JSON_TOK_FLOAT | LOOKAHEAD);
    set_range(r, '0', '9', IN_MANTISSA_DIGITS);
    r['e'] = IN_EXP_E;
    r['E'] = IN_EXP_E;

    r = tab.t[IN_DIGITS];
    set_range(r, 0, 0xFF, JSON_TOK_INTEGER | LOOKAHEAD);
    set_range(r, '0', '9', IN_DIGITS);
    r['.'] = IN_MANTISSA;
    r['e'] = IN_EXP_E;
    r['E'] = IN_EXP_E;

    r = tab.t[IN_SIGN];
    r['0'] = IN_ZERO;
    set_range(r, '1', '9', IN_DIGITS);

    r = tab.t[IN_KEYWORD];
    // Any run of lower-case letters is cut as a keyword; begin_value checks the spelling.
    set_range(r, 0, 0xFF, JSON_TOK_KEYWORD | LOOKAHEAD);
    set_range(r, 'a', 'z', IN_KEYWORD);

    r = tab.t[IN_INTERP];
    set_range(r, 0, 0xFF, JSON_TOK_INTERP | LOOKAHEAD);
    set_range(r, '0', '9', IN_INTERP);
    set_range(r, 'A', 'Z', IN_INTERP);
    set_range(r, 'a', 'z', IN_INTERP);

    fill_start(tab.t[IN_START]);
    fill_start(tab.t[IN_START_INTERP]);
    tab.t[IN_START_INTERP]['%'] = IN_INTERP;
    return tab;
}

static constexpr LexerTable json_lexer = make_table();

void json_lexer_init(JsonLexer *lexer, bool enable_interpolation)
{
    lexer->start_state = lexer->state = enable_interpolation ? IN_START_INTERP : IN_START;
    lexer->token = g_string_sized_new(3);
    lexer->x = lexer->y = 1;
    lexer->token_x = lexer->token_y = 1;
}

static void json_lexer_feed_char(JsonLexer *lexer, char ch, bool flush)
{
    uint8_t byte = (uint8_t)ch;
    bool consumed = false;

    if (byte == '\n') {
        lexer->y++;
        lexer->x = 1;
    } else {
        lexer->x++;
    }

    // A byte may take several rounds. For the comma in "12," the first round ends the integer by
    // look-ahead, and the second, from the start row, consumes the comma as its own token. When
    // flushing, the byte is never consumed and the loop runs until the start state is reached.
    while (flush ? lexer->state != lexer->start_state : !consumed) {
        assert(lexer->state > 0 && lexer->state < LEXER_STATES);
        uint8_t entry = json_lexer.t[lexer->state][byte];
        int new_state = entry & ~LOOKAHEAD;
        // Appending before the switch puts the closing quote or bracket, or the offending byte of
        // an error, into the text that the token handler sees.
        if (!flush && !(entry & LOOKAHEAD)) {
            g_string_append_c(lexer->token, ch);
            consumed = true;
        }
        switch (new_state) {
        case IN_START:
            g_string_truncate(lexer->token, 0);
            lexer->token_x = lexer->x;
            lexer->token_y = lexer->y;
            // Table entries name IN_START in both modes; going through start_state keeps an
            // interpolating lexer on its own row.
            lexer->state = lexer->start_state;
            break;
        case JSON_TOK_LCURLY:
        case JSON_TOK_RCURLY:
        case JSON_TOK_LSQUARE:
        case JSON_TOK_RSQUARE:
        case JSON_TOK_COLON:
        case JSON_TOK_COMMA:
        case JSON_TOK_INTEGER:
        case JSON_TOK_FLOAT:
        case JSON_TOK_KEYWORD:
        case JSON_TOK_STRING:
        case JSON_TOK_INTERP:
            json_message_process_token(lexer, lexer->token, (JsonTokenType)new_state,
                                       lexer->token_x, lexer->token_y);
            g_string_truncate(lexer->token, 0);
            lexer->token_x = lexer->x;
            lexer->token_y = lexer->y;
            lexer->state = lexer->start_state;
            break;
        case JSON_TOK_ERROR:
            json_message_process_token(lexer, lexer->token, JSON_TOK_ERROR,
                                       lexer->token_x, lexer->token_y);
            g_string_truncate(lexer->token, 0);
            lexer->state = IN_RECOVERY;
            break;
        case IN_RECOVERY:
            g_string_truncate(lexer->token, 0);
            lexer->state = IN_RECOVERY;
            break;
        default:
            lexer->state = new_state;
            break;
        }
    }

    /*
     * Cut off an oversized token; its kind is the state it was in, so the
     * streamer's byte limit rejects it.
     */
    if (lexer->token->len > MAX_TOKEN_TEXT) {
        json_message_process_token(lexer, lexer->token, (JsonTokenType)lexer->state,
                                   lexer->token_x, lexer->token_y);
        g_string_truncate(lexer->token, 0);
        lexer->state = lexer->start_state;
    }
}

void json_lexer_feed(JsonLexer *lexer, const char *buffer, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        json_lexer_feed_char(lexer, buffer[i], false);
    }
}

void json_lexer_flush(JsonLexer *lexer)
{
    // The zero byte ends a pending number or keyword. In an unclosed string it gives an error
    // token, and then it also ends recovery, so the assertion below holds.
    json_lexer_feed_char(lexer, 0, true);
    assert(lexer->state == lexer->start_state);
    g_string_truncate(lexer->token, 0);
    json_message_process_token(lexer, lexer->token, JSON_TOK_END_OF_INPUT,
                               lexer->token_x, lexer->token_y);
}

void json_lexer_destroy(JsonLexer *lexer)
{
    if (lexer->token) {
        g_string_free(lexer->token, true);
        lexer->token = nullptr;
    }
}
