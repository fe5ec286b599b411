; The passes of xmmwait.asm in 256-bit AVX form: YMM1 the sum, stored once
; an instruction with guest loads between; a 128-bit multiply (which clears
; the upper half) copied out and dying before the load that replaces it.
; The pointers are 32-byte aligned.
bits 64
%include "xmmwait.inc"
.pass:
    XMM_PASS_POINTERS
    vmovapd ymm1, [rax]
    vmulpd ymm1, ymm1, ymm0
    vaddpd ymm1, ymm1, [rcx]
    vaddpd ymm1, ymm1, [rdx]
    vmovapd [rbx], ymm1
    vmulpd xmm1, xmm1, xmm0
    vmovapd xmm7, xmm1
    vmovapd ymm1, [r8]
    add rsi, 40
    dec rdi
    jnz .pass
