; A table-driven CRC whose pass jumps back to its own start, carrying the
; CRC, the pointers, a count and a sum in registers: RSI = a table of byte
; pointers (one a pass), R8 = the 256-word table, RDI = the passes.
; RAX = the CRC, R9 = the sum of the CRCs after each pass.
bits 64
    mov eax, -1
    xor r9d, r9d
.pass:
    mov rdx, [rsi]
    movzx edx, byte [rdx]
    xor dl, al
    shr eax, 8
    xor eax, [r8 + rdx * 4]
    add rsi, 8
    add r9, rax
    dec rdi
    jnz .pass
    not eax
