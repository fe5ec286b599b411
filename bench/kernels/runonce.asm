; 200,000 distinct blocks of five instructions, each run once: RDI = how
; many (the last RDI of them run). RAX = a hash of what they leave.
bits 64
BLOCKS equ 200000
BLOCK_SIZE equ 15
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
    rol eax, 5
    xor ebx, eax
    lea ecx, [rcx + rbx]
    jmp short $ + 2
%assign i i + 1
%endrep
blocks_end:
%if blocks_end - blocks != BLOCKS * BLOCK_SIZE
%error block size
%endif
    shl rcx, 32
    or rax, rcx
    ud2
