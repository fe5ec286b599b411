; Blocks that chain to each other by direct jumps while the guest registers
; kept across such jumps (RSP, RDI, RAX, RBX, R12-R15) carry values from
; block to block: blocks that read what the block before wrote, a block
; that names none of them, a call and its return, a conditional branch
; whose two ways write different ones, CPUID (its helper writes RAX, RBX,
; RCX and RDX in the state) after a write of RBX, followed by a jump back
; to a block that reads RBX,
; then handlers reached through a table as a bytecode interpreter's are
; (each one's jump out chained to the next one's block, tcg_out_jmp_probe),
; and at the end a block that writes some of them and then faults (a load
; through R8, not canonical). RDI = rounds (at least 1).
TABLE equ 0x40100000
bits 64
    mov r9d, edi
    mov r8, 0x8000000000000000
    xor eax, eax
    mov ebx, 1
    mov r12d, 2
    mov r13d, 3
    mov r14d, 4
    mov r15d, 5
    jmp round
after_cpuid:
    xor ebx, r11d
    add r12, rbx
    mov rax, r11
    dec r9d
    jnz round
    jmp dispatch
round:
    add rax, rbx
    imul r12, r12, 3
    jmp b1
b1:
    xor r13, r12
    add r14, rax
    push r14
    jmp b2
b2:
    lea r15, [r15 + r13 * 2]
    pop rdi
    add rdi, r15
    call sub1
    add rbx, rax
    jmp b3
b3:
    mov r10, r9
    add r10, 7
    jmp b4
b4:
    test r9b, 1
    jz even
    add rax, rdi
    jmp join
even:
    sub rax, r13
    rol r14, 5
    jmp join
join:
    mov r11, rax
    mov ebx, r9d
    mov eax, r9d
    and eax, 1
    xor ecx, ecx
    cpuid
    jmp after_cpuid
dispatch:
    mov r9d, 40
    mov rbx, TABLE
    lea rax, [rel h_add]
    mov [rbx], rax
    lea rax, [rel h_mix]
    mov [rbx + 8], rax
    lea rax, [rel h_end]
    mov [rbx + 16], rax
    lea r12, [rel prog]
%macro NEXT 0
    movzx eax, byte [r12]
    jmp [rbx + rax * 8]
%endmacro
    NEXT
h_add:
    add r13, r14
    inc r12
    NEXT
h_mix:
    rol r14, 3
    xor r15, r13
    lea rdi, [rdi + r15]
    inc r12
    NEXT
h_end:
    dec r9d
    jz last
    lea r12, [rel prog]
    NEXT
prog:
    db 0, 1, 0, 1, 1, 0, 2
sub1:
    add rax, rdi
    ror rax, 3
    ret
last:
    add rbx, r15
    add r12, rbx
    mov rdi, r14
    mov rsi, [r8]
    ud2
