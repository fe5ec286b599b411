; Sieve of Eratosthenes over one byte per number. RDI = N; RAX = the number
; of primes below N.
bits 64
DATA equ 0x41000000
    mov rbx, DATA
    mov rax, 0x0101010101010101
    lea rcx, [rdi + 7]
    shr rcx, 3
    xor edx, edx
.fill:
    mov [rbx + rdx * 8], rax
    inc rdx
    cmp rdx, rcx
    jb .fill
    mov word [rbx], 0
    mov esi, 2
.outer:
    mov rax, rsi
    imul rax, rsi
    cmp rax, rdi
    jae .count
    cmp byte [rbx + rsi], 0
    je .next
.inner:
    mov byte [rbx + rax], 0
    add rax, rsi
    cmp rax, rdi
    jb .inner
.next:
    inc rsi
    jmp .outer
.count:
    xor eax, eax
    xor ecx, ecx
.sum:
    movzx edx, byte [rbx + rcx]
    add rax, rdx
    inc rcx
    cmp rcx, rdi
    jb .sum
    ud2
