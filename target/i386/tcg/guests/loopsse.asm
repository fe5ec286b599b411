; Passes of packed double multiply-adds that jump back to their own start
; (a matrix product's inner loop): XMM0 the factor, RSI a table of
; 16-byte aligned source pairs (one a pass), RDI the destination row, RDX
; its byte offset, R9 the end offset.
bits 64
.pass:
    mov rax, [rsi]
    movapd xmm1, [rax]
    mulpd xmm1, xmm0
    addpd xmm1, [rdi + rdx]
    movapd [rdi + rdx], xmm1
    add rsi, 8
    add rdx, 16
    cmp rdx, r9
    jb .pass
