; A pass whose flags are last written by the compare before its jump back,
; with no other flag writer after its first access: RSI = a table of
; (source, destination) pointer pairs, one pair a pass; RDX = 0; R9 = 16
; times the passes. RAX = a running sum, stored through each destination.
bits 64
.pass:
    mov r8, [rsi + rdx]
    mov r10, [rsi + rdx + 8]
    mov rcx, [r8]
    lea rax, [rax + rcx * 2 + 1]
    mov [r10], rax
    add rdx, 16
    cmp rdx, r9
    jb .pass
