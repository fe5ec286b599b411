; Recursive Fibonacci through calls and the stack. RDI = n; RAX = fib(n).
bits 64
    call fib
    jmp done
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
done:
    ud2
