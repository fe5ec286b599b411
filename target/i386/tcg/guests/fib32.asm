; Recursive Fibonacci in 32-bit protected mode; EAX = fib(24).
bits 32
    jmp start
fib:
    cmp edi, 2
    jb .base
    push edi
    dec edi
    call fib
    pop edi
    push eax
    sub edi, 2
    call fib
    pop ecx
    add eax, ecx
    ret
.base:
    mov eax, edi
    ret
start:
    mov edi, 24
    call fib
    ud2
