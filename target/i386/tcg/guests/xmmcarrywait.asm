; A pass that jumps back to its own start until the word at RBX turns
; nonzero (another thread writes it): XMM1 written whole by a load from
; RBX + 32, then the sum with XMM2 (the register the pass writes last),
; stored at RBX + 16 for the other thread to see.
bits 64
.wait:
    movapd xmm1, [rbx + 32]
    addpd xmm1, xmm2
    movapd [rbx + 16], xmm1
    mov rax, [rbx]
    test rax, rax
    jz .wait
