; Passes of packed double multiply-adds in a matrix product's shape, whose
; sum register is written last by the arithmetic and then stored to the
; destination, and written whole first by the next pass's load: RSI the
; table of five pointers a pass (xmmwait.inc), RDI the passes, R9 the
; table's end, XMM0 the factor (read only). XMM3 adds up the last pass's
; next source (read and written each pass), loaded after the sum's store:
; the sum stays live past another access. The flags of the compare end
; the pass.
bits 64
%include "xmmwait.inc"
.pass:
    XMM_PASS_POINTERS
    addpd xmm3, xmm2
    movapd xmm1, [rax]
    mulpd xmm1, xmm0
    addpd xmm1, [rcx]
    addpd xmm1, [rdx]
    movapd [rbx], xmm1
    movapd xmm2, [r8]
    dec rdi
    add rsi, 40
    cmp rsi, r9
    jb .pass
