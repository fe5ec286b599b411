; A pass that jumps back to its own start until the word at RBX turns
; nonzero, storing the immediate of its first instruction at RBX + 8 each
; time: another thread rewrites that immediate and drops the block.
bits 64
.wait:
    mov edx, 0x11111111
    mov [rbx + 8], rdx
    mov rax, [rbx]
    test rax, rax
    jz .wait
