; Loads from the code's own page and loads and stores 1 MiB above it, which
; take the same slot of a 256-entry TLB: every access evicts the other page
; and comes back through the victim table. RAX = a checksum of the values
; read and of the data written.
bits 64
    jmp start
align 8
tbl:
    dq 0x0123456789abcdef, 0x1111111111111111, 0x2222222222222223, 0x3333333333333335
    dq 0x4444444444444447, 0x555555555555555b, 0x666666666666666d, 0x7777777777777771
start:
    mov rbx, 0x40100000         ; data page, same TLB slot as the code page
    mov rdi, rbx
    mov ecx, 256
    xor eax, eax
    rep stosq
    lea rsi, [rel tbl]
    xor ecx, ecx
.loop:
    mov edx, ecx
    and edx, 7
    add rax, [rsi + rdx * 8]    ; code page
    rol rax, 7
    mov edx, ecx
    and edx, 255
    xor [rbx + rdx * 8], rax    ; data page: load and store
    add rax, [rbx + rdx * 8]
    inc ecx
    cmp ecx, 20000
    jb .loop
    xor ecx, ecx
.sum:
    add rax, [rbx + rcx * 8]
    inc ecx
    cmp ecx, 256
    jb .sum
    ud2
