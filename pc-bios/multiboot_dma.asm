; multiboot_dma.bin: boot of a Multiboot kernel.
;
; The engine publishes in fw_cfg:
;   kernel_addr/size/data    the load buffer (kernel, module records, module
;                            command lines, boot loader name and modules),
;                            to be placed at kernel_addr
;   kernel_entry             the kernel's 32-bit entry point
;   initrd_addr/size/data    the Multiboot information block (88 bytes) and
;                            its address; flags, boot device, command line,
;                            modules and boot loader name are filled in, the
;                            memory map address (mmap_addr) is set
; The bootstrap entry copies both by DMA, completes the information block
; with what only the BIOS knows (mem_lower, mem_upper and the memory map at
; mmap_addr) and enters the kernel in 32-bit flat protected mode with
; EAX = 0x2BADB002 and EBX = address of the information block.

        bits 16
        org 0

%include "optionrom.inc"

MB_BOOTLOADER_MAGIC     equ 0x2BADB002
MBI_MEM_LOWER           equ 4           ; offsets in the information block
MBI_MEM_UPPER           equ 8
MBI_MMAP_LENGTH         equ 44
MBI_MMAP_ADDR           equ 48
MMAP_RECORD             equ 24          ; size field (u32) + 20-byte entry
E820_MAX_RECORDS        equ 48          ; the map must end below the block

        BOOT_ROM_HEADER multiboot_boot, product_name

product_name:
        db 'Multiboot loader DMA', 0

%include "optionrom_code.inc"

multiboot_boot:
        cli
        cld
        REQUIRE_FW_CFG_DMA

        mov ax, FW_CFG_KERNEL_ADDR
        call fw_cfg_read32
        mov edi, eax
        FW_CFG_LOAD FW_CFG_KERNEL_DATA, FW_CFG_KERNEL_SIZE

        mov ax, FW_CFG_INITRD_ADDR
        call fw_cfg_read32
        mov edi, eax
        FW_CFG_LOAD FW_CFG_INITRD_DATA, FW_CFG_INITRD_SIZE
        push edi                        ; information block address
        mov eax, edi                    ; FS:BX = the block (below 1 MiB)
        shr eax, 4
        mov fs, ax
        mov bx, di
        and bx, 15
        push bx

        int 0x12                        ; conventional memory in KiB
        movzx eax, ax
        mov [fs:bx + MBI_MEM_LOWER], eax

        ; Memory map: records of a 32-bit size (20) and the E820 entry.
        mov eax, [fs:bx + MBI_MMAP_ADDR]
        mov edx, eax
        shr eax, 4
        mov es, ax
        and dx, 15
        mov di, dx
        add di, 4                       ; ES:DI = first entry after its size
        push di
        mov si, MMAP_RECORD
        call e820_map                   ; BP = number of records
        pop di
        pop bx

        ; Size fields, and mem_upper from the RAM range at 1 MiB.
        mov cx, bp
        xor edx, edx                    ; mem_upper in KiB
        jcxz .map_done
.record:
        mov dword [es:di - 4], 20
        cmp dword [es:di + 0], 0x100000
        jne .next
        cmp dword [es:di + 4], 0
        jne .next
        cmp dword [es:di + 16], 1       ; usable RAM
        jne .next
        mov edx, [es:di + 8]            ; length, low half
        shr edx, 10
        cmp dword [es:di + 12], 0
        je .next
        mov edx, 0xFFFFFFFF >> 10       ; beyond 4 GiB: as much as fits
.next:
        add di, MMAP_RECORD
        loop .record
.map_done:
        mov [fs:bx + MBI_MEM_UPPER], edx
        movzx eax, bp
        imul eax, eax, MMAP_RECORD
        mov [fs:bx + MBI_MMAP_LENGTH], eax

        mov ax, FW_CFG_KERNEL_ENTRY
        call fw_cfg_read32
        mov edi, eax                    ; entry point
        pop ebx                         ; information block address
        mov eax, MB_BOOTLOADER_MAGIC
        jmp enter_flat32
