; Real mode, started at 0:0x1000 with SP 0x8000: from code segment 0x0100
; (base 0x1000), INNER direct jumps on one page to a block at the end of
; it whose last instruction, an ADD with a 32-bit immediate, ends on the
; next page, every round; every fourth round a store into the immediate's
; high half, then (with the immediate as it was) an INVLPG of the next
; page, which drops its translation and the lookups of both pages' blocks
; while the jumps stay chained, and a CR3 reload, which drops every
; translation.
; Results: [0x5000] across stores, [0x5008] across INVLPG, [0x5010] across
; CR3 reloads.
bits 16
org 0x1000
INNER   equ 8
ROUNDS  equ 24
    jmp 0x0100:(main - 0x1000)
main:
    xor eax, eax
    xor ecx, ecx
.store:
    call entry
    call fourth
    jne .store_same
    xor word [imm_high], 1
.store_same:
    inc ecx
    cmp ecx, ROUNDS
    jne .store
    mov [0x5000], eax
    mov word [imm_high], 0

    xor eax, eax
    xor ecx, ecx
.invlpg:
    call entry
    call fourth
    jne .invlpg_same
    invlpg [imm_high]
.invlpg_same:
    inc ecx
    cmp ecx, ROUNDS
    jne .invlpg
    mov [0x5008], eax

    xor eax, eax
    xor ecx, ecx
.cr3:
    call entry
    call fourth
    jne .cr3_same
    mov ebx, cr3
    mov cr3, ebx
.cr3_same:
    inc ecx
    cmp ecx, ROUNDS
    jne .cr3
    mov [0x5010], eax
    hlt

%include "sysdiff_straddle.inc"

    times 0x1000 - ($ - $$) db 0xcc
; The page at 0x2000: the jumps to the block at its end, which crosses into
; the page at 0x3000; that page jumps back.
entry:
    straddle_jumps
    times 0x1ff0 - ($ - $$) db 0xcc
straddle:
    lea eax, [eax + eax * 2]    ; x * 3, leaving the flags as they were
    times 0x1ffc - ($ - $$) db 0x90
    db 0x66, 0x05, 0x01, 0x00   ; add eax, imm32: the low half here
imm_high:
    dw 0
    jmp back
