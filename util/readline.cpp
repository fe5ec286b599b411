/*
 * Line editor of the human monitor.
 */
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "util/cutils.h"
#include "util/readline.h"

// Turns a stream of input bytes into edited command lines, with history and tab completion, and
// draws them through the caller's print and flush callbacks. Each byte enters
// readline_handle_byte, which runs a small escape-sequence state machine, changes cmd_buf and its
// cursor through the editing helpers, then calls readline_update to bring the terminal in line.
// The last_cmd_buf fields mirror what the terminal shows, so edits never print directly. A caller
// creates the state, sets prompt and line callback with readline_start, and shows the prompt
// before feeding bytes.
enum {
    IS_NORM = 0,
    IS_ESC = 1,
    IS_CSI = 2,
    IS_SS3 = 3,
};

/* Longest line kept: one byte of the buffer stays for the terminator. */
#define READLINE_LINE_MAX (READLINE_CMD_BUF_SIZE - 1)

// Zeroes the record of what is on screen, because nothing of the line stands after a fresh prompt.
// Any text still in cmd_buf is therefore drawn in full by the next readline_update. A half-read
// escape sequence is dropped.
void readline_show_prompt(ReadLineState *rs)
{
    rs->printf_func(rs->opaque, "%s", rs->prompt);
    rs->flush_func(rs->opaque);
    rs->last_cmd_buf_index = 0;
    rs->last_cmd_buf_size = 0;
    rs->esc_state = IS_NORM;
}

/* Redraws what changed since the line was last shown, then places the cursor. */
static void readline_update(ReadLineState *rs)
{
    // Sizes are compared first, so memcmp only runs when both buffers hold the same number of
    // valid bytes.
    if (rs->cmd_buf_size != rs->last_cmd_buf_size
        || memcmp(rs->cmd_buf, rs->last_cmd_buf, rs->cmd_buf_size) != 0) {
        // Steps back from the cursor's last known column to the first column after the prompt,
        // since the whole line is reprinted from there.
        for (int i = 0; i < rs->last_cmd_buf_index; i++) {
            rs->printf_func(rs->opaque, "\033[D");
        }
        // The buffer is not kept terminated while editing, but "%s" needs it. The length limit
        // leaves room for this byte.
        rs->cmd_buf[rs->cmd_buf_size] = '\0';
        if (rs->read_password) {
            for (int i = 0; i < rs->cmd_buf_size; i++) {
                rs->printf_func(rs->opaque, "*");
            }
        } else {
            rs->printf_func(rs->opaque, "%s", rs->cmd_buf);
        }
        // Erases to the end of the row, which removes leftovers when the new line is shorter than
        // the old one.
        rs->printf_func(rs->opaque, "\033[K");
        memcpy(rs->last_cmd_buf, rs->cmd_buf, rs->cmd_buf_size);
        rs->last_cmd_buf_size = rs->cmd_buf_size;
        // Printing left the cursor after the last character, so that is the position the next step
        // moves from.
        rs->last_cmd_buf_index = rs->cmd_buf_size;
    }
    if (rs->cmd_buf_index != rs->last_cmd_buf_index) {
        // A positive delta moves right and a negative one moves left, so at most one of the two
        // loops runs. With "abcd" just printed and the cursor wanted at 1, delta is 1 - 4 = -3,
        // giving three left moves.
        int delta = rs->cmd_buf_index - rs->last_cmd_buf_index;
        for (int i = 0; i < delta; i++) {
            rs->printf_func(rs->opaque, "\033[C");
        }
        for (int i = 0; i < -delta; i++) {
            rs->printf_func(rs->opaque, "\033[D");
        }
        rs->last_cmd_buf_index = rs->cmd_buf_index;
    }
    rs->flush_func(rs->opaque);
}

// Opens a gap by shifting the tail one byte right, then steps the cursor past the new character.
// When the line is full the character is dropped silently.
static void readline_insert_char(ReadLineState *rs, int ch)
{
    if (rs->cmd_buf_size < READLINE_LINE_MAX) {
        memmove(rs->cmd_buf + rs->cmd_buf_index + 1, rs->cmd_buf + rs->cmd_buf_index,
                rs->cmd_buf_size - rs->cmd_buf_index);
        rs->cmd_buf[rs->cmd_buf_index] = (char)ch;
        rs->cmd_buf_size++;
        rs->cmd_buf_index++;
    }
}

static void readline_backward_char(ReadLineState *rs)
{
    if (rs->cmd_buf_index > 0) {
        rs->cmd_buf_index--;
    }
}

static void readline_forward_char(ReadLineState *rs)
{
    if (rs->cmd_buf_index < rs->cmd_buf_size) {
        rs->cmd_buf_index++;
    }
}

// Removes the character under the cursor by closing the gap over it. The cursor stays put, and at
// the end of the line nothing happens.
static void readline_delete_char(ReadLineState *rs)
{
    if (rs->cmd_buf_index < rs->cmd_buf_size) {
        memmove(rs->cmd_buf + rs->cmd_buf_index, rs->cmd_buf + rs->cmd_buf_index + 1,
                rs->cmd_buf_size - rs->cmd_buf_index - 1);
        rs->cmd_buf_size--;
    }
}

// Steps left and deletes there, which removes the character before the cursor. After the step the
// cursor is below the size, so the deletion has a character to act on.
static void readline_backspace(ReadLineState *rs)
{
    if (rs->cmd_buf_index > 0) {
        readline_backward_char(rs);
        readline_delete_char(rs);
    }
}

// Deletes the word before the cursor along with blanks between it and the cursor. For "foo bar"
// plus two spaces with the cursor at 9, the scan passes the blanks to 6, then the word to 3; start
// becomes 4 and five bytes go, leaving "foo ".
static void readline_backword(ReadLineState *rs)
{
    if (rs->cmd_buf_index == 0 || rs->cmd_buf_index > rs->cmd_buf_size) {
        return;
    }
    int start = rs->cmd_buf_index - 1;
    while (start >= 0 && g_ascii_isspace(rs->cmd_buf[start])) {
        start--;
    }
    while (start >= 0 && !g_ascii_isspace(rs->cmd_buf[start])) {
        start--;
    }
    start++;
    int len = rs->cmd_buf_index - start;
    memmove(rs->cmd_buf + start, rs->cmd_buf + rs->cmd_buf_index,
            rs->cmd_buf_size - rs->cmd_buf_index);
    rs->cmd_buf_size -= len;
    rs->cmd_buf_index = start;
}

// Drops the text before the cursor and keeps what follows it, moved to the start of the line.
static void readline_kill_line(ReadLineState *rs)
{
    memmove(rs->cmd_buf, rs->cmd_buf + rs->cmd_buf_index,
            rs->cmd_buf_size - rs->cmd_buf_index);
    rs->cmd_buf_size -= rs->cmd_buf_index;
    rs->cmd_buf_index = 0;
}

static void readline_bol(ReadLineState *rs)
{
    rs->cmd_buf_index = 0;
}

static void readline_eol(ReadLineState *rs)
{
    rs->cmd_buf_index = rs->cmd_buf_size;
}

// Replaces the line being edited with a copy of the selected entry, so later edits leave the
// history alone. The length is taken from the copy, and hist_entry must name a filled slot.
static void readline_show_entry(ReadLineState *rs)
{
    pstrcpy(rs->cmd_buf, sizeof(rs->cmd_buf), rs->history[rs->hist_entry]);
    rs->cmd_buf_size = rs->cmd_buf_index = (int)strlen(rs->cmd_buf);
}

// Moves to an older entry and stops at slot 0, the oldest. A hist_entry of -1 means no entry is
// selected.
static void readline_up_char(ReadLineState *rs)
{
    if (rs->hist_entry == 0) {
        return;
    }
    if (rs->hist_entry == -1) {
        // Filled slots are contiguous from 0, so scanning down from the top finds the newest. With
        // three entries idx stops at 3 and slot 2 is selected.
        int idx = READLINE_MAX_CMDS;
        while (idx > 0 && !rs->history[idx - 1]) {
            idx--;
        }
        if (idx == 0) {
            return;
        }
        rs->hist_entry = idx - 1;
    } else {
        rs->hist_entry--;
    }
    readline_show_entry(rs);
}

static void readline_down_char(ReadLineState *rs)
{
    if (rs->hist_entry == -1) {
        return;
    }
    if (rs->hist_entry < READLINE_MAX_CMDS - 1 && rs->history[rs->hist_entry + 1]) {
        rs->hist_entry++;
        readline_show_entry(rs);
    } else {
        // Going past the newest entry ends browsing and leaves an empty line; text typed before
        // browsing began is not restored.
        rs->hist_entry = -1;
        rs->cmd_buf_index = rs->cmd_buf_size = 0;
    }
}

/* Moves entry idx to the newest position. */
static void readline_hist_move_to_end(ReadLineState *rs, int idx)
{
    char *entry = rs->history[idx];
    memmove(&rs->history[idx], &rs->history[idx + 1],
            (READLINE_MAX_CMDS - idx - 1) * sizeof(char *));
    // Clearing the last slot guarantees that the search below finds a free one. For a, b, c with
    // idx 0, the shift gives b, c, and a lands in slot 2.
    rs->history[READLINE_MAX_CMDS - 1] = nullptr;
    int free_idx = idx;
    while (free_idx < READLINE_MAX_CMDS && rs->history[free_idx]) {
        free_idx++;
    }
    rs->history[free_idx] = entry;
}

// Keeps history free of duplicates: a repeated command moves to the newest position instead of
// being stored again. Empty lines are not recorded.
static void readline_hist_add(ReadLineState *rs, const char *cmdline)
{
    if (!cmdline[0]) {
        return;
    }
    int same = -1;
    if (rs->hist_entry != -1 && !strcmp(rs->history[rs->hist_entry], cmdline)) {
        same = rs->hist_entry;
    } else {
        for (int i = 0; i < READLINE_MAX_CMDS && rs->history[i]; i++) {
            if (!strcmp(rs->history[i], cmdline)) {
                same = i;
                break;
            }
        }
    }
    if (same >= 0) {
        if (same == READLINE_MAX_CMDS - 1) {
            return;
        }
        readline_hist_move_to_end(rs, same);
        rs->hist_entry = -1;
        return;
    }

    int idx = 0;
    while (idx < READLINE_MAX_CMDS && rs->history[idx]) {
        idx++;
    }
    // With all slots taken, the oldest string is freed and the rest shift down. The last slot then
    // still holds a pointer that was also moved, and the assignment below overwrites it.
    if (idx == READLINE_MAX_CMDS) {
        g_free(rs->history[0]);
        memmove(&rs->history[0], &rs->history[1], (READLINE_MAX_CMDS - 1) * sizeof(char *));
        idx = READLINE_MAX_CMDS - 1;
    }
    rs->history[idx] = g_strdup(cmdline);
    rs->hist_entry = -1;
}

static void readline_clear_screen(ReadLineState *rs)
{
    rs->printf_func(rs->opaque, "\033[2J\033[1;1H");
    readline_show_prompt(rs);
}

// Meant to be called from the completion finder. Duplicates and candidates beyond the limit are
// ignored; accepted strings are copied, and readline_completion frees the copies.
void readline_add_completion(ReadLineState *rs, const char *str)
{
    if (rs->nb_completions >= READLINE_MAX_COMPLETIONS) {
        return;
    }
    for (int i = 0; i < rs->nb_completions; i++) {
        if (!strcmp(rs->completions[i], str)) {
            return;
        }
    }
    rs->completions[rs->nb_completions++] = g_strdup(str);
}

void readline_add_completion_of(ReadLineState *rs, const char *pfx, const char *str)
{
    if (g_str_has_prefix(str, pfx)) {
        readline_add_completion(rs, str);
    }
}

// The index is the offset in a candidate where insertion starts, that is, how much of it is
// already typed. With 2 and the sole candidate "help", "lp" is inserted.
void readline_set_completion_index(ReadLineState *rs, int completion_index)
{
    rs->completion_index = completion_index;
}

// The array elements are char pointers, so qsort passes pointers to those pointers.
static int completion_comp(const void *a, const void *b)
{
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

// Hands the finder only the text before the cursor, then completes from the candidates it added.
// With no candidates the line is left unchanged.
static void readline_completion(ReadLineState *rs)
{
    rs->nb_completions = 0;
    char *cmdline = g_strndup(rs->cmd_buf, rs->cmd_buf_index);
    rs->completion_finder(rs->opaque, cmdline);
    g_free(cmdline);

    if (rs->nb_completions == 1) {
        const char *c = rs->completions[0];
        int len = (int)strlen(c);
        for (int i = rs->completion_index; i < len; i++) {
            readline_insert_char(rs, c[i]);
        }
        // A space ends the finished word, but a candidate ending in '/' gets none so that typing
        // can go on below that directory.
        if (len > 0 && c[len - 1] != '/') {
            readline_insert_char(rs, ' ');
        }
    } else if (rs->nb_completions > 1) {
        qsort(rs->completions, rs->nb_completions, sizeof(char *), completion_comp);
        rs->printf_func(rs->opaque, "\n");
        int max_width = 0, max_prefix = 0;
        for (int i = 0; i < rs->nb_completions; i++) {
            const char *c = rs->completions[i];
            int len = (int)strlen(c);
            if (len > max_width) {
                max_width = len;
            }
            if (i == 0) {
                max_prefix = len;
            } else {
                // Shrinks the common prefix against the first candidate: "info" then "inject"
                // takes it from 4 to 2. A shorter candidate stops the loop at its terminator.
                int j = 0;
                while (j < max_prefix && c[j] == rs->completions[0][j]) {
                    j++;
                }
                max_prefix = j;
            }
        }
        for (int i = rs->completion_index; i < max_prefix; i++) {
            readline_insert_char(rs, rs->completions[0][i]);
        }
        // Two columns separate entries. A longest name of 14 gives a width of 16 and 80 / 16 = 5
        // columns; the cap at 80 keeps the column count from reaching zero.
        max_width += 2;
        if (max_width < 10) {
            max_width = 10;
        } else if (max_width > 80) {
            max_width = 80;
        }
        int nb_cols = 80 / max_width;
        int j = 0;
        for (int i = 0; i < rs->nb_completions; i++) {
            rs->printf_func(rs->opaque, "%-*s", max_width, rs->completions[i]);
            if (++j == nb_cols || i == rs->nb_completions - 1) {
                rs->printf_func(rs->opaque, "\n");
                j = 0;
            }
        }
        // The list has pushed the old line away, so the prompt is printed anew and the caller's
        // readline_update redraws the line after it.
        readline_show_prompt(rs);
    }
    for (int i = 0; i < rs->nb_completions; i++) {
        g_free(rs->completions[i]);
    }
    rs->nb_completions = 0;
}

// Consumes one byte and refreshes the display, even in the middle of an escape sequence, where
// nothing has changed and only the flush has effect.
void readline_handle_byte(ReadLineState *rs, int ch)
{
    switch (rs->esc_state) {
    case IS_NORM:
        switch (ch) {
        case 1:
            readline_bol(rs);
            break;
        case 4:
            readline_delete_char(rs);
            break;
        case 5:
            readline_eol(rs);
            break;
        case 9:
            readline_completion(rs);
            break;
        case 12:
            readline_clear_screen(rs);
            break;
        case 10:
        case 13:
            rs->cmd_buf[rs->cmd_buf_size] = '\0';
            // Passwords are kept out of the history.
            if (!rs->read_password) {
                readline_hist_add(rs, rs->cmd_buf);
            }
            rs->printf_func(rs->opaque, "\n");
            // State is cleared before the callback so that it can show a prompt or start another
            // line. The text itself remains in cmd_buf, which the callback receives, so it must
            // use or copy it before more input overwrites it.
            rs->cmd_buf_index = 0;
            rs->cmd_buf_size = 0;
            rs->last_cmd_buf_index = 0;
            rs->last_cmd_buf_size = 0;
            rs->readline_func(rs->opaque, rs->cmd_buf, rs->readline_opaque);
            break;
        case 14:
            readline_down_char(rs);
            break;
        case 16:
            readline_up_char(rs);
            break;
        case 21:
            readline_kill_line(rs);
            break;
        case 23:
            readline_backword(rs);
            break;
        case 27:
            rs->esc_state = IS_ESC;
            break;
        case 127:
        case 8:
            readline_backspace(rs);
            break;
        // 155 is the single-byte form of the ESC [ introducer.
        case 155:
            rs->esc_state = IS_CSI;
            rs->esc_param = 0;
            break;
        default:
            if (ch >= 32) {
                readline_insert_char(rs, ch);
            }
            break;
        }
        break;
    case IS_ESC:
        if (ch == '[') {
            rs->esc_state = IS_CSI;
            rs->esc_param = 0;
        } else if (ch == 'O') {
            rs->esc_state = IS_SS3;
            rs->esc_param = 0;
        } else {
            // An unrecognised byte after ESC is swallowed and not inserted.
            rs->esc_state = IS_NORM;
        }
        break;
    case IS_CSI:
        switch (ch) {
        case 'A':
        case 'F':
            readline_up_char(rs);
            break;
        case 'B':
        case 'E':
            readline_down_char(rs);
            break;
        case 'D':
            readline_backward_char(rs);
            break;
        case 'C':
            readline_forward_char(rs);
            break;
        case '0' ... '9':
            /* Saturate rather than overflow on long digit runs. */
            if (rs->esc_param < 100000) {
                rs->esc_param = rs->esc_param * 10 + (ch - '0');
            }
            // Skips the reset below, so the sequence stays open for more digits or its final byte.
            // In ESC [ 3 ~ the parameter becomes 3, and '~' then deletes a character.
            goto the_end;
        case '~':
            switch (rs->esc_param) {
            case 1:
                readline_bol(rs);
                break;
            case 3:
                readline_delete_char(rs);
                break;
            case 4:
                readline_eol(rs);
                break;
            }
            break;
        default:
            break;
        }
        rs->esc_state = IS_NORM;
    the_end:
        break;
    case IS_SS3:
        switch (ch) {
        case 'F':
            readline_eol(rs);
            break;
        case 'H':
            readline_bol(rs);
            break;
        }
        rs->esc_state = IS_NORM;
        break;
    }
    assert(rs->cmd_buf_index <= rs->cmd_buf_size && "rs->cmd_buf_index <= rs->cmd_buf_size");
    readline_update(rs);
}

// Copies the prompt and stores the callback, which serves later lines too until the next call.
// Nothing is printed here; showing the prompt is a separate step.
void readline_start(ReadLineState *rs, const char *prompt, int read_password,
                    ReadLineFunc *readline_func, void *readline_opaque)
{
    pstrcpy(rs->prompt, sizeof(rs->prompt), prompt);
    rs->readline_func = readline_func;
    rs->readline_opaque = readline_opaque;
    rs->read_password = read_password;
    readline_restart(rs);
}

// Discards the edited text but leaves the on-screen record alone, so the next readline_update can
// still erase what was displayed.
void readline_restart(ReadLineState *rs)
{
    rs->cmd_buf_index = 0;
    rs->cmd_buf_size = 0;
}

// Index 0 is the oldest entry. Unfilled slots and indexes out of range both give null. The string
// stays owned by the history and can be freed when a later line evicts it.
const char *readline_get_history(ReadLineState *rs, unsigned int index)
{
    if (index >= READLINE_MAX_CMDS) {
        return nullptr;
    }
    return rs->history[index];
}

// Accepts null. Unfilled history slots are null, which g_free ignores; the opaque pointers remain
// the caller's.
void readline_free(ReadLineState *rs)
{
    if (!rs) {
        return;
    }
    for (int i = 0; i < READLINE_MAX_CMDS; i++) {
        g_free(rs->history[i]);
    }
    g_free(rs);
}

ReadLineState *readline_init(ReadLinePrintfFunc *printf_func, ReadLineFlushFunc *flush_func,
                             void *opaque, ReadLineCompletionFunc *completion_finder)
{
    ReadLineState *rs = g_new0(ReadLineState, 1);
    // Zero would select the first history slot, so "none selected" needs its own value. The other
    // fields start correctly from zeroed memory, except the line callback, which readline_start
    // must set before a line is entered.
    rs->hist_entry = -1;
    rs->opaque = opaque;
    rs->printf_func = printf_func;
    rs->flush_func = flush_func;
    rs->completion_finder = completion_finder;
    return rs;
}
