; A pass that jumps back to its own start, whose store writes the 8 bytes
; its second load read (at RBX + RCX), their sum with the 8 bytes at RSI +
; RCX, right after the add; then an immediate that R10 adds up (the walk
; over the program's own bytes stores over it). The index moves by RDX
; each pass, for RDI passes.
bits 64
    xor r10d, r10d
.pass:
    mov rax, [rsi + rcx]
    add rax, [rbx + rcx]
    mov [rbx + rcx], rax
    mov r9, 0x0101010101010101
    add r10, r9
    add rcx, rdx
    dec rdi
    jnz .pass
