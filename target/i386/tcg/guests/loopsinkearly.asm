; As loopsink, the index stepped before the pass's last access (a store
; beside the source): the compare reads a register the pass changes before
; that access.
bits 64
.pass:
    mov r8, [rsi + rdx]
    mov rcx, [r8]
    lea rdx, [rdx + 16]
    lea rcx, [rcx * 2 + 1]
    mov [r8 + 8], rcx
    cmp rdx, r9
    jb .pass
