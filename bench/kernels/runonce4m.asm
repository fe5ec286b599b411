; The run-once shape spread out: 200,000 distinct blocks of five
; instructions (add, xor, rol, lea, a near jmp past three bytes of padding
; to the next), 21 bytes apart over 4.2 MB of code, each run once: RDI = how
; many (the last RDI of them run). RAX = a hash of what they leave.
bits 64
BLOCKS equ 200000
BLOCK_SIZE equ 21
    lea rdx, [rel blocks_end]
    imul rcx, rdi, BLOCK_SIZE
    sub rdx, rcx
    xor eax, eax
    xor ebx, ebx
    xor ecx, ecx
    jmp rdx
blocks:
%assign i 0
%rep BLOCKS
    add eax, strict dword (i * 2654435761) & 0x7fffffff
    xor ebx, eax
    rol eax, 5
    lea ecx, [rcx + rbx]
    jmp strict near $ + 8
    db 0xcc, 0xcc, 0xcc
%assign i i + 1
%endrep
blocks_end:
%if blocks_end - blocks != BLOCKS * BLOCK_SIZE
%error block size
%endif
    shl rcx, 32
    or rax, rcx
    ud2
