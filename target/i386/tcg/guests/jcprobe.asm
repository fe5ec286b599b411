; Indirect calls and returns whose targets the jump-cache probe of generated
; code must find, or must step aside for. RDI selects the case:
; 0: two handlers whose jump-cache entries are the same slot, called in
;    turn (each call evicts the other's entry);
; 1: one handler called with EFLAGS.AC clear and set in turn (AC is part of
;    the block key: each setting needs a block of its own);
; 2: a handler called, its code rewritten, called again;
; 3: a handler whose first instruction straddles a page boundary, so that
;    its block and the return from it lie on two pages.
; RAX = what the handlers computed.
bits 64
HB_DISTANCE equ 0x208000        ; ha and ha + this share a jump-cache slot
    lea r10, [rel start]        ; a first block that ends in an indirect jump
    jmp r10
start:
    xor eax, eax
    cmp edi, 1
    je flags_case
    cmp edi, 2
    je smc_case
    cmp edi, 3
    je cross_case

evict_case:
    lea rsi, [rel hb_template]
    lea r9, [rel ha]
    add r9, HB_DISTANCE
    mov rdx, [rsi]
    mov [r9], rdx
    mov rdx, [rsi + 8]
    mov [r9 + 8], rdx
    lea r8, [rel ha]
    mov ecx, 200
.loop:
    call r8
    call r9
    dec ecx
    jnz .loop
    ud2

flags_case:
    lea r8, [rel hc]
    mov ecx, 50
.loop:
    call r8
    pushfq
    or dword [rsp], 0x40000
    popfq
    call r8
    pushfq
    and dword [rsp], ~0x40000
    popfq
    dec ecx
    jnz .loop
    ud2

smc_case:
    lea r8, [rel hd]
    mov ecx, 20
.loop:
    call r8
    dec ecx
    jnz .loop
    mov dword [rel hd + 1], 0x5000
    mov ecx, 20
.loop2:
    call r8
    dec ecx
    jnz .loop2
    ud2

cross_case:
    lea r8, [rel he]
    mov ecx, 30
.loop:
    call r8
    dec ecx
    jnz .loop
    ud2

    times 0x2000 - ($ - $$) int3
ha:
    add eax, strict dword 0x11
    rol eax, 3
    ret
    align 16
hb_template:                    ; 16 bytes at most, copied to ha + HB_DISTANCE
    add eax, strict dword 0x2345
    rol eax, 5
    ret
    align 64
hc:
    add eax, strict dword 7
    rol eax, 1
    ret
    align 64
hd:
    add eax, strict dword 3
    ret

    times 0x3000 - 3 - ($ - $$) int3
he:                             ; the immediate starts on the next page
    add eax, strict dword 13
    rol eax, 2
    ret
