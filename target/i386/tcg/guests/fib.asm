; Recursive Fibonacci through calls and the stack; RAX = fib(24).
bits 64
    jmp start
fib:
    cmp edi, 2
    jb .base
    push rdi
    dec edi
    call fib
    pop rdi
    push rax
    sub edi, 2
    call fib
    pop rcx
    add rax, rcx
    ret
.base:
    mov eax, edi
    ret
start:
    mov edi, 24
    call fib
    ud2
