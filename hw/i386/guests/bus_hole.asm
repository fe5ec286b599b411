; A 64 KiB BIOS image that reads addresses nothing claims and writes what
; it read to the debug console at port 0x402, then halts:
;   byte and dword at 0xFED40000 (where a TPM would answer),
;   the byte there again after a write to it,
;   a dword in the 32-bit PCI window (0xC0000000),
;   a byte of RAM it wrote (0x5A),
;   eight bytes copied from 0xFED40000 with rep movsb,
; and "E" at the end.
BITS 16
ORG 0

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
    mov es, ax
    mov ss, ax
    mov esp, 0x8000
    mov dx, 0x402

    mov al, [0xfed40000]
    out dx, al
    mov eax, [0xfed40000]
    call out4
    mov byte [0xfed40000], 0
    mov al, [0xfed40000]
    out dx, al
    mov eax, [0xc0000000]
    call out4
    mov byte [0x1000], 0x5a
    mov al, [0x1000]
    out dx, al
    mov esi, 0xfed40000
    mov edi, 0x2000
    mov ecx, 8
    cld
    rep movsb
    mov eax, [0x2000]
    call out4
    mov eax, [0x2004]
    call out4
    mov al, 'E'
    out dx, al
.halt:
    hlt
    jmp .halt

out4:
    mov ecx, 4
.next:
    out dx, al
    shr eax, 8
    loop .next
    ret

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
