; C = A x B over N x N matrices of doubles (N even, at most 256) with SSE2
; packed arithmetic. A and B hold small integers, so every sum is exact.
; RDI = N; RAX = a hash of C's bits.
bits 64
MA equ 0x41000000
MB equ 0x41080000
MC equ 0x41100000
    mov r8, rdi
    lea r9, [rdi * 8]
    xor esi, esi
.init_i:
    xor ecx, ecx
.init_k:
    lea eax, [rsi + rsi * 2]
    lea edx, [rcx * 8]
    sub edx, ecx
    add eax, edx
    xor edx, edx
    mov r10d, 17
    div r10d
    sub edx, 8
    cvtsi2sd xmm0, edx
    lea eax, [rsi + rsi * 4]
    add eax, ecx
    xor edx, edx
    mov r10d, 13
    div r10d
    sub edx, 6
    cvtsi2sd xmm1, edx
    mov rax, rsi
    imul rax, r8
    add rax, rcx
    mov r11, MA
    movsd [r11 + rax * 8], xmm0
    mov r11, MB
    movsd [r11 + rax * 8], xmm1
    mov r11, MC
    mov qword [r11 + rax * 8], 0
    inc ecx
    cmp rcx, r8
    jb .init_k
    inc esi
    cmp rsi, r8
    jb .init_i

    xor esi, esi
.mul_i:
    mov r12, rsi
    imul r12, r9
    mov r13, MA
    add r13, r12
    mov r14, MC
    add r14, r12
    xor ecx, ecx
.mul_k:
    movsd xmm0, [r13 + rcx * 8]
    unpcklpd xmm0, xmm0
    mov r15, rcx
    imul r15, r9
    mov rax, MB
    add r15, rax
    xor edx, edx
.mul_j:
    movapd xmm1, [r15 + rdx]
    mulpd xmm1, xmm0
    addpd xmm1, [r14 + rdx]
    movapd [r14 + rdx], xmm1
    add rdx, 16
    cmp rdx, r9
    jb .mul_j
    inc rcx
    cmp rcx, r8
    jb .mul_k
    inc rsi
    cmp rsi, r8
    jb .mul_i

    xor eax, eax
    mov rsi, MC
    mov rcx, r8
    imul rcx, r8
.hash:
    rol rax, 5
    xor rax, [rsi]
    add rsi, 8
    dec rcx
    jnz .hash
    ud2
