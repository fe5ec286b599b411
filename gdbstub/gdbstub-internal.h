/*
 * The stub's state and its packet layer, shared by the stub's files and
 * its tests.
 */
#pragma once

#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

#include "chardev/char.h"
#include "gdbstub/gdbstub.h"

#define MAX_PACKET_LENGTH 131104

typedef enum RSState {
    RS_INACTIVE,
    RS_IDLE,
    RS_GETLINE,
    RS_GETLINE_ESC,
    RS_GETLINE_RLE,
    RS_CHKSUM1,
    RS_CHKSUM2,
} RSState;

typedef struct GDBProcess {
    uint32_t pid;
    bool attached;
    char *target_xml;
} GDBProcess;

typedef struct GDBState {
    bool init;
    CPUState *c_cpu;     /* execution commands act on it */
    CPUState *g_cpu;     /* registers and memory are accessed through it */
    CPUState *query_cpu; /* thread list cursor */
    GDBProcess *processes;
    int process_num;
    RSState state;
    char line_buf[MAX_PACKET_LENGTH];
    int line_buf_index;
    int line_sum;
    int line_csum;
    GByteArray *last_packet;
    GString *str_buf;
    GByteArray *mem_buf;
    bool multiprocess;
    bool allow_stop_reply;
    int sstep_flags;
    int supported_sstep_flags;
} GDBState;

extern GDBState gdbserver_state;
extern bool gdb_phy_memory_mode;

/* Attaches the stub to a device (none: no connection); the CPU and
 * accelerator checks of gdbserver_start come before. */
bool gdb_attach_device(Chardev *chr, Error **errp);

void gdb_read_byte(uint8_t ch);
void gdb_put_packet(const char *buf);
void gdb_put_packet_binary(const char *buf, int len, bool dump);
void gdb_put_buffer(const uint8_t *buf, int len);
void gdb_put_strbuf(void);
void gdb_memtohex(GString *buf, const uint8_t *mem, int len);
void gdb_hextomem(GByteArray *mem, const char *buf, int len);
void gdb_memtox(GString *buf, const char *mem, int len);

/* The command dispatcher of one accepted packet. */
void gdb_handle_packet(const char *line_buf);
