; Blocks whose chained jumps leave guest registers unstored in their host
; registers (the write-back form of the registers kept across chained
; jumps): each block below writes registers the next one takes as they
; are and writes too, and the next one needs the state right before it
; writes them: CPUID (its helper reads RAX and RCX from the state) right
; at a block's start, a guest store that may take its slow path, and at
; the end a block whose first instruction faults (a load through R8, not
; canonical) before the writes that follow it. RDI = rounds (at least 1),
; RSI = a data page.
bits 64
    mov r9d, edi
    mov r8, 0x8000000000000000
    xor eax, eax
    mov ebx, 3
    mov r12d, 5
    mov r13d, 7
    mov r14d, 11
    mov r15d, 13
    jmp round
round:
    add rax, r9
    imul r12, r12, 3
    lea r13, [r13 + rax * 2]
    jmp w1
w1:
    ; the store's slow path may fault: RAX, R12, R13 must be in the state
    mov [rsi + r9 * 8], r12
    xor r13, rax
    add r12, r13
    and eax, 1
    jmp w2
w2:
    cpuid
    xor r14, rax
    add r15, rbx
    mov eax, r9d
    jmp w3
w3:
    add r12, rax
    rol r13, 7
    add rbx, r12
    dec r9d
    jnz round
    jmp last
last:
    mov rcx, [r8]
    add rax, rcx
    add rbx, rcx
    add r12, rcx
    add r13, rcx
    add r14, rcx
    add r15, rcx
    ud2
