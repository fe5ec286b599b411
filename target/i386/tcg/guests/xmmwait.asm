; Passes of packed double multiply-adds whose sum register is stored to the
; state once an instruction while guest accesses lie between: RSI a table
; of five pointers a pass (the source, two addends, the destination and a
; next source, each 16-byte aligned), RDI the passes, XMM0 the factor. The
; last product is copied out and dies before the load that replaces it.
bits 64
%include "xmmwait.inc"
.pass:
    XMM_PASS_POINTERS
    movapd xmm1, [rax]
    mulpd xmm1, xmm0
    addpd xmm1, [rcx]
    addpd xmm1, [rdx]
    movapd [rbx], xmm1
    mulpd xmm1, xmm0
    movapd xmm7, xmm1
    movapd xmm1, [r8]
    add rsi, 40
    dec rdi
    jnz .pass
