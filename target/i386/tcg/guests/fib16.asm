; Recursive Fibonacci in 16-bit real mode; AX = fib(20).
bits 16
    jmp start
fib:
    cmp di, 2
    jb .base
    push di
    dec di
    call fib
    pop di
    push ax
    sub di, 2
    call fib
    pop cx
    add ax, cx
    ret
.base:
    mov ax, di
    ret
start:
    mov di, 20
    call fib
    ud2
