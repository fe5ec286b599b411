; Sieve of Eratosthenes over 4 MiB: returns the number of primes below 2^22.
%include "usermode-start.inc"
N equ 1 << 22
    mov r8, rdi
    mov al, 1
    mov ecx, N
    rep stosb
    mov rdi, r8
    mov byte [rdi], 0
    mov byte [rdi + 1], 0
    mov ecx, 2
.outer:
    mov rax, rcx
    imul rax, rcx
    cmp rax, N
    jae .count
    cmp byte [rdi + rcx], 0
    je .next
.inner:
    mov byte [rdi + rax], 0
    add rax, rcx
    cmp rax, N
    jb .inner
.next:
    inc rcx
    jmp .outer
.count:
    xor eax, eax
    xor ecx, ecx
.c:
    movzx edx, byte [rdi + rcx]
    add rax, rdx
    inc rcx
    cmp rcx, N
    jb .c
    ret
