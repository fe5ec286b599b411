// The hypervisor platform layer over Linux KVM.
#include "target/i386/whpx-platform.h"

#include <errno.h>
#include <stddef.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <asm/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cpuid.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Variable-length KVM records. The kernel headers declare their tails
// through an empty member that takes room in C++: the tail moves and the
// request numbers, which encode the record size, change, so the kernel
// refuses the requests. These records have the kernel's C layout, and the
// requests are numbered with their C sizes.
struct KvmCpuid {
    // The caller sets this to the number of entries that follow. For the supported-leaves request
    // it is the room offered, and on success the kernel replaces it with the number it filled in.
    uint32_t nent;
    uint32_t padding;
    struct kvm_cpuid_entry2 entries[];
};
struct KvmMsrs {
    uint32_t nmsrs;
    uint32_t pad;
    struct kvm_msr_entry entries[];
};
// The fixed part of the XSAVE record; with a larger image size the host
// reads and writes that many bytes from the same address.
struct KvmXsave {
    uint32_t region[1024];
};
// The routing table: one entry per interrupt vector at most.
constexpr int kLevelRoutes = 256;
// Only the first `nr` entries are read, so the table can sit on the stack at its full size while
// holding few routes.
struct KvmIrqRouting {
    uint32_t nr;
    uint32_t flags;
    struct kvm_irq_routing_entry entries[kLevelRoutes];
};
// A size that drifts from the C layout would change the request numbers computed below, and the
// kernel would refuse them at run time; here the build stops instead.
static_assert(sizeof(KvmCpuid) == 8 && sizeof(KvmMsrs) == 8 && sizeof(KvmXsave) == 4096);
static_assert(offsetof(KvmIrqRouting, entries) == 8);
static_assert(sizeof(struct kvm_cpuid_entry2) == 40 && sizeof(struct kvm_msr_entry) == 16);
// The kernel's ring is mapped straight into memory and walked as WhvDirtyGfn, with no conversion.
// Size, field offsets and flag bits therefore have to agree exactly.
static_assert(sizeof(WhvDirtyGfn) == sizeof(struct kvm_dirty_gfn) &&
              offsetof(WhvDirtyGfn, slot) == offsetof(struct kvm_dirty_gfn, slot) &&
              offsetof(WhvDirtyGfn, offset) == offsetof(struct kvm_dirty_gfn, offset));
static_assert(WHV_DIRTY_GFN_DIRTY == KVM_DIRTY_GFN_F_DIRTY && WHV_DIRTY_GFN_RESET == KVM_DIRTY_GFN_F_RESET);

// The encoded size covers just the 8-byte head, as in C, where a flexible tail counts for nothing.
// The kernel learns the real length from `nent` in the record.
constexpr unsigned long kKvmGetSupportedCpuid = _IOC(_IOC_READ | _IOC_WRITE, KVMIO, 0x05, sizeof(KvmCpuid));
constexpr unsigned long kKvmSetCpuid2 = _IOC(_IOC_WRITE, KVMIO, 0x90, sizeof(KvmCpuid));
constexpr unsigned long kKvmGetMsrs = _IOC(_IOC_READ | _IOC_WRITE, KVMIO, 0x88, sizeof(KvmMsrs));
constexpr unsigned long kKvmSetMsrs = _IOC(_IOC_WRITE, KVMIO, 0x89, sizeof(KvmMsrs));
constexpr unsigned long kKvmGetXsave = _IOC(_IOC_READ, KVMIO, 0xa4, sizeof(KvmXsave));
constexpr unsigned long kKvmSetXsave = _IOC(_IOC_WRITE, KVMIO, 0xa5, sizeof(KvmXsave));
// Encodes the fixed 4096-byte size although the kernel may write more. The buffer must have the
// partition's `xsave_size` bytes, not sizeof(KvmXsave).
constexpr unsigned long kKvmGetXsave2 = _IOC(_IOC_READ, KVMIO, 0xcf, sizeof(KvmXsave));
// The XSAVE component of AMX tile data, which a process must ask for
// before its guests may use it.
constexpr unsigned long kXtileData = 18;
// The 8 is the head of the table, `nr` and `flags`; the entries are not counted, as with the other
// variable-length records.
constexpr unsigned long kKvmSetGsiRouting = _IOC(_IOC_WRITE, KVMIO, 0x6a, 8);

// Bounds the processor index, which selects a place in the `vps` and `parked` tables. An APIC id
// is a separate number and is not checked against this limit.
constexpr int kMaxVps = 1024;
// Mappings held at one time by a partition; when no slot is free, whv_map_gpa_range returns
// ENOSPC.
constexpr int kMaxSlots = 256;

// One virtual processor: its descriptor, the run area it shares with the kernel, and what another
// thread needs to interrupt it. Once created it stays allocated until the partition is deleted,
// because deleting a processor only parks it.
struct Vp {
    int fd = -1;
    struct kvm_run *run = nullptr;
    size_t run_size = 0;
    // True around the KVM_RUN call. `thread` is written before this becomes true, so a canceller
    // that reads true also sees which thread to signal.
    std::atomic<bool> running{false};
    pthread_t thread{};
    // The processor number given to the kernel when it emulates the local APICs; otherwise the
    // index, until whv_set_initial_apic_id records another value.
    uint32_t initial_apic_id = 0;
    // The dirty ring, when the partition has rings: the next entry to
    // collect and the pages collected so far, guarded by `ring_lock`.
    WhvDirtyGfn *ring = nullptr;
    // Held for a whole collect, reset and count in whv_reap_dirty_ring, so two reapers of the same
    // processor cannot take the same entries or advance `fetch` together.
    std::mutex ring_lock;
    // Runs on without being reduced to the ring size; the collector masks it at each access, so it
    // may wrap at 2^32.
    uint32_t fetch = 0;
    uint64_t dirty_pages = 0;
};

// One mapping as it was requested. `flags` keeps the caller's mapping flags rather than the
// kernel's, so that the kernel's can be worked out again when dirty tracking is switched.
struct Slot {
    bool used = false;
    uint64_t gpa = 0, size = 0;
    void *host = nullptr;
    unsigned flags = 0;
};

// A function and not a constant, because the C library settles SIGRTMIN at run time.
int kick_signal() { return SIGRTMIN + 2; }

// Empty on purpose: its existence is what counts. The default action of a real-time signal ends
// the process, and an ignored signal would not break KVM_RUN off, while a handled one makes the
// call return EINTR.
void kick_handler(int) {}

void install_kick_handler()
{
    // Signal handlers belong to the process and not to a partition, so the first partition
    // installs this one and later partitions find it in place.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = kick_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the run ioctl must return EINTR
        sigaction(kick_signal(), &sa, nullptr);
    });
}

// Turns an errno into a failure status. A zero, left when a call gave an unusable result without
// setting errno, becomes EIO so that the failure still carries an error number.
WhvStatus from_errno(int e) { return WHV_E_ERRNO(e ? e : EIO); }

}  // namespace

// A virtual machine with its processors and memory slots. It owns both descriptors, the Vp objects
// in either table and the cached CPUID list; whv_delete_partition releases them. `lock` and
// `level_lock` are separate and are not nested in the code here.
struct WhvPartition {
    int kvm_fd = -1;
    int vm_fd = -1;
    int run_size = 0;
    std::mutex lock;  // slots and the processor table
    // The position in this array is also the slot number given to the kernel, so an entry must not
    // be moved while it is in use.
    Slot slots[kMaxSlots];
    Vp *vps[kMaxVps] = {};
    // Processors deleted while the partition lives: the host keeps a
    // processor number for the whole life of its VM, so a processor
    // created again with the same index takes its parked predecessor.
    Vp *parked[kMaxVps] = {};
    // Filled by the first successful whv_get_supported_cpuid and kept for the partition's life.
    // Allocated with calloc, hence released with free.
    KvmCpuid *supported = nullptr;
    bool supported_from_host = false;  // the hypervisor does not list its CPUID
    bool local_apic = false;           // the hypervisor emulates the local APICs
    // Zero means no rings. It can be set only before the first processor is created, so each ring
    // is mapped and unmapped with the same size.
    uint32_t ring_entries = 0;         // entries of each processor's dirty ring
    bool tracking = false;             // writable mappings are dirty-tracked
    size_t xsave_size = sizeof(KvmXsave);  // bytes of a processor's XSAVE image
    bool xsave2 = false;                   // the image is read with the sized request
    // Vectors requested level-triggered: the kernel reports the EOI of a
    // vector only when a route of the reserved range names it as level.
    std::mutex level_lock;
    // One bit per vector, 64 to a word: vector 0x51 (81) is bit 17 of word 1. Bits are added and
    // not taken away, so the routes only grow.
    uint64_t level_vectors[4] = {};
};

// Looks a processor up under the lock and returns null for a null partition, an index out of range
// or an empty place. The pointer stays usable after the lock is released, even if the processor is
// deleted meanwhile, since deletion parks the object and only whv_delete_partition frees it.
static Vp *vp_get(WhvPartition *p, uint32_t index)
{
    if (!p || index >= kMaxVps) return nullptr;
    std::lock_guard<std::mutex> g(p->lock);
    return p->vps[index];
}

// Goes as far as creating a throwaway VM and processor, because a host can expose the device and
// its capabilities and still refuse either step. `reason` may be null; on failure it gets a
// constant string, and on success it is left untouched.
WhvStatus whv_probe(const char **reason)
{
    const char *dummy;
    // Gives the branches below somewhere to write, so none of them has to test for null.
    if (!reason) reason = &dummy;
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm < 0) {
        // Saved at once, since the choice of text and the returned status both depend on it.
        int e = errno;
        *reason = e == ENOENT ? "/dev/kvm is absent" : "/dev/kvm cannot be opened";
        return from_errno(e);
    }
    WhvStatus st = WHV_S_OK;
    int vm = -1, vcpu = -1;
    // The steps form one chain, so the first failure skips the rest and every path from here
    // reaches the closing calls below. Descriptors that were not obtained stay negative and are
    // skipped there.
    if (ioctl(kvm, KVM_GET_API_VERSION, 0) != KVM_API_VERSION) {
        *reason = "unexpected KVM interface version";
        st = WHV_E_CAPABILITY_NOT_SUPPORTED;
    } else if (ioctl(kvm, KVM_CHECK_EXTENSION, KVM_CAP_IMMEDIATE_EXIT) <= 0 ||
               ioctl(kvm, KVM_CHECK_EXTENSION, KVM_CAP_XSAVE) <= 0 ||
               ioctl(kvm, KVM_CHECK_EXTENSION, KVM_CAP_XCRS) <= 0) {
        *reason = "KVM lacks a capability the accelerator needs";
        st = WHV_E_CAPABILITY_NOT_SUPPORTED;
    } else if ((vm = ioctl(kvm, KVM_CREATE_VM, 0)) < 0) {
        *reason = "KVM refuses to create a virtual machine";
        st = from_errno(errno);
    } else if ((vcpu = ioctl(vm, KVM_CREATE_VCPU, 0)) < 0) {
        *reason = "KVM refuses to create a virtual processor";
        st = from_errno(errno);
    }
    // Closed in the reverse order of creation: processor, VM, then the device.
    if (vcpu >= 0) close(vcpu);
    if (vm >= 0) close(vm);
    close(kvm);
    return st;
}

WhvStatus whv_create_partition(WhvPartition **out)
{
    *out = nullptr;
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm < 0) return from_errno(errno);
    if (ioctl(kvm, KVM_GET_API_VERSION, 0) != KVM_API_VERSION) {
        close(kvm);
        return WHV_E_CAPABILITY_NOT_SUPPORTED;
    }
    int run_size = ioctl(kvm, KVM_GET_VCPU_MMAP_SIZE, 0);
    // Catches a failed query, which is negative, as well as an area too small to hold the fixed
    // record that decode_exit reads. The cast matters: compared as unsigned, a negative result
    // would look huge and pass.
    if (run_size < (int)sizeof(struct kvm_run)) {
        int e = errno;
        close(kvm);
        return from_errno(e);
    }
    // Guests may use AMX tiles when the host has them: their state then
    // makes the XSAVE image larger than 4096 bytes. Refused on hosts
    // without them, which is fine.
    syscall(SYS_arch_prctl, ARCH_REQ_XCOMP_GUEST_PERM, kXtileData);
    int vm = ioctl(kvm, KVM_CREATE_VM, 0);
    if (vm < 0) {
        int e = errno;
        close(kvm);
        return from_errno(e);
    }
    // Real-mode code on hosts without unrestricted guests needs these
    // three pages just below the BIOS area.
    if (ioctl(vm, KVM_SET_TSS_ADDR, 0xfffbd000ul) < 0) {
        int e = errno;
        close(vm);
        close(kvm);
        return from_errno(e);
    }
    auto *p = new WhvPartition;
    p->kvm_fd = kvm;
    p->vm_fd = vm;
    p->run_size = run_size;
    // The answer is the image size in bytes, or zero where the sized request does not exist. A
    // size below 4096 keeps the plain request and the fixed 4096-byte image.
    const int xsave2 = ioctl(vm, KVM_CHECK_EXTENSION, KVM_CAP_XSAVE2);
    if (xsave2 >= (int)sizeof(KvmXsave)) {
        p->xsave2 = true;
        p->xsave_size = (size_t)xsave2;
    }
    install_kick_handler();
    *out = p;
    return WHV_S_OK;
}

// Nothing is left to configure at this stage: the VM exists since whv_create_partition, and
// optional features are enabled by their own calls. Only the pointer is checked.
WhvStatus whv_setup_partition(WhvPartition *p)
{
    if (!p) return WHV_E_INVALIDARG;
    return WHV_S_OK;
}

// Releases everything the partition owns. No other thread may still be using it: objects that
// vp_get handed out are freed here, and the partition's own locks go with it.
WhvStatus whv_delete_partition(WhvPartition *p)
{
    if (!p) return WHV_E_INVALIDARG;
    // The lock is not held over this loop, because whv_delete_virtual_processor takes it and a
    // std::mutex cannot be locked twice by one thread. That call moves a live processor to
    // `parked`, where the next step picks it up, so live and parked ones are released by the same
    // code.
    for (int i = 0; i < kMaxVps; i++) {
        if (p->vps[i]) whv_delete_virtual_processor(p, i);
        if (Vp *vp = p->parked[i]) {
            if (vp->ring) munmap(vp->ring, (size_t)p->ring_entries * sizeof(WhvDirtyGfn));
            munmap(vp->run, vp->run_size);
            close(vp->fd);
            delete vp;
        }
    }
    free(p->supported);
    close(p->vm_fd);
    close(p->kvm_fd);
    delete p;
    return WHV_S_OK;
}

// Creates, changes or removes one kernel slot. With a new number and a size it maps memory, with
// the same range and other flags it alters the mapping, and with size zero it deletes the slot.
// The callers hold the partition lock and keep `slots` in step with the result.
static WhvStatus set_slot(WhvPartition *p, int i, uint32_t flags, uint64_t gpa, uint64_t size,
                          void *host)
{
    struct kvm_userspace_memory_region r {};
    r.slot = i;
    r.flags = flags;
    r.guest_phys_addr = gpa;
    r.memory_size = size;
    r.userspace_addr = (uint64_t)(uintptr_t)host;
    if (ioctl(p->vm_fd, KVM_SET_USER_MEMORY_REGION, &r) < 0) return from_errno(errno);
    return WHV_S_OK;
}

// The host's flags of a mapping; under the partition lock.
static uint32_t kvm_slot_flags(const WhvPartition *p, unsigned flags)
{
    uint32_t kflags = 0;
    // A guest write to a read-only slot is not carried out in memory but comes out of KVM_RUN as
    // an MMIO exit.
    if (!(flags & WhvMapGpaRangeFlagWrite)) kflags |= KVM_MEM_READONLY;
    // Logging is on if the mapping asked for it itself, or if tracking is on for the whole
    // partition and the mapping is writable. Read-only mappings are left out of partition-wide
    // tracking.
    if ((flags & WhvMapGpaRangeFlagTrackDirtyPages) ||
        (p->tracking && (flags & WhvMapGpaRangeFlagWrite))) {
        kflags |= KVM_MEM_LOG_DIRTY_PAGES;
    }
    return kflags;
}

// Maps page-aligned host memory at `gpa`. The partition keeps only the address, so the host memory
// must outlive the mapping. Empty, misaligned, wrapping, unreadable or overlapping ranges are
// refused, and a failure leaves the slot table unchanged.
WhvStatus whv_map_gpa_range(WhvPartition *p, void *host, uint64_t gpa, uint64_t size,
                            unsigned flags)
{
    // One test covers the alignment of all three values: a low bit set in any of them survives the
    // OR. The sum check refuses ranges that wrap, including one that ends exactly at 2^64, where
    // the sum becomes 0.
    if (!p || !host || size == 0 || (gpa | size | (uintptr_t)host) & 0xFFF ||
        gpa + size < gpa || !(flags & WhvMapGpaRangeFlagRead)) {
        return WHV_E_INVALIDARG;
    }
    std::lock_guard<std::mutex> g(p->lock);
    int free_slot = -1;
    // Runs through the whole table even once a free slot is known, since a later slot may still
    // overlap the new range.
    for (int i = 0; i < kMaxSlots; i++) {
        Slot &s = p->slots[i];
        if (!s.used) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        // Ranges are half-open, so neighbours do not collide: with a slot at 0x1000 of size
        // 0x2000, a new range at 0x3000 passes because 0x3000 is not below 0x3000, while one at
        // 0x2000 is refused.
        if (gpa < s.gpa + s.size && s.gpa < gpa + size) return WHV_E_INVALIDARG;
    }
    if (free_slot < 0) return WHV_E_ERRNO(ENOSPC);
    WhvStatus st = set_slot(p, free_slot, kvm_slot_flags(p, flags), gpa, size, host);
    if (whv_failed(st)) return st;
    // Recorded only after the kernel accepted the slot, so the table does not claim a mapping the
    // guest lacks.
    p->slots[free_slot] = Slot{true, gpa, size, host, flags};
    return WHV_S_OK;
}

// Finds a mapping by its exact start and size; part of a mapping does not match. Called with the
// partition lock held.
static int find_slot(WhvPartition *p, uint64_t gpa, uint64_t size)
{
    for (int i = 0; i < kMaxSlots; i++) {
        if (p->slots[i].used && p->slots[i].gpa == gpa && p->slots[i].size == size) return i;
    }
    return -1;
}

WhvStatus whv_unmap_gpa_range(WhvPartition *p, uint64_t gpa, uint64_t size)
{
    if (!p) return WHV_E_INVALIDARG;
    std::lock_guard<std::mutex> g(p->lock);
    // KVM removes whole slots only: a range must be unmapped as it was mapped.
    int i = find_slot(p, gpa, size);
    if (i < 0) return WHV_E_NOT_FOUND;
    // Size zero is the kernel's request to delete the slot. The entry is cleared only if that
    // succeeds, so a refused removal can be tried again.
    WhvStatus st = set_slot(p, i, 0, gpa, 0, p->slots[i].host);
    if (whv_failed(st)) return st;
    p->slots[i] = Slot{};
    return WHV_S_OK;
}

// Writes one bit per page of a mapping, the lowest bit of the first word being its first page. The
// range must be a whole mapping made with its own tracking flag; partition-wide tracking does not
// qualify it. The kernel starts a new log with each call, so a reported page shows up again only
// if it is written again.
WhvStatus whv_query_gpa_range_dirty_bitmap(WhvPartition *p, uint64_t gpa, uint64_t size,
                                           uint64_t *bitmap, size_t bitmap_bytes)
{
    if (!p || !bitmap) return WHV_E_INVALIDARG;
    std::lock_guard<std::mutex> g(p->lock);
    int i = find_slot(p, gpa, size);
    if (i < 0) return WHV_E_NOT_FOUND;
    if (!(p->slots[i].flags & WhvMapGpaRangeFlagTrackDirtyPages)) return WHV_E_INVALIDARG;
    uint64_t pages = size >> 12;
    // Rounded up to whole 64-bit words, because the kernel writes whole words: 100 pages give (100
    // + 63) / 64 = 2 words, or 16 bytes. A smaller buffer would be overrun.
    size_t need = ((pages + 63) / 64) * 8;
    if (bitmap_bytes < need) return WHV_E_INVALIDARG;
    struct kvm_dirty_log log {};
    log.slot = i;
    log.dirty_bitmap = bitmap;
    if (ioctl(p->vm_fd, KVM_GET_DIRTY_LOG, &log) < 0) return from_errno(errno);
    return WHV_S_OK;
}

WhvStatus whv_create_virtual_processor(WhvPartition *p, uint32_t index)
{
    return whv_create_virtual_processor_with_apic_id(p, index, index);
}

// Creates processor `index`, or brings back the one parked there. A live processor at that index
// is an error. The lock is held throughout, so two callers cannot both create the same one.
WhvStatus whv_create_virtual_processor_with_apic_id(WhvPartition *p, uint32_t index, uint32_t apic_id)
{
    if (!p || index >= kMaxVps) return WHV_E_INVALIDARG;
    std::lock_guard<std::mutex> g(p->lock);
    if (p->vps[index]) return WHV_E_INVALIDARG;
    if (Vp *vp = p->parked[index]) {
        p->parked[index] = nullptr;
        // A cancel that reached the processor just before it was deleted would otherwise end its
        // first new run at once.
        vp->run->immediate_exit = 0;
        // Guest debugging belongs to the processor's previous life.
        struct kvm_guest_debug none;
        memset(&none, 0, sizeof(none));
        ioctl(vp->fd, KVM_SET_GUEST_DEBUG, &none);
        p->vps[index] = vp;
        return WHV_S_OK;
    }
    // The kernel's local APIC takes the processor's number as its id.
    const uint32_t host_id = p->local_apic ? apic_id : index;
    int fd = ioctl(p->vm_fd, KVM_CREATE_VCPU, (unsigned long)host_id);
    if (fd < 0) return from_errno(errno);
    // The run area is shared memory between this process and the kernel: exits are read from it
    // and some requests, such as an immediate exit, are written to it.
    void *run = mmap(nullptr, p->run_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (run == MAP_FAILED) {
        int e = errno;
        close(fd);
        return from_errno(e);
    }
    void *ring = nullptr;
    // The ring sits in the same descriptor's mapping at a fixed page offset past the run area. On
    // failure, what was obtained so far is released by hand, as no Vp owns it yet.
    if (p->ring_entries) {
        ring = mmap(nullptr, (size_t)p->ring_entries * sizeof(WhvDirtyGfn), PROT_READ | PROT_WRITE,
                    MAP_SHARED, fd, (off_t)KVM_DIRTY_LOG_PAGE_OFFSET * getpagesize());
        if (ring == MAP_FAILED) {
            int e = errno;
            munmap(run, p->run_size);
            close(fd);
            return from_errno(e);
        }
    }
    Vp *vp = new Vp;
    vp->fd = fd;
    vp->ring = (WhvDirtyGfn *)ring;
    vp->initial_apic_id = p->local_apic ? apic_id : index;
    vp->run = (struct kvm_run *)run;
    vp->run_size = p->run_size;
    p->vps[index] = vp;
    return WHV_S_OK;
}

// Takes the processor out of the live table, after which vp_get no longer finds it. Its descriptor
// and mappings stay open in `parked` for a later creation with the same index. It does not stop a
// run in progress.
WhvStatus whv_delete_virtual_processor(WhvPartition *p, uint32_t index)
{
    if (!p || index >= kMaxVps) return WHV_E_INVALIDARG;
    Vp *vp;
    {
        std::lock_guard<std::mutex> g(p->lock);
        vp = p->vps[index];
        p->vps[index] = nullptr;
        if (vp) p->parked[index] = vp;
    }
    if (!vp) return WHV_E_NOT_FOUND;
    return WHV_S_OK;
}

// Turns the exit the kernel left in the run area into our exit context,
// checking every guest-controlled size and offset against the run area.
static void decode_exit(Vp *vp, WhvRunVpExitContext *exit)
{
    struct kvm_run *run = vp->run;
    exit->hardware_reason = run->exit_reason;
    switch (run->exit_reason) {
    // A port access; string instructions report several items in one exit, `count` of them with
    // `size` bytes each. The data lies inside the run area, and the exit gets a pointer to it,
    // valid until the next run.
    case KVM_EXIT_IO: {
        uint32_t size = run->io.size;
        // Widened before multiplying, so a large count cannot wrap to a small product and pass the
        // check below.
        uint64_t bytes = (uint64_t)size * run->io.count;
        // The offset is compared with the area's size first, so that the subtraction cannot go
        // below zero. With an area of 0x3000 and an offset of 0x1000, up to 0x2000 bytes are
        // accepted.
        if ((size != 1 && size != 2 && size != 4) || run->io.count == 0 ||
            run->io.data_offset < sizeof(struct kvm_run) ||
            run->io.data_offset > vp->run_size || bytes > vp->run_size - run->io.data_offset) {
            exit->exit_reason = WhvRunVpExitReasonUnrecoverableException;
            return;
        }
        exit->exit_reason = WhvRunVpExitReasonX64IoPortAccess;
        exit->io_port_access.port = run->io.port;
        exit->io_port_access.size = size;
        exit->io_port_access.is_write = run->io.direction == KVM_EXIT_IO_OUT;
        exit->io_port_access.count = run->io.count;
        exit->io_port_access.data = (uint8_t *)run + run->io.data_offset;
        return;
    }
    // `data` points into the run area. For a read, the caller stores the device's answer there,
    // and the kernel completes the guest's instruction with it on the next run.
    case KVM_EXIT_MMIO: {
        uint32_t len = run->mmio.len;
        if (len != 1 && len != 2 && len != 4 && len != 8) {
            exit->exit_reason = WhvRunVpExitReasonUnrecoverableException;
            return;
        }
        exit->exit_reason = WhvRunVpExitReasonMemoryAccess;
        exit->memory_access.gpa = run->mmio.phys_addr;
        exit->memory_access.size = len;
        exit->memory_access.is_write = run->mmio.is_write;
        exit->memory_access.data = run->mmio.data;
        return;
    }
    // The guest ended a level-triggered interrupt. This exit occurs for vectors that
    // set_level_routes has routed, and only with the kernel's local APICs.
    case KVM_EXIT_IOAPIC_EOI:
        exit->exit_reason = WhvRunVpExitReasonX64ApicEoi;
        exit->apic_eoi.vector = run->eoi.vector;
        return;
    case KVM_EXIT_HLT:
        exit->exit_reason = WhvRunVpExitReasonX64Halt;
        return;
    case KVM_EXIT_IRQ_WINDOW_OPEN:
        exit->exit_reason = WhvRunVpExitReasonX64InterruptWindow;
        return;
    case KVM_EXIT_SHUTDOWN:
        exit->exit_reason = WhvRunVpExitReasonX64Shutdown;
        return;
    case KVM_EXIT_DIRTY_RING_FULL:
        exit->exit_reason = WhvRunVpExitReasonDirtyRingFull;
        return;
    case KVM_EXIT_INTR:
        exit->exit_reason = WhvRunVpExitReasonCanceled;
        return;
    case KVM_EXIT_FAIL_ENTRY:
        exit->exit_reason = WhvRunVpExitReasonInvalidVpRegisterValue;
        exit->entry_failure_reason = run->fail_entry.hardware_entry_failure_reason;
        return;
    case KVM_EXIT_EXCEPTION:
        exit->exit_reason = WhvRunVpExitReasonException;
        exit->exception.vector = run->ex.exception;
        return;
    case KVM_EXIT_DEBUG:
        exit->exit_reason = WhvRunVpExitReasonException;
        exit->exception.vector = run->debug.arch.exception;
        exit->exception.pc = run->debug.arch.pc;
        exit->exception.dr6 = run->debug.arch.dr6;
        return;
    case KVM_EXIT_INTERNAL_ERROR:
        exit->exit_reason = WhvRunVpExitReasonUnsupportedFeature;
        exit->emulation_failure = run->internal.suberror == KVM_INTERNAL_ERROR_EMULATION;
        exit->suberror = run->internal.suberror;
        // The instruction bytes are valid only if the kernel both set the flag and reported at
        // least three data words, which is the room that flags, size and bytes take. Otherwise the
        // raw words are passed on.
        if (exit->emulation_failure && run->emulation_failure.ndata >= 3 &&
            (run->emulation_failure.flags & KVM_INTERNAL_ERROR_EMULATION_FLAG_INSTRUCTION_BYTES)) {
            // An x86 instruction has at most 15 bytes, so the size is capped there before it is
            // used as a copy length.
            exit->insn_size = run->emulation_failure.insn_size < 15 ? run->emulation_failure.insn_size : 15;
            memcpy(exit->insn_bytes, run->emulation_failure.insn_bytes, exit->insn_size);
        } else {
            // At most four raw words are kept for the message; `ndata` is the capped number, so
            // readers can loop on it directly.
            exit->ndata = run->internal.ndata < 4 ? run->internal.ndata : 4;
            for (uint32_t i = 0; i < exit->ndata; i++) exit->data[i] = run->internal.data[i];
        }
        return;
    default:
        exit->exit_reason = WhvRunVpExitReasonUnsupportedFeature;
        return;
    }
}

bool whv_host_has_hardware_virtualization(void)
{
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 5))) {
        return true;  // VMX
    }
    return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 2));  // SVM
}

// Writes a one-line description of an exit for a person to read, cut to fit `size` and ended with
// a zero byte. Size zero writes nothing. It works from the host's own exit code, so it can say
// more than the translated reason.
void whv_describe_exit(const WhvRunVpExitContext *e, char *buf, size_t size)
{
    static const char *const subs[] = {"", "emulation failure", "simultaneous exceptions",
                                       "an event (exception or interrupt) could not be delivered",
                                       "an exit reason the kernel does not handle"};
    size_t n = 0;
    auto put = [&](const char *fmt, auto... args) {
        // snprintf returns the length it wanted, so `n` can pass `size` once text is cut. The test
        // then turns later calls into no-ops and keeps `size - n` from wrapping.
        if (n < size) n += (size_t)snprintf(buf + n, size - n, fmt, args...);
    };
    if (!size) return;
    buf[0] = 0;
    switch (e->hardware_reason) {
    case KVM_EXIT_INTERNAL_ERROR:
        // Zero and numbers from 5 up have no text in the table and read as "unknown"; the number
        // itself is printed in each case.
        put("internal error of the hypervisor: %s (sub-error %u)",
            e->suberror < 5 && e->suberror ? subs[e->suberror] : "unknown", e->suberror);
        if (e->insn_size) {
            put(", instruction bytes");
            for (unsigned i = 0; i < e->insn_size; i++) put(" %02x", e->insn_bytes[i]);
        }
        for (uint32_t i = 0; i < e->ndata; i++) put("%s0x%llx", i ? " " : ", data ", (unsigned long long)e->data[i]);
        break;
    case KVM_EXIT_FAIL_ENTRY:
        put("the processor refused to enter the guest (hardware reason 0x%llx)",
            (unsigned long long)e->entry_failure_reason);
        break;
    case KVM_EXIT_EXCEPTION:
        put("an exception the hypervisor passed up (vector %u)", e->exception.vector);
        break;
    case KVM_EXIT_SHUTDOWN:
        put("the guest shut the processor down");
        break;
    default:
        put("an exit the engine does not handle");
        break;
    }
    put(" [host exit code %llu]", (unsigned long long)e->hardware_reason);
}

// Runs the processor on the calling thread until it exits. A successful status means that `exit`
// is filled in, which includes Canceled; an error means that KVM_RUN itself failed. One thread at
// a time may run a given processor.
WhvStatus whv_run_virtual_processor(WhvPartition *p, uint32_t index, WhvRunVpExitContext *exit)
{
    Vp *vp = vp_get(p, index);
    if (!vp || !exit) return WHV_E_INVALIDARG;
    memset(exit, 0, sizeof(*exit));
    // The order closes the gap with a cancel. The thread is noted, then `running` is set, then the
    // run starts; the canceller sets `immediate_exit` first and reads `running` after. Either it
    // sees true and signals, or this run finds `immediate_exit` set and returns at once.
    vp->thread = pthread_self();
    vp->running.store(true, std::memory_order_seq_cst);
    int r = ioctl(vp->fd, KVM_RUN, 0);
    // Read straight after the call, before anything else can change it.
    int e = errno;
    vp->running.store(false, std::memory_order_seq_cst);
    if (r < 0) {
        if (e == EINTR || e == EAGAIN) {
            // A cancel (immediate exit or kick) or a host signal: either
            // way the caller sees Canceled and looks at its own requests.
            vp->run->immediate_exit = 0;
            exit->exit_reason = WhvRunVpExitReasonCanceled;
            return WHV_S_OK;
        }
        return from_errno(e);
    }
    decode_exit(vp, exit);
    return WHV_S_OK;
}

// Makes the current run, or the next one if none is in progress, return Canceled. It may be called
// from any thread and does not wait for the run to end.
WhvStatus whv_cancel_run_virtual_processor(WhvPartition *p, uint32_t index)
{
    Vp *vp = vp_get(p, index);
    if (!vp) return WHV_E_INVALIDARG;
    __atomic_store_n(&vp->run->immediate_exit, 1, __ATOMIC_SEQ_CST);
    // The flag alone stops a run that has not yet entered the guest; the signal is for one already
    // inside. A thread cancelling its own processor needs no signal, since its next run sees the
    // flag.
    if (vp->running.load(std::memory_order_seq_cst) && !pthread_equal(vp->thread, pthread_self())) {
        pthread_kill(vp->thread, kick_signal());
    }
    return WHV_S_OK;
}

// ---- register batches ----

namespace {

// The kernel reads and writes registers in whole records. Each bit stands for one record, so a
// mask tells which requests a list of names needs, one request per record however many names fall
// in it.
enum Group : unsigned {
    G_REGS = 1, G_SREGS = 2, G_FPU = 4, G_DEBUG = 8, G_XCRS = 16, G_MSRS = 32,
};

// The architectural number of the MSR behind a name. Zero means that the name is no MSR, which
// group_of relies on.
uint32_t msr_index(WhvRegisterName n)
{
    switch (n) {
    case WhvX64RegisterTsc: return 0x10;
    case WhvX64RegisterKernelGsBase: return 0xC0000102;
    case WhvX64RegisterPat: return 0x277;
    case WhvX64RegisterSysenterCs: return 0x174;
    case WhvX64RegisterSysenterEsp: return 0x175;
    case WhvX64RegisterSysenterEip: return 0x176;
    case WhvX64RegisterStar: return 0xC0000081;
    case WhvX64RegisterLstar: return 0xC0000082;
    case WhvX64RegisterCstar: return 0xC0000083;
    case WhvX64RegisterSfmask: return 0xC0000084;
    case WhvX64RegisterTscAux: return 0xC0000103;
    default: return 0;
    }
}

// Which group holds a register; zero for an unknown name.
unsigned group_of(WhvRegisterName n)
{
    // Needs the general registers to be the first names of the enum, from zero up to Rflags; gpr()
    // has a check that Rax is zero.
    if (n <= WhvX64RegisterRflags) return G_REGS;
    if (n >= WhvX64RegisterEs && n <= WhvX64RegisterGdtr) return G_SREGS;
    if (n >= WhvX64RegisterCr0 && n <= WhvX64RegisterCr8) return G_SREGS;
    if (n == WhvX64RegisterEfer || n == WhvX64RegisterApicBase) return G_SREGS;
    if (n >= WhvX64RegisterDr0 && n <= WhvX64RegisterDr7) return G_DEBUG;
    if (n == WhvX64RegisterXCr0) return G_XCRS;
    if (n >= WhvX64RegisterFpMmx0 && n <= WhvX64RegisterXmm15) return G_FPU;
    if (msr_index(n)) return G_MSRS;
    return 0;
}

// Working copy of the register records of one call. Only the records that fetch() loaded hold the
// processor's state; the others stay zero and must not be written back.
struct Batch {
    struct kvm_regs regs;
    struct kvm_sregs sregs;
    struct kvm_fpu fpu;
    struct kvm_debugregs debug;
    struct kvm_xcrs xcrs;
    // Raw bytes, because the record ends in an array without a length. It has room for 64 entries,
    // the limit that fetch() enforces.
    alignas(8) uint8_t msr_buf[sizeof(KvmMsrs) + 64 * sizeof(struct kvm_msr_entry)];
    KvmMsrs *msrs() { return (KvmMsrs *)msr_buf; }
};

__u64 *gpr(struct kvm_regs &r, WhvRegisterName n)
{
    static_assert(WhvX64RegisterRax == 0);
    // Follows the order of the enum, which is the encoding order of x86 (rax, rcx, rdx, rbx, ...)
    // and not alphabetical. A change in either order would silently swap registers.
    __u64 *order[] = {&r.rax, &r.rcx, &r.rdx, &r.rbx, &r.rsp, &r.rbp, &r.rsi, &r.rdi,
                         &r.r8,  &r.r9,  &r.r10, &r.r11, &r.r12, &r.r13, &r.r14, &r.r15,
                         &r.rip, &r.rflags};
    return order[n];
}

struct kvm_segment *seg(struct kvm_sregs &s, WhvRegisterName n)
{
    struct kvm_segment *order[] = {&s.es, &s.cs, &s.ss, &s.ds, &s.fs, &s.gs, &s.ldt, &s.tr};
    return order[n - WhvX64RegisterEs];
}

void seg_to_value(const struct kvm_segment &k, WhvX64SegmentRegister *v)
{
    v->base = k.base;
    v->limit = k.limit;
    v->selector = k.selector;
    // Packs the fields in the layout of a segment descriptor's attribute word. A flat 32-bit code
    // segment with type 0xB, s, present, db and g set gives 0xB + 0x10 + 0x80 + 0x4000 + 0x8000 =
    // 0xC09B. Bits 8 to 11 stay zero.
    v->attributes = (k.type & 0xF) | (k.s & 1) << 4 | (k.dpl & 3) << 5 | (k.present & 1) << 7 |
                    (k.avl & 1) << 12 | (k.l & 1) << 13 | (k.db & 1) << 14 | (k.g & 1) << 15;
}

void value_to_seg(const WhvX64SegmentRegister &v, struct kvm_segment *k)
{
    memset(k, 0, sizeof(*k));
    k->base = v.base;
    k->limit = v.limit;
    k->selector = v.selector;
    k->type = v.attributes & 0xF;
    k->s = (v.attributes >> 4) & 1;
    k->dpl = (v.attributes >> 5) & 3;
    k->present = (v.attributes >> 7) & 1;
    k->avl = (v.attributes >> 12) & 1;
    k->l = (v.attributes >> 13) & 1;
    k->db = (v.attributes >> 14) & 1;
    k->g = (v.attributes >> 15) & 1;
    // The attribute word has no bit for this, so it is derived: a segment that is not present is
    // loaded as unusable, as with a null selector.
    k->unusable = !k->present;
}

__u64 *cr(struct kvm_sregs &s, WhvRegisterName n)
{
    switch (n) {
    case WhvX64RegisterCr0: return &s.cr0;
    case WhvX64RegisterCr2: return &s.cr2;
    case WhvX64RegisterCr3: return &s.cr3;
    case WhvX64RegisterCr4: return &s.cr4;
    case WhvX64RegisterCr8: return &s.cr8;
    case WhvX64RegisterEfer: return &s.efer;
    default: return &s.apic_base;
    }
}

__u64 *dr(struct kvm_debugregs &d, WhvRegisterName n)
{
    switch (n) {
    case WhvX64RegisterDr6: return &d.dr6;
    case WhvX64RegisterDr7: return &d.dr7;
    default: return &d.db[n - WhvX64RegisterDr0];
    }
}

// Loads the records named by `groups` from the processor. A set needs this as much as a get: the
// kernel takes whole records back, so the registers that the caller did not name must already hold
// their current values.
WhvStatus fetch(Vp *vp, unsigned groups, Batch *b, const WhvRegisterName *names, uint32_t count)
{
    if ((groups & G_REGS) && ioctl(vp->fd, KVM_GET_REGS, &b->regs) < 0) return from_errno(errno);
    if ((groups & G_SREGS) && ioctl(vp->fd, KVM_GET_SREGS, &b->sregs) < 0) return from_errno(errno);
    if ((groups & G_FPU) && ioctl(vp->fd, KVM_GET_FPU, &b->fpu) < 0) return from_errno(errno);
    if ((groups & G_DEBUG) && ioctl(vp->fd, KVM_GET_DEBUGREGS, &b->debug) < 0) return from_errno(errno);
    if ((groups & G_XCRS) && ioctl(vp->fd, KVM_GET_XCRS, &b->xcrs) < 0) return from_errno(errno);
    if (groups & G_MSRS) {
        uint32_t n = 0;
        for (uint32_t i = 0; i < count; i++) {
            if (group_of(names[i]) == G_MSRS) {
                if (n == 64) return WHV_E_INVALIDARG;
                b->msrs()->entries[n] = {};
                // MSRs are the exception to whole records: only those in the list are requested,
                // so this step needs the names and not just the mask.
                b->msrs()->entries[n++].index = msr_index(names[i]);
            }
        }
        b->msrs()->nmsrs = n;
        int r = ioctl(vp->fd, kKvmGetMsrs, b->msrs());
        if (r < 0) return from_errno(errno);
        // The kernel stops at the first MSR it does not know and returns how many it handled. A
        // short count means that the remaining entries hold no value.
        if ((uint32_t)r != n) return WHV_E_ERRNO(EINVAL);
    }
    return WHV_S_OK;
}

// Finds the XCR0 entry in the list the kernel returned. If there is none, one is appended with the
// value 1, the x87 bit, which is the register's reset value and must be set. Null means that the
// list is full.
__u64 *xcr0(struct kvm_xcrs &x)
{
    for (uint32_t i = 0; i < x.nr_xcrs && i < KVM_MAX_XCRS; i++) {
        if (x.xcrs[i].xcr == 0) return &x.xcrs[i].value;
    }
    if (x.nr_xcrs >= KVM_MAX_XCRS) return nullptr;
    x.xcrs[x.nr_xcrs].xcr = 0;
    x.xcrs[x.nr_xcrs].value = 1;
    return &x.xcrs[x.nr_xcrs++].value;
}

struct kvm_msr_entry *msr_entry(Batch *b, WhvRegisterName n)
{
    uint32_t idx = msr_index(n);
    for (uint32_t i = 0; i < b->msrs()->nmsrs; i++) {
        if (b->msrs()->entries[i].index == idx) return &b->msrs()->entries[i];
    }
    return nullptr;
}

// Copies one register between the batch and a value, in either direction.
bool transfer(Batch *b, WhvRegisterName n, WhvRegisterValue *v, bool to_value)
{
    switch (group_of(n)) {
    case G_REGS: {
        __u64 *r = gpr(b->regs, n);
        if (to_value) v->reg64 = *r; else *r = v->reg64;
        return true;
    }
    case G_SREGS:
        if (n >= WhvX64RegisterEs && n <= WhvX64RegisterTr) {
            if (to_value) seg_to_value(*seg(b->sregs, n), &v->segment);
            else value_to_seg(v->segment, seg(b->sregs, n));
        } else if (n == WhvX64RegisterIdtr || n == WhvX64RegisterGdtr) {
            struct kvm_dtable *t = n == WhvX64RegisterIdtr ? &b->sregs.idt : &b->sregs.gdt;
            if (to_value) {
                // Cleared first so that the padding of the value does not keep the caller's old
                // bytes.
                v->table = {};
                v->table.limit = t->limit;
                v->table.base = t->base;
            } else {
                memset(t, 0, sizeof(*t));
                t->limit = v->table.limit;
                t->base = v->table.base;
            }
        } else {
            __u64 *r = cr(b->sregs, n);
            if (to_value) v->reg64 = *r; else *r = v->reg64;
        }
        return true;
    case G_DEBUG: {
        __u64 *r = dr(b->debug, n);
        if (to_value) v->reg64 = *r; else *r = v->reg64;
        return true;
    }
    case G_XCRS: {
        __u64 *r = xcr0(b->xcrs);
        if (!r) return false;
        if (to_value) v->reg64 = *r; else *r = v->reg64;
        return true;
    }
    case G_FPU:
        if (n <= WhvX64RegisterFpMmx7) {
            // Each x87 register has 16 bytes in the record, of which the 80-bit value uses ten: 8
            // for the mantissa and 2 for exponent and sign. The other six are zeroed on a set.
            uint8_t *raw = b->fpu.fpr[n - WhvX64RegisterFpMmx0];
            if (to_value) {
                *v = {};
                memcpy(&v->fp.mantissa, raw, 8);
                memcpy(&v->fp.exponent_sign, raw + 8, 2);
            } else {
                memset(raw, 0, 16);
                memcpy(raw, &v->fp.mantissa, 8);
                memcpy(raw + 8, &v->fp.exponent_sign, 2);
            }
        } else if (n == WhvX64RegisterFpControlStatus) {
            WhvX64FpControlStatus &c = v->fp_control_status;
            if (to_value) {
                *v = {};
                c.fcw = b->fpu.fcw;
                c.fsw = b->fpu.fsw;
                // This is the abridged tag byte of the FXSAVE format, with one bit per register,
                // and not the 16-bit tag word.
                c.ftw = b->fpu.ftwx;
                c.last_fp_op = b->fpu.last_opcode;
                c.last_fp_rip = b->fpu.last_ip;
            } else {
                b->fpu.fcw = c.fcw;
                b->fpu.fsw = c.fsw;
                b->fpu.ftwx = c.ftw;
                b->fpu.last_opcode = c.last_fp_op;
                b->fpu.last_ip = c.last_fp_rip;
            }
        } else if (n == WhvX64RegisterXmmControlStatus) {
            WhvX64XmmControlStatus &c = v->xmm_control_status;
            if (to_value) {
                *v = {};
                c.last_fp_rdp = b->fpu.last_dp;
                c.mxcsr = b->fpu.mxcsr;
                // The kernel's record has no mask field, so a fixed value is reported, and a mask
                // given on a set is dropped.
                c.mxcsr_mask = 0xFFFF;
            } else {
                b->fpu.last_dp = c.last_fp_rdp;
                b->fpu.mxcsr = c.mxcsr;
            }
        } else if (n >= WhvX64RegisterXmm0 && n <= WhvX64RegisterXmm15) {
            uint8_t *raw = b->fpu.xmm[n - WhvX64RegisterXmm0];
            if (to_value) memcpy(v, raw, 16); else memcpy(raw, v, 16);
        } else {
            return false;
        }
        return true;
    case G_MSRS: {
        struct kvm_msr_entry *e = msr_entry(b, n);
        if (!e) return false;
        if (to_value) v->reg64 = e->data; else e->data = v->reg64;
        return true;
    }
    default:
        return false;
    }
}

// Some hosts (paravirtual KVM without hardware virtualization) run only
// unpaged or long-mode paged guests: they accept 32-bit paging through
// KVM_SET_SREGS but silently drop CR0.PG, and the processor then shuts
// down at its first instruction. Such a state is refused here rather than
// reported as set.
bool paging_kept(Vp *vp, const struct kvm_sregs &want)
{
    constexpr __u64 kPg = 1ull << 31;
    if (!(want.cr0 & kPg)) return true;
    struct kvm_sregs got;
    // A failed read counts as paging lost, so the caller is not told that a state was set which
    // could not be confirmed.
    return ioctl(vp->fd, KVM_GET_SREGS, &got) == 0 && (got.cr0 & kPg);
}

// Joins the groups of the names. A single unknown name makes the result zero, which refuses the
// whole call before any register is touched. An empty list gives zero as well, so callers test
// `count` along with it.
unsigned groups_of(const WhvRegisterName *names, uint32_t count)
{
    unsigned groups = 0;
    for (uint32_t i = 0; i < count; i++) {
        unsigned g = group_of(names[i]);
        if (!g) return 0;
        groups |= g;
    }
    return groups;
}

}  // namespace

// Reads the named registers into `values`, place by place. If the status is a failure, `values`
// may be partly filled. An empty list succeeds and reads nothing.
WhvStatus whv_get_virtual_processor_registers(WhvPartition *p, uint32_t index,
                                              const WhvRegisterName *names, uint32_t count,
                                              WhvRegisterValue *values)
{
    Vp *vp = vp_get(p, index);
    if (!vp || (count && (!names || !values))) return WHV_E_INVALIDARG;
    unsigned groups = groups_of(names, count);
    if (count && !groups) return WHV_E_INVALIDARG;
    auto *b = (Batch *)calloc(1, sizeof(Batch));
    WhvStatus st = fetch(vp, groups, b, names, count);
    for (uint32_t i = 0; !whv_failed(st) && i < count; i++) {
        if (!transfer(b, names[i], &values[i], true)) st = WHV_E_INVALIDARG;
    }
    free(b);
    return st;
}

// Read, change, write back: the records are fetched, the named registers replaced in memory, and
// the records written. Nothing reaches the processor before every name has been transferred, but
// if one write fails, the records written before it stay changed.
WhvStatus whv_set_virtual_processor_registers(WhvPartition *p, uint32_t index,
                                              const WhvRegisterName *names, uint32_t count,
                                              const WhvRegisterValue *values)
{
    Vp *vp = vp_get(p, index);
    if (!vp || (count && (!names || !values))) return WHV_E_INVALIDARG;
    unsigned groups = groups_of(names, count);
    if (count && !groups) return WHV_E_INVALIDARG;
    auto *b = (Batch *)calloc(1, sizeof(Batch));
    WhvStatus st = fetch(vp, groups, b, names, count);
    for (uint32_t i = 0; !whv_failed(st) && i < count; i++) {
        // A copy, because transfer() serves both directions and takes a pointer it may write
        // through.
        WhvRegisterValue v = values[i];
        if (!transfer(b, names[i], &v, false)) st = WHV_E_INVALIDARG;
    }
    if (!whv_failed(st)) {
        // Control registers and EFER before the general registers, so a
        // mode change is in place when RIP and RFLAGS are set.
        if ((groups & G_SREGS) && ioctl(vp->fd, KVM_SET_SREGS, &b->sregs) < 0) st = from_errno(errno);
        else if ((groups & G_SREGS) && !paging_kept(vp, b->sregs)) st = WHV_E_ERRNO(ENOTSUP);
        else if ((groups & G_XCRS) && ioctl(vp->fd, KVM_SET_XCRS, &b->xcrs) < 0) st = from_errno(errno);
        else if ((groups & G_FPU) && ioctl(vp->fd, KVM_SET_FPU, &b->fpu) < 0) st = from_errno(errno);
        else if ((groups & G_DEBUG) && ioctl(vp->fd, KVM_SET_DEBUGREGS, &b->debug) < 0) st = from_errno(errno);
        else if ((groups & G_REGS) && ioctl(vp->fd, KVM_SET_REGS, &b->regs) < 0) st = from_errno(errno);
        else if (groups & G_MSRS) {
            int r = ioctl(vp->fd, kKvmSetMsrs, b->msrs());
            if (r < 0) st = from_errno(errno);
            else if ((uint32_t)r != b->msrs()->nmsrs) st = WHV_E_ERRNO(EINVAL);
        }
    }
    free(b);
    return st;
}

// The buffer size that holds a complete image; callers should ask for it, as it grows with the
// processor state that guests may use. A null partition gets the plain 4096 bytes.
size_t whv_xsave_state_size(WhvPartition *p)
{
    return p ? p->xsave_size : sizeof(KvmXsave);
}

// The processor's whole image into `x` (xsave_size bytes).
static WhvStatus read_xsave(WhvPartition *p, Vp *vp, uint8_t *x)
{
    if (ioctl(vp->fd, p->xsave2 ? kKvmGetXsave2 : kKvmGetXsave, x) < 0) return from_errno(errno);
    return WHV_S_OK;
}

// Copies the first `size` bytes of the image. It is read into a buffer of full size first, because
// the kernel writes its whole image whatever the caller asked for.
WhvStatus whv_get_virtual_processor_xsave_state(WhvPartition *p, uint32_t index, void *buf,
                                                size_t size)
{
    Vp *vp = vp_get(p, index);
    if (!vp || !buf || size > p->xsave_size) return WHV_E_INVALIDARG;
    std::vector<uint8_t> x(p->xsave_size);
    WhvStatus st = read_xsave(p, vp, x.data());
    if (whv_failed(st)) return st;
    memcpy(buf, x.data(), size);
    return WHV_S_OK;
}

WhvStatus whv_set_virtual_processor_xsave_state(WhvPartition *p, uint32_t index,
                                                const void *buf, size_t size)
{
    Vp *vp = vp_get(p, index);
    // 576 is the 512-byte legacy area plus the 64-byte XSAVE header. Without the header, the image
    // would not say which components it holds.
    if (!vp || !buf || size > p->xsave_size || size < 576) return WHV_E_INVALIDARG;
    std::vector<uint8_t> x(p->xsave_size);
    // The current image is the base, so the kernel gets a full-size image even when the caller
    // passes a shorter one; bytes past `size` keep the processor's present contents.
    WhvStatus st = read_xsave(p, vp, x.data());
    if (whv_failed(st)) return st;
    memcpy(x.data(), buf, size);
    if (ioctl(vp->fd, kKvmSetXsave, x.data()) < 0) return from_errno(errno);
    return WHV_S_OK;
}

// Replaces the processor's whole CPUID table; leaves missing from `entries` are not carried over
// from an earlier call.
WhvStatus whv_set_virtual_processor_cpuid(WhvPartition *p, uint32_t index,
                                          const WhvCpuidEntry *entries, uint32_t count)
{
    Vp *vp = vp_get(p, index);
    if (!vp || (count && !entries) || count > 1024) return WHV_E_INVALIDARG;
    size_t bytes = sizeof(KvmCpuid) + count * sizeof(struct kvm_cpuid_entry2);
    auto *c = (KvmCpuid *)calloc(1, bytes);
    c->nent = count;
    for (uint32_t i = 0; i < count; i++) {
        struct kvm_cpuid_entry2 &e = c->entries[i];
        e.function = entries[i].function;
        e.index = entries[i].index;
        // With the flag, the kernel matches the subleaf as well; without it, the entry answers the
        // leaf for any subleaf.
        e.flags = entries[i].significant_index ? KVM_CPUID_FLAG_SIGNIFCANT_INDEX : 0;
        e.eax = entries[i].eax;
        e.ebx = entries[i].ebx;
        e.ecx = entries[i].ecx;
        e.edx = entries[i].edx;
    }
    WhvStatus st = WHV_S_OK;
    if (ioctl(vp->fd, kKvmSetCpuid2, c) < 0) st = from_errno(errno);
    free(c);
    return st;
}

// Gives eax, ebx, ecx and edx of one leaf as the host can offer it to guests. A leaf that is not
// listed is no error and yields four zeros.
WhvStatus whv_get_supported_cpuid(WhvPartition *p, uint32_t leaf, uint32_t subleaf,
                                  uint32_t out[4])
{
    if (!p || !out) return WHV_E_INVALIDARG;
    std::lock_guard<std::mutex> g(p->lock);
    if (!p->supported) {
        // The number of entries is not known beforehand, and the kernel answers E2BIG when the
        // room is too small. The tries offer 128, 256 and so on up to 4096 entries; any other
        // error ends the search.
        for (uint32_t n = 128; n <= 4096 && !p->supported; n *= 2) {
            auto *c = (KvmCpuid *)calloc(1, sizeof(KvmCpuid) + n * sizeof(struct kvm_cpuid_entry2));
            c->nent = n;
            if (ioctl(p->kvm_fd, kKvmGetSupportedCpuid, c) == 0) {
                p->supported = c;
            } else {
                int e = errno;
                free(c);
                if (e == EINVAL) {
                    // Some paravirtual hypervisors do not list what they
                    // support; their guests see the host processor's own
                    // answers, so those are what can be offered.
                    p->supported_from_host = true;
                    break;
                }
                if (e != E2BIG) return from_errno(e);
            }
        }
        if (!p->supported && !p->supported_from_host) return WHV_E_ERRNO(E2BIG);
    }
    out[0] = out[1] = out[2] = out[3] = 0;
    if (p->supported_from_host) {
        // Each range of leaves has its own limit. Leaf 0x80000008 is compared with the extended
        // limit; leaf 0x40000000 has the top bit clear, so it is compared with the basic one, lies
        // above it and reads as zeros. The check matters because a processor may answer an
        // excessive leaf with data of another.
        uint32_t max = __get_cpuid_max(leaf & 0x80000000u, nullptr);
        if (leaf <= max) __cpuid_count(leaf, subleaf, out[0], out[1], out[2], out[3]);
        return WHV_S_OK;
    }
    for (uint32_t i = 0; i < p->supported->nent; i++) {
        const struct kvm_cpuid_entry2 &e = p->supported->entries[i];
        if (e.function != leaf) continue;
        if ((e.flags & KVM_CPUID_FLAG_SIGNIFCANT_INDEX) && e.index != subleaf) continue;
        out[0] = e.eax;
        out[1] = e.ebx;
        out[2] = e.ecx;
        out[3] = e.edx;
        return WHV_S_OK;
    }
    return WHV_S_OK;
}

// Moves the local APICs into the kernel while the I/O APIC stays with the device model. Must come
// before the first processor, since the kernel gives a processor its APIC when it is created and
// the id is fixed then too.
WhvStatus whv_enable_local_apic_emulation(WhvPartition *p)
{
    if (!p) return WHV_E_INVALIDARG;
    {
        std::lock_guard<std::mutex> g(p->lock);
        for (Vp *vp : p->vps) {
            if (vp) return WHV_E_INVALIDARG;  // too late: processors exist
        }
    }
    if (p->local_apic) return WHV_S_OK;
    if (ioctl(p->kvm_fd, KVM_CHECK_EXTENSION, KVM_CAP_SPLIT_IRQCHIP) <= 0 ||
        ioctl(p->kvm_fd, KVM_CHECK_EXTENSION, KVM_CAP_SIGNAL_MSI) <= 0) {
        return WHV_E_CAPABILITY_NOT_SUPPORTED;
    }
    struct kvm_enable_cap cap {};
    cap.cap = KVM_CAP_SPLIT_IRQCHIP;
    cap.args[0] = kLevelRoutes;  // routes reserved for the device model's level vectors
    if (ioctl(p->vm_fd, KVM_ENABLE_CAP, &cap) < 0) return from_errno(errno);
    p->local_apic = true;
    return WHV_S_OK;
}

bool whv_local_apic_emulation_enabled(WhvPartition *p) { return p && p->local_apic; }

WhvStatus whv_get_interrupt_controller_state(WhvPartition *p, uint32_t index, void *page,
                                             size_t size)
{
    Vp *vp = vp_get(p, index);
    if (!vp || !page || size < WHV_APIC_PAGE_SIZE) return WHV_E_INVALIDARG;
    if (!p->local_apic) return WHV_E_PROPERTY_NOT_SUPPORTED;
    struct kvm_lapic_state st;
    if (ioctl(vp->fd, KVM_GET_LAPIC, &st) < 0) return from_errno(errno);
    // The kernel's record covers only the start of the page; the rest of the caller's buffer is
    // cleared so that no old bytes remain in it.
    memset(page, 0, size);
    memcpy(page, st.regs, sizeof st.regs);
    return WHV_S_OK;
}

WhvStatus whv_set_interrupt_controller_state(WhvPartition *p, uint32_t index,
                                             const void *page, size_t size)
{
    Vp *vp = vp_get(p, index);
    if (!vp || !page || size < WHV_APIC_PAGE_SIZE) return WHV_E_INVALIDARG;
    if (!p->local_apic) return WHV_E_PROPERTY_NOT_SUPPORTED;
    struct kvm_lapic_state st;
    memcpy(st.regs, page, sizeof st.regs);
    if (ioctl(vp->fd, KVM_SET_LAPIC, &st) < 0) return from_errno(errno);
    return WHV_S_OK;
}

static WhvStatus note_level_vector(WhvPartition *p, uint32_t vector);

// Sends an interrupt to the kernel's local APICs as an MSI. `type` is the delivery mode in its
// three-bit encoding. Destinations have eight bits here, so ids above 0xFF are refused.
WhvStatus whv_request_interrupt(WhvPartition *p, const WhvInterruptControl *ic)
{
    if (!p || !ic || ic->type > 7 || ic->vector > 0xFF) return WHV_E_INVALIDARG;
    if (!p->local_apic) return WHV_E_PROPERTY_NOT_SUPPORTED;
    // Without the extended destination interface, 0xFF is the broadcast.
    uint32_t dest = ic->destination == 0xFFFFFFFFu ? 0xFF : ic->destination;
    if (dest > 0xFF) return WHV_E_INVALIDARG;
    struct kvm_msi msi {};
    // Destination 1 in physical mode gives 0xFEE01000; logical mode sets bit 2, giving 0xFEE01004.
    msi.address_lo = 0xFEE00000u | (dest << 12) | ((ic->dest_mode & 1) << 2);
    msi.address_hi = 0;
    // A fixed, level-triggered vector 0x30 gives 0x30 + 0x8000 + 0x4000 = 0xC030; edge-triggered,
    // it is just 0x30.
    msi.data = ic->vector | (ic->type << 8) | ((ic->trigger & 1) << 15) |
               ((ic->trigger & 1) << 14);  // level-triggered messages assert
    // The route has to exist before the interrupt is sent, or the guest could finish handling it
    // before the kernel knows that its EOI must be reported.
    if (ic->trigger & 1) {
        WhvStatus st = note_level_vector(p, ic->vector);
        if (whv_failed(st)) return st;
    }
    int r = ioctl(p->vm_fd, KVM_SIGNAL_MSI, &msi);
    if (r < 0) return from_errno(errno);
    return WHV_S_OK;  // 0: no processor took it (masked or no match)
}

// Gives the kernel one route per level vector, reserved range, every
// processor as destination: with it, a processor's EOI of such a vector
// exits to us, whichever processor took the interrupt.
static WhvStatus set_level_routes(WhvPartition *p)
{
    // Each request replaces the kernel's whole table, so it is rebuilt from every vector noted so
    // far and not just the new one. The caller holds `level_lock`, which also keeps an older table
    // from overwriting a newer one.
    KvmIrqRouting table;
    memset(&table, 0, sizeof table);
    uint32_t n = 0;
    for (uint32_t v = 0; v < (uint32_t)kLevelRoutes; v++) {
        if (!(p->level_vectors[v / 64] >> (v % 64) & 1)) continue;
        struct kvm_irq_routing_entry &e = table.entries[n++];
        e.gsi = v;
        e.type = KVM_IRQ_ROUTING_MSI;
        e.u.msi.address_lo = 0xFEE00000u | (0xFFu << 12);
        e.u.msi.data = v | (1u << 14) | (1u << 15);
    }
    table.nr = n;
    if (ioctl(p->vm_fd, kKvmSetGsiRouting, &table) < 0) return from_errno(errno);
    return WHV_S_OK;
}

// Costs one bit test for a vector seen before; only the first use of a vector rewrites the routes.
static WhvStatus note_level_vector(WhvPartition *p, uint32_t vector)
{
    std::lock_guard<std::mutex> g(p->level_lock);
    uint64_t bit = 1ull << (vector % 64);
    if (p->level_vectors[vector / 64] & bit) return WHV_S_OK;
    p->level_vectors[vector / 64] |= bit;
    return set_level_routes(p);
}

bool whv_ready_for_external_interrupt(WhvPartition *p, uint32_t index)
{
    Vp *vp = vp_get(p, index);
    // Both fields are what the kernel left at the last exit, so the answer is meaningful on the
    // processor's own thread between two runs.
    return vp && vp->run->ready_for_interrupt_injection && vp->run->if_flag;
}

// Queues a vector directly in the processor, for use when the device model has the interrupt
// controller. The guest must be able to take it, which whv_ready_for_external_interrupt tells.
WhvStatus whv_inject_external_interrupt(WhvPartition *p, uint32_t index, uint32_t vector)
{
    Vp *vp = vp_get(p, index);
    if (!vp || vector > 0xFF) return WHV_E_INVALIDARG;
    struct kvm_interrupt irq {};
    irq.irq = vector;
    if (ioctl(vp->fd, KVM_INTERRUPT, &irq) < 0) {
        // An interrupt is already queued, which is a misuse by the caller and not a host failure.
        return errno == EEXIST ? WHV_E_INVALIDARG : from_errno(errno);
    }
    return WHV_S_OK;
}

// Asks for an exit as soon as the guest can take an interrupt. The request is a field of the run
// area that the kernel reads on the next run; it stays set until it is turned off here.
WhvStatus whv_request_interrupt_window(WhvPartition *p, uint32_t index, bool on)
{
    Vp *vp = vp_get(p, index);
    if (!vp) return WHV_E_INVALIDARG;
    vp->run->request_interrupt_window = on ? 1 : 0;
    return WHV_S_OK;
}

WhvStatus whv_inject_nmi(WhvPartition *p, uint32_t index)
{
    Vp *vp = vp_get(p, index);
    if (!vp) return WHV_E_INVALIDARG;
    if (ioctl(vp->fd, KVM_NMI) < 0) return from_errno(errno);
    return WHV_S_OK;
}

// Puts a processor in the state where it waits for INIT and startup messages, or makes it
// runnable. The kernel tracks this state only with its own local APICs.
WhvStatus whv_set_waiting_for_startup(WhvPartition *p, uint32_t index, bool waiting)
{
    Vp *vp = vp_get(p, index);
    if (!vp) return WHV_E_INVALIDARG;
    if (!p->local_apic) return WHV_E_PROPERTY_NOT_SUPPORTED;
    struct kvm_mp_state mp {};
    mp.mp_state = waiting ? KVM_MP_STATE_UNINITIALIZED : KVM_MP_STATE_RUNNABLE;
    if (ioctl(vp->fd, KVM_SET_MP_STATE, &mp) < 0) return from_errno(errno);
    return WHV_S_OK;
}

// ---- guest debugging ----

// Whether the host takes guest debugging on a processor: some hosts list
// the capability and refuse the request. Tried once, on a VM of its own.
static bool guest_debug_accepted(int kvm_fd)
{
    // -1 means not tried yet. The answer concerns the host, so one trial serves every partition of
    // the process.
    static int accepted = -1;
    if (accepted >= 0) return accepted;
    // Set before the trial, so that failing to create the VM or the processor counts as a refusal
    // and is remembered too.
    accepted = 0;
    int vm = ioctl(kvm_fd, KVM_CREATE_VM, 0);
    if (vm < 0) return false;
    int vcpu = ioctl(vm, KVM_CREATE_VCPU, 0);
    if (vcpu >= 0) {
        struct kvm_guest_debug d;
        memset(&d, 0, sizeof(d));
        // The controls are tried together; a host that refuses any of them is taken to have no
        // guest debugging.
        d.control = KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_SINGLESTEP | KVM_GUESTDBG_USE_SW_BP |
                    KVM_GUESTDBG_USE_HW_BP;
        accepted = ioctl(vcpu, KVM_SET_GUEST_DEBUG, &d) == 0;
        close(vcpu);
    }
    close(vm);
    return accepted;
}

// Whether a data breakpoint of the debug registers stops the guest: some
// nested hosts take it and run the store through without a debug exit.
// Tried once, on a VM of its own: a real-mode store to a byte that DR0 and
// DR7 watch for writes, then HLT.
static bool data_breakpoints_fire(int kvm_fd)
{
    static int fire = -1;
    if (fire >= 0) return fire;
    fire = 0;
    // Two pages from guest address 0: the code goes at 0x1000 and the watched byte is at 0x1800,
    // in the same page.
    const size_t kSize = 0x2000;
    int vm = ioctl(kvm_fd, KVM_CREATE_VM, 0);
    int run_size = ioctl(kvm_fd, KVM_GET_VCPU_MMAP_SIZE, 0);
    void *mem = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int vcpu = -1;
    void *area = MAP_FAILED;
    // From here each step runs only if the ones before it worked. `area` stays MAP_FAILED
    // otherwise, which skips the run and leaves the result at zero.
    if (vm >= 0 && run_size > 0 && mem != MAP_FAILED) {
        static const uint8_t code[] = {0xc6, 0x06, 0x00, 0x18, 0x01, 0xf4};  // mov byte [0x1800], 1; hlt
        memcpy((uint8_t *)mem + 0x1000, code, sizeof(code));
        struct kvm_userspace_memory_region region;
        memset(&region, 0, sizeof(region));
        region.memory_size = kSize;
        region.userspace_addr = (uint64_t)(uintptr_t)mem;
        if (ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) == 0) vcpu = ioctl(vm, KVM_CREATE_VCPU, 0);
        if (vcpu >= 0) area = mmap(nullptr, (size_t)run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu, 0);
    }
    struct kvm_sregs sregs;
    if (area != MAP_FAILED && ioctl(vcpu, KVM_GET_SREGS, &sregs) == 0) {
        // After reset the code segment's base is near the top of 4 GiB. With both bases at zero,
        // rip 0x1000 and the store's address 0x1800 are guest physical addresses in the mapped
        // memory.
        sregs.cs.base = sregs.ds.base = 0;
        sregs.cs.selector = sregs.ds.selector = 0;
        struct kvm_regs regs;
        memset(&regs, 0, sizeof(regs));
        regs.rip = 0x1000;
        // Bit 1 of RFLAGS is fixed at one, and a zero value would be refused on entry. Interrupts
        // stay off.
        regs.rflags = 2;
        struct kvm_guest_debug d;
        memset(&d, 0, sizeof(d));
        d.control = KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_USE_HW_BP;
        d.arch.debugreg[0] = 0x1800;
        d.arch.debugreg[7] = 0x400 | 0x1 | (0x1 << 16);  // L0, write, 1 byte
        struct kvm_run *run = (struct kvm_run *)area;
        // Bit 0 of DR6 says that the breakpoint in DR0 was hit. A host that lets the store through
        // stops at the HLT instead, with another exit reason, and the result is zero.
        fire = ioctl(vcpu, KVM_SET_SREGS, &sregs) == 0 && ioctl(vcpu, KVM_SET_REGS, &regs) == 0 &&
               ioctl(vcpu, KVM_SET_GUEST_DEBUG, &d) == 0 && ioctl(vcpu, KVM_RUN, 0) == 0 &&
               run->exit_reason == KVM_EXIT_DEBUG && (run->debug.arch.dr6 & 1);
    }
    if (area != MAP_FAILED) munmap(area, (size_t)run_size);
    if (vcpu >= 0) close(vcpu);
    if (mem != MAP_FAILED) munmap(mem, kSize);
    if (vm >= 0) close(vm);
    return fire;
}

// Tells what whv_set_guest_debug can be asked for; zero means no guest debugging. The first call
// is slow because it runs both trials, later ones use the remembered answers.
unsigned whv_guest_debug_caps(WhvPartition *p)
{
    if (!p || ioctl(p->kvm_fd, KVM_CHECK_EXTENSION, KVM_CAP_SET_GUEST_DEBUG) <= 0) return 0;
    if (!guest_debug_accepted(p->kvm_fd)) return 0;
    unsigned caps = WHV_GUEST_DEBUG_SUPPORTED;
    int bits = ioctl(p->vm_fd, KVM_CHECK_EXTENSION, KVM_CAP_SET_GUEST_DEBUG2);
    if (bits > 0 && (bits & KVM_GUESTDBG_BLOCKIRQ)) caps |= WHV_GUEST_DEBUG_BLOCK_INTERRUPTS;
    if (data_breakpoints_fire(p->kvm_fd)) caps |= WHV_GUEST_DEBUG_DATA_BREAKPOINTS;
    return caps;
}

// Replaces the processor's debug settings as a whole. With `enable` false the record stays zero,
// which turns debugging off. The breakpoint registers are passed on only with hardware
// breakpoints; these are the debugger's and separate from the guest's own DR values.
WhvStatus whv_set_guest_debug(WhvPartition *p, uint32_t index, const WhvGuestDebug *debug)
{
    Vp *vp = vp_get(p, index);
    if (!vp || !debug) return WHV_E_INVALIDARG;
    struct kvm_guest_debug d;
    memset(&d, 0, sizeof(d));
    if (debug->enable) {
        d.control = KVM_GUESTDBG_ENABLE;
        if (debug->single_step) d.control |= KVM_GUESTDBG_SINGLESTEP;
        if (debug->software_breakpoints) d.control |= KVM_GUESTDBG_USE_SW_BP;
        if (debug->hardware_breakpoints) {
            d.control |= KVM_GUESTDBG_USE_HW_BP;
            for (int i = 0; i < 4; i++) d.arch.debugreg[i] = debug->dr[i];
            d.arch.debugreg[7] = debug->dr7;
        }
        if (debug->block_interrupts) d.control |= KVM_GUESTDBG_BLOCKIRQ;
        if (debug->inject_db) d.control |= KVM_GUESTDBG_INJECT_DB;
        if (debug->inject_bp) d.control |= KVM_GUESTDBG_INJECT_BP;
    }
    if (ioctl(vp->fd, KVM_SET_GUEST_DEBUG, &d) < 0) return from_errno(errno);
    return WHV_S_OK;
}

// ---- processor identity and clocks ----

WhvStatus whv_set_initial_apic_id(WhvPartition *p, uint32_t index, uint32_t apic_id)
{
    Vp *vp = vp_get(p, index);
    if (!vp) return WHV_E_INVALIDARG;
    // With the host's local APIC the id is the number the processor was
    // created with; otherwise the id lives in the device model and CPUID.
    if (p->local_apic && apic_id != vp->initial_apic_id) return WHV_E_UNKNOWN_REGISTER;
    vp->initial_apic_id = apic_id;
    return WHV_S_OK;
}

WhvStatus whv_get_initial_apic_id(WhvPartition *p, uint32_t index, uint32_t *apic_id)
{
    Vp *vp = vp_get(p, index);
    if (!vp || !apic_id) return WHV_E_INVALIDARG;
    *apic_id = vp->initial_apic_id;
    return WHV_S_OK;
}

// The rate of the processor's time stamp counter in Hz. A host that reports zero does not know it,
// which is treated like a missing capability. `hz` is written only on success.
WhvStatus whv_get_processor_clock_frequency(WhvPartition *p, uint32_t index, uint64_t *hz)
{
    Vp *vp = vp_get(p, index);
    if (!vp || !hz) return WHV_E_INVALIDARG;
    if (ioctl(p->kvm_fd, KVM_CHECK_EXTENSION, KVM_CAP_GET_TSC_KHZ) <= 0) {
        return WHV_E_CAPABILITY_NOT_SUPPORTED;
    }
    int khz = ioctl(vp->fd, KVM_GET_TSC_KHZ, 0);
    if (khz < 0) return from_errno(errno);
    if (khz == 0) return WHV_E_CAPABILITY_NOT_SUPPORTED;
    *hz = (uint64_t)khz * 1000;
    return WHV_S_OK;
}

WhvStatus whv_get_interrupt_clock_frequency(WhvPartition *p, uint64_t *hz)
{
    if (!p || !hz) return WHV_E_INVALIDARG;
    // The kernel's local APIC counts its timer in nanoseconds: a 1 GHz bus.
    if (!p->local_apic) return WHV_E_CAPABILITY_NOT_SUPPORTED;
    *hz = 1000000000;
    return WHV_S_OK;
}

// ---- dirty rings ----

uint32_t whv_dirty_ring_collect(WhvDirtyGfn *ring, uint32_t entries, uint32_t *fetch)
{
    uint32_t n = 0;
    while (n < entries) {
        // The mask reduces the running counter to a position: with 4 entries, a counter of 6
        // selects entry 2. A power of two also divides 2^32, so the position stays right when the
        // counter wraps.
        WhvDirtyGfn *e = &ring[*fetch & (entries - 1)];
        // The host publishes an entry's slot and offset before its flag.
        if (!(__atomic_load_n(&e->flags, __ATOMIC_ACQUIRE) & WHV_DIRTY_GFN_DIRTY)) break;
        // Marks the entry as collected. The host may reuse it only after KVM_RESET_DIRTY_RINGS,
        // which looks for this flag; the release order keeps earlier accesses to the entry ahead
        // of it.
        __atomic_store_n(&e->flags, (uint32_t)WHV_DIRTY_GFN_RESET, __ATOMIC_RELEASE);
        (*fetch)++;
        n++;
    }
    return n;
}

// The ring capability of the host and its largest ring in bytes (0: none).
// The acquire/release form is the one whose flags the collector orders.
static uint32_t ring_capability(int fd, uint32_t *cap)
{
    // The acquire/release form is asked for first, and the plain one is used only where the first
    // is missing. The caller must enable the same capability that answered.
    for (uint32_t c : {(uint32_t)KVM_CAP_DIRTY_LOG_RING_ACQ_REL, (uint32_t)KVM_CAP_DIRTY_LOG_RING}) {
        int bytes = ioctl(fd, KVM_CHECK_EXTENSION, c);
        if (bytes > 0) {
            *cap = c;
            return (uint32_t)bytes;
        }
    }
    return 0;
}

uint32_t whv_dirty_ring_max_entries(void)
{
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm < 0) return 0;
    uint32_t cap;
    uint32_t bytes = ring_capability(kvm, &cap);
    close(kvm);
    // An entry has 16 bytes, so a limit of 1 MiB, for example, allows 65536 entries. Zero means
    // that the host has no rings.
    return bytes / sizeof(WhvDirtyGfn);
}

// Gives each processor created later a dirty ring of `entries` places. It can succeed once in a
// partition's life and not after a processor has been created, parked ones included, since their
// rings would be missing.
WhvStatus whv_enable_dirty_ring(WhvPartition *p, uint32_t entries)
{
    if (!p) return WHV_E_INVALIDARG;
    std::lock_guard<std::mutex> g(p->lock);
    for (int i = 0; i < kMaxVps; i++) {
        if (p->vps[i] || p->parked[i]) return WHV_E_INVALIDARG;  // too late: processors exist
    }
    if (p->ring_entries) return WHV_E_INVALIDARG;
    uint32_t cap = 0;
    const uint32_t max_bytes = ring_capability(p->vm_fd, &cap);
    if (!max_bytes) return WHV_E_CAPABILITY_NOT_SUPPORTED;
    const uint64_t bytes = (uint64_t)entries * sizeof(WhvDirtyGfn);
    // The power of two is what the collector's mask needs. Zero passes that test but fails the
    // next, being smaller than a page. With 4096-byte pages and 16-byte entries the least is 256.
    if ((entries & (entries - 1)) || bytes < (uint64_t)getpagesize() || bytes > max_bytes) {
        return WHV_E_INVALIDARG;
    }
    struct kvm_enable_cap c {};
    c.cap = cap;
    c.args[0] = bytes;
    if (ioctl(p->vm_fd, KVM_ENABLE_CAP, &c) < 0) return from_errno(errno);
    p->ring_entries = entries;
    return WHV_S_OK;
}

uint32_t whv_dirty_ring_entries(WhvPartition *p)
{
    return p ? p->ring_entries : 0;
}

WhvStatus whv_set_dirty_tracking(WhvPartition *p, bool on)
{
    if (!p) return WHV_E_INVALIDARG;
    std::lock_guard<std::mutex> g(p->lock);
    // Set before the loop, because kvm_slot_flags reads it to work out the new flags. Mappings
    // made later follow it too.
    p->tracking = on;
    for (int i = 0; i < kMaxSlots; i++) {
        const Slot &s = p->slots[i];
        // Read-only mappings are passed over: partition-wide tracking does not alter their flags.
        if (!s.used || !(s.flags & WhvMapGpaRangeFlagWrite)) continue;
        // A slot's flags change in place: same range, same memory.
        WhvStatus st = set_slot(p, i, kvm_slot_flags(p, s.flags), s.gpa, s.size, s.host);
        if (whv_failed(st)) return st;
    }
    return WHV_S_OK;
}

// Collects one processor's ring and returns in `pages` its running total since creation, not the
// number found now. Entries are counted without looking at their addresses, so a page dirtied
// again after a reset counts again.
WhvStatus whv_reap_dirty_ring(WhvPartition *p, uint32_t index, uint64_t *pages)
{
    if (!pages) return WHV_E_INVALIDARG;
    Vp *vp = vp_get(p, index);
    if (!vp) return WHV_E_NOT_FOUND;
    if (!vp->ring) return WHV_E_PROPERTY_NOT_SUPPORTED;
    std::lock_guard<std::mutex> g(vp->ring_lock);
    const uint32_t n = whv_dirty_ring_collect(vp->ring, p->ring_entries, &vp->fetch);
    // The host takes back the collected entries of every ring and tracks
    // their pages again.
    if (n && ioctl(p->vm_fd, KVM_RESET_DIRTY_RINGS, 0) < 0) return from_errno(errno);
    vp->dirty_pages += n;
    *pages = vp->dirty_pages;
    return WHV_S_OK;
}
