; Waits, with interrupts enabled, for vector 0x51 from the local APIC.
; The handler reports on port 0x80; without the interrupt the program
; reports on port 0x81 after a bounded loop.
bits 16
org 0x1000
start:
    xor ax, ax
    mov ds, ax
    mov word [0x51 * 4], handler
    mov word [0x51 * 4 + 2], 0
    mov cx, 0x100
    sti
.spin:
    loop .spin
    cli
    mov al, 0x81
    out 0x81, al
    hlt
handler:
    mov al, 0x51
    out 0x80, al
    hlt
