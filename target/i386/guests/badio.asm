; String port output of 4096 dwords from low memory, then an MMIO write
; right below 4 GiB, then hlt.
bits 16
org 0x1000
    xor si, si
    mov cx, 4096
    mov dx, 0x10
    cld
    rep outsd
    mov bx, 0xffff
    mov es, bx
    hlt
