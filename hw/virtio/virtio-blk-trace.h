// Trace points of the virtio block device's zone commands.
#pragma once

#include <stdint.h>

#include "trace/control.h"

// Declares the trace events of the zone commands and one typed inline wrapper per event, so that
// callers pass plain values and the format strings stay in one place. For each command, one event
// is emitted while the request is being handled and another from the backend's completion
// callback. The same req pointer appears in both, which is how the two lines of a trace are
// paired.
TRACE_EVENT_DECLARE(virtio_blk_handle_zone_report)
TRACE_EVENT_DECLARE(virtio_blk_zone_report_complete)
TRACE_EVENT_DECLARE(virtio_blk_handle_zone_mgmt)
TRACE_EVENT_DECLARE(virtio_blk_handle_zone_reset_all)
TRACE_EVENT_DECLARE(virtio_blk_zone_mgmt_complete)
TRACE_EVENT_DECLARE(virtio_blk_handle_zone_append)
TRACE_EVENT_DECLARE(virtio_blk_zone_append_complete)

static inline void trace_virtio_blk_handle_zone_report(void *vdev, void *req, int64_t sector,
                                                       unsigned long long zones)
{
    // The sector is signed in the signature but is printed as unsigned hex, so a guest value with
    // the top bit set shows as the guest sent it.
    TRACE_EMIT(virtio_blk_handle_zone_report, "vdev %p req %p sector 0x%llx zones %llu", vdev, req,
               (unsigned long long)sector, zones);
}

// Runs once per chunk, so a long report yields several of these for one req; nr is the count for
// that chunk, not the running total.
static inline void trace_virtio_blk_zone_report_complete(void *vdev, void *req, unsigned int nr,
                                                         int ret)
{
    TRACE_EMIT(virtio_blk_zone_report_complete, "vdev %p req %p nr_zones %u ret %d", vdev, req, nr,
               ret);
}

// Here len is a count of sectors, as the caller divides its byte length by 512 first.
static inline void trace_virtio_blk_handle_zone_mgmt(void *vdev, void *req, int op, int64_t sector,
                                                     int64_t len)
{
    TRACE_EMIT(virtio_blk_handle_zone_mgmt, "vdev %p req %p op %d sector 0x%llx len %lld", vdev, req,
               op, (unsigned long long)sector, (long long)len);
}

static inline void trace_virtio_blk_handle_zone_reset_all(void *vdev, void *req, int64_t sector,
                                                          int64_t len)
{
    TRACE_EMIT(virtio_blk_handle_zone_reset_all, "vdev %p req %p sector 0x%llx len %lld", vdev,
               req, (unsigned long long)sector, (long long)len);
}

static inline void trace_virtio_blk_zone_mgmt_complete(void *vdev, void *req, int ret)
{
    TRACE_EMIT(virtio_blk_zone_mgmt_complete, "vdev %p req %p ret %d", vdev, req, ret);
}

static inline void trace_virtio_blk_handle_zone_append(void *vdev, void *req, int64_t sector)
{
    TRACE_EMIT(virtio_blk_handle_zone_append, "vdev %p req %p sector 0x%llx", vdev, req,
               (unsigned long long)sector);
}

// On success the sector is where the backend placed the data, which can differ from the sector the
// guest asked for.
static inline void trace_virtio_blk_zone_append_complete(void *vdev, void *req, int64_t sector,
                                                         int ret)
{
    TRACE_EMIT(virtio_blk_zone_append_complete, "vdev %p req %p append sector 0x%llx ret %d", vdev,
               req, (unsigned long long)sector, ret);
}
