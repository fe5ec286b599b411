// Installing guest pages into the software TLB through the memory API, and
// probing accesses without performing them.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct TcgVcpu;
struct SoftTlbEntryFull;

// Protection bits of an installed page.
#define TLB_PROT_READ 0x01
#define TLB_PROT_WRITE 0x02
#define TLB_PROT_EXEC 0x04
#define TLB_PROT_WRITE_INV 0x20

// Installs the page of VADDR for MMU_IDX from the target's answer: the
// full entry's physical address, attributes, protection, mapping size,
// fill flags and target bytes; the rest is worked out here.
void tlb_set_page_full(TcgVcpu *cpu, int mmu_idx, uint64_t vaddr, const SoftTlbEntryFull *full);
// The same, completing the caller's FULL in place (no copy of it is made:
// a fill that has just written the target's fields byte by byte reads
// them back one by one, where a copy would wait for the stores).
void tlb_set_page_full_owned(TcgVcpu *cpu, int mmu_idx, uint64_t vaddr, SoftTlbEntryFull *full);
// The address space an access of CPU with memory attributes ATTRS goes to:
// the target's choice, else the vCPU's own, else the system address space.
struct GuestAddressSpace *tcg_vcpu_address_space(TcgVcpu *cpu, uint64_t attrs);
// Installs the page of VADDR, mapped at physical PADDR of the vCPU's address
// space, for MMU_IDX. The full entry's `slice` is the memory region.
void tlb_set_page_with_attrs(TcgVcpu *cpu, uint64_t vaddr, uint64_t paddr, uint64_t attrs,
                             int prot, int mmu_idx, uint64_t size);
void tlb_set_page(TcgVcpu *cpu, uint64_t vaddr, uint64_t paddr, int prot, int mmu_idx,
                  uint64_t size);
// Asks the target to install the page of ADDR for an ACCESS of SIZE bytes
// with memory operation MEMOP (alignment is checked first unless the
// target fills and checks in one). True once installed; false only with
// PROBE, when the page cannot be installed; otherwise the guest's fault.
bool tlb_fill_align(TcgVcpu *cpu, uint64_t addr, int access, int mmu_idx, uint32_t memop,
                    int size, bool probe, uintptr_t ra);
// Probe result: 0 for plain RAM, TLBF_MMIO (no host pointer) for special
// pages, TLBF_INVALID when a non-faulting fill failed.
int probe_access_flags(TcgVcpu *cpu, uint64_t addr, int size, int access, int mmu_idx,
                       bool nonfault, void **phost, uintptr_t ra);
// probe_access_flags that also gives the page's full entry (null when a
// non-faulting fill failed).
int probe_access_full(TcgVcpu *cpu, uint64_t addr, int size, int access, int mmu_idx,
                      bool nonfault, void **phost, const SoftTlbEntryFull **pfull, uintptr_t ra);
// Non-faulting probe from outside generated code (as page walkers read
// page tables); either out pointer may be null.
int probe_access_full_mmu(TcgVcpu *cpu, uint64_t addr, int size, int access, int mmu_idx,
                          void **phost, const SoftTlbEntryFull **pfull);
// Faulting probe: the host address of the access (null for device pages
// and for size 0), after watchpoint and translated-code handling.
void *probe_access(TcgVcpu *cpu, uint64_t addr, int size, int access, int mmu_idx, uintptr_t ra);
// The host address of ADDR when the page is plain RAM installable without a
// fault, else null.
void *tlb_vaddr_to_host(TcgVcpu *cpu, uint64_t addr, int access, int mmu_idx);

// Records a guest write of SIZE bytes at RAM_ADDR (RAM address space) for
// the dirty-log clients (display, migration). Called after the bytes
// landed, so that a client which takes the bit reads them; not-dirty write
// paths whose caller writes later call it before the write.
void tlb_record_ram_write(uint64_t ram_addr, int size);

// Code write protection of the guest RAM page holding RAM_ADDR: protecting
// clears the page's code dirty bit, so writes to it take the not-dirty
// path (every vCPU's write entries for it are re-armed); unprotecting sets
// the bit again once the page holds no translated code.
void tlb_protect_code(uint64_t ram_addr);
void tlb_unprotect_code(uint64_t ram_addr);
