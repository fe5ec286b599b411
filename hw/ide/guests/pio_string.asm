; A 64 KiB BIOS image that reads and writes the primary master's sectors by
; PIO in every way a driver moves a sector through the data port, then
; dumps what it read to the debug console (port 0x402) and ends the run
; with a write of 0 to the debug-exit port 0x501.
;
; READ SECTORS of LBA 0-5, one sector each way, into segment 0x2000:
;   0: rep insw, 256 words           -> 0x0000
;   1: in ax, dx + stosw, 256 times  -> 0x0200
;   2: rep insw across a page edge   -> 0x0f00
;   3: rep insw with DF set          -> 0x1200 (written from 0x13fe down)
;   4: rep insd, 128 dwords          -> 0x1400
;   5: rep insw, 300 words: the 44 after the sector read as the idle port
;                                    -> 0x1600
; WRITE SECTORS of LBA 10-11 from what sectors 0 and 1 read: sector 10
; with rep outsw, sector 11 with out dx, ax one word at a time.
; Dump: 0x2000:0000 to 0x2000:1858 (0x1858 bytes).
BITS 16
ORG 0

%define DATA 0x1f0
%define STATUS 0x1f7

start:
    cli
    cld
    xor ax, ax
    mov ss, ax
    mov sp, 0x7000
    mov ax, 0x2000
    mov es, ax
    mov ds, ax

    ; clear the target area, so that a word left unwritten shows
    xor di, di
    mov cx, 0x1858 / 2
    mov ax, 0xeeee
    rep stosw

    call wait_ready
    mov dx, 0x1f2
    mov al, 6
    out dx, al
    call lba0
    mov dx, STATUS
    mov al, 0x20                ; READ SECTORS
    out dx, al

    ; 0: rep insw
    call wait_drq
    mov dx, DATA
    xor di, di
    mov cx, 256
    rep insw

    ; 1: one word at a time
    call wait_drq
    mov dx, DATA
    mov di, 0x0200
    mov cx, 256
.one:
    in ax, dx
    stosw
    loop .one

    ; 2: across the page edge at 0x21000
    call wait_drq
    mov dx, DATA
    mov di, 0x0f00
    mov cx, 256
    rep insw

    ; 3: backwards
    call wait_drq
    mov dx, DATA
    mov di, 0x13fe
    mov cx, 256
    std
    rep insw
    cld

    ; 4: doublewords
    call wait_drq
    mov dx, DATA
    mov di, 0x1400
    mov cx, 128
    rep insd

    ; 5: more words than the sector holds
    call wait_drq
    mov dx, DATA
    mov di, 0x1600
    mov cx, 300
    rep insw

    ; write LBA 10-11
    call wait_ready
    mov dx, 0x1f2
    mov al, 2
    out dx, al
    call lba0
    mov dx, 0x1f3
    mov al, 10
    out dx, al
    mov dx, STATUS
    mov al, 0x30                ; WRITE SECTORS
    out dx, al

    call wait_drq
    mov dx, DATA
    xor si, si
    mov cx, 256
    rep outsw

    call wait_drq
    mov dx, DATA
    mov si, 0x0200
    mov cx, 256
.out_one:
    lodsw
    out dx, ax
    loop .out_one
    call wait_ready

    ; dump
    xor si, si
    mov cx, 0x1858
    mov dx, 0x402
    rep outsb

    mov dx, 0x501
    mov al, 0
    out dx, al
.halt:
    hlt
    jmp .halt

; LBA 0, drive 0, LBA mode
lba0:
    mov dx, 0x1f6
    mov al, 0xe0
    out dx, al
    mov dx, 0x1f3
    xor al, al
    out dx, al
    inc dx
    out dx, al
    inc dx
    out dx, al
    ret

wait_ready:
    mov dx, STATUS
.w:
    in al, dx
    test al, 0x80
    jnz .w
    ret

wait_drq:
    mov dx, STATUS
.w:
    in al, dx
    test al, 0x80
    jnz .w
    test al, 0x08
    jz .w
    ret

    times 0xfff0 - ($ - $$) db 0
reset:
    jmp 0xf000:start
    times 0x10000 - ($ - $$) db 0
