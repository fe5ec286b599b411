; A pass that jumps back to its own start and looks up three tables by a
; byte it reads (a checksum's or a decoder's tables): the byte at RSI, then
; the 2-byte element at RBX, the 4-byte one at R8 and the 8-byte one at R10
; that it indexes, each address the table's base plus the byte shifted
; left by the element's size. RSI moves by one each pass, for RDI passes.
; R9 = a hash of the values loaded.
bits 64
    xor r9d, r9d
.pass:
    movzx eax, byte [rsi]
    add rsi, 1
    movzx edx, word [rbx + rax * 2]
    xor r9, rdx
    mov edx, [r8 + rax * 4]
    add r9, rdx
    mov rdx, [r10 + rax * 8]
    xor r9, rdx
    lea r9, [r9 + r9 * 8]
    dec rdi
    jnz .pass
