; The run-once shape one block per translation: 200,000 distinct blocks of
; five instructions (add, xor, rol, lea, a near jmp back to the block laid
; before it), 21 bytes apart over 4.2 MB of code, each run once. A jump
; backwards always ends the translation, so every block is translated on
; its own, as most of the code a system runs while it starts up is. RDI =
; how many (the last RDI of them laid out, run last to first). RAX = a hash
; of what they leave.
bits 64
BLOCKS equ 200000
BLOCK_SIZE equ 21
    lea rdx, [rel blocks - BLOCK_SIZE]
    imul rcx, rdi, BLOCK_SIZE
    add rdx, rcx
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
%if i == 0
    jmp strict near done
%else
    jmp strict near $ - 13 - BLOCK_SIZE
%endif
    db 0xcc, 0xcc, 0xcc
%assign i i + 1
%endrep
blocks_end:
%if blocks_end - blocks != BLOCKS * BLOCK_SIZE
%error block size
%endif
done:
    shl rcx, 32
    or rax, rcx
    ud2
