; RDI bytes (a multiple of 4096) filled with REP STOSB and copied with REP
; MOVSB in 4 KiB chunks, through two rings of 8 MiB. RAX = a hash of the
; copied ring.
bits 64
SRC equ 0x41000000
DST equ 0x41800000
RING equ 0x800000
    mov r8, rdi
    shr r8, 12
    xor r9d, r9d
    xor r10d, r10d
.chunk:
    mov eax, r10d
    lea rdi, [SRC + r9]
    mov ecx, 4096
    rep stosb
    mov [SRC + r9 + 8], r10
    lea rsi, [SRC + r9]
    lea rdi, [DST + r9]
    mov ecx, 4096
    rep movsb
    add r9, 4096
    and r9, RING - 1
    inc r10
    cmp r10, r8
    jb .chunk
    mov rcx, r8
    shl rcx, 12
    mov edx, RING
    cmp rcx, rdx
    cmova rcx, rdx
    shr rcx, 9
    xor eax, eax
    mov rsi, DST
.hash:
    rol rax, 7
    add rax, [rsi]
    add rax, [rsi + 8]
    add rsi, 512
    dec rcx
    jnz .hash
    ud2
