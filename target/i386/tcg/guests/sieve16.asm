; The sieve in 16-bit real mode, every segment at the same base; AX =
; count of the primes below N.
bits 16
ARR equ 0x8000
N equ 30000
    mov bx, ARR
    mov di, bx
    mov cx, N
    mov al, 1
    rep stosb
    mov byte [bx], 0
    mov byte [bx + 1], 0
    mov si, 2
outer:
    mov ax, si
    mul si
    cmp ax, N
    jae count
    cmp byte [bx + si], 0
    je next
    mov di, ax
inner:
    mov byte [bx + di], 0
    add di, si
    cmp di, N
    jb inner
next:
    inc si
    jmp outer
count:
    xor ax, ax
    xor si, si
sum:
    mov dl, [bx + si]
    xor dh, dh
    add ax, dx
    inc si
    cmp si, N
    jb sum
    ud2
