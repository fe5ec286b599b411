; The boot sector of a 1.44 MB test diskette and the sector after it. The
; firmware runs the boot sector at 0x7c00; it loads the diskette's second
; sector to 0x7e00 through int 13h (three tries, a drive reset between)
; and jumps there; that sector prints "ORVIK-FLOPPY SECTOR2 DONE" on COM1.
; Failures print "ORVIK-FLOPPY ERROR DONE". Both end halted.
bits 16
org 0x7c00

start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7c00
    sti
    mov di, 3
.retry:
    mov ax, 0x0201              ; read one sector
    mov cx, 0x0002              ; cylinder 0, sector 2
    xor dh, dh                  ; head 0; dl: the boot drive
    mov bx, 0x7e00
    int 0x13
    jnc second
    xor ah, ah                  ; reset the drive and try again
    int 0x13
    dec di
    jnz .retry
    mov si, failed
    call print
halt:
    cli
    hlt
    jmp halt

; Prints the zero-terminated string at ds:si on COM1.
print:
    lodsb
    test al, al
    jz .done
    mov ah, al
    mov dx, 0x3fd
.wait:
    in al, dx
    test al, 0x20
    jz .wait
    mov dx, 0x3f8
    mov al, ah
    out dx, al
    jmp print
.done:
    ret

failed: db "ORVIK-FLOPPY ERROR DONE", 13, 10, 0

    times 510 - ($ - $$) db 0
    dw 0xaa55

; Sector 2, at 0x7e00 once loaded.
second:
    mov si, loaded
    call print
    jmp halt

loaded: db "ORVIK-FLOPPY SECTOR2 DONE", 13, 10, 0

    times 1024 - ($ - $$) db 0
