// Guest RAM at fixed offsets of a seekable file: each block's record in the
// stream carries a header that points at the block's page bitmap and pages
// area in the same file. Pages are written at their place while saving and
// the bitmaps at completion; loading reads every page marked in a bitmap.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;
typedef struct RAMBlock RAMBlock;
typedef struct YAVOFile YAVOFile;

#define MAPPED_RAM_HDR_VERSION 1
#define MAPPED_RAM_HDR_SIZE 28
// The pages area of a block starts at a multiple of this.
#define MAPPED_RAM_FILE_OFFSET_ALIGNMENT 0x100000
// Pages are read in pieces of at most this many bytes.
#define MAPPED_RAM_LOAD_BUF_SIZE 0x100000

// Bytes of a block's file bitmap: one bit per page, in whole 32-bit words.
uint64_t mapped_ram_bitmap_size(uint64_t pages);

// Writes the header of a block after its record in the stream, sets up its
// file bitmap and moves the file position past the block's pages area.
// An ignored block gets a header with both offsets 0 and no area.
void mapped_ram_save_block_setup(YAVOFile *f, RAMBlock *rb, bool ignored);
// A page with contents goes to its place in the pages area.
void mapped_ram_save_page(YAVOFile *f, RAMBlock *rb, uint64_t offset, const uint8_t *host);
// Sets or clears the page's bit in the block's file bitmap (atomic).
void ramblock_set_file_bmap_atomic(RAMBlock *rb, uint64_t offset, bool set);
// The file position of a block's pages area (0 when it has none).
uint64_t mapped_ram_pages_offset(RAMBlock *rb);
// Writes the pages at OFFSETS of a block, given in runs of contiguous
// pages, at their places through IOC (a multifd channel of the same file).
// Returns the bytes written or -1.
typedef struct IoChannel IoChannel;
int64_t file_write_ramblock_pages(IoChannel *ioc, RAMBlock *rb, const uint64_t *offsets, uint32_t n, Error **errp);
// Writes every block's file bitmap at its place; returns the file's error.
int mapped_ram_save_complete(YAVOFile *f);
void mapped_ram_save_cleanup(void);

// Reads a block's header from the stream and the pages its bitmap marks
// from the file, then moves the file position past the pages area. length
// is the used length the stream gave for the block.
bool mapped_ram_load_block(YAVOFile *f, RAMBlock *rb, uint64_t length, Error **errp);
