; A 64 KiB BIOS image that writes one byte ("count" times, 32-bit, after the
; marker "ORVIK-LOOP") to one I/O port ("port", 16-bit, after the count),
; then resets the machine through port 0xCF9: the engine, run with
; -no-reboot, ends. The benchmark writes both values into the image.
BITS 16
ORG 0

start:
    cli
    mov ax, 0xf000
    mov ds, ax
    mov ecx, [count]
    mov dx, [port]
    mov al, 'x'
.loop:
    out dx, al
    dec ecx
    jnz .loop
    mov dx, 0xcf9
    mov al, 0x06
    out dx, al
.halt:
    hlt
    jmp .halt

    db "ORVIK-LOOP"
count:
    dd 1000
port:
    dw 0x80

    times 0xfff0 - ($ - $$) db 0
reset:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
