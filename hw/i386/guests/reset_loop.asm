; A 64 KiB BIOS image that boots, writes a fresh block of code (16,384
; little routines of 16 bytes, each ending in a jump to the next, over
; four 64 KiB segments from 0x10000), runs it, says so ('B' on the debug
; console at port 0x402) and resets the machine through port 0xCF9, for
; ever. Every boot thus translates the same amount of new code: what the
; engine keeps across resets shows in its memory.
BITS 16
ORG 0

SEGS equ 4
FARPTR equ 0x510

start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x7000
    mov ds, ax
    cld
    mov bp, 0x1000
.segment:
    mov es, bp
    xor di, di
    xor si, si
.routine:
    ; mov ax, si / add bx, ax / jmp short to the next routine
    mov al, 0xb8
    stosb
    mov ax, si
    stosw
    mov ax, 0xc301
    stosw
    mov ax, 0x09eb
    stosw
    add di, 9
    inc si
    cmp si, 4096
    jb .routine
    ; The last routine returns instead.
    mov byte [es:0xfff5], 0xcb
    mov word [FARPTR], 0
    mov [FARPTR + 2], bp
    call far [FARPTR]
    add bp, 0x1000
    cmp bp, 0x1000 + SEGS * 0x1000
    jb .segment
    mov dx, 0x402
    mov al, 'B'
    out dx, al
    mov dx, 0xcf9
    mov al, 0x06
    out dx, al
.halt:
    hlt
    jmp .halt

    times 0xfff0 - ($ - $$) db 0
reset_vector:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
