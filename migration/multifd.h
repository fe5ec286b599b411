// Multifd: guest RAM pages over several extra channels next to the main
// migration stream, in packets of up to 128 pages, raw or zlib-compressed.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;
typedef struct IoChannel IoChannel;
typedef struct RAMBlock RAMBlock;
typedef struct SocketAddress SocketAddress;
typedef struct YAVOFile YAVOFile;

#define MULTIFD_MAGIC 0x11223344U
#define MULTIFD_VERSION 1
#define MULTIFD_PACKET_PAGES 128
#define MULTIFD_INITIAL_PACKET_SIZE 64
#define MULTIFD_PACKET_SIZE (320 + 8 * MULTIFD_PACKET_PAGES)
#define MULTIFD_FLAG_SYNC 0x1
#define MULTIFD_FLAG_COMPRESSION_MASK 0x3e
#define MULTIFD_FLAG_NOCOMP 0x0
#define MULTIFD_FLAG_ZLIB 0x2
#define MULTIFD_FLAG_DEVICE_STATE 0x40

// Source. The channels connect to the address of the main channel.
void multifd_set_outgoing_address(const SocketAddress *addr);
// With mapped-ram the channels open this file instead.
void multifd_set_outgoing_file(const char *path);
bool multifd_send_setup(Error **errp);
void multifd_send_shutdown(void);
// Queues one page; full batches go to the next idle channel.
bool multifd_queue_page(RAMBlock *rb, uint64_t offset);
// Sends what is queued, syncs every channel and writes the flush marker
// into the main stream. 0 or -1.
int multifd_ram_flush_and_sync(YAVOFile *f);

// Destination.
int multifd_recv_setup(Error **errp);
// Takes an arriving channel that carries the multifd magic.
bool multifd_recv_new_channel(IoChannel *ioc, Error **errp);
bool multifd_recv_all_channels_created(void);
// Waits until every channel reached its SYNC packet, then lets them go on.
void multifd_recv_sync_main(void);
void multifd_recv_cleanup(void);
// RAM at fixed offsets of PATH: the channels open the file again and read
// pieces of it at explicit offsets. Nothing without multifd and mapped-ram.
bool multifd_file_recv_setup(const char *path, Error **errp);
bool multifd_file_recv_active(void);
// Hands one piece to an idle channel; multifd_recv_sync_main waits until
// every piece handed out has landed.
bool multifd_recv(uint8_t *host, uint64_t file_offset, size_t size, Error **errp);
// A channel failed: the loader stops at its next sync point.
bool multifd_recv_failed(void);

// The packet codec, for tests: checks a received RAM packet's counts,
// block and offsets; fills the page lists. 0 or -1.
typedef struct MultifdRecvPages {
    RAMBlock *block;
    uint32_t normal_num, zero_num;
    uint64_t normal[MULTIFD_PACKET_PAGES], zero[MULTIFD_PACKET_PAGES];
    uint32_t next_packet_size;
    uint64_t packet_num;
    uint32_t flags;
} MultifdRecvPages;
int multifd_ram_unfill_packet(const uint8_t *packet, MultifdRecvPages *out, Error **errp);
