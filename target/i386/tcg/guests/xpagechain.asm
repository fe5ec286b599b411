; Direct calls and jumps to other pages, chained by the translator through
; the target block's guarded entry. RDI selects the case:
; 0: a routine two pages on, called 40 times;
; 1: the same, its code rewritten after the 20th call;
; 2: a routine whose first instruction straddles a page boundary (its
;    block lies on two pages and has no guarded entry);
; 3: direct jumps there and a direct jump back.
; RAX = what the routines computed.
bits 64
    xor eax, eax
    cmp edi, 1
    je rewrite_case
    cmp edi, 2
    je straddle_case
    cmp edi, 3
    je jump_case

call_case:
    mov ecx, 40
.loop:
    call far_routine
    dec ecx
    jnz .loop
    ud2

rewrite_case:
    mov ecx, 40
.loop:
    call far_routine
    cmp ecx, 21
    jne .same
    add byte [rel far_inc], 4
.same:
    dec ecx
    jnz .loop
    ud2

straddle_case:
    mov ecx, 30
.loop:
    call straddle
    dec ecx
    jnz .loop
    ud2

jump_case:
    mov ecx, 30
jump_loop:
    jmp far_jump
jump_back:
    dec ecx
    jnz jump_loop
    ud2

    times 0x2000 - ($ - $$) db 0xcc
far_routine:
    imul eax, eax, 3
    db 0x83, 0xc0               ; add eax, imm8
far_inc:
    db 1
    ret
far_jump:
    imul eax, eax, 5
    add eax, 3
    jmp jump_back

    times 0x3000 - 3 - ($ - $$) db 0xcc
straddle:
    add eax, 0x11223344         ; across the boundary
    rol eax, 3
    ret
