; A pass that writes most of its registers before it reads them again, as
; a byte-copy loop over a list does: RSI = the first node (a byte pointer,
; the next node, an output pointer), RDX = the index into the output, RDI
; = the passes. R9 is written before anything reads it, R8 and RCX by loads
; (a bad node faults at the first, a bad byte pointer at the second), RCX
; again after the last access that needs its first value (a bad output
; pointer faults at the store before it), RDX from R9. RAX = the sum of the
; bytes and the counts.
bits 64
.pass:
    lea r9, [rdx + 1]
    mov r8, [rsi]
    movzx ecx, byte [r8]
    add rax, rcx
    mov r10, [rsi + 16]
    mov [r10 + rdx], al
    mov rsi, [rsi + 8]
    lea ecx, [rdi - 1]
    mov rdx, r9
    add rax, rcx
    dec rdi
    jnz .pass
