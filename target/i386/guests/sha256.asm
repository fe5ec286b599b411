; SHA-256 of one MiB whose byte i is i & 0xff: the digest is stored at
; 0x200040 (the work area plus the padded message); returns its first
; eight bytes as loaded little-endian.
; Starts in real mode at 0x1000 with 8 MiB or more of RAM and a CPUID that
; offers long mode: builds identity page tables for the first GiB (2 MiB
; user pages) at 0x10000, enters 64-bit mode and drops to CPL 3 to call the
; kernel at 0x1400 with RDI = 0x100000 (its work area) and RSP = 0x80000.
; The kernel's HLT at CPL 3 faults into the CPL 0 handler, which stores its
; RAX at 0x8000 and halts with it in RAX. The kernel is position-independent
; System V code, so the host can also run the same bytes natively.
; (The kernel runs at CPL 3 because paravirtual hosts may emulate CPL 0
; code instruction by instruction.)
bits 16
org 0x1000
start:
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x1000
    mov ax, 0x1000
    mov es, ax
    xor di, di
    xor eax, eax
    mov cx, 0x3000 / 4
    cld
    rep stosd
    mov dword [es:0x0000], 0x11007
    mov dword [es:0x1000], 0x12007
    mov di, 0x2000
    mov eax, 0x87
    mov cx, 512
.pd:
    mov [es:di], eax
    add eax, 0x200000
    add di, 8
    loop .pd
    o32 lgdt [gdtr]
    o32 lidt [idtr]
    mov eax, cr4
    or eax, 1 << 5
    mov cr4, eax
    mov eax, 0x10000
    mov cr3, eax
    mov ecx, 0xc0000080
    rdmsr
    or eax, (1 << 8) | 1
    wrmsr
    mov eax, cr0
    or eax, 0x80000001
    mov cr0, eax
    jmp dword 0x08:long_entry

bits 64
long_entry:
    mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov ss, ax
    ; the TSS descriptor is marked busy by LTR: mark it available again so
    ; that the program can be run again from the start without a reload
    mov byte [tss_descriptor + 5], 0x89
    mov ax, 0x28
    ltr ax
    ; the kernel runs at CPL 3; its HLT there faults into the handler below
    push qword 0x1b
    push qword 0x80000
    push qword 0x2
    push qword 0x23
    lea rax, [rel user]
    push rax
    iretq
user:
    mov rsp, 0x80000
    mov rdi, 0x100000
    call kernel
    hlt
done:
    mov [0x8000], rax
    hlt
    jmp done

align 8
gdt:
    dq 0
    dq 0x00209a0000000000
    dq 0x0000920000000000
    dq 0x0000f20000000000
    dq 0x0020fa0000000000
    ; the TSS (only RSP0 matters)
tss_descriptor:
    dw 103
    dw tss
    dw 0x8900
    dw 0
    dq 0
gdtr:    dw gdtr - gdt - 1
    dd gdt

idtr:
    dw 14 * 16 - 1
    dd idt
align 16
tss:
    dd 0
    dq 0x80000
    times 104 - 12 db 0
; vector 13 only: every other vector stays absent
idt:
    times 13 * 16 db 0
    dw done
    dw 0x08
    dw 0x8e00
    dw 0
    dq 0

    times 0x400 - ($ - $$) db 0
kernel:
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
