; A loop whose every instruction is a block of its own when translated so,
; each one chained to the next: RBX = a data page whose first word stops
; the loop when not 0, the second receives the rounds run. Each round adds
; 1 to R12, R13, RAX and RDI (through the stack) and R12 to R14 and R15,
; so that whenever the loop stops R12 = R13 = RAX = RDI = rounds and R14 =
; R15 = rounds * (rounds + 1) / 2.
bits 64
    xor r12d, r12d
    xor r13d, r13d
    xor r14d, r14d
    xor r15d, r15d
round:
    add r12, 1
    push r12
    add r14, r12
    pop rax
    lea r15, [r15 + rax]
    mov rdi, rax
    add r13, 1
    mov [rbx + 8], r13
    cmp qword [rbx], 0
    je round
