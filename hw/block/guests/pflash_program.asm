; The code chip of a PC flash pair (64 KiB) that programs one byte of the
; variable chip below it (128 KiB, at 0xFFFD0000): the program command and
; 0xA5 at offset 5, then "P" on the debug console at port 0x402, and halts
; with the chip still in its status mode (no read-array command).
BITS 16
ORG 0

VARS equ 0xfffd0000

start:
    cli
    o32 lgdt [cs:gdtr]
    mov eax, cr0
    or al, 1
    mov cr0, eax
    jmp dword 0x08:(0xf0000 + pm32)

BITS 32
pm32:
    mov ax, 0x10
    mov ds, ax
    mov byte [VARS + 5], 0x40
    mov byte [VARS + 5], 0xa5
    mov dx, 0x402
    mov al, 'P'
    out dx, al
.halt:
    hlt
    jmp .halt

align 8
gdt:
    dq 0
    dq 0x00cf9a000000ffff   ; 0x08: flat 32-bit code
    dq 0x00cf92000000ffff   ; 0x10: flat data
gdtr:
    dw gdtr - gdt - 1
    dd 0xf0000 + gdt

BITS 16
    times 0xfff0 - ($ - $$) db 0
reset_vector:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
