; Copies, compares and scans buffers with the string instructions in both
; directions; RAX = a checksum of the counts and flags met.
bits 64
SRC equ 0x40080000
DST equ 0x40090000
LEN equ 4096
    mov rdi, SRC
    xor ecx, ecx
.fill:
    mov eax, ecx
    imul eax, eax, 2654435761
    shr eax, 13
    stosb
    inc ecx
    cmp ecx, LEN
    jb .fill
    mov rsi, SRC
    mov rdi, DST
    mov ecx, LEN / 8
    rep movsq
    mov byte [DST + 3000], 0x5a
    mov rsi, SRC
    mov rdi, DST
    mov ecx, LEN
    repe cmpsb
    mov r12, rcx
    std
    mov rsi, SRC + LEN - 1
    mov rdi, DST + LEN - 1
    mov ecx, LEN
    repe cmpsb
    cld
    mov r13, rcx
    mov rdi, SRC
    mov al, [DST + 3000]
    mov ecx, LEN
    repne scasb
    mov r14, rcx
    lea rax, [r12 + r13 * 8]
    shl rax, 16
    add rax, r14
    ud2
