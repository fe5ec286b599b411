; Blocks whose chained jumps leave guest registers unstored in their host
; registers (the write-back form of the registers kept across chained
; jumps), made as a bytecode interpreter's handlers are: each handler's
; jump out through a table leaves RAX (the next opcode), R12 (the bytecode
; pointer) and R13 (the accumulator) written, and each handler writes them
; too, so that the next one takes them as they are. Some handlers need the
; state right at their start: CPUID (its helper reads RAX and RCX from the
; state), a store to the data page (its slow path the first time), and a
; store through R9, which the loop's handler points at the data page but
; in the last round at a non-canonical address: that fault comes in a block
; entered through a chained jump, before the writes after it. Before that
; last round the loop's handler waits until the word at RSI + 0x7f8 is not
; 0, and each round it stores the rounds left at RSI + 0x7f0. RDI = rounds
; (at least 1), RSI = a data page (its upper half holds the table).
bits 64

%macro NEXT 0
    movzx eax, byte [r12]
    jmp [r14 + rax * 8]
%endmacro

%macro HANDLER 2
    lea rax, [rel %2]
    mov [r14 + %1 * 8], rax
%endmacro

    mov r15, rdi
    lea r14, [rsi + 0x800]
    HANDLER 0, h_cpuid
    HANDLER 1, h_store
    HANDLER 2, h_loop
    HANDLER 3, h_acc
    HANDLER 4, h_mix
    mov r8, 0x8000000000000000
    mov r13d, 1
    xor ecx, ecx
    mov r9, rsi
    cmp r15, 1
    cmove r9, r8
    lea r12, [rel prog]
    NEXT
h_cpuid:
    cpuid
    add r13, rax
    xor r13, rbx
    xor ecx, ecx
    inc r12
    NEXT
h_store:
    mov [rsi + 8], r13
    rol r13, 9
    inc r12
    NEXT
h_mix:
    imul r13, r13, 7
    add r13, rax
    inc r12
    NEXT
h_acc:
    mov [r9 + 16], r13
    add r13, rax
    inc r12
    NEXT
h_loop:
    dec r15
    mov [rsi + 0x7f0], r15
    cmp r15, 1
    jne .go
.wait:
    cmp qword [rsi + 0x7f8], 0
    je .wait
.go:
    cmp r15, 1
    cmove r9, r8
    lea r12, [rel prog]
    add r13, r15
    NEXT
prog:
    db 4, 0, 4, 1, 4, 3, 2
