; Switches to 32-bit protected mode with flat segments, writes a port and
; an MMIO word above 3 GiB, then hlt.
bits 16
org 0x1000
    cli
    lgdt [gdtr]
    mov eax, cr0
    or al, 1
    mov cr0, eax
    jmp 0x08:pm
bits 32
pm:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov eax, 0xc0de0032
    out 0x10, eax
    mov dword [0xe0000000], 0x12345678
    mov eax, [0xe0000004]
    mov [0x2000], eax
    hlt
align 8
gdt:
    dq 0
    dq 0x00cf9a000000ffff
    dq 0x00cf92000000ffff
gdtr:
    dw gdtr - gdt - 1
    dd gdt
