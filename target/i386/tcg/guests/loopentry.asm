; A pass that jumps back to its own start with three accesses, each off the
; sum of two registers: an 8-byte load at RBX + RCX, a 2-byte load at
; RSI + RCX and a 4-byte store of the running sum at R8 + RCX, the index
; moving by RDX each pass (either way), for RDI passes.
; R9 = a hash of the values loaded.
bits 64
    xor r9d, r9d
.pass:
    mov rax, [rbx + rcx]
    add r9, rax
    lea r9, [r9 + r9 * 8]
    movzx eax, word [rsi + rcx]
    xor r9, rax
    mov [r8 + rcx], r9d
    add rcx, rdx
    dec rdi
    jnz .pass
