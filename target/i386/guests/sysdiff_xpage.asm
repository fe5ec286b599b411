; 64-bit mode, started by the host with identity page tables (2 MiB pages
; below 1 GiB): direct calls and jumps from the first 2 MiB to routines on
; a linear page (1 GiB, SHARED) that two address spaces map to two different
; pages of code, and on a second linear page (ALIAS) that maps the first
; code page again. Each part runs the jumps often enough between changes
; for them to be chained, then changes what the target page holds: a switch
; of address spaces (CR3), a remap of the page with INVLPG, a remap of only
; the alias, and a store into the code itself.
; Results: [0x5000] direct calls across CR3 writes, [0x5008] across
; INVLPG, [0x5010] through the two aliases, [0x5018] across stores into the
; code, [0x5020] direct jumps across CR3 writes, [0x5028] direct calls to a
; global page across CR3 writes and CR4.PGE toggles, [0x5030] to a piece of
; a 2 MiB page across INVLPG of another piece, [0x5038] across INVLPG after
; data pages pushed the routine's page out of the TLB.
bits 64
org 0x1000
SPACE_A equ 0x30000             ; PML4, PDPT, PD, PT of each space
SPACE_B equ 0x38000
CODE_A  equ 0x40000             ; the physical pages of the two routines
CODE_B  equ 0x42000
SHARED  equ 0x40000000          ; the linear page both map
ALIAS   equ 0x40001000          ; the first code page again, in both spaces
ROUNDS  equ 24
LARGE   equ 0x40200000          ; a 2 MiB page of the second GiB
LARGE_OFS equ 0x1f8000          ; the routine's place in either 2 MiB frame

    mov rdi, SPACE_A
    mov rsi, CODE_A
    call build_space
    mov rdi, SPACE_B
    mov rsi, CODE_B
    call build_space
    mov qword [SPACE_A + 0x3008], CODE_A | 3
    mov qword [SPACE_B + 0x3008], CODE_A | 3
    mov rdi, CODE_A
    lea rsi, [rel page_a]
    mov ecx, page_a_end - page_a
    rep movsb
    mov rdi, CODE_B
    lea rsi, [rel page_b]
    mov ecx, page_b_end - page_b
    rep movsb
    mov rbx, SPACE_A
    mov cr3, rbx

    ; Direct calls, the address space switched after every fourth.
    xor eax, eax
    xor ecx, ecx
.cr3:
    call SHARED
    call flip_space
    inc ecx
    cmp ecx, ROUNDS
    jne .cr3
    mov [0x5000], rax

    ; The same with the page remapped in the first space, then INVLPG.
    mov rbx, SPACE_A
    mov cr3, rbx
    xor eax, eax
    xor ecx, ecx
.invlpg:
    call SHARED
    call flip_page
    inc ecx
    cmp ecx, ROUNDS
    jne .invlpg
    mov [0x5008], rax
    mov qword [SPACE_A + 0x3000], CODE_A | 3
    invlpg [SHARED]

    ; Both aliases of the first code page, then the alias alone remapped.
    xor eax, eax
    xor ecx, ecx
.alias:
    call SHARED
    call ALIAS
    cmp ecx, ROUNDS / 2
    jne .alias_same
    mov qword [SPACE_A + 0x3008], CODE_B | 3
    invlpg [ALIAS]
.alias_same:
    inc ecx
    cmp ecx, ROUNDS
    jne .alias
    mov [0x5010], rax
    mov qword [SPACE_A + 0x3008], CODE_A | 3
    invlpg [ALIAS]

    ; Stores into the first routine's increment every eighth round.
    xor eax, eax
    xor ecx, ecx
.smc:
    call SHARED
    mov edx, ecx
    and edx, 7
    cmp edx, 5
    jne .smc_same
    add byte [CODE_A + inc_a - page_a], 2
.smc_same:
    inc ecx
    cmp ecx, ROUNDS
    jne .smc
    mov [0x5018], rax
    mov byte [CODE_A + inc_a - page_a], 1

    ; Direct jumps, the address space switched after every fourth.
    xor eax, eax
    xor ecx, ecx
.jmp:
    lea r11, [rel .back]
    jmp SHARED + jump_a - page_a
.back:
    call flip_space
    inc ecx
    cmp ecx, ROUNDS
    jne .jmp
    mov [0x5020], rax

    ; A global page: the address space reloaded every round (the global
    ; translation stays), the page remapped every fourth and CR4.PGE
    ; toggled, which drops every translation.
    mov rbx, SPACE_A
    mov cr3, rbx
    or qword [SPACE_A + 0x3000], 0x100
    mov rbx, cr4
    or rbx, 0x80
    mov cr4, rbx
    xor eax, eax
    xor ecx, ecx
.global:
    call SHARED
    call flip_global
    inc ecx
    cmp ecx, ROUNDS
    jne .global
    mov [0x5028], rax
    mov qword [SPACE_A + 0x3000], CODE_A | 3
    mov rbx, cr4
    and rbx, ~0x80
    mov cr4, rbx

    ; A piece of a 2 MiB page: the page moved between the two 2 MiB frames
    ; every fourth round, then INVLPG of its first 4 KiB, not the routine's.
    mov rdi, LARGE_OFS
    lea rsi, [rel page_a]
    mov ecx, page_a_end - page_a
    rep movsb
    mov rdi, 0x200000 + LARGE_OFS
    lea rsi, [rel page_b]
    mov ecx, page_b_end - page_b
    rep movsb
    mov qword [SPACE_A + 0x2008], 0x83
    xor eax, eax
    xor ecx, ecx
.large:
    call LARGE + LARGE_OFS
    call flip_large
    inc ecx
    cmp ecx, ROUNDS
    jne .large
    mov [0x5030], rax

    ; Data pages that share the routine's TLB slots, read between the
    ; calls, then the remap and INVLPG of the page every fourth round.
    xor eax, eax
    xor ecx, ecx
.evict:
    call SHARED
    call touch_data
    call flip_page
    inc ecx
    cmp ecx, ROUNDS
    jne .evict
    mov [0x5038], rax
    mov qword [SPACE_A + 0x3000], CODE_A | 3
    invlpg [SHARED]
    hlt

; Every round the space reloaded; after every fourth, the first space's
; page remapped and CR4.PGE turned off and on.
flip_global:
    mov rbx, cr3
    mov cr3, rbx
    mov edx, ecx
    and edx, 3
    cmp edx, 3
    jne .same
    xor qword [SPACE_A + 0x3000], CODE_A ^ CODE_B
    mov rbx, cr4
    xor rbx, 0x80
    mov cr4, rbx
    xor rbx, 0x80
    mov cr4, rbx
.same:
    ret

; After every fourth round the 2 MiB page moved to the other frame.
flip_large:
    mov edx, ecx
    and edx, 3
    cmp edx, 3
    jne .same
    xor qword [SPACE_A + 0x2008], 0x200000
    invlpg [LARGE]
.same:
    ret

; Loads from the first eight pages of each MiB of RAM: the pages of a
; TLB slot of every table size up to 256 entries, more of them than the
; victim table holds.
touch_data:
    xor esi, esi
.page:
    mov rdx, [rsi]
    add esi, 0x1000
    test esi, 0x8000
    jz .page
    add esi, 0x100000 - 0x8000
    cmp esi, 0x400000
    jb .page
    ret

; After the fourth of every four rounds (ECX), the other space.
flip_space:
    mov edx, ecx
    and edx, 3
    cmp edx, 3
    jne .same
    mov rbx, cr3
    xor rbx, SPACE_A ^ SPACE_B
    mov cr3, rbx
.same:
    ret

; The same, remapping the page in the first space and flushing it.
flip_page:
    mov edx, ecx
    and edx, 3
    cmp edx, 3
    jne .same
    xor qword [SPACE_A + 0x3000], CODE_A ^ CODE_B
    invlpg [SHARED]
.same:
    ret

%include "sysdiff_spaces.inc"

; The two code pages, copied to their places: a routine called at the
; page's start and one jumped to, which jumps back through R11.
page_a:
    imul eax, eax, 3
    db 0x83, 0xc0               ; add eax, imm8
inc_a:
    db 1
    ret
    times 0x20 - ($ - page_a) db 0xcc
jump_a:
    imul eax, eax, 3
    add eax, 2
    jmp r11
page_a_end:

page_b:
    imul eax, eax, 5
    add eax, 7
    ret
    times 0x20 - ($ - page_b) db 0xcc
    imul eax, eax, 5
    add eax, 4
    jmp r11
page_b_end:
