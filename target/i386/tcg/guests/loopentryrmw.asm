; loopentry's pass with the sum also written back over the 8 bytes it
; loaded (at RBX + RCX, after the 2-byte load): that store takes the 8-byte
; load's TLB entry instead of a lookup of its own.
; R9 = a hash of the values loaded.
bits 64
    xor r9d, r9d
.pass:
    mov rax, [rbx + rcx]
    add r9, rax
    lea r9, [r9 + r9 * 8]
    movzx eax, word [rsi + rcx]
    xor r9, rax
    mov [rbx + rcx], r9
    mov [r8 + rcx], r9d
    add rcx, rdx
    dec rdi
    jnz .pass
