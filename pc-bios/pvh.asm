; pvh.bin: boot of an uncompressed ELF kernel through its PVH entry point.
;
; The engine has loaded the kernel's segments into guest memory already and
; publishes in fw_cfg:
;   kernel_entry             the 32-bit PVH entry point (ELF note 0x12)
;   cmdline_size/data        kernel command line (NUL-terminated)
;   initrd_addr/size/data    initial ramdisk (size 0 when there is none)
; The bootstrap entry places the command line and the ramdisk, builds the
; start information block (hvm_start_info, version 1) with its module list
; and memory map, looks up the ACPI RSDP, and enters the kernel in 32-bit
; flat protected mode, paging off, with EBX = address of the block.
;
; Low-memory layout used by this ROM (free for boot loaders):
;   0x10000  start information block (56 bytes)
;   0x10040  module list: one 32-byte record for the ramdisk
;   0x10080  memory map: 24-byte records (addr, size, type, reserved)
;   0x11000  command line

        bits 16
        org 0

%include "optionrom.inc"

PVH_BASE_SEGMENT        equ 0x1000
START_INFO              equ 0x0000      ; offsets from PVH_BASE_SEGMENT:0
MODLIST                 equ 0x0040
MEMMAP                  equ 0x0080
CMDLINE                 equ 0x1000
MEMMAP_RECORD           equ 24
E820_MAX_RECORDS        equ 128         ; ends at 0x10C80, below the command line

HVM_START_MAGIC         equ 0x336EC578
SI_MAGIC                equ 0           ; hvm_start_info fields
SI_VERSION              equ 4
SI_FLAGS                equ 8
SI_NR_MODULES           equ 12
SI_MODLIST_PADDR        equ 16
SI_CMDLINE_PADDR        equ 24
SI_RSDP_PADDR           equ 32
SI_MEMMAP_PADDR         equ 40
SI_MEMMAP_ENTRIES       equ 48
SI_SIZE                 equ 56

        BOOT_ROM_HEADER pvh_boot, product_name

product_name:
        db 'PVH loader DMA', 0

%include "optionrom_code.inc"

pvh_boot:
        cli
        cld
        REQUIRE_FW_CFG_DMA

        ; Clear the start information block and the module record.
        mov ax, PVH_BASE_SEGMENT
        mov es, ax
        xor di, di
        xor ax, ax
        mov cx, MEMMAP / 2
        rep stosw

        mov dword [es:START_INFO + SI_MAGIC], HVM_START_MAGIC
        mov dword [es:START_INFO + SI_VERSION], 1

        ; Command line.
        mov edi, PVH_BASE_SEGMENT * 16 + CMDLINE
        FW_CFG_LOAD FW_CFG_CMDLINE_DATA, FW_CFG_CMDLINE_SIZE
        jecxz .no_cmdline
        mov dword [es:START_INFO + SI_CMDLINE_PADDR], edi
.no_cmdline:

        ; Ramdisk, as the only module.
        mov ax, FW_CFG_INITRD_ADDR
        call fw_cfg_read32
        mov edi, eax
        FW_CFG_LOAD FW_CFG_INITRD_DATA, FW_CFG_INITRD_SIZE
        jecxz .no_initrd
        mov dword [es:MODLIST + 0], edi         ; paddr
        mov dword [es:MODLIST + 8], ecx         ; size
        mov dword [es:START_INFO + SI_NR_MODULES], 1
        mov dword [es:START_INFO + SI_MODLIST_PADDR], PVH_BASE_SEGMENT * 16 + MODLIST
.no_initrd:

        ; Memory map (the reserved word of each record stays zero).
        mov di, MEMMAP
        xor ax, ax
        mov cx, E820_MAX_RECORDS * MEMMAP_RECORD / 2
        rep stosw
        mov di, MEMMAP
        mov si, MEMMAP_RECORD
        call e820_map
        mov ax, PVH_BASE_SEGMENT        ; the BIOS may have changed ES
        mov es, ax
        movzx eax, bp
        mov [es:START_INFO + SI_MEMMAP_ENTRIES], eax
        mov dword [es:START_INFO + SI_MEMMAP_PADDR], PVH_BASE_SEGMENT * 16 + MEMMAP

        call find_rsdp
        mov [es:START_INFO + SI_RSDP_PADDR], eax

        mov ax, FW_CFG_KERNEL_ENTRY
        call fw_cfg_read32
        mov edi, eax
        mov ebx, PVH_BASE_SEGMENT * 16 + START_INFO
        xor eax, eax
        jmp enter_flat32

; Returns in EAX the physical address of the ACPI RSDP ("RSD PTR " on a
; 16-byte boundary with a valid checksum over its first 20 bytes), searched
; in the first KiB of the EBDA and then in 0xE0000-0xFFFFF; 0 when absent.
; Preserves ES.
find_rsdp:
        push es
        push ds
        xor ax, ax
        mov ds, ax
        mov ax, [0x40E]                 ; EBDA segment from the BIOS data area
        test ax, ax
        jz .bios_area
        mov cx, 1024 / 16
        call .scan
        jnc .found
.bios_area:
        mov ax, 0xE000
        mov cx, 0x20000 / 16
        call .scan
        jnc .found
        xor eax, eax
        jmp .out
.found:
        movzx eax, ax
        shl eax, 4
.out:
        pop ds
        pop es
        ret

; Scans CX paragraphs from segment AX; returns with CF clear and AX = the
; segment of the RSDP, or CF set.
.scan:
        mov ds, ax
        cmp dword [0], 'RSD '
        jne .again
        cmp dword [4], 'PTR '
        jne .again
        push cx
        xor si, si
        xor dl, dl
        mov cx, 20
.sum:   add dl, [si]
        inc si
        loop .sum
        pop cx
        test dl, dl
        jnz .again
        clc
        ret
.again:
        inc ax
        loop .scan
        stc
        ret
