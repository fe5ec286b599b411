; Guest stores of constants of each width: at RBX plus fixed offsets and at
; RBX + RCX, then a pass that jumps back to its own start clearing a byte
; (and writing a word after it) every RSI bytes from RBX + RAX while RAX
; stays below RDI (a sieve's inner loop). R8 = the passes made.
bits 64
    mov byte [rbx], 0x5a
    mov word [rbx + 1], 0x8001
    mov dword [rbx + 3], 0x80000001
    mov qword [rbx + 7], -2
    mov qword [rbx + 15], 0x7fffffff
    mov byte [rbx + rcx], 0xa5
    mov dword [rbx + rcx + 1], 0xdeadbeef
    mov qword [rbx + rcx + 5], -0x12345678
    xor r8d, r8d
.pass:
    mov byte [rbx + rax], 0
    mov word [rbx + rax + 1], 0x7ffe
    add rax, rsi
    inc r8
    cmp rax, rdi
    jb .pass
