; Real mode: port writes of each size, a port read, MMIO writes of each
; size and an MMIO read, results stored in RAM, then hlt.
bits 16
org 0x1000
    mov al, 0x11
    out 0x10, al
    mov ax, 0x2233
    out 0x12, ax
    mov eax, 0x44556677
    mov dx, 0x3f8
    out dx, eax
    in al, 0x20
    mov [0x2000], al
    mov bx, 0xd000
    mov es, bx
    mov byte [es:0x10], 0xab
    mov word [es:0x20], 0xbeef
    mov dword [es:0x30], 0xdeadbeef
    mov eax, [es:0x40]
    mov [0x2004], eax
    hlt
