; Halts, with interrupts enabled, until vector 0x51 arrives from the local
; APIC. The handler reports on port 0x80; waking up for anything else
; reports on port 0x81.
bits 16
org 0x1000
start:
    xor ax, ax
    mov ds, ax
    mov word [0x51 * 4], handler
    mov word [0x51 * 4 + 2], 0
    sti
    hlt
    cli
    mov al, 0x81
    out 0x81, al
    hlt
handler:
    mov al, 0x51
    out 0x80, al
    hlt
