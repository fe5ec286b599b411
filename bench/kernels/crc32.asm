; Table-driven CRC-32 (reflected, polynomial 0xEDB88320) of RDI bytes (a
; multiple of 4): a pseudo-random buffer of up to 16 MiB, read again from
; its start until RDI bytes are done. RAX = the CRC.
bits 64
TABLE equ 0x41000000
BUF equ 0x41001000
BUFSIZE equ 0x1000000
    mov r8, TABLE
    xor ecx, ecx
.table:
    mov eax, ecx
    mov edx, 8
.bit:
    shr eax, 1
    jnc .even
    xor eax, 0xedb88320
.even:
    dec edx
    jnz .bit
    mov [r8 + rcx * 4], eax
    inc ecx
    cmp ecx, 256
    jb .table
    mov rcx, rdi
    mov edx, BUFSIZE
    cmp rcx, rdx
    cmova rcx, rdx
    mov r9, rcx
    shr rcx, 2
    mov eax, 12345
    mov rsi, BUF
.fill:
    imul eax, eax, 1103515245
    add eax, 12345
    mov [rsi], eax
    add rsi, 4
    dec rcx
    jnz .fill
    mov eax, -1
    mov r10, rdi
.pass:
    mov rsi, BUF
    mov rcx, r9
    cmp rcx, r10
    cmova rcx, r10
    sub r10, rcx
.byte:
    movzx edx, byte [rsi]
    xor dl, al
    shr eax, 8
    xor eax, [r8 + rdx * 4]
    inc rsi
    dec rcx
    jnz .byte
    test r10, r10
    jnz .pass
    not eax
    ud2
