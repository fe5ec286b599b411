; Counts the primes below N with the sieve of Eratosthenes; RAX = count.
bits 64
ARR equ 0x40020000
N equ 200000
    mov rbx, ARR
    mov rdi, rbx
    mov rcx, N
    mov al, 1
    rep stosb
    mov byte [rbx], 0
    mov byte [rbx + 1], 0
    mov rsi, 2
outer:
    mov rax, rsi
    imul rax, rsi
    cmp rax, N
    jae count
    cmp byte [rbx + rsi], 0
    je next
inner:
    mov byte [rbx + rax], 0
    add rax, rsi
    cmp rax, N
    jb inner
next:
    inc rsi
    jmp outer
count:
    xor eax, eax
    xor ecx, ecx
sum:
    movzx edx, byte [rbx + rcx]
    add rax, rdx
    inc rcx
    cmp rcx, N
    jb sum
    ud2
