; A pass that jumps back to its own start until the word at RBX turns
; nonzero (another thread writes it), computing the same values at each
; pass from RCX, R10 and R12 (RDX, stored at RBX + 8, R11 and the flags of
; TEST).
bits 64
.wait:
    mov rdx, rcx
    xor rdx, r10
    mov [rbx + 8], rdx
    lea r11, [rdx + r12]
    mov rax, [rbx]
    test rax, rax
    jz .wait
