/*
 * Line editor of the human monitor: works byte by byte on what the monitor
 * feeds it, echoes and redraws with VT100 escape sequences, keeps a history
 * of 64 lines, and completes words through a callback.
 */
#pragma once

#include <stdbool.h>

/* Each line buffer has one more byte than this, but the tests show that a line stops growing at
   4095 characters. */
#define READLINE_CMD_BUF_SIZE 4096
#define READLINE_MAX_CMDS 64
#define READLINE_MAX_COMPLETIONS 256

typedef void ReadLinePrintfFunc(void *opaque, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
typedef void ReadLineFlushFunc(void *opaque);
typedef void ReadLineFunc(void *opaque, const char *str, void *readline_opaque);
typedef void ReadLineCompletionFunc(void *opaque, const char *cmdline);

typedef struct ReadLineState {
    char cmd_buf[READLINE_CMD_BUF_SIZE + 1];
    int cmd_buf_index;
    int cmd_buf_size;

    char last_cmd_buf[READLINE_CMD_BUF_SIZE + 1];
    int last_cmd_buf_index;
    int last_cmd_buf_size;

    int esc_state;
    int esc_param;

    char *history[READLINE_MAX_CMDS];
    /* This is -1 while the line being edited does not come from the history; browsing forward past
       the newest entry goes back to it. */
    int hist_entry;

    ReadLineCompletionFunc *completion_finder;
    char *completions[READLINE_MAX_COMPLETIONS];
    int nb_completions;
    /* Number of characters of a candidate that the line already holds. With "di" typed and the
       candidate "dir/" it is 2, so only "r/" gets inserted. */
    int completion_index;

    ReadLineFunc *readline_func;
    void *readline_opaque;
    /* Nonzero echoes '*' for each character and keeps the finished line out of the history. */
    int read_password;
    char prompt[256];

    ReadLinePrintfFunc *printf_func;
    ReadLineFlushFunc *flush_func;
    void *opaque;
} ReadLineState;

ReadLineState *readline_init(ReadLinePrintfFunc *printf_func, ReadLineFlushFunc *flush_func,
                             void *opaque, ReadLineCompletionFunc *completion_finder);
void readline_free(ReadLineState *rs);
void readline_start(ReadLineState *rs, const char *prompt, int read_password,
                    ReadLineFunc *readline_func, void *readline_opaque);
void readline_restart(ReadLineState *rs);
void readline_show_prompt(ReadLineState *rs);
void readline_handle_byte(ReadLineState *rs, int ch);
void readline_add_completion(ReadLineState *rs, const char *str);
void readline_add_completion_of(ReadLineState *rs, const char *pfx, const char *str);
void readline_set_completion_index(ReadLineState *rs, int completion_index);
/* Index 0 is the oldest line kept. An index past the stored lines, 64 included, gives null. */
const char *readline_get_history(ReadLineState *rs, unsigned int index);
