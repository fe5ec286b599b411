; A 64 KiB BIOS image that says it booted ("B" on the debug console at port
; 0x402) and then halts with interrupts off, so only a reset wakes it.
BITS 16
ORG 0

start:
    cli
    mov dx, 0x402
    mov al, 'B'
    out dx, al
.halt:
    hlt
    jmp .halt

    times 0xfff0 - ($ - $$) db 0
reset_vector:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
