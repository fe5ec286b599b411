; The passes of xmmwait.asm with code between the stores of the sum
; register that reads it from the state or writes part of it: a square root
; (a helper that reads its operand from the state), a copy that keeps the
; sum past a move into the low half of the register alone, and an access
; before the register is written whole again; the pass ends with a load
; from its fifth pointer.
bits 64
%include "xmmwait.inc"
.pass:
    XMM_PASS_POINTERS
    movapd xmm1, [rax]
    mulpd xmm1, xmm0
    sqrtpd xmm3, xmm1
    addpd xmm1, [rcx]
    movapd xmm6, xmm1
    movsd xmm1, xmm4
    addpd xmm6, [rdx]
    movapd xmm1, xmm6
    addpd xmm1, xmm3
    movapd [rbx], xmm1
    movapd xmm1, [r8]
    add rsi, 40
    dec rdi
    jnz .pass
