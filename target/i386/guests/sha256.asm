; SHA-256 of one MiB whose byte i is i & 0xff: the digest is stored at
; 0x200040 (the work area plus the padded message); returns its first
; eight bytes as loaded little-endian.
%include "usermode-start.inc"
LEN equ 1 << 20
    push rbx
    push rbp
    push r12
    push r13
    push r14
    push r15
    sub rsp, 320
    ; frame: [rsp] W[0..63], [rsp + 256] H[0..7], [rsp + 288] message,
    ; [rsp + 296] end of the padded message
    mov [rsp + 288], rdi
    xor ecx, ecx
.fill:
    mov [rdi + rcx], cl
    inc rcx
    cmp rcx, LEN
    jb .fill
    ; one padding block: 0x80, zeros, the bit length big-endian
    lea rdx, [rdi + LEN]
    xor eax, eax
    mov ecx, 64
.zero:
    mov [rdx + rcx - 1], al
    dec ecx
    jnz .zero
    mov byte [rdx], 0x80
    mov rax, LEN * 8
    bswap rax
    mov [rdx + 56], rax
    add rdx, 64
    mov [rsp + 296], rdx
    lea rsi, [rel H0]
    mov ecx, 0
.h:
    mov eax, [rsi + rcx * 4]
    mov [rsp + 256 + rcx * 4], eax
    inc ecx
    cmp ecx, 8
    jb .h
    lea rdi, [rel K]
    mov rsi, [rsp + 288]
.block:
    xor ecx, ecx
.w1:
    mov eax, [rsi + rcx * 4]
    bswap eax
    mov [rsp + rcx * 4], eax
    inc ecx
    cmp ecx, 16
    jb .w1
.w2:
    mov eax, [rsp + rcx * 4 - 8]
    mov edx, eax
    ror eax, 17
    mov ebx, edx
    ror ebx, 19
    xor eax, ebx
    shr edx, 10
    xor eax, edx
    add eax, [rsp + rcx * 4 - 28]
    mov edx, [rsp + rcx * 4 - 60]
    mov ebx, edx
    ror ebx, 7
    mov ebp, edx
    ror ebp, 18
    xor ebx, ebp
    shr edx, 3
    xor ebx, edx
    add eax, ebx
    add eax, [rsp + rcx * 4 - 64]
    mov [rsp + rcx * 4], eax
    inc ecx
    cmp ecx, 64
    jb .w2
    mov r8d, [rsp + 256]
    mov r9d, [rsp + 260]
    mov r10d, [rsp + 264]
    mov r11d, [rsp + 268]
    mov r12d, [rsp + 272]
    mov r13d, [rsp + 276]
    mov r14d, [rsp + 280]
    mov r15d, [rsp + 284]
    xor ecx, ecx
.round:
    mov eax, r12d
    ror eax, 6
    mov ebx, r12d
    ror ebx, 11
    xor eax, ebx
    mov ebx, r12d
    ror ebx, 25
    xor eax, ebx
    mov ebx, r12d
    and ebx, r13d
    mov edx, r12d
    not edx
    and edx, r14d
    xor ebx, edx
    add eax, ebx
    add eax, r15d
    add eax, [rdi + rcx * 4]
    add eax, [rsp + rcx * 4]
    mov ebx, r8d
    ror ebx, 2
    mov edx, r8d
    ror edx, 13
    xor ebx, edx
    mov edx, r8d
    ror edx, 22
    xor ebx, edx
    mov edx, r8d
    and edx, r9d
    mov ebp, r8d
    and ebp, r10d
    xor edx, ebp
    mov ebp, r9d
    and ebp, r10d
    xor edx, ebp
    add ebx, edx
    mov r15d, r14d
    mov r14d, r13d
    mov r13d, r12d
    lea r12d, [r11 + rax]
    mov r11d, r10d
    mov r10d, r9d
    mov r9d, r8d
    lea r8d, [rax + rbx]
    inc ecx
    cmp ecx, 64
    jb .round
    add [rsp + 256], r8d
    add [rsp + 260], r9d
    add [rsp + 264], r10d
    add [rsp + 268], r11d
    add [rsp + 272], r12d
    add [rsp + 276], r13d
    add [rsp + 280], r14d
    add [rsp + 284], r15d
    add rsi, 64
    cmp rsi, [rsp + 296]
    jb .block
    ; the digest, big-endian, after the padded message
    xor ecx, ecx
.out:
    mov eax, [rsp + 256 + rcx * 4]
    bswap eax
    mov [rsi + rcx * 4], eax
    inc ecx
    cmp ecx, 8
    jb .out
    mov rax, [rsi]
    add rsp, 320
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbp
    pop rbx
    ret

align 4
H0:
    dd 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19
K:
    dd 0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5
    dd 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174
    dd 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da
    dd 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967
    dd 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85
    dd 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070
    dd 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3
    dd 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
