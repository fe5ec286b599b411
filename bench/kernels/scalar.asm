; Scalar double arithmetic (MULSD, ADDSD, SUBSD, DIVSD), the way compiled
; floating-point code uses SSE: a recurrence whose every result is inexact.
; x' = x * c + d settles near d / (1 - c); y' = (y - x / 2 + x) * c near
; x c / (2 (1 - c)). RDI = iterations; RAX = a hash of x's and y's bits.
bits 64
    mov rax, 0x3feff7ced916872b     ; c = 0.999
    movq xmm1, rax
    mov rax, 0x3f50624dd2f1a9fc     ; d = 0.001
    movq xmm2, rax
    mov rax, 0x3ff0000000000000     ; 1.0
    movq xmm0, rax                  ; x
    movq xmm3, rax                  ; y
    mov rax, 0x4000000000000000     ; 2.0
    movq xmm4, rax
    mov rcx, rdi
.loop:
    mulsd xmm0, xmm1
    addsd xmm0, xmm2
    movapd xmm5, xmm0
    divsd xmm5, xmm4
    subsd xmm3, xmm5
    addsd xmm3, xmm0
    mulsd xmm3, xmm1
    dec rcx
    jnz .loop
    movq rax, xmm0
    movq rdx, xmm3
    rol rax, 17
    xor rax, rdx
    ud2
