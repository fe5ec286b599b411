; The same pass in a matrix product's shape: packed doubles loaded at RSI +
; RCX, multiplied by XMM0, the 16 bytes at RBX + RCX added as the memory
; operand and the sum stored over them. The index moves by RDX each pass,
; for RDI passes.
bits 64
    xor r10d, r10d
.pass:
    movapd xmm1, [rsi + rcx]
    mulpd xmm1, xmm0
    addpd xmm1, [rbx + rcx]
    movapd [rbx + rcx], xmm1
    add rcx, rdx
    dec rdi
    jnz .pass
