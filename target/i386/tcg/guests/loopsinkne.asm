; As loopsink, the jump back taken while the compare finds its operands
; unequal.
bits 64
.pass:
    mov r8, [rsi + rdx]
    mov r10, [rsi + rdx + 8]
    mov rcx, [r8]
    lea rax, [rax + rcx * 2 + 1]
    mov [r10], rax
    add rdx, 16
    cmp rdx, r9
    jne .pass
