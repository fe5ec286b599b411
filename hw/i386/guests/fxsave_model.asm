; A 64 KiB BIOS image that executes FXSAVE once: a processor with FXSR
; stores its state and the image writes 1 to the debug-exit port 0x501; one
; without it takes #UD, whose handler writes 2 instead. Either way the run
; ends there.
BITS 16
ORG 0

start:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7000
    mov word [6 * 4], ud_handler
    mov word [6 * 4 + 2], 0xf000
    fxsave [0x1000]
    mov al, 1
    mov dx, 0x501
    out dx, al
.halt:
    hlt
    jmp .halt

ud_handler:
    mov al, 2
    mov dx, 0x501
    out dx, al
.halt:
    hlt
    jmp .halt

    times 0xfff0 - ($ - $$) db 0
reset:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
