; The integer pass of loopkeep with its accesses 8 bytes past RSI and RBX,
; which move by RDX each pass (from RSI + RCX and RBX + RCX): the store's
; address is a register plus a constant, as the load's before it. RDI
; passes.
bits 64
    add rsi, rcx
    add rbx, rcx
    xor r10d, r10d
.pass:
    mov rax, [rsi + 8]
    add rax, [rbx + 8]
    mov [rbx + 8], rax
    add rsi, rdx
    add rbx, rdx
    dec rdi
    jnz .pass
