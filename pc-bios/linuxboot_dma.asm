; linuxboot_dma.bin: direct Linux kernel boot.
;
; The engine has already decided where everything goes (Linux x86 boot
; protocol) and publishes it in fw_cfg:
;   setup_addr/size/data     real-mode part of the kernel (its setup header
;                            already patched: command line pointer, loader
;                            type, heap end, initrd address and size)
;   kernel_addr/size/data    protected-mode part of the kernel
;   cmdline_addr/size/data   kernel command line (NUL-terminated)
;   initrd_addr/size/data    initial ramdisk (size 0 when there is none)
; The bootstrap entry copies each blob by DMA to its address and starts the
; real-mode kernel at setup segment + 0x20, offset 0, with all data segments
; on the setup segment and the stack just below the command line.

        bits 16
        org 0

%include "optionrom.inc"

E820_MAX_RECORDS equ 0                  ; the memory map is not used here

        BOOT_ROM_HEADER linux_boot, product_name

product_name:
        db 'Linux loader DMA', 0

%include "optionrom_code.inc"

linux_boot:
        cli
        cld
        REQUIRE_FW_CFG_DMA

        mov ax, FW_CFG_SETUP_ADDR
        call fw_cfg_read32
        mov edi, eax
        push edi                        ; [sp+8]: real-mode base
        FW_CFG_LOAD FW_CFG_SETUP_DATA, FW_CFG_SETUP_SIZE

        mov ax, FW_CFG_KERNEL_ADDR
        call fw_cfg_read32
        mov edi, eax
        FW_CFG_LOAD FW_CFG_KERNEL_DATA, FW_CFG_KERNEL_SIZE

        mov ax, FW_CFG_CMDLINE_ADDR
        call fw_cfg_read32
        mov edi, eax
        push edi                        ; [sp+4]: command line address
        FW_CFG_LOAD FW_CFG_CMDLINE_DATA, FW_CFG_CMDLINE_SIZE

        mov ax, FW_CFG_INITRD_ADDR
        call fw_cfg_read32
        mov edi, eax
        FW_CFG_LOAD FW_CFG_INITRD_DATA, FW_CFG_INITRD_SIZE

        pop ecx                         ; command line address
        pop ebx                         ; real-mode base
        ; Stack: from the command line downwards, inside the setup segment
        ; (0x10000 wraps to 0, the top of the segment).
        sub ecx, ebx
        and ecx, 0xFFF0
        shr ebx, 4                      ; setup segment
        mov ds, bx
        mov es, bx
        mov fs, bx
        mov gs, bx
        mov ss, bx
        mov sp, cx
        add bx, 0x20                    ; the kernel's entry segment
        push bx
        push word 0
        retf
