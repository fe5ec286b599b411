; 64-bit mode, started by the host with identity page tables (2 MiB pages
; below 1 GiB) and an IDT at 0x4000: a block whose last instruction, an ADD
; with a 32-bit immediate, starts on a linear page (SHARED) and ends on the
; next one (NEXT), which maps one of two physical pages that hold different
; high halves of that immediate (0 or 1). The block is reached by direct
; jumps from its own first page, and each round runs it often enough for
; them to be chained; every fourth round the next page then changes: a
; remap with INVLPG, a store into the immediate, a remap with a CR3 reload,
; and an unmapping whose page fault (at the ADD, after the block's first
; instruction ran) maps the other page.
; Results: [0x5000] across INVLPG, [0x5008] across stores, [0x5010] across
; CR3 reloads, [0x5018] across page faults; of the faults [0x5020] their
; number, [0x5028] the last one's RIP, [0x5030] its CR2, [0x5038] its
; error code.
bits 64
org 0x1000
SPACE   equ 0x30000             ; PML4, PDPT, PD, PT
CODE_P0 equ 0x40000             ; the block's first page
CODE_N1 equ 0x42000             ; the two pages the next linear page maps
CODE_N2 equ 0x44000
SHARED  equ 0x40000000
NEXT    equ 0x40001000
ROUNDS  equ 24
INNER   equ 8

%include "idt-gate.inc"
    idt_gate64 0x4000, 14, pf_handler
    mov dword [0x4000 + 14 * 16 + 12], 0
    mov rdi, SPACE
    mov rsi, CODE_P0
    call build_space
    mov qword [SPACE + 0x3008], CODE_N1 | 3
    mov rdi, CODE_P0
    lea rsi, [rel page0]
    mov ecx, page0_end - page0
    rep movsb
    mov rdi, CODE_N1
    lea rsi, [rel next1]
    mov ecx, next1_end - next1
    rep movsb
    mov rdi, CODE_N2
    lea rsi, [rel next2]
    mov ecx, next2_end - next2
    rep movsb
    mov rbx, SPACE
    mov cr3, rbx

    ; The next page remapped, then INVLPG of it alone.
    xor eax, eax
    xor ecx, ecx
.invlpg:
    call SHARED
    call flip_next
    inc ecx
    cmp ecx, ROUNDS
    jne .invlpg
    mov [0x5000], rax
    mov qword [SPACE + 0x3008], CODE_N1 | 3
    invlpg [NEXT]

    ; Stores into the immediate's high half.
    xor eax, eax
    xor ecx, ecx
.store:
    call SHARED
    call fourth
    jne .store_same
    xor word [CODE_N1], 1
.store_same:
    inc ecx
    cmp ecx, ROUNDS
    jne .store
    mov [0x5008], rax
    mov word [CODE_N1], 0

    ; The next page remapped, then CR3 reloaded.
    xor eax, eax
    xor ecx, ecx
.cr3:
    call SHARED
    call fourth
    jne .cr3_same
    xor qword [SPACE + 0x3008], CODE_N1 ^ CODE_N2
    mov rbx, cr3
    mov cr3, rbx
.cr3_same:
    inc ecx
    cmp ecx, ROUNDS
    jne .cr3
    mov [0x5010], rax
    mov qword [SPACE + 0x3008], CODE_N1 | 3
    invlpg [NEXT]

    ; The next page unmapped; the fault handler maps the other one (R8).
    mov r8, CODE_N2 | 3
    xor r9d, r9d
    xor eax, eax
    xor ecx, ecx
.fault:
    call SHARED
    call fourth
    jne .fault_same
    mov qword [SPACE + 0x3008], 0
    invlpg [NEXT]
.fault_same:
    inc ecx
    cmp ecx, ROUNDS
    jne .fault
    mov [0x5018], rax
    mov [0x5020], r9
    mov [0x5028], r10
    mov [0x5030], r12
    mov [0x5038], r13
    hlt

%include "sysdiff_straddle.inc"

; After every fourth round, the next page's other physical page.
flip_next:
    call fourth
    jne .same
    xor qword [SPACE + 0x3008], CODE_N1 ^ CODE_N2
    invlpg [NEXT]
.same:
    ret

; A not-present next page: map the page in R8, keep the other in R8 for
; the next fault, and run the faulting instruction again.
pf_handler:
    pop r13                     ; error code
    mov r10, [rsp]              ; the saved RIP
    mov r12, cr2
    inc r9
    mov [SPACE + 0x3008], r8
    xor r8, CODE_N1 ^ CODE_N2
    iretq

%include "sysdiff_spaces.inc"

; The block's first page: INNER direct jumps on this page to the block at
; its end, which crosses into the next page; that page jumps back.
page0:
    straddle_jumps
    times 0xff0 - ($ - page0) db 0xcc
straddle:
    lea eax, [rax + rax * 2]    ; x * 3, leaving the flags as they were
    times 0xffd - ($ - page0) db 0x90
    db 0x05, 0x01, 0x00         ; add eax, imm32: the low half here
page0_end:

; The next page: the immediate's high half, then the jump back.
%macro next_page 1
    dw %1
    db 0xe9                     ; jmp back
    dd (SHARED + back - page0) - (NEXT + 7)
%endmacro
next1:
    next_page 0
next1_end:
next2:
    next_page 1
next2_end:
