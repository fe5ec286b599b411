; A bytecode interpreter: a stack machine whose handlers end in an indirect
; jump through a table of handler addresses (made at run time, so that the
; code runs wherever it is placed). The program runs RDI iterations of
;   acc = (acc + i * i) ^ K; acc += acc >> 3
; RAX = acc.
bits 64
TABLE equ 0x41000000
VARS equ 0x41001000
STACK equ 0x41002000

%macro NEXT 0
    movzx eax, byte [r12]
    jmp [rbx + rax * 8]
%endmacro

OP_HALT equ 0
OP_PUSHI equ 1
OP_LOAD equ 2
OP_STORE equ 3
OP_ADD equ 4
OP_SUB equ 5
OP_MUL equ 6
OP_XOR equ 7
OP_JNZ equ 8
OP_DUP equ 9
OP_SHRI equ 10

    mov r14, VARS
    mov [r14], rdi
    mov qword [r14 + 8], 0
    mov r13, STACK
    mov rbx, TABLE
%macro HANDLER 2
    lea rax, [rel %2]
    mov [rbx + %1 * 8], rax
%endmacro
    HANDLER OP_HALT, op_halt
    HANDLER OP_PUSHI, op_pushi
    HANDLER OP_LOAD, op_load
    HANDLER OP_STORE, op_store
    HANDLER OP_ADD, op_add
    HANDLER OP_SUB, op_sub
    HANDLER OP_MUL, op_mul
    HANDLER OP_XOR, op_xor
    HANDLER OP_JNZ, op_jnz
    HANDLER OP_DUP, op_dup
    HANDLER OP_SHRI, op_shri
    lea r15, [rel bytecode]
    mov r12, r15
    NEXT
op_halt:
    mov rax, [r14 + 8]
    jmp done
op_pushi:
    movsxd rax, dword [r12 + 1]
    add r12, 5
    add r13, 8
    mov [r13], rax
    NEXT
op_load:
    movzx eax, byte [r12 + 1]
    mov rax, [r14 + rax * 8]
    add r12, 2
    add r13, 8
    mov [r13], rax
    NEXT
op_store:
    movzx eax, byte [r12 + 1]
    mov rdx, [r13]
    sub r13, 8
    mov [r14 + rax * 8], rdx
    add r12, 2
    NEXT
op_add:
    mov rax, [r13]
    sub r13, 8
    add [r13], rax
    inc r12
    NEXT
op_sub:
    mov rax, [r13]
    sub r13, 8
    sub [r13], rax
    inc r12
    NEXT
op_mul:
    mov rax, [r13]
    sub r13, 8
    imul rax, [r13]
    mov [r13], rax
    inc r12
    NEXT
op_xor:
    mov rax, [r13]
    sub r13, 8
    xor [r13], rax
    inc r12
    NEXT
op_jnz:
    mov rax, [r13]
    sub r13, 8
    test rax, rax
    jz .fall
    movzx eax, word [r12 + 1]
    lea r12, [r15 + rax]
    NEXT
.fall:
    add r12, 3
    NEXT
op_dup:
    mov rax, [r13]
    add r13, 8
    mov [r13], rax
    inc r12
    NEXT
op_shri:
    movzx ecx, byte [r12 + 1]
    shr qword [r13], cl
    add r12, 2
    NEXT

bytecode:
.loop:
    db OP_LOAD, 1, OP_LOAD, 0, OP_DUP, OP_MUL, OP_ADD
    db OP_PUSHI
    dd 0x1e3779b1
    db OP_XOR, OP_STORE, 1
    db OP_LOAD, 1, OP_SHRI, 3, OP_LOAD, 1, OP_ADD, OP_STORE, 1
    db OP_LOAD, 0, OP_PUSHI
    dd 1
    db OP_SUB, OP_DUP, OP_STORE, 0, OP_JNZ
    dw .loop - bytecode
    db OP_HALT
done:
    ud2
