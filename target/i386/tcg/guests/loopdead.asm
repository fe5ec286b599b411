; A pass that overwrites most of its registers before it reads them again,
; as a byte-copy loop over a list does: RSI = the first node (a byte
; pointer, then the next node), RBX = the destination, RDX = its index,
; RDI = the passes. R9 is written before anything reads it, R8 and RCX by
; loads (a bad node faults at the first, a bad byte pointer at the
; second), RDX from R9 after the last access. RAX = the sum of the bytes.
bits 64
.pass:
    lea r9, [rdx + 1]
    mov r8, [rsi]
    movzx ecx, byte [r8]
    mov [rbx + rdx], cl
    mov rsi, [rsi + 8]
    mov rdx, r9
    add rax, rcx
    dec rdi
    jnz .pass
