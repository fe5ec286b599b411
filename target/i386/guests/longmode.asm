; Starts in 64-bit mode with the identity page tables the host built:
; writes an 8-byte MMIO value, reads one back into RAM, writes a port, hlt.
bits 64
org 0x1000
    mov rax, 0x1122334455667788
    mov [0x20000000], rax
    mov rbx, [0x20000008]
    mov [0x2000], rbx
    mov eax, 0x64
    out 0x10, eax
    hlt
