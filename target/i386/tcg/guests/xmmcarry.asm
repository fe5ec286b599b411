; Passes of packed double multiply-adds in a matrix product's shape, whose
; sum register is written last by the arithmetic and then stored to the
; destination, and written whole first by the next pass's load: RSI the
; table of five pointers a pass (xmmwait.inc), RDI the passes, R9 the
; table's end, XMM0 the factor. A load after the sum's store keeps the sum
; live past another access; the flags of the compare end the pass.
bits 64
%include "xmmwait.inc"
.pass:
    XMM_PASS_POINTERS
    movapd xmm1, [rax]
    mulpd xmm1, xmm0
    addpd xmm1, [rcx]
    addpd xmm1, [rdx]
    movapd [rbx], xmm1
    movapd xmm2, [r8]
    addpd xmm3, xmm2
    dec rdi
    add rsi, 40
    cmp rsi, r9
    jb .pass
