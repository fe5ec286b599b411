; 64-bit mode, started by the host with identity page tables (2 MiB pages
; below 1 GiB): a routine on a linear page (1 GiB) that two address spaces
; map to two different pages of code calls a helper in the first 2 MiB,
; which switches to the other address space (or remaps the page in the
; first space and flushes it with INVLPG) before it returns: the return
; lands on the other code at the same linear address. Each part first runs
; a few rounds without the switch, so that the return to the routine was
; seen (and could be remembered) for the code it came from.
; Results: [0x5000] the rounds across CR3 writes, [0x5008] across INVLPG
; of the remapped page.
bits 64
org 0x1000
SPACE_A equ 0x30000             ; PML4, PDPT, PD, PT of each space
SPACE_B equ 0x38000
CODE_A  equ 0x40000             ; the physical pages of the two routines
CODE_B  equ 0x42000
SHARED  equ 0x40000000          ; the linear page both map
WARM    equ 10
ROUNDS  equ 40

    mov rdi, SPACE_A
    mov rsi, CODE_A
    call build_space
    mov rdi, SPACE_B
    mov rsi, CODE_B
    call build_space
    mov rdi, CODE_A
    lea rsi, [rel routine_a]
    mov ecx, routine_a_end - routine_a
    rep movsb
    mov rdi, CODE_B
    lea rsi, [rel routine_b]
    mov ecx, routine_b_end - routine_b
    rep movsb
    mov r8, SHARED

    ; Across CR3 writes.
    mov rbx, SPACE_A
    mov cr3, rbx
    xor r9d, r9d
    call rounds
    mov [0x5000], rax

    ; Across INVLPG of the page remapped in the first space.
    mov rbx, SPACE_A
    mov cr3, rbx
    mov r9d, 1
    call rounds
    mov [0x5008], rax
    hlt

; WARM calls of the routine with the helper leaving the mapping alone, then
; ROUNDS with it switching (R9 = 0: the space, 1: the page); from EAX = 0.
rounds:
    xor eax, eax
    mov r10, r9
    mov r9d, 2
    mov ecx, WARM
.warm:
    call r8
    dec ecx
    jnz .warm
    mov r9, r10
    mov ecx, ROUNDS
.loop:
    call r8
    dec ecx
    jnz .loop
    ret

flip:
    cmp r9d, 1
    je .remap
    ja .none
    mov rbx, cr3
    xor rbx, SPACE_A ^ SPACE_B
    mov cr3, rbx
    ret
.remap:
    xor qword [SPACE_A + 0x3000], CODE_A ^ CODE_B
    invlpg [r8]
    ret
.none:
    ret

%include "sysdiff_spaces.inc"

; The two routines, copied to their pages: alike up to the instruction the
; helper returns to.
routine_a:
    imul eax, eax, 3
    mov edx, flip
    call rdx
    add eax, 1
    ret
routine_a_end:

routine_b:
    imul eax, eax, 3
    mov edx, flip
    call rdx
    add eax, 7
    ret
routine_b_end:
