; Firmware image (-bios, 64 KiB) that times nothing itself: it enters
; 32-bit protected mode, runs one loop of guest accesses, then resets the
; machine through 0xCF9 (with -no-reboot the engine ends). The host times
; whole runs and subtracts the run without a loop.
;
; The bench patches the parameter block at the start of the image:
;   +4 variant: 0 no loop, 1 configuration read through 0xCF8/0xCFC,
;               2 read of an unused port, 3 configuration read through
;               MMCONFIG (Q35: PCIEXBAR is set to 0xB0000000 first),
;               4 read of an unused MMIO address
;   +8 loop count
bits 16
org 0xF0000

params:
    db "PCIB"
variant: dd 0
count: dd 1000

UNUSED_PORT equ 0x2F00
UNUSED_MMIO equ 0xD0000000
MMCONFIG equ 0xB0000000

start16:
    cli
    lgdt [cs:gdt_desc - $$]
    mov eax, cr0
    or eax, 1
    mov cr0, eax
    jmp dword 0x08:start32

bits 32
start32:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov ecx, [count]
    mov ebx, [variant]
    cmp ebx, 1
    je cf8_loop
    cmp ebx, 2
    je port_loop
    cmp ebx, 3
    je mmcfg_setup
    cmp ebx, 4
    je mmio_loop
    jmp finish

cf8_loop:
    mov dx, 0xCF8
    mov eax, 0x80000000
    out dx, eax
    mov dx, 0xCFC
    in eax, dx
    dec ecx
    jnz cf8_loop
    jmp finish

port_loop:
    mov dx, UNUSED_PORT
    in eax, dx
    dec ecx
    jnz port_loop
    jmp finish

mmcfg_setup:
    ; PCIEXBAR (MCH register 0x60): base 0xB0000000, 256 buses, enabled.
    mov dx, 0xCF8
    mov eax, 0x80000064
    out dx, eax
    mov dx, 0xCFC
    xor eax, eax
    out dx, eax
    mov dx, 0xCF8
    mov eax, 0x80000060
    out dx, eax
    mov dx, 0xCFC
    mov eax, MMCONFIG | 1
    out dx, eax
mmcfg_loop:
    mov eax, [MMCONFIG]
    dec ecx
    jnz mmcfg_loop
    jmp finish

mmio_loop:
    mov eax, [UNUSED_MMIO]
    dec ecx
    jnz mmio_loop

finish:
    mov dx, 0xCF9
    mov al, 0x02
    out dx, al
    mov al, 0x06
    out dx, al
.halt:
    hlt
    jmp .halt

align 8
gdt:
    dq 0
    dq 0x00CF9A000000FFFF   ; 0x08: code, flat 4 GiB
    dq 0x00CF92000000FFFF   ; 0x10: data, flat 4 GiB
gdt_desc:
    dw gdt_desc - gdt - 1
    dd gdt

    times 0x10000 - 16 - ($ - $$) db 0xF4
bits 16
reset_vector:
    jmp 0xF000:start16
    times 0x10000 - ($ - $$) db 0xF4
