// The LSI SAS 1068 adapter's record, shared by mptsas.cpp (registers,
// doorbell, FIFOs, messages, SCSI I/O) and mptconfig.cpp (configuration
// pages).
#pragma once

#include <stdint.h>

#include "hw/pci/pci.h"
#include "hw/scsi/scsi.h"

#define TYPE_MPTSAS1068 "mptsas1068"

// Ports count from 0 to 7; the tests see port 8 answer with type 0 and phy 8 refused with status
// 0x0022.
#define MPTSAS_NUM_PORTS 8
#define MPTSAS_FIFO_SIZE 129
#define MPTSAS_MAX_REQUEST_SIZE 52

// Status codes travel in the little-endian word at byte 14 of a reply, where the tests read them
// back.
#define MPI_IOCSTATUS_SUCCESS 0x0000
#define MPI_IOCSTATUS_INVALID_FUNCTION 0x0001
#define MPI_IOCSTATUS_INVALID_SGL 0x0003
#define MPI_IOCSTATUS_INSUFFICIENT_RESOURCES 0x0006
#define MPI_IOCSTATUS_INVALID_STATE 0x0008
#define MPI_IOCSTATUS_CONFIG_INVALID_ACTION 0x0020
#define MPI_IOCSTATUS_CONFIG_INVALID_TYPE 0x0021
#define MPI_IOCSTATUS_CONFIG_INVALID_PAGE 0x0022
#define MPI_IOCSTATUS_CONFIG_CANT_COMMIT 0x0025

typedef struct MptSasAdapter {
    // Must stay the first member, because object casts reuse one pointer for the parent and the
    // whole record.
    PCIDevice parent_obj;
    MemoryRegion mmio_region;
    MemoryRegion port_region;
    MemoryRegion diag_region;
    YAVOBH *fetch_bh;
    int msi;
    uint64_t sas_address;
    bool msi_in_use;
    uint32_t state;
    uint8_t who_init;
    uint8_t doorbell_state;
    uint32_t doorbell_msg[256];
    int32_t doorbell_idx;
    int32_t doorbell_cnt;
    // Half-words, unlike the 32-bit request words above, because the guest reads a doorbell reply
    // 16 bits at a time.
    uint16_t doorbell_reply[256];
    int32_t doorbell_reply_idx;
    int32_t doorbell_reply_size;
    uint8_t diagnostic_idx;
    uint32_t diagnostic;
    uint32_t intr_mask;
    uint32_t intr_status;
    uint32_t request_post[MPTSAS_FIFO_SIZE];
    uint16_t request_post_head, request_post_tail;
    uint32_t reply_post[MPTSAS_FIFO_SIZE];
    uint16_t reply_post_head, reply_post_tail;
    uint32_t reply_free[MPTSAS_FIFO_SIZE];
    uint16_t reply_free_head, reply_free_tail;
    uint64_t host_mfa_high_addr;
    uint64_t sense_buffer_high_addr;
    uint16_t max_devices;
    uint16_t max_buses;
    uint16_t reply_frame_size;
    SCSIBusState bus;
} MptSasAdapter;

#define MPTSAS(obj) OBJECT_CHECK(MptSasAdapter, (obj), TYPE_MPTSAS1068)

// Builds the value byte by byte, lowest first, so neither alignment nor host byte order matters:
// 05 01 gives 0x0105.
static inline uint16_t mpt_ldw(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
// The upper half is widened before the shift; as a plain int, 0x8000 << 16 would overflow.
static inline uint32_t mpt_ldl(const uint8_t *p) { return mpt_ldw(p) | (uint32_t)mpt_ldw(p + 2) << 16; }
// Without the 64-bit cast the shift by 32 would be undefined.
static inline uint64_t mpt_ldq(const uint8_t *p) { return mpt_ldl(p) | (uint64_t)mpt_ldl(p + 4) << 32; }
static inline void mpt_stw(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline void mpt_stl(uint8_t *p, uint32_t v)
{
    mpt_stw(p, (uint16_t)v);
    mpt_stw(p + 2, (uint16_t)(v >> 16));
}
static inline void mpt_stq(uint8_t *p, uint64_t v)
{
    mpt_stl(p, (uint32_t)v);
    mpt_stl(p + 4, (uint32_t)(v >> 32));
}

// Sends a reply message (its length in words at byte 2) through the
// doorbell or the reply FIFO.
void mptsas_reply(MptSasAdapter *s, const uint8_t *reply);
// Returns nothing: the tests see the outcome, bad page numbers included, as the status word of the
// reply.
void mptsas_process_config(MptSasAdapter *s, const uint8_t *req);
